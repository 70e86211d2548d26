// The ClamAV container reader (512-byte header, then tar, plain or gzip) and the member
// loaders, over a file of arbitrary bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "quorlith/signatures/clamav.h"
#include "quorlith/util/fs.h"
#include "support/temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static quorlith::test::TempDir dir;
  static const auto folder = dir.path() / "db";
  std::filesystem::create_directories(folder);
  auto file = folder / "main.cvd";
  {
    quorlith::util::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    quorlith::util::write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(data), size));
  }
  (void)quorlith::clamav::ClamDb::load_dir(folder, true);
  return 0;
}
