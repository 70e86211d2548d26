/*
 * Checks the file helpers on real files in temporary folders: atomic writing, reading, listing,
 * guarded opening, mapping, and the ownership rules for a private folder. Most tests build a small
 * tree in their own TempDir, make one call and look at both its result and what is left on disk.
 * The two table-driven tests set up a good state and vary one thing for each case. Error texts are
 * compared word for word, so a change of wording must be made here too.
 */
#include "quorlith/util/fs.h"
#include "quorlith/util/mapped_file.h"
#include "quorlith/util/trusted_folder.h"

#include <algorithm>
#include <filesystem>
#include <functional>

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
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
  // The second write asks for mode 0600, which must hold although the file already exists.
  ASSERT_TRUE(write_file_atomic(file, "second, longer", 0600));
  EXPECT_EQ(*read_file(file), "second, longer");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The written file must be the only entry; a temporary left behind would make it two.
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
  // The target is a folder that is not empty, which a rename of a file cannot replace.
  std::filesystem::create_directories(blocked / "x");
  auto r = write_file_atomic(blocked, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "writing " + blocked.string());
  EXPECT_EQ(*read_file(file), "old");
  EXPECT_TRUE(std::filesystem::is_directory(blocked / "x"));
  // The bare form gives the system's reason without the "writing" context in front.
  EXPECT_EQ(write_file_atomic_bare(blocked, "new").error().chain(), "Is a directory");
  auto missing = write_file_atomic(dir.path() / "no" / "such" / "f", "x");
  EXPECT_FALSE(missing);
}

// Two calls for the same target must differ so that two writers do not share a temporary. Staying
// in the target's folder keeps the final rename within one file system, where it is atomic.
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
  // Nobody reads while this is written, so it has to fit the pipe's buffer, 65536 bytes by default
  // on Linux; more could block the test for good.
  const std::string sent(40000, 'q');
  ASSERT_EQ(write_all(write_end.get(), sent), 0);
  // The reader sees the end of the pipe only once its write end is closed.
  write_end.reset();
  // read_fd() appends, so what the string held before must survive.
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
  // A folder gives its entries in no fixed order, so they are sorted before the comparison.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "sub"}));
  EXPECT_FALSE(list_names(dir.path() / "missing"));
}

// The open every reader of a looked-at file shares: a link, a FIFO, a folder or a file swapped in
// since the look is refused with one text, and a FIFO never blocks the open.
TEST(OpenLookedAt, OpensOnlyTheRegularFileLookedAt) {
  TempDir dir;
  const auto file = dir.path() / "file";
  ASSERT_TRUE(write_file_atomic(file, "bytes"));
  struct stat looked {};
  // This is the look: the later opens are compared with the file recorded here.
  ASSERT_EQ(::stat(file.c_str(), &looked), 0);
  std::filesystem::create_symlink(file, dir.path() / "link");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.path() / "folder");
  ASSERT_TRUE(write_file_atomic(dir.path() / "other", "other bytes"));
  Fd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  struct Case {
    const char* name;
    LookedAt how;
    bool opens;
    // Whether the stat record must show a folder after the call. It does so even when the open is
    // refused, so a caller can tell a folder from other refusals.
    bool is_folder = false;
  };
  // Without follow a link is refused even though it leads to a regular file. With follow, its
  // target is the file looked at and passes. "other" is a regular file too, but not the one in
  // looked.
  const Case cases[] = {
      {"file", {}, true},
      {"file", {.seen = &looked}, true},
      {"link", {}, false},
      {"link", {.seen = &looked, .follow = true}, true},
      {"fifo", {}, false},
      {"folder", {}, false, true},
      {"other", {.seen = &looked}, false},
  };
  for (const auto& c : cases) {
    // Starts zeroed for each case, so a folder reported by an earlier case cannot leak into this
    // one.
    struct stat st {};
    auto opened = open_looked_at(folder.get(), c.name, st, c.how);
    EXPECT_EQ(opened.has_value(), c.opens) << c.name;
    if (!opened) {
      EXPECT_EQ(opened.error().chain(), kNotARegularFile) << c.name;
    }
    EXPECT_EQ(S_ISDIR(st.st_mode), c.is_folder) << c.name;
  }
  struct stat st {};
  auto missing = open_looked_at(folder.get(), "missing", st);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), "No such file or directory");
}

