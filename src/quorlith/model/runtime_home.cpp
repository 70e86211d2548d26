#include <cstdlib>
#include <optional>
#include <string>

#include "quorlith/model/runtime.h"
#include "quorlith/util/fs.h"

namespace quorlith::runtime {

namespace {

// A variable counts as set whenever it is present, the empty value included.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// One "/" between base and rest, none added when the base is empty or already ends in "/".
std::filesystem::path join(const std::string& base, const char* rest) {
  if (base.empty()) return rest;
  if (base.back() == '/') return base + rest;
  return base + "/" + rest;
}

}  // namespace

std::filesystem::path home() {
  if (auto h = env("QUORLITH_HOME")) return *h;
  return join(util::home_folder(".").native(), "Library/Application Support/Corvendrake/Quorlith");
}

std::filesystem::path user_models_dir() {
  if (auto m = env("OLLAMA_MODELS")) return *m;
  return join(util::home_folder("").native(), ".ollama/models");
}

}  // namespace quorlith::runtime
