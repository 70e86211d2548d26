/*
 * Collects processor, memory and graphics data into one Hardware value and converts it to JSON.
 * detect takes the system and architecture from the build target, reads the processor and memory
 * figures, then picks the graphics probe for the platform. The probes get their text from a
 * command through run, or from files under the drm folder for AMD cards, and the parsers turn it
 * into Gpu entries. A source that is missing or unreadable leaves a default value or a shorter
 * list and raises no error.
 */
#include "quorlith/model/hw.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <sys/sysinfo.h>
#include <unistd.h>

#include "quorlith/util/fs.h"
#include "quorlith/util/process.h"
#include "quorlith/util/utf8.h"

namespace quorlith::hw {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBuildOs =
#if defined(__APPLE__)
    "macos";
#elif defined(__linux__)
    "linux";
#else
    "unknown";
#endif

constexpr std::string_view kBuildArch =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#else
    "unknown";
#endif

// A property of the build, not of the machine: an x86_64 build translated on an ARM Mac still
// gives false.
constexpr bool kAppleSilicon =
#if defined(__APPLE__) && defined(__aarch64__)
    true;
#else
    false;
#endif

// Processor brand and count from /proc/cpuinfo; the count falls back to sysconf.
void read_cpus(Hardware& hw) {
  auto text = util::read_file("/proc/cpuinfo");
  uint64_t processors = 0;
  bool have_brand = false;
  if (text) {
    for (auto line : util::lines(*text)) {
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      auto key = util::trim(line.substr(0, colon));
      // Linux lists each logical processor, so cores counts hardware threads where a core runs
      // several.
      if (key == "processor") ++processors;
      // The brand repeats for each processor and the first is kept. Some ARM kernels print no such
      // line, and hw.cpu then keeps its default.
      if (key == "model name" && !have_brand) {
        hw.cpu = util::lossy_utf8(util::trim(line.substr(colon + 1)));
        have_brand = true;
      }
    }
  }
  if (processors == 0) {
    long n = ::sysconf(_SC_NPROCESSORS_CONF);
    // sysconf gives -1 on failure, which leaves the count at 0.
    if (n > 0) processors = static_cast<uint64_t>(n);
  }
  hw.cores = processors;
}

uint64_t read_ram() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  // totalram counts units of mem_unit bytes. The 128-bit product cannot overflow, and the return
  // clamps it to 64 bits.
  unsigned __int128 total = static_cast<unsigned __int128>(info.totalram) * info.mem_unit;
  return total > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                      : static_cast<uint64_t>(total);
}

std::optional<uint64_t> whole_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that does not fit, so the end test refuses "123abc"; a
  // value beyond 64 bits sets ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A probe's output beyond this is no answer of a hardware tool.
constexpr size_t kProbeOutputLimit = size_t{1} << 20;