TEST(MappedFile, ReleasedPagesReadTheSameAgain) {
  TempDir dir;
  std::string content;
  // Five pages of 4096 bytes. As 4096 leaves 14 when divided by 26, each page starts at a
  // different letter, and a page read back from the wrong place would show.
  for (int i = 0; i < 5 * 4096; ++i) content.push_back(static_cast<char>('a' + i % 26));
  ASSERT_TRUE(write_file_atomic(dir.path() / "f", content));
  auto file = MappedFile::open(dir.path() / "f").value();
  const std::string_view bytes = file->bytes();
  ASSERT_EQ(bytes, content);
  // The range runs from byte 100 to byte 12388, so with 4 KiB pages only bytes 4096 to 12288 are
  // whole pages inside it.
  file->release(bytes.substr(100, 3 * 4096));  // partial pages at both ends stay
  file->release(bytes);
  const std::string elsewhere = "not part of the mapping";
  file->release(elsewhere);  // ignored: it would clear memory that is not a file's
  // The view still points into the mapping, so this comparison reads the released pages again.
  EXPECT_EQ(bytes, content);
  EXPECT_EQ(elsewhere, "not part of the mapping");
}

// A folder of ours is reached only through folders no one else can change: every refusal names
// the folder and, where a mode is at fault, the fix.
TEST(OpenOurFolder, EveryFolderOnTheWayIsRootsOrOursAndClosedToOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders of another user";
  const passwd* nobody = ::getpwnam("nobody");
  const group* other = ::getgrnam("nogroup");
  ASSERT_TRUE(nobody && other);
  struct Case {
    const char* what;
    // Changes the tree after it has been made with good modes, so each case differs from the
    // accepted one in a single respect.
    std::function<void(const std::filesystem::path& top)> spoil;  // `top` holds "a/home"
    std::string says;                                             // "" when accepted; {top} replaced
  };
  const Case cases[] = {
      {"all ours", [](const std::filesystem::path&) {}, ""},
      {"sticky and open to all on the way",
       [](const std::filesystem::path& top) { ::chmod((top / "a").c_str(), 01777); }, ""},
      {"writable by our private group", [](const std::filesystem::path& top) { ::chmod((top / "a").c_str(), 0775); },
       ""},
      {"writable by another group on the way",
       [&](const std::filesystem::path& top) {
         ::chown((top / "a").c_str(), 0, other->gr_gid);
         ::chmod((top / "a").c_str(), 0775);
       },
       "{top}/a is writable by group or others (chmod go-w {top}/a)"},
      {"another user's folder on the way",
       [&](const std::filesystem::path& top) { ::chown((top / "a").c_str(), nobody->pw_uid, nobody->pw_gid); },
       "{top}/a belongs to another user (uid " + std::to_string(nobody->pw_uid) +
           "), who could swap the folders below it"},
      {"the home writable by others", [](const std::filesystem::path& top) { ::chmod((top / "a/home").c_str(), 0757); },
       "{top}/a/home is writable by group or others (chmod go-w {top}/a/home)"},
      {"a link of another user on the way",
       [&](const std::filesystem::path& top) {
         // The real folder keeps its owner and mode under its new name, so only the owner of the
         // link can be the reason for the refusal.
         std::filesystem::rename(top / "a", top / "real");
         std::filesystem::create_directory_symlink(top / "real", top / "a");
         ::lchown((top / "a").c_str(), nobody->pw_uid, nobody->pw_gid);
       },
       "{top}/a is a link owned by another user; not followed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new tree for each case, so that one case's changes of owner or mode do not reach the next.
    TempDir dir;
    const std::filesystem::path top = dir.path();
    // The modes are set outright below, because those of new folders depend on the file-creation
    // mask.
    std::filesystem::create_directories(top / "a/home");
    ::chmod((top / "a").c_str(), 0755);
    ::chmod((top / "a/home").c_str(), 0700);
    c.spoil(top);
    auto opened = open_our_folder(top / "a/home");
    std::string says = c.says;
    // A message can name the folder more than once, as in the chmod hint, so the search repeats
    // until no placeholder is left. Five is the length of "{top}".
    for (size_t at; (at = says.find("{top}")) != std::string::npos;) says.replace(at, 5, top.native());
    if (says.empty()) {
      ASSERT_TRUE(opened) << opened.error().chain();
      EXPECT_EQ(opened->path, top / "a/home");
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().chain(), says);
    }
  }
}

// Missing folders are made private, whatever the file-creation mask allows.
TEST(OpenOurFolder, MakesMissingFoldersPrivate) {
  TempDir dir;
  // With an empty mask the modes come from the function alone. The old mask is put back before the
  // first ASSERT, which could leave the test early and keep it changed for later tests.
  const mode_t old = ::umask(0);
  auto opened = open_our_folder(dir.path() / "x/y", true);
  ::umask(old);
  ASSERT_TRUE(opened) << opened.error().chain();
  // The folder in between must be as private as the last one.
  for (const char* made : {"x", "x/y"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((dir.path() / made).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }
}

}  // namespace
}  // namespace quorlith::util
