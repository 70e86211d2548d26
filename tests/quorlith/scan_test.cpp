/*
 * Tests two layers: the engines that check bytes in memory, and the scan that walks folders and
 * runs those engines on files. The first tests fill an Engines object with hash lists, ClamAV
 * signatures and YARA rules, then compare what scan_bytes and describe return. The later ones
 * build real trees in temporary folders, run scan_paths or scan_paths_ctl and compare the report
 * with exact paths, counts and errors. Where timing matters, a test holds big_files_lock, watches
 * the counters of a ScanControl from another thread, or swaps files in its before_open hook. The
 * comparison with clamscan and the test that needs root skip themselves where their needs are not
 * met.
 */
#include "quorlith/scan/scan.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "quorlith/util/digest.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/paths.h"
#include "quorlith/util/process.h"
#include "support/clamav_files.h"
#include "support/support.h"

namespace quorlith::scan {
namespace {

namespace fs = std::filesystem;
using test::write;

// Tests that call clam_exe need this file installed, since the helper dereferences the read result
// directly.
const fs::path kClamExe = "/usr/share/clamav-testfiles/clam.exe";

std::string clam_exe() { return *util::read_file(kClamExe); }

// A file of `size` bytes that takes no room on the disk.
fs::path sparse(const fs::path& path, uint64_t size) {
  // Made first, because O_CREAT creates the file itself but not the folders above it.
  quorlith::test::make_dirs(path.parent_path());
  util::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  // Growing an empty file with ftruncate leaves a hole that reads back as zero bytes, so a digest
  // of that many zeros matches the file. The check is an EXPECT because ASSERT can't be used in a
  // function that returns a value.
  EXPECT_TRUE(fd && ::ftruncate(fd.get(), static_cast<off_t>(size)) == 0);
  return path;
}

clamav::ClamDb clamdb(const fs::path& folder) {
  // The signatures come from the files present in the folder at this moment, so a test must write
  // all of them before it calls this helper.
  auto db = clamav::ClamDb::load_dir(folder, false);
  EXPECT_TRUE(db) << db.error().chain();
  return std::move(*db);
}

// An engine set that detects clam.exe with every engine.
Engines every_engine(const fs::path& dir) {
  std::string exe = clam_exe();
  Engines engines;
  // A list line is a digest and an optional name. The last argument names the hits of lines that
  // have no name of their own, which does not apply here.
  engines.add_hash_list(util::md5_hex(exe) + " List.Clam\n", "mylist.txt", "HashList.Match");
  auto clam = dir / "clamav";
  // An .hdb line is digest, size, name. Digest and size must describe the same bytes for the
  // signature to match.
  write(clam / "test.hdb", fmt::format("{}:{}:Clam.Hdb\n", util::md5_hex(exe), exe.size()));
  // An .mdb line puts the size first, and both values describe one section of the program rather
  // than the whole file: 512 bytes with this MD5.
  write(clam / "test.mdb", "512:23db1dd3f77fae25610b6a32701313ae:Clam.Section\n");
  // An .ndb line is name, target, offset, hex pattern. Target 0 takes any file type and * any
  // offset. The pattern is the 24 bytes of the program from 0x100 on, so it is certain to occur
  // there.
  write(clam / "test.ndb", "Clam.Body:0:*:" + util::to_hex(exe.substr(0x100, 24)) + "\n");
  engines.set_clamav(clamdb(clam));
  // The rule's author and reference come back in the detail of the YARA detection, so changing
  // them here breaks the text that EveryEngineInOrderWithItsDetail expects.
  auto rules =
      write(dir / "rules" / "r.yar",
            "rule R { meta: author = \"Ann\" reference = \"https://x\" strings: $mz = \"MZ\" condition: $mz at 0 }\n");
  engines.set_yara(yara::YaraRules::load({rules}));
  return engines;
}

TEST(Engines, EveryEngineInOrderWithItsDetail) {
  test::TempDir dir;
  Engines engines = every_engine(dir.path());
  auto made = engines.yara()->scanner();
  // There are two layers to check: whether a scanner could be had at all, and whether making it
  // succeeded.
  ASSERT_TRUE(made && *made);
  auto& scanner = *made;
  std::string exe = clam_exe();
  // Vectors compare by position, so this fixes the order of the engines as well as their findings.
  // The bytes C2 B7 are a middle dot in UTF-8.
  std::vector<Detection> expected{
      {Engine::HashList, "List.Clam", "mylist.txt"},
      {Engine::Clamav, "Clam.Hdb", "ClamAV test.hdb"},
      {Engine::ClamavSection, "Clam.Section", "ClamAV test.mdb (PE section)"},
      {Engine::ClamavBody, "Clam.Body", "ClamAV ndb"},
      {Engine::Yara, "R", "yara f0_r \xC2\xB7 author: Ann \xC2\xB7 ref: https://x"},
  };
  // The checks side by side on the pool give the same as one after the other.
  for (bool parallel : {false, true}) {
    BufferScan scan = engines.scan_bytes(exe, &*scanner, parallel);
    EXPECT_EQ(scan.detections, expected) << parallel;
    EXPECT_FALSE(scan.allowlisted);
    EXPECT_FALSE(scan.error);
    EXPECT_EQ(scan.digests.size, exe.size());
    EXPECT_EQ(scan.digests, hashes::FileDigests::of(exe));
  }

  // Without a scanner YARA does not run.
  expected.pop_back();
  // YARA's entry is the last in the expected list, so dropping it leaves the other four engines
  // unchanged, with and without the pool.
  EXPECT_EQ(engines.scan_bytes(exe, nullptr).detections, expected);
  EXPECT_EQ(engines.scan_bytes(exe, nullptr, true).detections, expected);
}

TEST(Engines, AllowListEndsTheChecks) {
  test::TempDir dir;
  std::string exe = clam_exe();
  // Written before every_engine loads the same clamav folder; written later, the database would
  // not hold it. The line has the form of an .hdb line, digest, size and name.
  write(dir.path() / "every" / "clamav" / "ok.fp", fmt::format("{}:{}:Allowed.Clam\n", util::md5_hex(exe), exe.size()));
  Engines engines = every_engine(dir.path() / "every");
  auto made = engines.yara()->scanner();
  ASSERT_TRUE(made && *made);
  auto& scanner = *made;
  for (bool parallel : {false, true}) {
    BufferScan scan = engines.scan_bytes(exe, &*scanner, parallel);
    // One allow-list match clears the findings of every engine, the plain hash list and YARA
    // included, though all of them would match these bytes.
    EXPECT_TRUE(scan.detections.empty());
    EXPECT_EQ(scan.allowlisted, "Allowed.Clam (ok.fp)");
    // The digests are filled in even when the file is allowed. The digest holds 32 raw bytes,
    // viewed here as characters so that to_hex accepts them.
    EXPECT_EQ(util::to_hex(std::string_view(reinterpret_cast<const char*>(scan.digests.sha256.data()), 32)),
              util::sha256_hex(exe));
  }
}

TEST(Engines, BuiltInTestFile) {
  // Text and digest are two separate constants. Editing the text without the digest would stop its
  // detection, and this check catches that.
  EXPECT_EQ(util::sha256_hex(kTestFileText),
            util::to_hex(std::string_view(reinterpret_cast<const char*>(kTestFileDigest.data()), 32)));
  EXPECT_TRUE(kTestFileText.starts_with("QUORLITH-TEST-FILE\n"));
  // No list, signature or rule is added, so the detection below can only come from the engine set
  // itself.
  Engines none;
  EXPECT_EQ(none.scan_bytes(kTestFileText, nullptr).detections,
            (std::vector<Detection>{{Engine::HashList, "Quorlith-Test-File", "built into Quorlith"}}));
  std::string changed(kTestFileText);
  // Index 3 is the R of QUORLITH. Changing only its case gives another digest, so the text is no
  // longer detected.
  changed[3] = 'r';
  EXPECT_TRUE(none.scan_bytes(changed, nullptr).detections.empty());
}

TEST(Engines, AdjacentRepeatsKeepTheFirst) {
  Engines engines;
  std::string bytes = "some bytes";
  // One list may mix digest kinds. Here the same bytes are listed by MD5 and by SHA-256 under one
  // name, which gives two hits from one file.
  engines.add_hash_list(util::md5_hex(bytes) + " Dup\n" + util::sha256_hex(bytes) + " Dup\n", "a.txt",
                        "HashList.Match");
  // This line has no name, so its hit takes the fallback HashList.Match and lands between the two
  // Dup hits.
  engines.add_hash_list(util::sha1_hex(bytes) + "\n", "b.txt", "HashList.Match");
  // SHA-256 first, then SHA-1, then MD5: Dup, HashList.Match, Dup are not neighbours.
  EXPECT_EQ(engines.scan_bytes(bytes, nullptr).detections,
            (std::vector<Detection>{{Engine::HashList, "Dup", "a.txt"},
                                    {Engine::HashList, "HashList.Match", "b.txt"},
                                    {Engine::HashList, "Dup", "a.txt"}}));
  // Now the SHA-256 and SHA-1 hits are neighbours with the same name. Only the first stays,
  // although the two come from different lists: a repeat is judged without regard to the list's
  // file name.
  Engines two;
  two.add_hash_list(util::sha256_hex(bytes) + " Dup\n", "first.txt", "HashList.Match");
  two.add_hash_list(util::sha1_hex(bytes) + " Dup\n", "second.txt", "HashList.Match");
  EXPECT_EQ(two.scan_bytes(bytes, nullptr).detections,
            (std::vector<Detection>{{Engine::HashList, "Dup", "first.txt"}}));
}

TEST(Engines, YaraFailureKeepsTheOtherFindings) {
  test::TempDir dir;
  std::string bytes(20000, 'q');
  Engines engines;
  engines.add_hash_list(util::sha256_hex(bytes) + " Listed\n", "l.txt", "HashList.Match");
  // No byte equals 0x100, so neither loop can end early: 20000 times 20000 is 400 million
  // comparisons, far more than the scanner's limit allows.
  auto rule = write(dir.path() / "slow.yar",
                    "rule Slow { condition: for all i in (0..filesize - 1) : "
                    "(for all j in (0..filesize - 1) : (uint8(j) != 0x100)) }\n");
  engines.set_yara(yara::YaraRules::load({rule}));
  // Made directly rather than through scanner(), to pass a limit of 1 that the slow rule overruns.
  auto scanner = yara::Scanner::create(engines.yara()->compiled, 1);
  ASSERT_TRUE(scanner);
  BufferScan scan = engines.scan_bytes(bytes, &*scanner);
  // The timeout goes into the error field and the hash hit stays, so a caller must look at both:
  // an error does not mean that nothing was found.
  EXPECT_EQ(scan.detections, (std::vector<Detection>{{Engine::HashList, "Listed", "l.txt"}}));
  EXPECT_EQ(scan.error, "yara: scan timed out");
}

TEST(Engines, DescribeAndEmptiness) {
  test::TempDir dir;
  Engines nothing;
  EXPECT_TRUE(nothing.describe().empty());
  EXPECT_TRUE(nothing.empty());

  Engines lists_without_digests;
  // No line parses as a digest, so the list adds nothing: describe has no line for it and the set
  // still counts as empty.
  lists_without_digests.add_hash_list("not a hash\n", "words.txt", "HashList.Match");
  EXPECT_TRUE(lists_without_digests.describe().empty());
  EXPECT_TRUE(lists_without_digests.empty());

  // A rule set without a rule holds no signature, whether its folder is empty or every file in
  // it failed; one rule is enough.
  Engines empty_rules;
  empty_rules.set_yara(yara::YaraRules::load({dir.path()}));
  EXPECT_TRUE(empty_rules.empty());
  // describe and empty answer different questions: a loaded rule set gets its line even with 0
  // rules, while empty looks for something that can match.
  EXPECT_EQ(empty_rules.describe(), (std::vector<std::string>{"YARA: 0 rules from 0 file(s), 0 file(s) failed"}));
  test::TempDir broken;
  test::write(broken.path() / "broken.yar", "rule {");
  Engines failed_rules;
  failed_rules.set_yara(yara::YaraRules::load({broken.path()}));
  EXPECT_TRUE(failed_rules.empty());
  // The broken file stays beside the good one. One failed file must not cost the rules of the
  // others in the same folder.
  test::write(broken.path() / "good.yar", "rule Good { condition: false }\n");
  Engines one_rule;
  one_rule.set_yara(yara::YaraRules::load({broken.path()}));
  EXPECT_FALSE(one_rule.empty());
  // Nor is a ClamAV folder without a signature a database (its only "database" is a folder).
  test::TempDir clam;
  quorlith::test::make_dirs(clam.path() / "daily.cld");
  Engines empty_clamav;
  empty_clamav.set_clamav(clamdb(clam.path()));
  EXPECT_TRUE(empty_clamav.empty());

  Engines all = every_engine(dir.path());
  auto lines = all.describe();
  // An ASSERT, because the indexing below would read past the end if a line were missing.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "hash lists: 1 hashes from 1 file(s)");
  // Each count of 1 stands for one of the three signature files that every_engine writes. Only the
  // start of the line is compared, so what follows "about" may vary.
  EXPECT_TRUE(
      lines[1].starts_with("signatures: 1 file hashes + 1 program section hashes + 1 byte patterns (0 skipped "
                           "or unread, see the load warnings on the SIGNATURES screen), about "))
      << lines[1];
  EXPECT_EQ(lines[2], "YARA: 1 rules from 1 file(s), 0 file(s) failed");
}

// ---- Walk and parallel scan ----

Engines hash_engine(const std::vector<std::string>& bad_contents) {
  // Files are matched by the SHA-256 of their whole content, so one is infected only if its bytes
  // equal an entry: "evil-1" is reported as Bad.evil-1, while "evil-1 " with a trailing space
  // would not be found.
  Engines engines;
  std::string list;
  // Named by the content's start: a name is one line of the list, which has a length limit.
  for (const auto& c : bad_contents) list += util::sha256_hex(c) + " Bad." + c.substr(0, 64) + "\n";
  engines.add_hash_list(list, "bad.txt", "HashList.Match");
  return engines;
}

std::vector<std::string> result_paths(const ScanReport& report, const fs::path& base) {
  // Keeps the order of the report, so comparing the returned list also checks the sorting.
  // lexically_relative works on the text of the paths alone, so links are not resolved and the
  // files may be gone by now.
  std::vector<std::string> out;
  for (const auto& r : report.results) out.push_back(r.path.lexically_relative(base).native());
  return out;
}

TEST(Scan, WalksSortsSkipsAndTallies) {
  test::TempDir dir;
  const fs::path root = dir.path() / "root";
  write(root / "b/x.txt", "evil-1");
  write(root / "a-b", "evil-2");
  write(root / "a/z", "clean");
  write(root / "a/y", "evil-1");
  write(root / "skipme/evil", "evil-1");
  write(root / "c/allowed", "clean too");
  write(dir.path() / "outside/evil", "evil-2");
  // Both links lead to a file with listed content. If the walk followed either one, the infected
  // count below would rise above 3.
  fs::create_symlink(dir.path() / "outside/evil", root / "link-to-file");
  fs::create_directory_symlink(dir.path() / "outside", root / "link-to-dir");
  Engines engines = hash_engine({"evil-1", "evil-2"});

  ScanOptions options;
  options.skip = {root / "skipme"};
  ScanControl control;
  ScanReport report = scan_paths_ctl(engines, {root}, options, control);

  // Paths sort by component: folder a comes before a-b, so a/y is first, though as plain strings
  // a-b would win because '-' is less than '/'. The clean files a/z and c/allowed have no entry;
  // they show only in the counts.
  EXPECT_EQ(result_paths(report, root), (std::vector<std::string>{"a/y", "a-b", "b/x.txt"}));
  // The five are b/x.txt, a-b, a/z, a/y and c/allowed. The folder in options.skip and the two
  // links appear neither here nor in files_skipped.
  EXPECT_EQ(report.files_scanned, 5u);
  EXPECT_EQ(report.files_skipped, 0u);
  EXPECT_EQ(report.infected, 3u);
  EXPECT_EQ(report.errors, 0u);
  // The contents in order of writing: evil-1, evil-2, clean, evil-1 and "clean too", 32 bytes in
  // all.
  EXPECT_EQ(report.bytes_scanned, 6u + 6 + 5 + 6 + 9);
  EXPECT_EQ(report.left_out, options.skip);
  EXPECT_EQ(report.engines, engines.describe());
  EXPECT_FALSE(report.cancelled);
  EXPECT_EQ(report.tool, "quorlith");
  EXPECT_EQ(report.version, "0.1.7");
  EXPECT_GT(report.started_unix, 1600000000u);
  EXPECT_FALSE(report.scheduled_slot);
  const FileResult& first = report.results[0];
  EXPECT_EQ(first.size, 6u);
  EXPECT_EQ(first.sha256, util::sha256_hex("evil-1"));
  EXPECT_EQ(first.detections, (std::vector<Detection>{{Engine::HashList, "Bad.evil-1", "bad.txt"}}));
  // The live counters that a caller can poll during a scan must end at the same totals as the
  // report.
  EXPECT_EQ(control.found.load(), 5u);
  EXPECT_EQ(control.done.load(), 5u);
  EXPECT_EQ(control.infected.load(), 3u);
  // The listing flag is down once the scan has ended, but current() still holds a value, so it
  // can't serve as a sign that a scan is running.
  EXPECT_FALSE(control.listing.load());
  EXPECT_TRUE(control.current());
}

TEST(Scan, RootsAsLinksFilesAndMissing) {
  test::TempDir dir;
  auto evil = write(dir.path() / "real/evil", "evil-1");
  fs::create_symlink(evil, dir.path() / "file-link");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "dir-link");
  Engines engines = hash_engine({"evil-1"});

