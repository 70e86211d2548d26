// What the machine offers a local language model: processor, memory, graphics devices.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorlith/util/json.h"

namespace quorlith::hw {

struct Gpu {
  std::string name;
  std::string vendor;                  // empty when not reported
  std::optional<uint64_t> vram_bytes;  // none for shared memory or an unknown size
  bool unified = false;                // shares memory with the processor
};

struct Hardware {
  std::string os;    // the system the program was built for
  std::string arch;  // the processor architecture the program was built for
  std::string cpu;   // brand of the first logical processor, trimmed
  uint64_t cores = 0;
  uint64_t ram_bytes = 0;
  std::vector<Gpu> gpus;
  bool apple_silicon = false;  // fixed at build time, never probed
};

// Probes the machine; every probe that fails leaves its default. Never fails.
Hardware detect();

// How long a hardware probe may take, from its start to its end.
inline constexpr std::chrono::milliseconds kProbeLimit{10000};

// Runs a program found on PATH with two arguments and returns its standard output
// (invalid UTF-8 replaced); none when it cannot start, exits with a status other than 0, or
// has not ended within `limit` (then it is killed and not waited for).
std::optional<std::string> run(std::string_view program, std::string_view arg1, std::string_view arg2,
                               std::chrono::milliseconds limit = kProbeLimit);

// A size as system tools print it ("1536 MB", "8 GB", "1024"): bytes, or none.
std::optional<uint64_t> parse_size(std::string_view text);

// The graphics branches, each usable on any build (detect picks the one of the build).
// macOS: `system_profiler SPDisplaysDataType -json`.
std::vector<Gpu> macos_gpus();
std::vector<Gpu> gpus_from_system_profiler(std::string_view json);
// Linux: `nvidia-smi`, then AMD devices under the DRM class folder.
std::vector<Gpu> linux_gpus(const std::filesystem::path& drm = "/sys/class/drm");
std::vector<Gpu> gpus_from_nvidia_smi(std::string_view csv);
std::vector<Gpu> amd_gpus(const std::filesystem::path& drm);

util::Json to_json(const Gpu& gpu);
util::Json to_json(const Hardware& hardware);

}  // namespace quorlith::hw
