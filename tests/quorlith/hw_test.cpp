/*
 * Checks how hardware facts are read from sizes printed as text, the display list of
 * system_profiler, the lines of nvidia-smi, the card folders of a drm directory and the running
 * machine. Parsers are mostly fed text directly, while functions that start a tool run against
 * StandIn, a shell script under the tool's name in a folder that becomes the whole PATH. That
 * change is process-wide, so a StandIn must outlive the calls that rely on it. Missing, failing,
 * garbled and hanging tools are expected to give an empty result, not an error.
 */
#include "quorlith/model/hw.h"

#include <fstream>
#include <limits>

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "quorlith/util/utf8.h"
#include "support/support.h"

namespace quorlith::hw {
namespace {

using test::ScopedEnv;
using test::TempDir;

TEST(ParseSize, ReadsSizesAsSystemToolsPrintThem) {
  struct Case {
    std::string_view text;
    std::optional<uint64_t> bytes;
  };
  // Units are powers of 1024 however they are spelled: "1.5 kb" is 1.5 * 1024 = 1536. A bare
  // number is bytes, words around the size or an unlisted unit such as TB give no value, and a
  // size past 64 bits stops at the maximum instead of wrapping.
  const Case cases[] = {
      {"1536 MB", 1610612736ull},
      {"8 GB", 8589934592ull},
      {"1.5 kb", 1536},
      {"1024", 1024},
      {"2 KiB", 2048},
      {"  4 gib  ", 4294967296ull},
      {"7 B", 7},
      {"3M", 3145728},
      {"", std::nullopt},
      {"GB", std::nullopt},
      {"8 TB", std::nullopt},
      {"1.2.3 GB", std::nullopt},
      {"about 8 GB", std::nullopt},
      {"8 bytes", std::nullopt},
      {". MB", std::nullopt},
      {"99999999999999999999999 GB", std::numeric_limits<uint64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_size(c.text), c.bytes) << c.text;
}

TEST(SystemProfiler, ReadsEachDisplayDevice) {
  auto gpus = gpus_from_system_profiler(R"({"SPDisplaysDataType": [
    {"_name": "kHW_IntelUHDGraphics630Item", "sppci_model": "Intel UHD Graphics 630", "spdisplays_vendor": "Intel",
     "spdisplays_vram": "1536 MB", "spdisplays_vram_shared": "1536 MB"},
    {"sppci_model": "AMD Radeon Pro 5500M", "spdisplays_vram": "4 GB"},
    {"_name": "Fallback Name", "sppci_model": 7, "spdisplays_vram": 12},
    "not an object",
    {"spdisplays_vram": "about 2 GB"}
  ]})");
  // Each of the five elements gives a device, even the plain string, so one odd entry neither ends
  // the list nor shifts the devices after it.
  ASSERT_EQ(gpus.size(), 5u);
  EXPECT_EQ(gpus[0].name, "Intel UHD Graphics 630");
  EXPECT_EQ(gpus[0].vendor, "Intel");
  // The shared-memory key marks the device as unified, and its size is then left out although
  // "spdisplays_vram" holds a readable 1536 MB.
  EXPECT_TRUE(gpus[0].unified);
  EXPECT_EQ(gpus[0].vram_bytes, std::nullopt);

  EXPECT_EQ(gpus[1].name, "AMD Radeon Pro 5500M");
  EXPECT_EQ(gpus[1].vendor, "");
  EXPECT_EQ(gpus[1].vram_bytes, 4294967296ull);
  EXPECT_FALSE(gpus[1].unified);

  // A key whose value is not a text counts as missing.
  EXPECT_EQ(gpus[2].name, "Fallback Name");
  EXPECT_EQ(gpus[2].vram_bytes, std::nullopt);

  EXPECT_EQ(gpus[3].name, "GPU");
  EXPECT_EQ(gpus[3].vendor, "");
  EXPECT_FALSE(gpus[3].unified);
  EXPECT_EQ(gpus[3].vram_bytes, std::nullopt);

