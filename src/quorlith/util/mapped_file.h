// A whole file mapped read-only into memory, shared by whoever reads from it.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "quorlith/util/error.h"

namespace quorlith::util {

class MappedFile {
 public:
  // Opens the file read-only and maps all of it (shared, read-only); the descriptor is
  // closed at once, the mapping lives until the last holder drops it. An empty file
  // gives an empty view. Errors: "opening {path}: …", "mapping {path}: …".
  static Result<std::shared_ptr<const MappedFile>> open(const std::filesystem::path& path);

  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::string_view bytes() const { return {static_cast<const char*>(base_), size_}; }

  // The pages wholly inside `range` (a part of bytes()) need not stay in memory: a later read
  // brings them back from the file. For data read once; a range outside the mapping is ignored.
  void release(std::string_view range) const;
  size_t size() const { return size_; }

 private:
  MappedFile(void* base, size_t size) : base_(base), size_(size) {}
  void* base_ = nullptr;
  size_t size_ = 0;
};

}  // namespace quorlith::util