// The pointer refers into the object, so it is valid only while that object lives unchanged.
const std::string* text_at(const util::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

std::optional<std::string> run(std::string_view program, std::string_view arg1, std::string_view arg2,
                               std::chrono::milliseconds limit) {
  // Looking the tool up first means that no process is started on a machine without it.
  auto path = util::find_in_path(program);
  if (!path) return std::nullopt;
  util::Command command;
  command.program = *path;
  command.args = {std::string(arg1), std::string(arg2)};
  std::string bytes;
  auto status = util::run_chunks(std::move(command), [&](std::string_view chunk) { bytes.append(chunk); }, nullptr,
                                 {.time = limit, .output = kProbeOutputLimit});
  // Text gathered before a failure or a non-zero exit is dropped, so the parsers do not see the
  // output of a failed run.
  if (!status || !status->success()) return std::nullopt;
  return util::lossy_utf8(bytes);
}

// Reads a number with an optional unit in either case. "1536 MB" and "1.5 GB" both give
// 1610612736, and a bare number counts as bytes.
std::optional<uint64_t> parse_size(std::string_view text) {
  text = util::trim(text);
  size_t n = 0;
  while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) ++n;
  std::string_view number = util::trim(text.substr(0, n));
  if (number.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // "1.2.3" passes the scan above, but from_chars stops after "1.2" and the text is refused.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;

  std::string unit(util::trim(text.substr(n)));
  for (auto& c : unit)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // KB, MB and GB are taken as powers of 1024, the same as KiB, MiB and GiB.
  double factor;
  if (unit.empty() || unit == "B")
    factor = 1;
  else if (unit == "K" || unit == "KB" || unit == "KIB")
    factor = 1024.0;
  else if (unit == "M" || unit == "MB" || unit == "MIB")
    factor = 1048576.0;
  else if (unit == "G" || unit == "GB" || unit == "GIB")
    factor = 1073741824.0;
  else
    return std::nullopt;

  double bytes = value * factor;
  // 2^64 as a double; anything at or above it saturates.
  if (!(bytes < 18446744073709551616.0)) return std::numeric_limits<uint64_t>::max();
  // The test above must come first, since casting a double outside the range of uint64_t is
  // undefined. A fraction of a byte is cut off.
  return static_cast<uint64_t>(bytes);
}

std::vector<Gpu> gpus_from_system_profiler(std::string_view json) {
  std::vector<Gpu> gpus;
  auto parsed = util::parse_json(json);
  if (!parsed || !parsed->is_object()) return gpus;
  auto list = parsed->find("SPDisplaysDataType");
  if (list == parsed->end() || !list->is_array()) return gpus;
  for (const auto& element : *list) {
    Gpu gpu;
    // Stays when the element has no usable name or is not an object, so each list element still
    // gives one entry.
    gpu.name = "GPU";
    if (element.is_object()) {
      if (auto model = text_at(element, "sppci_model"))
        gpu.name = *model;
      else if (auto name = text_at(element, "_name"))
        gpu.name = *name;
      if (auto vendor = text_at(element, "spdisplays_vendor")) gpu.vendor = *vendor;
      gpu.unified = text_at(element, "spdisplays_vram_shared") != nullptr;
      // Shared memory is part of the main memory, so no separate size is reported for it.
      if (!gpu.unified)
        if (auto vram = text_at(element, "spdisplays_vram")) gpu.vram_bytes = parse_size(*vram);
    }
    gpus.push_back(std::move(gpu));
  }
  return gpus;
}

std::vector<Gpu> macos_gpus() {
  auto out = run("system_profiler", "SPDisplaysDataType", "-json");
  if (!out) return {};
  return gpus_from_system_profiler(*out);
}

std::vector<Gpu> gpus_from_nvidia_smi(std::string_view csv) {
  std::vector<Gpu> gpus;
  for (auto line : util::lines(csv)) {
    // Splitting at the last comma lets the name contain commas: "A, B, 8192" gives the name "A, B"
    // and 8192 MiB.
    auto comma = line.rfind(',');
    if (comma == std::string_view::npos) continue;
    Gpu gpu;
    gpu.name = util::trim(line.substr(0, comma));
    gpu.vendor = "NVIDIA";
    // A card whose memory is not a plain number, or overflows as bytes, is still listed, without a
    // size.
    if (auto mib = whole_number(util::trim(line.substr(comma + 1)))) {
      uint64_t bytes;
      if (!__builtin_mul_overflow(*mib, uint64_t{1048576}, &bytes)) gpu.vram_bytes = bytes;
    }
    gpus.push_back(std::move(gpu));
  }
  return gpus;
}

std::vector<Gpu> amd_gpus(const fs::path& drm) {
  std::vector<Gpu> gpus;
  std::error_code ec;
  fs::directory_iterator it(drm, ec);
  if (ec) return gpus;
  std::vector<std::string> cards;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error midway ends the listing and keeps the cards found so far.
    if (ec) break;
    std::string name = it->path().filename().string();
    // The dash rules out connector entries such as card0-HDMI-A-1, which stand beside the cards.
    if (name.starts_with("card") && name.find('-') == std::string::npos) cards.push_back(std::move(name));
  }
  // Directory order is arbitrary; card0, card1 … is how the system numbers them.
  std::sort(cards.begin(), cards.end(), [](const std::string& a, const std::string& b) {
    // Shorter names first puts card2 before card10, which plain string order would reverse.
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  for (const auto& name : cards) {
    fs::path device = drm / name / "device";
    auto vendor = util::read_file(device / "vendor");
    // These files end in a newline, so the text is trimmed before the comparison.
    if (!vendor || util::trim(*vendor) != "0x1002") continue;
    Gpu gpu;
    gpu.name = "AMD GPU (" + util::lossy_utf8(name) + ")";
    gpu.vendor = "AMD";
    // This figure is already in bytes, unlike the MiB from nvidia-smi.
    if (auto total = util::read_file(device / "mem_info_vram_total")) gpu.vram_bytes = whole_number(util::trim(*total));
    gpus.push_back(std::move(gpu));
  }
  return gpus;
}

std::vector<Gpu> linux_gpus(const fs::path& drm) {
  std::vector<Gpu> gpus;
  // Without nounits the memory column would read "8192 MiB", which whole_number refuses.
  if (auto out = run("nvidia-smi", "--query-gpu=name,memory.total", "--format=csv,noheader,nounits"))
    gpus = gpus_from_nvidia_smi(*out);
  auto amd = amd_gpus(drm);
  gpus.insert(gpus.end(), std::make_move_iterator(amd.begin()), std::make_move_iterator(amd.end()));
  return gpus;
}

Hardware detect() {
  Hardware hw;
  hw.os = kBuildOs;
  hw.arch = kBuildArch;
  hw.apple_silicon = kAppleSilicon;
  read_cpus(hw);
  hw.ram_bytes = read_ram();
  if (kBuildOs == "macos")
    hw.gpus = macos_gpus();
  else if (kBuildOs == "linux")
    hw.gpus = linux_gpus();
  return hw;
}

util::Json to_json(const Gpu& gpu) {
  util::Json j = util::Json::object();
  j["name"] = util::text(gpu.name);
  j["vendor"] = util::text(gpu.vendor);
  // null marks an unknown size and keeps it apart from 0.
  j["vram_bytes"] = gpu.vram_bytes ? util::Json(*gpu.vram_bytes) : util::Json(nullptr);
  j["unified"] = gpu.unified;
  return j;
}

util::Json to_json(const Hardware& hw) {
  util::Json j = util::Json::object();
  j["os"] = util::text(hw.os);
  j["arch"] = util::text(hw.arch);
  j["cpu"] = util::text(hw.cpu);
  j["cores"] = hw.cores;
  j["ram_bytes"] = hw.ram_bytes;
  util::Json gpus = util::Json::array();
  for (const auto& g : hw.gpus) gpus.push_back(to_json(g));
  j["gpus"] = std::move(gpus);
  j["apple_silicon"] = hw.apple_silicon;
  return j;
}

}  // namespace quorlith::hw