  EXPECT_EQ(gpus[4].name, "GPU");
  EXPECT_EQ(gpus[4].vram_bytes, std::nullopt);
}

TEST(SystemProfiler, OutputThatIsNotTheListGivesNoDevices) {
  for (std::string_view text : {"", "not json", "[]", R"({"SPDisplaysDataType": {}})", R"({"other": []})"})
    EXPECT_TRUE(gpus_from_system_profiler(text).empty()) << text;
}

// A stand-in `system_profiler` alone on PATH, with the given script body.
struct StandIn {
  TempDir dir;
  // Filled in after the script is written. Members are destroyed in reverse order, so this one
  // goes before the folder PATH names.
  std::optional<ScopedEnv> path;
  StandIn(std::string_view name, std::string_view body) {
    // With nothing else on PATH, a body can use shell built-ins or absolute paths such as
    // /bin/sleep, but no other commands by bare name.
    test::write_executable(dir.path() / name, std::string("#!/bin/sh\n") + std::string(body));
    path.emplace("PATH", dir.path().string());
  }
};

TEST(SystemProfiler, RunsTheToolOnPathWithItsArguments) {
  // The script exits with 3 unless both arguments match, so a changed command line shows up as a
  // missing device.
  StandIn tool(
      "system_profiler",
      "[ \"$1 $2\" = 'SPDisplaysDataType -json' ] || exit 3\n"
      "echo '{\"SPDisplaysDataType\": [{\"sppci_model\": \"Apple M2\", \"spdisplays_vendor\": \"sppci_vendor_Apple\","
      " \"spdisplays_vram_shared\": \"8 GB\"}]}'\n");
  auto gpus = macos_gpus();
  ASSERT_EQ(gpus.size(), 1u);
  EXPECT_EQ(gpus[0].name, "Apple M2");
  EXPECT_EQ(gpus[0].vendor, "sppci_vendor_Apple");
  EXPECT_TRUE(gpus[0].unified);
}

TEST(SystemProfiler, FailingOrGarbledToolGivesNoDevices) {
  {
    // The JSON is well formed, so the exit status alone must be what empties the list.
    StandIn tool("system_profiler", "echo '{\"SPDisplaysDataType\": [{\"sppci_model\": \"X\"}]}'\nexit 1\n");
    EXPECT_TRUE(macos_gpus().empty());
  }
  {
    StandIn tool("system_profiler", "echo 'Unknown data type'\n");
    EXPECT_TRUE(macos_gpus().empty());
  }
  {
    ScopedEnv path("PATH", std::nullopt);
    EXPECT_TRUE(macos_gpus().empty());
  }
}

TEST(Run, CapturesOutputOnlyOnSuccess) {
  // Octal 377 is the byte 0xFF, which is not valid UTF-8 and comes back as the replacement
  // character EF BF BD. The last command sets the exit status, so "no" prints just as much as "ok"
  // but its output is dropped.
  StandIn tool("tool", "printf 'a\\377b %s %s' \"$1\" \"$2\"\n[ \"$1\" = ok ]\n");
  // The literal is split because a hex escape takes every hex digit after it: "\xBDb" would be
  // read as one escape.
  EXPECT_EQ(run("tool", "ok", "two"),
            "a\xEF\xBF\xBD"
            "b ok two");
  EXPECT_EQ(run("tool", "no", "two"), std::nullopt);
  EXPECT_EQ(run("missing-tool", "a", "b"), std::nullopt);
}

// A probe that hangs, or leaves a child that keeps its output open, is given up at the limit,
// and what it started ends with it.
TEST(Run, ProbesEndAtTheirTimeLimit) {
  TempDir dir;
  // Kept outside the StandIn folders, so the ids from every case gather in one file.
  const auto pids = dir.path() / "pids";
  // Each stand-in notes the process id of the sleep it starts.
  const std::string sleep = fmt::format("/bin/sleep 600 & echo $! >> '{}'", pids.native());
  // The sleep inherits the output pipe. In the third case the shell exits at once, yet the pipe
  // stays open; in the fourth the pipe ends early while the shell still waits. Both reading and
  // waiting therefore have to be bound by the limit.
  const std::pair<std::string_view, std::string> cases[] = {
      {"hangs", sleep + "\nwait\n"},
      {"prints, then hangs", "echo 'GPU, 1024'\n" + sleep + "\nwait\n"},
      {"leaves a child holding the output", sleep + "\necho 'GPU, 1024'\n"},
      {"ignores the end of its output", "exec 1>&-\n" + sleep + "\nwait\n"},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    StandIn tool("nvidia-smi", body);
    EXPECT_EQ(run("nvidia-smi", "a", "b", std::chrono::milliseconds(300)), std::nullopt);
  }
  // The hardware probe itself uses the limit.
  StandIn tool("nvidia-smi", sleep + "\nwait\n");
  TempDir drm;
  EXPECT_TRUE(linux_gpus(drm.path()).empty());

  const auto started = test::pids_in(pids);
  // Four cases and the hardware probe start one sleep each. Without this count, a script that
  // never got that far would make the checks below pass on nothing.
  EXPECT_EQ(started.size(), 5u);
  for (int pid : started) {
    EXPECT_TRUE(test::process_ends(pid)) << "sleep " << pid << " outlived its probe";
    if (!test::process_ends(pid, {})) ::kill(pid, SIGKILL);  // not left behind by a failure
  }
}

TEST(NvidiaSmi, ReadsNameAndMebibytesPerLine) {
  // The split is at the last comma, so "Odd, Name, 16" is a card called "Odd, Name" with 16 MiB. A
  // line without a comma is dropped, while an unreadable size keeps the card and leaves its memory
  // unknown.
  auto gpus = gpus_from_nvidia_smi(
      "NVIDIA GeForce RTX 4090, 24564\n"
      "no comma here\n"
      "Tesla T4, [N/A]\n"
      "Odd, Name, 16\n");
  ASSERT_EQ(gpus.size(), 3u);
  EXPECT_EQ(gpus[0].name, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(gpus[0].vendor, "NVIDIA");
  EXPECT_EQ(gpus[0].vram_bytes, 24564ull * 1048576);
  EXPECT_FALSE(gpus[0].unified);
  EXPECT_EQ(gpus[1].name, "Tesla T4");
  EXPECT_EQ(gpus[1].vram_bytes, std::nullopt);
  EXPECT_EQ(gpus[2].name, "Odd, Name");
  EXPECT_EQ(gpus[2].vram_bytes, 16ull * 1048576);
}

TEST(LinuxGpus, NvidiaFirstThenAmdCardsOfTheDrmFolder) {
  StandIn tool("nvidia-smi",
               "[ \"$1 $2\" = '--query-gpu=name,memory.total --format=csv,noheader,nounits' ] || exit 3\n"
               "echo 'NVIDIA A100, 40960'\n");
  // The connector and render entries carry the same vendor as card0 but must not count, or one
  // card would be listed several times. card2 shows that the vendor is read with or without a line
  // end and that an unreadable size does not drop the card.
  TempDir drm;
  test::write(drm.path() / "card0/device/vendor", "0x1002\n");
  test::write(drm.path() / "card0/device/mem_info_vram_total", "17163091968\n");
  test::write(drm.path() / "card0-DP-1/device/vendor", "0x1002\n");  // a connector, not a card
  test::write(drm.path() / "card1/device/vendor", "0x8086\n");       // Intel
  test::write(drm.path() / "card2/device/vendor", "0x1002");
  test::write(drm.path() / "card2/device/mem_info_vram_total", "lots");
  test::write(drm.path() / "renderD128/device/vendor", "0x1002\n");

  auto gpus = linux_gpus(drm.path());
  ASSERT_EQ(gpus.size(), 3u);
  EXPECT_EQ(gpus[0].name, "NVIDIA A100");
  EXPECT_EQ(gpus[0].vram_bytes, 40960ull * 1048576);
  EXPECT_EQ(gpus[1].name, "AMD GPU (card0)");
  EXPECT_EQ(gpus[1].vendor, "AMD");
  EXPECT_EQ(gpus[1].vram_bytes, 17163091968ull);
  EXPECT_FALSE(gpus[1].unified);
  EXPECT_EQ(gpus[2].name, "AMD GPU (card2)");
  EXPECT_EQ(gpus[2].vram_bytes, std::nullopt);
}

TEST(LinuxGpus, NothingFoundGivesNoDevices) {
  ScopedEnv path("PATH", "/nonexistent");
  EXPECT_TRUE(linux_gpus("/nonexistent/drm").empty());
}

TEST(Detect, ReportsThisMachine) {
  Hardware hw = detect();
  // The expected system and architecture are fixed, so this test passes only on x86_64 Linux.
  EXPECT_EQ(hw.os, "linux");
  EXPECT_EQ(hw.arch, "x86_64");
  EXPECT_FALSE(hw.apple_silicon);
  EXPECT_EQ(hw.ram_bytes, static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE));
  // Counts the processors online now, which can be fewer than those installed.
  EXPECT_EQ(hw.cores, static_cast<uint64_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_FALSE(hw.cpu.empty());
  EXPECT_EQ(hw.cpu, std::string(util::trim(hw.cpu)));
}

TEST(HardwareJson, KeysInDeclarationOrder) {
  // Unknown memory is written as null and an empty vendor as "", so neither key disappears. The
  // comparison is of the exact text and thus also pins the key order.
  Hardware hw{"linux", "x86_64", "CPU", 8, 1024, {{"A", "AMD", 5, false}, {"B", "", std::nullopt, true}}, false};
  EXPECT_EQ(util::to_compact(to_json(hw)),
            R"({"os":"linux","arch":"x86_64","cpu":"CPU","cores":8,"ram_bytes":1024,"gpus":[)"
            R"({"name":"A","vendor":"AMD","vram_bytes":5,"unified":false},)"
            R"({"name":"B","vendor":"","vram_bytes":null,"unified":true}],"apple_silicon":false})");
}

}  // namespace
}  // namespace quorlith::hw
