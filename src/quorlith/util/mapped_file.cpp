/*
 * Maps a file read-only and hands it out through a shared pointer whose last holder unmaps it. The
 * descriptor is needed only while `open` measures and maps the file.
 */
#include "quorlith/util/mapped_file.h"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quorlith/util/fs.h"
#include "quorlith/util/paths.h"

namespace quorlith::util {

Result<std::shared_ptr<const MappedFile>> MappedFile::open(const std::filesystem::path& path) {
  auto opened = open_regular(path);
  if (!opened) return fail("opening {}: {}", path_text(path), opened.error().chain());
  Fd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(errno_error(fmt::format("mapping {}", path_text(path)), errno));
  const auto size = static_cast<size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file has a null base, which `release` and the
  // destructor check for.
  if (size == 0) return std::shared_ptr<const MappedFile>(new MappedFile(nullptr, 0));
  void* base = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (base == MAP_FAILED) return std::unexpected(errno_error(fmt::format("mapping {}", path_text(path)), errno));
  return std::shared_ptr<const MappedFile>(new MappedFile(base, size));
}

void MappedFile::release(std::string_view range) const {
  const auto base = reinterpret_cast<uintptr_t>(base_);
  const auto from = reinterpret_cast<uintptr_t>(range.data());
  // The last test catches an end address that wraps around.
  if (!base_ || from < base || from + range.size() > base + size_ || from + range.size() < from) return;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Rounded inwards, so bytes next to the range keep their pages: with 4096-byte pages, offsets
  // 100 to 10000 release only 4096 to 8192.
  const uintptr_t first = (from + page - 1) / page * page;
  const uintptr_t last = (from + range.size()) / page * page;
  // Only a hint: the mapping is shared and read-only, so nothing is lost either way.
  if (first < last) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

MappedFile::~MappedFile() {
  if (base_) ::munmap(base_, size_);
}

}  // namespace quorlith::util