  // A root that links to a regular file is scanned as that file, under the given path.
  auto by_file_link = scan_paths(engines, {dir.path() / "file-link"}, {});
  EXPECT_EQ(result_paths(by_file_link, dir.path()), (std::vector<std::string>{"file-link"}));
  auto by_dir_link = scan_paths(engines, {dir.path() / "dir-link"}, {});
  EXPECT_EQ(result_paths(by_dir_link, dir.path()), (std::vector<std::string>{"dir-link/evil"}));
  auto single = scan_paths(engines, {evil}, {});
  EXPECT_EQ(single.files_scanned, 1u);
  EXPECT_EQ(single.infected, 1u);

  // A root that does not exist is passed over in silence: it counts neither as an unreadable
  // folder nor as a file.
  auto missing = scan_paths(engines, {dir.path() / "nope"}, {});
  EXPECT_EQ(missing.unreadable_folders, 0u);
  EXPECT_TRUE(missing.unreadable_samples.empty());
  EXPECT_EQ(missing.files_scanned, 0u);

  auto none = scan_paths(engines, {}, {});
  EXPECT_EQ(none.files_scanned + none.files_skipped + none.infected, 0u);
  EXPECT_EQ(none.engines, engines.describe());

  // Overlapping roots list the inner files twice; a skip equal to a root scans nothing.
  auto twice = scan_paths(engines, {dir.path() / "real", evil}, {});
  EXPECT_EQ(twice.infected, 2u);
  EXPECT_EQ(twice.results.size(), 2u);
  // Roots out of order, one inside another: the report still lists by path.
  write(dir.path() / "real/a/evil", "evil-1");
  // real/evil is reached through the first and third root and real/a/evil through the second and
  // third, so each is listed twice and the four entries still come out sorted.
  auto crossed = scan_paths(engines, {dir.path() / "real/evil", dir.path() / "real/a", dir.path() / "real"}, {});
  EXPECT_EQ(result_paths(crossed, dir.path()),
            (std::vector<std::string>{"real/a/evil", "real/a/evil", "real/evil", "real/evil"}));
  ScanOptions skip_root;
  skip_root.skip = {dir.path() / "real"};
  EXPECT_EQ(scan_paths(engines, {dir.path() / "real"}, skip_root).files_scanned, 0u);
}

TEST(Scan, SizeLimit) {
  test::TempDir dir;
  // The limit is inclusive: a file of exactly 1048576 bytes is scanned and one byte more is
  // skipped.
  write(dir.path() / "small/exact", std::string(1 << 20, 'x'));
  write(dir.path() / "small/over", std::string((1 << 20) + 1, 'x'));
  ScanOptions options;
  options.max_bytes = 1 << 20;
  ScanControl control;
  auto report = scan_paths_ctl(Engines{}, {dir.path() / "small"}, options, control);
  EXPECT_EQ(report.files_scanned, 1u);
  EXPECT_EQ(report.files_skipped, 1u);
  // The one oversized file counts both as skipped and as an error, so the two numbers must not be
  // added up.
  EXPECT_EQ(report.errors, 1u);
  EXPECT_EQ(report.bytes_scanned, 1u << 20);
  // The report counts only bytes that were scanned, while the live counter also takes in the
  // skipped file: 1048576 + 1048577 = 2097153.
  EXPECT_EQ(control.bytes.load(), (2u << 20) + 1);
  ASSERT_EQ(report.results.size(), 1u);
  EXPECT_EQ(report.results[0].error, "skipped: larger than 1 MB");
  // The skipped file was not hashed, yet its entry still gives its size.
  EXPECT_FALSE(report.results[0].sha256);
  EXPECT_EQ(report.results[0].size, (1u << 20) + 1);

  // With default options the limit is kMaxFileBytes. The file is a hole, so going one byte over it
  // costs no disk space.
  auto huge = sparse(dir.path() / "huge/file", kMaxFileBytes + 1);
  auto big = scan_paths(Engines{}, {huge}, {});
  ASSERT_EQ(big.results.size(), 1u);
  EXPECT_EQ(big.results[0].error, "skipped: larger than 256 MB");
  EXPECT_EQ(big.files_skipped, 1u);
}

TEST(Scan, FilesOver32MiBWaitForTheBigFileLock) {
  test::TempDir dir;
  sparse(dir.path() / "t/big1", kBigFileBytes + 1);
  sparse(dir.path() / "t/big2", kBigFileBytes + 1);
  write(dir.path() / "t/small", "s");
  sparse(dir.path() / "t/exactly32", kBigFileBytes);
  // A big file that waited for the lock still gets its findings in its place.
  Engines engines;
  // The digest of kBigFileBytes + 1 zero bytes fits both big files, whose holes read as zeros. The
  // file exactly32 is one byte shorter and so does not match.
  engines.add_hash_list(util::sha256_hex(std::string(kBigFileBytes + 1, '\0')) + " Zeros\n", "z.txt", "HashList.Match");
  ScanControl control;
  ScanReport report;
  {
    // Taken before the scan thread starts, so that no big file can get through first.
    std::unique_lock held(big_files_lock());
    std::thread scan([&] { report = scan_paths_ctl(engines, {dir.path() / "t"}, {}, control); });
    // Files of 32 MiB or less do not need the lock.
    while (control.done.load() < 2) std::this_thread::yield();
    // The loop above ends when the two smaller files are done. The pause gives a big file that
    // ignored the lock time to finish and push the count past 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(control.done.load(), 2u);
    // Must come before the join: the scan needs this lock to finish, so joining first would wait
    // forever.
    held.unlock();
    scan.join();
  }
  // Reading the report is free of a race only because the scan thread has been joined.
  EXPECT_EQ(report.files_scanned, 4u);
  EXPECT_EQ(report.infected, 2u);
  ASSERT_EQ(report.results.size(), 2u);
  EXPECT_EQ(report.results[0].path, dir.path() / "t/big1");
  EXPECT_EQ(report.results[1].path, dir.path() / "t/big2");
  EXPECT_EQ(report.results[1].detections, (std::vector<Detection>{{Engine::HashList, "Zeros", "z.txt"}}));
}

// A big file's body signatures are searched in pieces: matches across a piece border, far apart
// in several pieces, from the end, and of a target read from the file's head are all found.
TEST(Scan, BigFileBodySignaturesAcrossPieces) {
  test::TempDir dir;
  // Past kBigFileBytes, so the file takes the path for big files.
  constexpr uint64_t kSize = kBigFileBytes + (2 << 20);
  constexpr uint64_t kPiece = ndb::BodySigs::kPieceBytes;
  const auto file = sparse(dir.path() / "t/big", kSize);
  // Opened without O_TRUNC, so each call changes only its own bytes and leaves the earlier ones
  // and the hole around them in place.
  auto put = [&](uint64_t at, std::string_view bytes) {
    util::Fd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(at)), ssize_t(bytes.size()));
  };
  put(0, "MZ");
  // The left part is 12 bytes long and starts 10 before the border, so its last two bytes lie in
  // the next piece. The two stars between the parts fit the signature's gap of 1 to 4 bytes.
  put(kPiece - 10, "border-left>**<border-right");
  put(3 * kPiece + 5, "spread-first");
  put(7 * kPiece + 5, "spread-last");
  // Starts 3 bytes before a border. Its signature has target 1, PE files, so it counts only
  // because of the MZ written at offset 0.
  put(5 * kPiece - 3, "pe-only-line");
  // A near miss across a border: the signature wants a '!' after this text, but the file has a
  // zero byte there.
  put(6 * kPiece - 2, "missing-tail");
  // The signature's offset EOF-20 is exactly this place, 20 bytes before the end.
  put(kSize - 20, "tail-twenty-bytes");
  auto hex = [](std::string_view text) { return util::to_hex(text); };
  write(dir.path() / "db/b.ndb",
        fmt::format("Border:0:*:{}{{1-4}}{}\nSpread:0:*:{}*{}\nPe:1:*:{}\nMiss:0:*:{}{}\nTail:0:EOF-20:{}\n",
                    hex("border-left>"), hex("<border-right"), hex("spread-first"), hex("spread-last"),
                    hex("pe-only-line"), hex("missing-tail"), hex("!"), hex("tail-twenty")));
  Engines engines;
  engines.set_clamav(clamdb(dir.path() / "db"));
  // Makes sure that all five signatures were loaded. Otherwise the absence of Miss below could
  // come from a line that was rejected instead of from the search.
  ASSERT_EQ(engines.clamav()->body().signatures().size(), 5u);
  // Only the folder t is scanned. The database lies beside it, so its files do not add results.
  auto report = scan_paths(engines, {dir.path() / "t"}, {});
  ASSERT_EQ(report.results.size(), 1u);
  std::vector<std::string> names;
  for (const auto& d : report.results[0].detections) names.push_back(d.name);
  // Miss must not appear; the other four stand in the order of their lines in b.ndb.
  EXPECT_EQ(names, (std::vector<std::string>{"Border", "Spread", "Pe", "Tail"}));
}

