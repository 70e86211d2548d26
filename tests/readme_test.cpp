// The README's recipes, run as written.
#include <map>
#include <set>
#include <sstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/clamav_files.h"
#include "support/support.h"

namespace quorlith::test {
namespace {

namespace fs = std::filesystem;

// The first block of indented lines after the heading, without the indent.
std::string recipe_after(std::string_view heading) {
  std::istringstream readme(contents(fs::path(QUORLITH_SOURCE_DIR) / "README.md"));
  std::string line, block;
  bool in_section = false;
  while (std::getline(readme, line)) {
    if (line.starts_with("## ")) {
      if (in_section) break;
      in_section = line == heading;
    } else if (in_section && line.starts_with("    ")) {
      block += line.substr(4) + "\n";
    } else if (in_section && !block.empty()) {
      break;
    }
  }
  return block;
}

// On a fresh computer, as a user who is not root and whose umask is 002 (the default where each
// user has a group of their own): the recipe fills an empty data home from a freshclam folder
// (in a private mount namespace, standing in for /var/lib/clamav), a hash list, sigtool's hash
// form and a rule file, then its scan of the user's home finds each planted file.
TEST(Readme, WithoutADisplayRecipeFindsEveryPlantedFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace and another user need root";
  const std::string recipe = recipe_after("## Without a display");
  ASSERT_NE(recipe.find("--scan-json"), std::string::npos) << recipe;
  auto sigtool = util::find_in_path("sigtool");
  ASSERT_TRUE(sigtool) << "sigtool (package clamav) is missing";

  TempDir dir;
  const fs::path work = dir.path() / "work", user = dir.path() / "user", freshclam = dir.path() / "var-lib-clamav";
  const fs::path downloads = user / "Downloads";
  // What the user has: a known bad file, a rule file, and files to scan.
  write(work / "known-bad.exe", "known bad bytes");
  write(work / "my-rules.yar", "rule Planted_Marker { strings: $m = \"RULE-PLANTED\" condition: $m }\n");
  write_executable(work / "scripts/run", "#!/bin/sh\nexec \"$QUORLITH_BINARY\" \"$@\"\n");
  write(downloads / "known-bad.exe", "known bad bytes");
  write(downloads / "rule.txt", "a RULE-PLANTED line");
  write(downloads / "database.bin", "only the ClamAV database knows me");
  write(downloads / "clean.txt", "nothing here");

  // The freshclam folder: a container of signatures that sigtool made.
  write(dir.path() / "database.bin", "only the ClamAV database knows me");
  auto line = run_piped({*sigtool, {"--md5", "database.bin"}, {}, {}, dir.path()});
  ASSERT_TRUE(line.status.success()) << line.err;
  write(freshclam / "daily.cld",
        container(cvd_header("17 Dec 2026 08-00 +0000", "27000"), {{"daily.hdb", line.out}}, false));
  write(freshclam / "freshclam.dat", "not a database");

  // The user's own folders are theirs; the rest may be read, as on a real computer.
  const std::string script = fmt::format(
      "set -e\nchmod 755 {dir} {freshclam}\nchown -R nobody: {work} {user}\n"
      "mount --bind {freshclam} /var/lib/clamav\n"
      "exec runuser -u nobody -- env HOME={user} bash -c 'umask 002 && exec bash -euo pipefail -c \"$RECIPE\"'\n",
      fmt::arg("dir", dir.path().native()), fmt::arg("freshclam", freshclam.native()), fmt::arg("work", work.native()),
      fmt::arg("user", user.native()));
  util::Command command{"/usr/bin/unshare", {"-m", "--propagation", "private", "bash", "-c", script}};
  command.cwd = work;
  command.env_set = {{"RECIPE", recipe}, {"QUORLITH_BINARY", binary().native()}};
  command.env_remove = {"QUORLITH_HOME"};
  auto ran = run_piped(command);
  ASSERT_EQ(ran.status.describe(), "exit status: 1") << recipe << ran.out << ran.err;

  auto parsed = util::parse_json(ran.out);
  ASSERT_TRUE(parsed) << ran.out << ran.err;
  std::map<std::string, std::set<std::string>> found;
  for (const auto& result : (*parsed)["report"]["results"])
    for (const auto& d : result["detections"])
      found[fs::path(result["path"].get<std::string>()).filename()].insert(d["name"].get<std::string>());
  EXPECT_EQ(found, (std::map<std::string, std::set<std::string>>{
                       {"known-bad.exe", {"known-bad.exe"}},
                       {"rule.txt", {"Planted_Marker"}},
                       {"database.bin", {"database.bin"}},
                   }))
      << ran.out;
  EXPECT_EQ((*parsed)["signatures"][0]["file"], "daily.cld");
}

}  // namespace
}  // namespace quorlith::test
