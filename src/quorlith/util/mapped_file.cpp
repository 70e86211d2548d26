#include "quorlith/util/mapped_file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "quorlith/util/fs.h"
#include "quorlith/util/utf8.h"

namespace quorlith::util {

Result<std::shared_ptr<const MappedFile>> MappedFile::open(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno_error(fmt::format("opening {}", lossy_utf8(path.native())), errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(errno_error(fmt::format("mapping {}", lossy_utf8(path.native())), errno));
  const auto size = static_cast<size_t>(st.st_size);
  if (size == 0) return std::shared_ptr<const MappedFile>(new MappedFile(nullptr, 0));
  void* base = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (base == MAP_FAILED) return std::unexpected(errno_error(fmt::format("mapping {}", lossy_utf8(path.native())), errno));
  return std::shared_ptr<const MappedFile>(new MappedFile(base, size));
}

MappedFile::~MappedFile() {
  if (base_) ::munmap(base_, size_);
}

}  // namespace quorlith::util
