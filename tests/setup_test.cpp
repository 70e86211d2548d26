// The set-up of a computer: scripts/setup leaves the computer's services as they were, and the
// page tests' browser driver runs on the Node that Debian 12 ships.
#include <charconv>
#include <sstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support.h"

namespace quorlith::test {
namespace {

namespace fs = std::filesystem;

// A systemctl that keeps each unit's state as files: enabled/UNIT and active/UNIT. Every call is
// logged; enable, disable, start and stop (with --now) change the files as the real one would.
constexpr std::string_view kSystemctl = R"(#!/bin/bash
echo "$*" >> "$STATE/calls"
now=false; verb=; units=()
for a in "$@"; do
  case "$a" in --now) now=true ;; -*) ;; *) if [[ -z $verb ]]; then verb=$a; else units+=("$a"); fi ;; esac
done
for u in "${units[@]}"; do
  u=${u%.service}
  case "$verb" in
    is-active) [[ -e "$STATE/active/$u" ]] || exit 3 ;;
    enable) touch "$STATE/enabled/$u"; $now && touch "$STATE/active/$u" ;;
    disable) rm -f "$STATE/enabled/$u"; $now && rm -f "$STATE/active/$u" ;;
    start|restart) touch "$STATE/active/$u" ;;
    stop) rm -f "$STATE/active/$u" ;;
  esac
done
exit 0
)";

// dpkg-query answering "installed" for every package but those in $MISSING.
constexpr std::string_view kDpkgQuery = R"(#!/bin/bash
pkg=${!#}
for m in $MISSING; do [[ $m == "$pkg" ]] && exit 1; done
printf 'install ok installed'
)";

// dpkg that lists one service file for each package.
constexpr std::string_view kDpkg = R"(#!/bin/bash
[[ $1 == -L ]] && echo "/lib/systemd/system/$2.service"
)";

// apt-get that installs nothing; as a package's maintainer script would, it asks policy-rc.d
// whether it may start the service, and starts it when allowed.
constexpr std::string_view kAptGet = R"(#!/bin/bash
[[ $1 == install ]] || exit 0
echo "install ${*: -1}" >> "$STATE/apt"
if [[ -x /usr/sbin/policy-rc.d ]]; then /usr/sbin/policy-rc.d clamav-daemon start; answer=$?; else answer=0; fi
echo "policy-rc.d: $answer" >> "$STATE/apt"
[[ $answer == 101 ]] || systemctl start clamav-daemon
exit 0
)";

struct SetupCase {
  std::string name;
  std::string missing;        // packages the stand-in dpkg-query calls missing
  std::string owners_policy;  // a policy-rc.d the computer already has; empty for none
  std::string apt_log;        // what the stand-in apt-get saw
  std::string stopped;        // a service of the user's that was not running before
  std::string says;           // the line naming the services kept from starting; empty for none
  friend void PrintTo(const SetupCase& c, std::ostream* os) { *os << c.name; }
};

class Setup : public ::testing::TestWithParam<SetupCase> {};

TEST_P(Setup, LeavesTheComputersServicesAsTheyWere) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  const auto& c = GetParam();
  TempDir dir;
  const fs::path bin = dir.path() / "bin", state = dir.path() / "state";
  write_executable(bin / "systemctl", kSystemctl);
  write_executable(bin / "dpkg-query", kDpkgQuery);
  write_executable(bin / "apt-get", kAptGet);
  write_executable(bin / "dpkg", kDpkg);
  // The services of a user who runs ClamAV: enabled and running (but the one a case stopped).
  for (std::string unit : {"clamav-daemon", "clamav-freshclam"}) {
    write(state / "enabled" / unit, "");
    if (unit != c.stopped) write(state / "active" / unit, "");
  }
  const fs::path owners = write(dir.path() / "owners-policy", c.owners_policy);
  // In a namespace of its own: a system manager's folder, and a /usr/sbin with the computer's
  // policy-rc.d or none.
  const std::string script = fmt::format(
      R"(set -e
mount -t tmpfs none /run && mkdir -p /run/systemd/system
mount -t tmpfs none /usr/sbin
if [[ -s {owners} ]]; then cp {owners} /usr/sbin/policy-rc.d; chmod 755 /usr/sbin/policy-rc.d; fi
PATH={bin}:$PATH {setup}
if [[ -e /usr/sbin/policy-rc.d ]]; then cat /usr/sbin/policy-rc.d > {state}/policy-after; fi
)",
      fmt::arg("owners", owners.native()), fmt::arg("bin", bin.native()), fmt::arg("state", state.native()),
      fmt::arg("setup", (fs::path(QUORLITH_SOURCE_DIR) / "scripts/setup").native()));
  util::Command command{"/usr/bin/unshare", {"-m", "--propagation", "private", "bash", "-c", script}};
  command.env_set = {{"STATE", state.native()}, {"MISSING", c.missing}};
  auto ran = util::run_capture(command);
  ASSERT_TRUE(ran) << ran.error().chain();
  ASSERT_TRUE(ran->status.success()) << ran->status.describe() << "\n" << ran->err;

  for (std::string unit : {"clamav-daemon", "clamav-freshclam"}) {
    EXPECT_TRUE(fs::exists(state / "enabled" / unit)) << unit << " was disabled";
    EXPECT_EQ(fs::exists(state / "active" / unit), unit != c.stopped) << unit << " changed";
  }
  const auto said = ran->err.find("setup: services of the new packages not started");
  if (c.says.empty())
    EXPECT_EQ(said, std::string::npos) << ran->err;
  else
    EXPECT_NE(ran->err.find(c.says), std::string::npos) << ran->err;
  // Only questions, if anything: no call that changes a unit.
  std::istringstream calls(contents(state / "calls"));
  for (std::string line; std::getline(calls, line);)
    EXPECT_TRUE(line.starts_with("is-") || line.starts_with("status")) << "systemctl " << line;
  EXPECT_EQ(contents(state / "apt"), c.apt_log);
  // Ours is gone after the install; the owner's is as it was.
  if (c.owners_policy.empty())
    EXPECT_FALSE(fs::exists(state / "policy-after"));
  else
    EXPECT_EQ(contents(state / "policy-after"), c.owners_policy);
}

