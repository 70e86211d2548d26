// A private temporary folder for tests and fuzz runs. Kept apart from support.h so the fuzz
// targets, which build without GoogleTest, can use it too.
#pragma once

#include <filesystem>

namespace quorlith::test {

// Made under the system's temporary folder; removed with its content on destruction, also
// when a test left read-only folders in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quorlith::test