// Files above the window's size that need no whole-buffer check are read through a window; one
// that turns out to need it (an anchor occurs, or it begins like a PE file) is read again whole.
// Either way the findings are those of the whole file, as clamscan finds them with the same
// signatures. Where the process may run one thread only, a big file goes through the window too.
TEST(Scan, FilesReadThroughAWindowFindWhatTheWholeFileHolds) {
  test::TempDir dir;
  // A fixed seed gives the same contents in each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  auto noise = [&](size_t size) {
    std::string s(size, '\0');
    for (auto& c : s) c = static_cast<char>('a' + rng() % 26);  // no anchor below is made of letters only
    return s;
  };
  // 7352377 bytes: well over the 2 MiB window but below the big-file size, so these files are not
  // subject to the lock.
  constexpr size_t kFile = (7 << 20) + 12345;
  constexpr size_t kStep = 256 << 10;  // the read's piece
  constexpr size_t kWindow = 2 << 20;
  const std::string anchor = "<anchor-0123456789>";
  struct Case {
    std::string name;
    size_t at;  // where the anchor goes; npos: nowhere
  };
  // Each offset puts the 19-byte anchor at a place where a windowed read could lose it. At kStep -
  // 7, for example, 7 bytes lie before the piece border and 12 after it; at kWindow - 9 the split
  // is 9 and 10.
  const std::vector<Case> cases = {
      {"clean", std::string::npos},
      {"near-start", 1},
      {"across-a-piece", kStep - 7},
      {"across-the-window", kWindow - 9},
      {"after-the-window-moved", 3 * kWindow + 100},
      {"at-the-end", kFile - anchor.size()},
  };
  std::vector<std::string> hdb;
  for (const auto& c : cases) {
    std::string content = noise(kFile);
    // Replaces as many bytes as it inserts, so the file keeps its size of kFile.
    if (c.at != std::string::npos) content.replace(c.at, anchor.size(), anchor);
    write(dir.path() / "t" / c.name, content);
    // Only the clean file is listed by digest. Finding it shows that the MD5 computed along the
    // window equals that of the whole content.
    if (c.name == "clean") hdb.push_back(fmt::format("{}:{}:Whole.Digest\n", util::md5_hex(content), content.size()));
  }
  // A PE file past the window's size: its section is found in the whole buffer.
  std::string exe = clam_exe();
  // Noise added after the end leaves the program's headers and sections as they were, so the
  // section signature still matches although the whole-file digest has changed.
  exe += noise(kFile - exe.size());
  write(dir.path() / "t" / "pe", exe);
  // A file over the big-file size, mostly a hole, with the anchor near its end.
  const auto big = sparse(dir.path() / "t" / "zbig", kBigFileBytes + (3 << 20));
  {
    util::Fd fd(::open(big.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::pwrite(fd.get(), anchor.data(), anchor.size(), static_cast<off_t>(kBigFileBytes + (2 << 20))),
              ssize_t(anchor.size()));
  }
  write(dir.path() / "db" / "w.hdb", fmt::format("{}", fmt::join(hdb, "")));
  write(dir.path() / "db" / "w.mdb", "512:23db1dd3f77fae25610b6a32701313ae:Clam.Section\n");
  write(dir.path() / "db" / "w.ndb", "Anchor.Body:0:*:" + util::to_hex(anchor) + "\n");
  Engines engines;
  engines.set_clamav(clamdb(dir.path() / "db"));

  // The comparison is exact: a finding too many fails as much as a missing one. A file without
  // findings would have no key at all.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"across-a-piece", {"Anchor.Body"}},
      {"across-the-window", {"Anchor.Body"}},
      {"after-the-window-moved", {"Anchor.Body"}},
      {"at-the-end", {"Anchor.Body"}},
      {"clean", {"Whole.Digest"}},
      {"near-start", {"Anchor.Body"}},
      {"pe", {"Clam.Section"}},
      {"zbig", {"Anchor.Body"}},
  };
  auto found = [&](const ScanReport& report) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& r : report.results) {
      // The streamed part is evaluated only when the check fails, that is when error holds a
      // value, so the dereference is valid.
      EXPECT_FALSE(r.error) << r.path << ": " << *r.error;
      for (const auto& d : r.detections) out[r.path.filename().native()].push_back(d.name);
    }
    return out;
  };
  EXPECT_EQ(found(scan_paths(engines, {dir.path() / "t"}, {})), expected);
  {
    // The limit holds as long as this object lives, so the inner block keeps it away from the rest
    // of the test.
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    EXPECT_EQ(found(scan_paths(engines, {dir.path() / "t"}, {})), expected) << "one thread";
  }

  if (!util::find_in_path("clamscan")) GTEST_SKIP() << "clamscan is not installed";
  // A set of pairs, since the order in which clamscan prints its findings does not matter.
  std::set<std::pair<std::string, std::string>> ours;
  for (const auto& [file, names] : expected)
    for (const auto& name : names) ours.emplace(file, name);
  // The largest file, zbig, is 3 MiB over the big-file size. The raised limits keep clamscan from
  // passing over it because of its size.
  EXPECT_EQ(test::clamscan_finds(dir.path() / "db", dir.path() / "t", {"--max-filesize=100M", "--max-scansize=100M"}),
            ours);
}