INSTANTIATE_TEST_SUITE_P(Installs, Setup,
                         ::testing::Values(SetupCase{"NothingMissing", "", "", ""},
                                           SetupCase{"NewPackagesDoNotStart", "clamav-daemon", "",
                                                     "install clamav-daemon\npolicy-rc.d: 101\n"},
                                           SetupCase{"OwnersPolicyKept", "clamav-daemon", "#!/bin/sh\nexit 101\n",
                                                     "install clamav-daemon\npolicy-rc.d: 101\n"},
                                           SetupCase{"HeldBackServiceIsNamed", "clamav-freshclam", "",
                                                     "install clamav-freshclam\npolicy-rc.d: 101\n", "clamav-freshclam",
                                                     "setup: services of the new packages not started: "
                                                     "clamav-freshclam (start one with: sudo systemctl start NAME)"}),
                         [](const auto& info) { return info.param.name; });

// ---- The page tests' browser driver ----

struct Version {
  int major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};

// "18", "18.19" or "18.19.0" (a leading "v" allowed); missing parts are 0.
Version parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  Version v;
  int* parts[] = {&v.major, &v.minor, &v.patch};
  for (int* part : parts) {
    if (text.empty()) break;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *part);
    if (ec != std::errc()) throw std::invalid_argument("not a version: " + std::string(text));
    text.remove_prefix(end - text.data());
    if (text.starts_with('.')) text.remove_prefix(1);
  }
  return v;
}

// Whether a version meets an npm range made of ">=", ">", "<=", "<", "=", "^" and "~"
// comparators, joined by spaces (all must hold) and "||" (one side must).
bool satisfies(const Version& v, std::string_view range) {
  std::string text(range);
  for (size_t start = 0;;) {
    size_t bar = text.find("||", start);
    std::istringstream words(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    bool all = true;
    for (std::string word; words >> word;) {
      std::string_view w = word;
      auto take = [&](std::string_view op) {
        if (!w.starts_with(op)) return false;
        w.remove_prefix(op.size());
        return true;
      };
      if (take(">="))
        all &= v >= parse_version(w);
      else if (take("<="))
        all &= v <= parse_version(w);
      else if (take(">"))
        all &= v > parse_version(w);
      else if (take("<"))
        all &= v < parse_version(w);
      else if (take("^")) {
        Version low = parse_version(w);
        all &= v >= low && v.major == low.major;
      } else if (take("~")) {
        Version low = parse_version(w);
        all &= v >= low && v.major == low.major && v.minor == low.minor;
      } else {
        take("=");
        all &= v == parse_version(w);
      }
    }
    if (all) return true;
    if (bar == std::string::npos) return false;
    start = bar + 2;
  }
}

TEST(PageDriver, RangeCheckReadsNpmRanges) {
  EXPECT_TRUE(satisfies(parse_version("18.19.0"), ">=18"));
  EXPECT_FALSE(satisfies(parse_version("18.19.0"), ">=20"));
  EXPECT_TRUE(satisfies(parse_version("v22.1.0"), "^18.19.0 || >=20"));
  EXPECT_FALSE(satisfies(parse_version("19.0.0"), "^18.19.0 || >=20"));
  EXPECT_FALSE(satisfies(parse_version("18.18.2"), ">=18.19 <19"));
}

// The lock file pins the driver the page tests install; its declared engines must take Debian
// 12's Node (18.19) and the newer ones.
TEST(PageDriver, PinnedDriverRunsOnDebian12sNode) {
  const fs::path page = fs::path(QUORLITH_SOURCE_DIR) / "tests/page";
  auto lock = util::Json::parse(contents(page / "package-lock.json"));
  auto manifest = util::Json::parse(contents(page / "package.json"));
  const auto& driver = lock.at("packages").at("node_modules/playwright-core");
  EXPECT_EQ(manifest.at("devDependencies").at("playwright-core").get<std::string>(),
            driver.at("version").get<std::string>())
      << "package.json pins the version the lock file holds";
  const std::string engines = driver.at("engines").at("node").get<std::string>();
  for (std::string node : {"18.19.0", "20.19.2", "22.12.0", "24.0.0"})
    EXPECT_TRUE(satisfies(parse_version(node), engines))
        << "playwright-core " << driver.at("version").get<std::string>() << " wants node " << engines << ", not "
        << node;
}

}  // namespace
}  // namespace quorlith::test
