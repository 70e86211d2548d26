/*
 * Runs a table of environments through home() and user_models_dir() and compares the resulting
 * paths. All four variables are set or cleared before each pair of calls, so no row sees a value
 * left by the row before.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "quorlith/model/runtime.h"

namespace quorlith::runtime {
namespace {

// A null field leaves the variable unset, which is not the same as empty: an empty QUORLITH_HOME
// gives an empty home, a null one gives the folder under HOME.
struct Env {
  const char* quorlith_home;
  const char* home;
  const char* userprofile;
  const char* ollama_models;
  const char* expected_home;
  const char* expected_models;
};

// The 1 passed to setenv replaces a value that an earlier row set.
void set(const char* name, const char* value) {
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

TEST(RuntimeHome, TableOfEnvironments) {
  for (const auto& c : std::vector<Env>{
           {"/tmp/qh", "/Users/ann", nullptr, nullptr, "/tmp/qh", "/Users/ann/.ollama/models"},
           {"", "/Users/ann", nullptr, nullptr, "", "/Users/ann/.ollama/models"},
           {nullptr, "/Users/ann", nullptr, nullptr, "/Users/ann/Library/Application Support/Corvendrake/Quorlith",
            "/Users/ann/.ollama/models"},
           {nullptr, "/Users/ann/", nullptr, nullptr, "/Users/ann/Library/Application Support/Corvendrake/Quorlith",
            "/Users/ann/.ollama/models"},
           {nullptr, nullptr, "/home/ann", nullptr, "/home/ann/Library/Application Support/Corvendrake/Quorlith",
            "/home/ann/.ollama/models"},
           {nullptr, "", "/home/ann", nullptr, "Library/Application Support/Corvendrake/Quorlith", ".ollama/models"},
           {nullptr, nullptr, nullptr, nullptr, "./Library/Application Support/Corvendrake/Quorlith", ".ollama/models"},
           {nullptr, "/Users/ann", nullptr, "/Volumes/x/models",
            "/Users/ann/Library/Application Support/Corvendrake/Quorlith", "/Volumes/x/models"},
       }) {
    set("QUORLITH_HOME", c.quorlith_home);
    set("HOME", c.home);
    set("USERPROFILE", c.userprofile);
    set("OLLAMA_MODELS", c.ollama_models);
    // Compared as native text, because path equality goes by component and would miss a doubled
    // slash after "/Users/ann/".
    EXPECT_EQ(home().native(), c.expected_home);
    EXPECT_EQ(user_models_dir().native(), c.expected_models);
  }
}

}  // namespace
}  // namespace quorlith::runtime