TEST(Scan, FileThatVanishesIsAnErrorEntry) {
  test::TempDir dir;
  auto big = sparse(dir.path() / "t/big", kBigFileBytes + 1);
  ScanControl control;
  ScanReport report;
  {
    // Holding the lock stops the scan between listing the file and reading it, which leaves a
    // steady gap in which to remove the file.
    std::unique_lock held(big_files_lock());
    std::thread scan([&] { report = scan_paths_ctl(Engines{}, {dir.path() / "t"}, {}, control); });
    while (!control.current()) std::this_thread::yield();
    fs::remove(big);  // listed, not yet read
    held.unlock();
    scan.join();
  }
  // A file that is listed but can't be opened counts as skipped and as an error, and keeps an
  // entry so that the user learns of it.
  EXPECT_EQ(report.files_skipped, 1u);
  EXPECT_EQ(report.errors, 1u);
  ASSERT_EQ(report.results.size(), 1u);
  EXPECT_EQ(report.results[0].error, "No such file or directory");

  // The same case through scan_one, which has no earlier listing: the second value tells whether
  // the file was scanned, and the size stays 0 because none could be read.
  auto [result, scanned] = scan_one(Engines{}, dir.path() / "gone", nullptr, kMaxFileBytes);
  EXPECT_FALSE(scanned);
  EXPECT_EQ(result.size, 0u);
  EXPECT_EQ(result.error, "No such file or directory");
  EXPECT_FALSE(result.sha256);
}

