#include "quorlith/util/fs.h"
#include "quorlith/util/mapped_file.h"

#include <algorithm>
#include <filesystem>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace quorlith::util {
namespace {

using quorlith::test::TempDir;

TEST(Fs, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  TempDir dir;
  auto file = dir.path() / "settings.json";
  ASSERT_TRUE(write_file_atomic(file, "first"));
  ASSERT_TRUE(write_file_atomic(file, "second, longer", 0600));
  EXPECT_EQ(*read_file(file), "second, longer");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) ++entries, (void)e;
  EXPECT_EQ(entries, 1);
}

TEST(Fs, AtomicWriteFailureKeepsTheOldFile) {
  TempDir dir;
  auto file = dir.path() / "f";
  ASSERT_TRUE(write_file_atomic(file, "old"));
  // A folder in the way of the rename: the write fails and the old content stays readable elsewhere.
  auto blocked = dir.path() / "sub";
  std::filesystem::create_directories(blocked / "x");
  auto r = write_file_atomic(blocked, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "writing " + blocked.string());
  EXPECT_EQ(*read_file(file), "old");
  EXPECT_TRUE(std::filesystem::is_directory(blocked / "x"));
  EXPECT_EQ(write_file_atomic_bare(blocked, "new").error().chain(), "Is a directory");
  auto missing = write_file_atomic(dir.path() / "no" / "such" / "f", "x");
  EXPECT_FALSE(missing);
}

TEST(Fs, UniqueTemporaryNames) {
  auto a = unique_temp_sibling("/d/index.qlx"), b = unique_temp_sibling("/d/index.qlx");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), "/d");
}

TEST(Fs, ReadFileErrorsNameThePath) {
  auto r = read_file("/no/such/file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("reading /no/such/file", 0), 0u);
}

TEST(Fs, ReadFdTakesAPipeToItsEnd) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Fd read_end(fds[0]), write_end(fds[1]);
  const std::string sent(40000, 'q');
  ASSERT_EQ(write_all(write_end.get(), sent), 0);
  write_end.reset();
  std::string got = "kept:";
  EXPECT_EQ(read_fd(read_end.get(), got), 0);
  EXPECT_EQ(got, "kept:" + sent);
  std::string none;
  EXPECT_NE(read_fd(-1, none), 0);
}

TEST(Fs, ListNamesGivesEntriesWithoutDots) {
  TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir.path() / "a", "x"));
  std::filesystem::create_directory(dir.path() / "sub");
  auto names = list_names(dir.path());
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "sub"}));
  EXPECT_FALSE(list_names(dir.path() / "missing"));
}

TEST(MappedFile, ReleasedPagesReadTheSameAgain) {
  TempDir dir;
  std::string content;
  for (int i = 0; i < 5 * 4096; ++i) content.push_back(static_cast<char>('a' + i % 26));
  ASSERT_TRUE(write_file_atomic(dir.path() / "f", content));
  auto file = MappedFile::open(dir.path() / "f").value();
  const std::string_view bytes = file->bytes();
  ASSERT_EQ(bytes, content);
  file->release(bytes.substr(100, 3 * 4096));  // partial pages at both ends stay
  file->release(bytes);
  const std::string elsewhere = "not part of the mapping";
  file->release(elsewhere);  // ignored: it would clear memory that is not a file's
  EXPECT_EQ(bytes, content);
  EXPECT_EQ(elsewhere, "not part of the mapping");
}

}  // namespace
}  // namespace quorlith::util