// A name swapped for a link, a pipe or another file between the walk's look and the open is never
// read: the pipe still holds every byte written into it, and nothing is detected.
TEST(Scan, NameSwappedBeforeTheOpenIsNeverRead) {
  enum class Swap { LinkToPipe, Pipe, OtherFile };
  struct Case {
    const char* name;
    Swap swap;
    const char* error;
  };
  for (const Case& c :
       {Case{"link to a pipe", Swap::LinkToPipe, "not a regular file"}, Case{"pipe", Swap::Pipe, "not a regular file"},
        Case{"another file", Swap::OtherFile, "changed since it was listed"}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    write(dir.path() / "root/a", "clean");
    const fs::path pipe = dir.path() / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // The reader is opened first: a nonblocking open for writing fails on a pipe that nobody has
    // open for reading.
    util::Fd reader(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    util::Fd writer(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader && writer);
    ASSERT_EQ(::write(writer.get(), "evil-1", 6), 6);
    const fs::path other = write(dir.path() / "other", "evil-1");
    ScanControl control;
    // Called with the file's path just before it is opened, so the swap falls in that gap each
    // time instead of by luck.
    control.before_open = [&](const fs::path& name) {
      fs::remove(name);
      if (c.swap == Swap::LinkToPipe)
        fs::create_symlink(pipe, name);
      else
        fs::rename(c.swap == Swap::Pipe ? pipe : other, name);
    };
    ScanReport report = scan_paths_ctl(hash_engine({"evil-1"}), {dir.path() / "root"}, {}, control);
    EXPECT_EQ(report.infected, 0u);
    ASSERT_EQ(report.results.size(), 1u);
    EXPECT_EQ(report.results[0].error, c.error);
    char left[16];
    // All 6 bytes must still be there. The buffer is larger than that, so the result shows the
    // pipe's full content.
    EXPECT_EQ(::read(reader.get(), left, sizeof left), 6);
  }
}

// Another user swaps a folder on the walked path, over and over, with a link to a folder of
// theirs that holds a pipe under the same name: the scan never opens the pipe, as the files are
// opened through the folders the walk saw, never by their path.
TEST(Scan, FolderSwappedForALinkNeverOpensWhatItPointsTo) {
  const passwd* nobody = ::getpwnam("nobody");
  // Root is needed to give folders to another user and to start a process as that user.
  if (::geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root and the user nobody";
  test::TempDir dir;
  // Lets the user nobody pass through the temporary folder to reach the shared one.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path shared = dir.path() / "root/shared", target = dir.path() / "target";
  fs::create_directories(dir.path() / "target");
  // The kernel notes each open of a pipe here, so even an open that is closed at once and leaves
  // no trace in the report is counted.
  util::Fd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch);
  // Several names, so each scan has several chances to meet a swapped folder.
  for (int i = 0; i < 8; ++i) {
    const std::string name = fmt::format("file{}", i);
    write(shared / "sub" / name, "clean");
    const fs::path pipe = target / name;
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0666), 0);
    ASSERT_GE(::inotify_add_watch(watch.get(), pipe.c_str(), IN_OPEN), 0);
  }
  // Exchanging two names needs write access to the folder that holds them, so shared itself must
  // belong to nobody.
  for (const auto& path : {shared, shared / "sub"})
    ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << path;
  fs::create_directory_symlink(target, shared / "sub.link");
  ASSERT_EQ(::lchown((shared / "sub.link").c_str(), nobody->pw_uid, nobody->pw_gid), 0);

  // The call exchanges the names sub and sub.link in one step: -100 stands for the current folder
  // and 2 for an exchange. The name sub therefore exists at all times, either as the real folder
  // or as the link.
  util::Command swapper = quorlith::test::python_as_nobody(
      "import ctypes\n"
      "libc = ctypes.CDLL(None, use_errno=True)\n"
      "while True:\n"
      "    libc.renameat2(-100, b'sub', -100, b'sub.link', 2)\n");
  // The script uses bare names, which resolve only from this folder.
  swapper.cwd = shared;
  auto child = util::Child::spawn(swapper);
  ASSERT_TRUE(child) << child.error().chain();
  bool swapping = false;
  // Waits up to about 20 seconds for the first swap to show. Without it, the rounds could be over
  // before the child process has begun.
  for (int i = 0; i < 20000 && !(swapping = fs::is_symlink(shared / "sub")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(swapping);
  uint64_t listed = 0;
  for (int round = 0; round < 150; ++round) {
    ScanReport report = scan_paths(hash_engine({"evil-1"}), {dir.path() / "root"}, {});
    listed += report.files_scanned + report.files_skipped;
  }
  // The script loops forever, so it must be killed before the wait.
  child->kill(SIGKILL);
  (void)child->wait();
  EXPECT_GT(listed, 0u);  // the swaps left the file in reach often enough
  size_t opens = 0;
  // Aligned, because the bytes are read in place as inotify_event records.
  alignas(inotify_event) char events[4096];
  // Each record is a header followed by len bytes of name, so the step differs from record to
  // record. The descriptor is nonblocking: once it is drained, read returns -1 and the loop ends.
  for (ssize_t n; (n = ::read(watch.get(), events, sizeof events)) > 0;)
    for (char* at = events; at < events + n; at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len)
      if (reinterpret_cast<inotify_event*>(at)->mask & IN_OPEN) ++opens;
  EXPECT_EQ(opens, 0u);
}

TEST(Scan, ThousandsOfFilesInSortedOrder) {
  test::TempDir dir;
  std::vector<std::string> bad;
  std::vector<std::string> expected;
  for (int i = 0; i < 3000; ++i) {
    std::string name = fmt::format("d{}/f{}", i % 37, i);
    std::string content = fmt::format("content {}", i);
    // Files over a MiB are taken first, each alone: their results still go in path order.
    if (i % 500 == 7 || i % 500 == 250) content += std::string(size_t{3} << 19, char('a' + i % 26));
    write(dir.path() / name, content);
    // Picks 30 files: 7, 107 and so on up to 2907. Six of them, such as 7 and 507, are also among
    // the files enlarged by 1.5 MiB, so big and small findings have to be merged into one order.
    if (i % 100 == 7) {
      bad.push_back(content);
      expected.push_back(name);
    }
  }
  // Names that sort apart as whole strings and by their components ('-', ' ' and '.' come
  // before '/'): one walk of a folder must still give them in path order.
  for (std::string name : {"a/1", "a-1", "a 1", "a.1", "a/b/c", "a-b/c", "d1.x", "d1-"}) {
    std::string content = "odd name " + name;
    write(dir.path() / name, content);
    bad.push_back(content);
    expected.push_back(name);
  }
  // std::string's own order would put a-1 before a/1. compare_paths gives the order by components
  // that the report uses.
  std::sort(expected.begin(), expected.end(),
            [](const std::string& a, const std::string& b) { return util::compare_paths(a, b) < 0; });
  auto report = scan_paths(hash_engine(bad), {dir.path()}, {});
  // The 3000 numbered files and the 8 odd names. Of these, 30 + 8 = 38 are listed as bad.
  EXPECT_EQ(report.files_scanned, 3008u);
  EXPECT_EQ(report.infected, 38u);
  EXPECT_EQ(result_paths(report, dir.path()), expected);
}

TEST(Scan, CancelBeforeAndDuring) {
  test::TempDir dir;
  for (int i = 0; i < 2000; ++i) write(dir.path() / fmt::format("f{}", i), std::string(20000, char('a' + i % 26)));
  Engines slow;
  // A condition that reads every byte keeps each file busy for a while.
  test::TempDir rules;
  // The ending "and false" keeps the rule from matching, so the files cost time but add no
  // findings.
  auto rule = write(rules.path() / "slow.yar",
                    "rule Slow { condition: for all i in (0..filesize - 1) : (uint8(i) != 0x100) and false }\n");
  slow.set_yara(yara::YaraRules::load({rule}));
  ASSERT_TRUE(slow.yara()->compiled);

  ScanControl before;
  // Set before the call, so not even the listing takes place and found stays 0.
  before.cancel = true;
  auto stopped = scan_paths_ctl(slow, {dir.path()}, {}, before);
  EXPECT_TRUE(stopped.cancelled);
  EXPECT_EQ(stopped.files_scanned + stopped.files_skipped, 0u);
  EXPECT_TRUE(stopped.results.empty());
  EXPECT_EQ(before.found.load(), 0u);

  ScanControl during;
  // Waits for ten finished files, so the cancel arrives while files are being scanned and not
  // during the walk.
  std::thread stopper([&] {
    while (during.done.load() < 10) std::this_thread::yield();
    during.cancel = true;
  });
  auto partial = scan_paths_ctl(slow, {dir.path()}, {}, during);
  stopper.join();
  EXPECT_TRUE(partial.cancelled);
  // The listing was complete when the cancel came, so all 2000 files were found though fewer were
  // scanned.
  EXPECT_EQ(during.found.load(), 2000u);
  // Files cut off by the cancel appear in neither number, so the report and the live counter
  // agree.
  EXPECT_EQ(partial.files_scanned + partial.files_skipped, during.done.load());
  EXPECT_LT(partial.files_scanned, 2000u);
}

// The body-signature checks of one big file look at the cancel between windows.
TEST(Scan, CancelDuringOneBigFileEndsTheScanWithinASecond) {
  test::TempDir dir;
  // Signatures with an open gap have no window: each searches the whole file, all of them
  // together for far longer than a second.
  std::string ndb;
  // Each pattern is AAAA, an open gap, then four bytes such as 10 20 30 40 for the first and 10 20
  // 30 41 for the second. The file begins with AAAA, so the first half is found, but the rest is
  // all B: the second half never is, and each search runs to the end of the file.
  for (int i = 0; i < 2000; ++i) ndb += fmt::format("Slow{}:0:*:41414141*{:08x}\n", i, 0x10203040 + i);
  write(dir.path() / "clamav" / "slow.ndb", ndb);
  Engines engines;
  engines.set_clamav(clamdb(dir.path() / "clamav"));
  // 24 MiB is below kBigFileBytes, so the scan does not wait for the big-file lock.
  write(dir.path() / "files" / "big.bin", "AAAA" + std::string(24 << 20, 'B'));

  ScanControl control;
  std::chrono::steady_clock::time_point cancelled;
  std::thread stopper([&] {
    while (!control.current()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Half a second after the file became current, so that the cancel falls into the signature
    // search.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cancelled = std::chrono::steady_clock::now();
    control.cancel = true;
  });
  auto report = scan_paths_ctl(engines, {dir.path() / "files"}, {}, control);
  // Taken before the join, so the time measured runs only from the cancel to the return of the
  // scan. The value of cancelled is read after the join, when the other thread no longer writes
  // it.
  const auto ended = std::chrono::steady_clock::now();
  stopper.join();
  EXPECT_TRUE(report.cancelled);
  EXPECT_LT(std::chrono::duration<double>(ended - cancelled).count(), 1.0);
  // The file's checks were cut short: it is not reported as scanned.
  EXPECT_EQ(report.files_scanned, 0u);
  EXPECT_EQ(control.done.load(), 0u);
}

TEST(Scan, NonUtf8NameIsScannedAndShownWithReplacement) {
  test::TempDir dir;
  // A lone E9 byte followed by a dot is not valid UTF-8, though Linux allows it in a file name.
  write(dir.path() / "caf\xE9.txt", "evil-1");
  auto report = scan_paths(hash_engine({"evil-1"}), {dir.path()}, {});
  ASSERT_EQ(report.results.size(), 1u);
  EXPECT_EQ(report.results[0].path, dir.path() / "caf\xE9.txt");  // the bytes themselves
  // JSON text has to be valid UTF-8, so the bad byte becomes U+FFFD, the bytes EF BF BD. The path
  // in the report keeps the original byte and still opens the file.
  std::string line = util::to_compact(to_json(report));
  EXPECT_NE(line.find("caf\xEF\xBF\xBD.txt"), std::string::npos);
}

TEST(Scan, DefaultSkips) {
  test::TempDir dir;
  auto home = dir.path() / "home";
  quorlith::test::make_dirs(home / "db");
  fs::create_directory_symlink(home, dir.path() / "home-link");
  // Where the given path already is the resolved one, it is listed once, not twice.
  EXPECT_EQ(default_skips(home), (std::vector<fs::path>{home}));
  EXPECT_EQ(default_skips(dir.path() / "home-link"),
            (std::vector<fs::path>{dir.path() / "home-link", fs::canonical(home)}));
  // A folder that does not exist can't be resolved, so the path is kept just as it was given.
  EXPECT_EQ(default_skips(dir.path() / "missing"), (std::vector<fs::path>{dir.path() / "missing"}));
}

TEST(Scan, SkipsHoldWhateverSpellingReachesThem) {
  test::TempDir dir;
  // Resolved first, so that the comparison with fs::canonical below also holds where the temporary
  // folder itself lies behind a link.
  const auto top = fs::canonical(dir.path());
  write(top / "user/docs/evil.txt", "evil-1");
  write(top / "user/skipped/evil.txt", "evil-1");
  fs::create_directory_symlink(top / "user/skipped", top / "link-to-skipped");
  fs::create_directory_symlink(top / "user", top / "link-to-user");
  const Engines engines = hash_engine({"evil-1"});
  struct Case {
    fs::path root;
    fs::path skip;
    // The number of files the scan should reach. The tree has two: 1 means that the skip held and
    // only docs/evil.txt was scanned, 2 would mean that it failed, and 0 that the root is itself
    // the skipped folder.
    size_t found;
  } cases[] = {
      {top / "user/docs/..", top / "user/skipped", 1},
      {top / "link-to-user", top / "user/skipped", 1},
      {top / "link-to-skipped", top / "user/skipped", 0},
      {top / "user", top / "link-to-skipped", 1},  // a skip spelled through a link
      {top / "user", top / "user/docs/../skipped", 1},
      {top / "link-to-user", top / "link-to-user/skipped", 1},
  };
  for (const auto& c : cases) {
    auto report = scan_paths(engines, {c.root}, {.skip = {c.skip}});
    EXPECT_EQ(report.files_scanned, c.found) << c.root << " skip " << c.skip;
    // The report gives paths as reached from the root, perhaps through a link or "..", so they are
    // resolved before the comparison.
    for (const auto& r : report.results) EXPECT_EQ(fs::canonical(r.path), top / "user/docs/evil.txt") << r.path;
  }
}

TEST(Scan, FileDeeperThanPathMaxIsRead) {
  test::TempDir dir;
  fs::path deep = dir.path();
  // The tree is built step by step through folder descriptors, as the kernel refuses a path longer
  // than PATH_MAX in a single call.
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 30; ++i) {
    std::string name(200, static_cast<char>('a' + i % 26));
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    // After each round fd is the deepest folder so far and the one above it is closed, so only one
    // descriptor stays open.
    fd = next;
    deep /= name;
  }
  int file = ::openat(fd, "evil.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ::close(fd);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "evil-1", 6), 6);
  ::close(file);
  // 30 levels of 200 characters and a slash make 6030 bytes, over the 4096 of PATH_MAX on Linux.
  // If the limit were higher, the test would prove nothing, so it stops here.
  ASSERT_GT(deep.native().size(), size_t{PATH_MAX});

  auto report = scan_paths(hash_engine({"evil-1"}), {dir.path()}, {});
  EXPECT_EQ(report.files_scanned, 1u);
  EXPECT_EQ(report.errors, 0u);
  ASSERT_EQ(report.results.size(), 1u);
  EXPECT_EQ(report.results[0].path, deep / "evil.txt");
  EXPECT_EQ(report.results[0].detections.size(), 1u);

  util::Command rm;  // too long for removal by path
  rm.program = "/bin/rm";
  // Names only the first level, whose path is short; rm works its way down from there. The result
  // is ignored, as a failed cleanup says nothing about the scan.
  rm.args = {"-rf", (dir.path() / std::string(200, 'a')).native()};
  (void)util::run_capture(rm);
}

}  // namespace
}  // namespace quorlith::scan
