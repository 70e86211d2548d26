/*
 * Tests the on-disk index that spares a load from parsing the signature databases again.
 * write_random_database makes a folder of signatures over random samples; ClamDb::load_dir parses
 * it directly, open_or_build goes through the index, and detections turns the answers of either
 * into text that can be compared sample by sample. Other tests change the inputs, damage the
 * index, block its folder or start two loads at once, and check that a load still works. Tests
 * seeded by random_seed put the seed in their trace, so a failing run can be repeated.
 */
#include "quorlith/signatures/index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "clamav_files.h"
#include "quorlith/signatures/hashes.h"
#include "quorlith/signatures/pe.h"
#include "quorlith/util/digest.h"
#include "quorlith/util/process.h"
#include "support.h"

namespace quorlith::index {
namespace {

namespace fs = std::filesystem;
using clamav::ClamDb;
using test::TempDir;

// --- a randomised database and the files it is checked against ---

std::string hex(std::string_view bytes) { return util::to_hex(bytes); }

// Each byte uses one draw, so the content depends on the seed and on all draws before it. An extra
// draw anywhere changes everything generated after it.
std::string random_bytes(std::mt19937_64& rng, size_t n) {
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

// The PE files of clamav-testfiles, for section signatures.
std::vector<std::string> pe_samples() {
  std::vector<std::string> out;
  for (const char* name : {"clam.exe", "clam-upx.exe", "clam-fsg.exe", "clam-petite.exe", "clam-mew.exe"}) {
    auto bytes = util::read_file(fs::path("/usr/share/clamav-testfiles") / name);
    // A file that is absent or has no readable sections is left out without an error. If that
    // happens to all of them there are no section signatures, and the round-trip test stops at its
    // check of the "section" count.
    if (bytes && pe::sections(*bytes)) out.push_back(std::move(*bytes));
  }
  return out;
}

struct Database {
  std::vector<std::string> samples;  // every buffer the detections are compared on
};

// Writes a ClamAV folder of random signatures (whole-file, section and body signatures,
// allow list and ignore list) over random sample files, in containers and loose files.
Database write_random_database(const fs::path& dir, uint64_t seed) {
  std::mt19937_64 rng(seed);
  // n must not be zero, as the remainder would be undefined. The result lies in 0 to n - 1.
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  Database db;
  for (int i = 0; i < 120; ++i) db.samples.push_back(random_bytes(rng, 1 + pick(3000)));
  // Some samples share a digest prefix bucket or are empty or tiny.
  db.samples.push_back("");
  db.samples.push_back("x");

  std::string hdb, hsb, fp, ndb, mdb, msb, ign2;
  int n = 0;
  for (const auto& sample : db.samples) {
    const std::string name = fmt::format("Rand.Sig-{}", n++);
    // A quarter of the sizes are wildcards. Of the rest, about one in ten is a byte too large,
    // which gives signatures whose digest fits a sample but whose size does not.
    const std::string size = pick(4) == 0 ? "*" : std::to_string(sample.size() + (pick(10) == 0 ? 1 : 0));
    // Two of the six outcomes write nothing, so some samples have no whole-file signature, and
    // case 3 puts the digest on the allow list instead.
    switch (pick(6)) {
      case 0:
        hdb += fmt::format("{}:{}:{}\n", util::md5_hex(sample), size, name);
        break;
      case 1:
        hdb += fmt::format("{}:{}:{}\n", util::sha1_hex(sample), size, name);
        break;
      case 2:
        hsb += fmt::format("{}:{}:{}\n", util::sha256_hex(sample), size, name);
        break;
      case 3:
        fp += fmt::format("{}:{}:{}\n", util::md5_hex(sample), size, name);
        break;
      default:
        break;
    }
    // The same digest twice, under another name.
    if (pick(10) == 0) hsb += fmt::format("{}:*:{}-dup\n", util::sha256_hex(sample), name);
    // Ignored names appear in two forms, here with a trailing field and below as the bare name.
    // The name may belong to no signature, if the switch above wrote none.
    if (pick(8) == 0) ign2 += name + ":0\n";
    // The minimum keeps pick's argument above zero and the 16-byte run inside the sample. For 24
    // bytes, at is 0 to 7, so the run ends at byte 23 at the latest.
    if (sample.size() >= 24) {
      const size_t at = pick(sample.size() - 16);
      const std::string run = sample.substr(at, 16);
      const std::string body_name = name + "-body";
      std::string pattern;
      switch (pick(4)) {
        case 0:
          pattern = hex(run);
          break;
        case 1:
          // Byte 6 of the run is replaced by the wildcard, so the pattern still matches at the
          // same place.
          pattern = hex(run.substr(0, 6)) + "??" + hex(run.substr(7, 5));
          break;
        case 2:
          // The pieces cover bytes 0-4 and 7-10. The two bytes between them fall within the gap of
          // 1 to 4, so the sample still matches.
          pattern = hex(run.substr(0, 5)) + "{1-4}" + hex(run.substr(7, 4));
          break;
        default:
          pattern = hex(run.substr(0, 4)) + "*" + hex(run.substr(10, 6));
          break;
      }
      // The offset is the exact position, anywhere, or a start with a permitted shift. For at =
      // 100 the last form is "50,100", which reaches from 50 to 150 and so includes the true
      // position.
      const std::string offset = pick(3) == 0 ? std::to_string(at) : pick(2) ? "*" : fmt::format("{},{}", at / 2, at);
      ndb += fmt::format("{}:0:{}:{}\n", body_name, offset, pattern);
      if (pick(10) == 0) ign2 += body_name + "\n";
    }
  }
  // One line lacks fields the others have and the other names target 4 instead of 0. Neither comes
  // from a sample; they put unusual lines among the good ones.
  ndb += "Broken.Line:0\nBad.Target:4:*:0102030405\n";
  int s = 0;
  for (const auto& pe : pe_samples()) {
    // The result can be dereferenced unchecked because pe_samples kept only files for which this
    // call succeeded. The loop variable does not hide the namespace, since a name before :: is
    // looked up only among namespaces and types.
    const auto sections = pe::sections(pe);
    for (const auto& section : *sections) {
      const std::string name = fmt::format("Rand.Section-{}", s++);
      const std::string size = pick(5) == 0 ? "*" : std::to_string(section.size);
      switch (pick(4)) {
        case 0:
          // Section lines put the size before the digest, the reverse of the whole-file lines
          // above.
          mdb += fmt::format("{}:{}:{}\n", size, util::md5_hex(section.data), name);
          break;
        case 1:
          mdb += fmt::format("{}:{}:{}\n", size, util::sha1_hex(section.data), name);
          break;
        case 2:
          msb += fmt::format("{}:{}:{}\n", size, util::sha256_hex(section.data), name);
          break;
        default:
          break;
      }
    }
    // Added only after the loop over the samples, so PE files get section signatures but no
    // whole-file or body signatures of their own.
    db.samples.push_back(pe);
  }

  test::write(
      dir / "main.cvd",
      test::container(
          test::cvd_header("t", "62"),
          {{"main.hdb", hdb}, {"main.mdb", mdb}, {"main.ndb", ndb}, {"main.info", "x\n"}, {"main.ldb", "a\nb\n"}},
          true));
  // The ignore list sits in a different container from the body signatures, so a name in one file
  // can refer to a signature in another.
  test::write(dir / "daily.cld", test::container(test::cvd_header("t", "27000"),
                                                 {{"daily.hsb", hsb}, {"daily.fp", fp}, {"daily.ign2", ign2}}, false));
  test::write(dir / "local.msb", msb);
  return db;
}

// Everything a scan asks of the database, for one buffer, as text.
std::vector<std::string> detections(const ClamDb& db, std::string_view buffer) {
  // Results are compared as ordered lists, so two databases must agree on the order of hits as
  // well as on the hits. The first word names the engine, and count_detections depends on it.
  std::vector<std::string> out;
  // One set of digests serves both the allow list and the file signatures.
  const auto digests = hashes::FileDigests::of(buffer);
  for (const auto& hit : db.allow_list().lookup(digests))
    out.push_back(fmt::format("allow {} {}", hit.name, hit.source));
  for (const auto& hit : db.file_hashes().lookup(digests))
    out.push_back(fmt::format("file {} {}", hit.name, hit.source));
  for (const auto& [name, source] : db.scan_sections(buffer)) out.push_back(fmt::format("section {} {}", name, source));
  for (auto name : db.body().scan(buffer)) out.push_back(fmt::format("body {}", name));
  return out;
}

// How many detections of each engine ("allow", "file", "section", "body") the samples give.
std::map<std::string, size_t> count_detections(const ClamDb& db, const Database& data) {
  // "body Plain" counts under "body". An engine without any hit gets no key at all, so callers
  // must test for the key before using at().
  std::map<std::string, size_t> counts;
  for (const auto& sample : data.samples)
    for (const auto& d : detections(db, sample)) ++counts[d.substr(0, d.find(' '))];
  return counts;
}

// Uses EXPECT, so one run reports each sample that differs, by its number.
void expect_same_detections(const ClamDb& expected, const ClamDb& actual, const Database& data) {
  for (size_t i = 0; i < data.samples.size(); ++i)
    EXPECT_EQ(detections(expected, data.samples[i]), detections(actual, data.samples[i])) << "sample " << i;
}

// An unreadable or missing folder gives an empty list, so callers check the size or use at()
// before taking a name. Sorting removes the dependence on directory order.
std::vector<std::string> index_files(const fs::path& folder) {
  std::vector<std::string> names;
  if (auto listed = util::list_names(folder)) names = *listed;
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_all(const fs::path& path) { return util::read_file(path).value(); }

// A set variable that does not start with a number makes stoull throw, which fails the test
// instead of quietly using another seed.
uint64_t random_seed() {
  const char* fixed = std::getenv("QUORLITH_TEST_SEED");
  return fixed ? std::stoull(fixed) : std::random_device{}();
}

// --- tests ---

TEST(BlobWriter, CountsAlignsAndWritesEveryByte) {
  test::TempDir dir;
  const auto path = dir.path() / "blob";
  util::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd);
  BlobWriter w(fd.get());
  ASSERT_TRUE(w.write("QLIDX001"));
  EXPECT_EQ(w.position(), 8u);
  EXPECT_EQ(w.align().value(), 8u);  // already on a multiple of 8: nothing written
  ASSERT_TRUE(w.write("abc"));
  // Position 11 is padded with five zero bytes to reach 16.
  EXPECT_EQ(w.align().value(), 16u);
  // Runs around and beyond the buffer size.
  const std::string big(BlobWriter::kBufferSize + 5, 'b'), medium(BlobWriter::kBufferSize - 3, 'm');
  // This run stops 3 bytes short of the buffer size, and the next is 5 bytes longer than the
  // buffer, so the data has to cross a buffer boundary and include a run that cannot fit in one
  // piece.
  ASSERT_TRUE(w.write(medium));
  ASSERT_TRUE(w.write(big));
  ASSERT_TRUE(w.write("z"));
  const uint64_t end = 16 + medium.size() + big.size() + 1;
  EXPECT_EQ(w.position(), end);
  // Adding 7 before the integer division rounds up: 19 becomes 26 / 8 * 8 = 24, while 24 stays 24.
  EXPECT_EQ(w.align().value(), (end + 7) / 8 * 8);
  // Without this the last bytes would still be in the writer's buffer when the file is read back.
  ASSERT_TRUE(w.flush());
  // The outer remainder turns a padding of 8 into 0 when the end is already aligned.
  EXPECT_EQ(util::read_file(path).value(),
            "QLIDX001abc" + std::string(5, '\0') + medium + big + "z" + std::string((8 - end % 8) % 8, '\0'));
}

TEST(BlobWriter, ReportsWriteErrors) {
  // This Linux device can be opened for writing but refuses every write as if the disk were full,
  // so the error surfaces only once buffered bytes are sent out.
  util::Fd fd(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  BlobWriter w(fd.get());
  EXPECT_TRUE(w.write("small"));  // still buffered
  auto flushed = w.flush();
  ASSERT_FALSE(flushed);
  EXPECT_NE(flushed.error().message().find("writing the index file"), std::string::npos);
  // More than a buffer's worth cannot be held back, so here write itself has to report the error.
  EXPECT_FALSE(w.write(std::string(BlobWriter::kBufferSize + 1, 'x')));
}

// Later tests compare whole status texts, so a change of wording here also affects them.
TEST(IndexStatus, Texts) {
  EXPECT_EQ(IndexStatus::used("/d/i.qlx").text(), "used /d/i.qlx");
  EXPECT_EQ(IndexStatus::built("first run", "/d/i.qlx").text(), "built (first run) /d/i.qlx");
  EXPECT_EQ(IndexStatus::not_used("creating x: Not a directory").text(),
            "not used (creating x: Not a directory); signatures held in memory");
  EXPECT_EQ(IndexStatus::off().text(), "off; signatures held in memory");
}

TEST(IndexFingerprint, ListsInputsSortedAndNamesTheFile) {
  TempDir dir;
  const auto clamav = dir.path() / "clamav";
  // The plus sign is accepted, and the version is read as 62.
  test::write(clamav / "main.cvd", test::cvd_header("t", "+62"));
  // Too short to hold a header, so it is listed without a version instead of failing the
  // fingerprint.
  test::write(clamav / "Bad.cld", "short");
  test::write(clamav / "b.hdb", "x");
  test::write(clamav / "B.HDU", "xy");  // potentially unwanted kinds are listed either way
  test::write(clamav / "notes.txt", "n");
  test::write(clamav / "daily.cud", "n");
  test::write(clamav / "COPYING", "n");
  // A folder and a broken link with a database suffix are both left out of the list.
  quorlith::test::make_dirs(clamav / "sub.hdb");
  fs::create_symlink(clamav / "missing.hdb", clamav / "dangling.hdb");

  auto fp = Fingerprint::of(clamav, false);
  ASSERT_TRUE(fp) << fp.error().chain();
  // The reader revision and the program version are spelled out, so raising either one means
  // editing this test too.
  EXPECT_EQ(fp->revision, 10u);
  EXPECT_EQ(fp->app, "0.1.7");
  EXPECT_FALSE(fp->pua);
  EXPECT_EQ(fp->dir, fs::canonical(clamav).string());
  std::vector<std::string> names;
  for (const auto& f : fp->files) names.push_back(f.name);
  // The order is by byte value, not alphabetical: capitals come before small letters, and the dot
  // in "B.HDU" comes before the "a" in "Bad.cld".
  EXPECT_EQ(names, (std::vector<std::string>{"B.HDU", "Bad.cld", "b.hdb", "main.cvd"}));
  EXPECT_EQ(fp->files[1].version, std::nullopt);
  EXPECT_EQ(fp->files[2].version, std::nullopt);
  EXPECT_EQ(fp->files[3].version, 62u);
  EXPECT_EQ(fp->files[0].size, 2u);
  struct stat st;
  ASSERT_EQ(::stat((clamav / "b.hdb").c_str(), &st), 0);
  // Seconds and nanoseconds are joined into one number, so two changes within the same second can
  // still be told apart.
  EXPECT_EQ(fp->files[2].mtime_ns, uint64_t(st.st_mtim.tv_sec) * 1'000'000'000 + uint64_t(st.st_mtim.tv_nsec));

  // The name: the folder tag, then 16 hex digits of the fingerprint's digest.
  const std::string json = util::to_compact(to_json(*fp));
  EXPECT_EQ(fp->file_name(), fmt::format("clamav-{}-{}.qlx", util::sha256_hex(fp->dir).substr(0, 8),
                                         util::sha256_hex(json).substr(0, 16)));
  EXPECT_EQ(Fingerprint::dir_tag(fp->dir), util::sha256_hex(fp->dir).substr(0, 8));
  auto back = fingerprint_from_json(*util::parse_json(json));
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(*back, *fp);

  // A missing version reads as null; the other keys are required.
  auto no_version = util::parse_json(
      R"({"revision":3,"app":"0.1.7","pua":false,"dir":"/x","files":[{"name":"a","size":1,"mtime_ns":2}]})");
  ASSERT_TRUE(fingerprint_from_json(*no_version));
  auto no_size = fingerprint_from_json(
      *util::parse_json(R"({"revision":3,"app":"0.1.7","pua":false,"dir":"/x","files":[{"name":"a","mtime_ns":2}]})"));
  ASSERT_FALSE(no_size);
  EXPECT_EQ(no_size.error().message(), "missing field `size`");

  auto pua = Fingerprint::of(clamav, true);
  ASSERT_TRUE(pua);
  // The switch changes the digest part of the name but not the folder part. The shared prefix is
  // what ties the indexes of one folder together.
  EXPECT_NE(pua->file_name(), fp->file_name());
  EXPECT_TRUE(pua->file_name().starts_with(fp->file_prefix()));

  EXPECT_FALSE(Fingerprint::of(dir.path() / "missing", false));
}

TEST(IndexFile, RoundTripGivesTheSameDetections) {
  const uint64_t seed = random_seed();
  SCOPED_TRACE(fmt::format("QUORLITH_TEST_SEED={}", seed));
  TempDir home;
  const auto clamav = home.path() / "clamav", index = home.path() / "index";
  const Database data = write_random_database(clamav, seed);

  auto parsed = ClamDb::load_dir(clamav, false);
  ASSERT_TRUE(parsed) << parsed.error().chain();
  // Every kind of signature is there to be compared.
  const auto counts = count_detections(*parsed, data);
  for (std::string_view engine : {"allow", "file", "section", "body"})
    ASSERT_GT(counts.contains(std::string(engine)) ? counts.at(std::string(engine)) : 0, 3u) << engine;

  // The index folder does not exist yet, so this load has to create it, write the file and report
  // a first run.
  auto built = open_or_build(clamav, index, false);
  ASSERT_TRUE(built) << built.error().chain();
  const auto files = index_files(index);
  ASSERT_EQ(files.size(), 1u);
  const auto path = index / files[0];
  EXPECT_EQ(files[0], Fingerprint::of(clamav, false)->file_name());
  EXPECT_EQ(built->index_status()->text(), fmt::format("built (first run) {}", path.string()));
  const std::string bytes = read_all(path);
  EXPECT_TRUE(bytes.starts_with("QLIDX001"));
  EXPECT_TRUE(bytes.ends_with("QLIDXEND"));
  // Even the load that built the index reads its hash tables from the mapped file, so its answers
  // test the written bytes rather than the parsed data.
  EXPECT_TRUE(built->file_hashes().is_mapped());
  expect_same_detections(*parsed, *built, data);

  auto used = open_or_build(clamav, index, false);
  ASSERT_TRUE(used) << used.error().chain();
  EXPECT_EQ(used->index_status()->text(), "used " + path.string());
  // Coverage and the distinct counts reveal lost entries that none of the samples happens to hit.
  EXPECT_EQ(used->coverage(), parsed->coverage());
  EXPECT_EQ(used->file_hashes().distinct(), parsed->file_hashes().distinct());
  EXPECT_EQ(used->section_hashes().distinct(), parsed->section_hashes().distinct());
  expect_same_detections(*parsed, *used, data);
  EXPECT_EQ(index_files(index), files);
  EXPECT_EQ(read_all(path), bytes);  // written once, never rewritten
}

TEST(IndexFile, ChangedInputsGiveANewNameAndRemoveTheOld) {
  TempDir home;
  const auto clamav = home.path() / "clamav", index = home.path() / "index";
  const Database data = write_random_database(clamav, 7);
  auto first = open_or_build(clamav, index, false);
  ASSERT_TRUE(first);
  const auto old_files = index_files(index);
  ASSERT_EQ(old_files.size(), 1u);
  // An index of another folder is left alone.
  test::write(index / "clamav-00000000-0000000000000000.qlx", "other folder");

  // Files the index does not read change nothing.
  test::write(clamav / "daily.cud", "x");
  test::write(clamav / "notes.txt", "x");
  test::write(clamav / "COPYING", "x");
  auto same = open_or_build(clamav, index, false);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->index_status()->form, IndexStatus::Form::Used);

  // Touching a database file does.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'800'000'000, 5}};
  // Only the modification time of one file changes; UTIME_OMIT leaves the access time, and size
  // and content stay as they were. The time alone must therefore be enough to give a new name.
  ASSERT_EQ(::utimensat(AT_FDCWD, (clamav / "local.msb").c_str(), times, 0), 0);
  auto rebuilt = open_or_build(clamav, index, false);
  ASSERT_TRUE(rebuilt);
  auto files = index_files(index);
  // One is the other folder's file and one the new index, so the old index of this folder has been
  // removed. The zeros in the foreign name make it sort first.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], "clamav-00000000-0000000000000000.qlx");
  EXPECT_NE(files[1], old_files[0]);
  EXPECT_EQ(rebuilt->index_status()->text(),
            fmt::format("built (the databases or the reader changed) {}", (index / files[1]).string()));
  // The first database still answers although its index file has been deleted: on Linux a mapping
  // keeps the contents of a removed file available.
  expect_same_detections(*first, *rebuilt, data);

  // So does the switch for potentially unwanted signatures.
  auto pua = open_or_build(clamav, index, true);
  ASSERT_TRUE(pua);
  EXPECT_EQ(pua->index_status()->reason, "the databases or the reader changed");
  // The new index replaces the one built without the switch, so the two settings do not keep an
  // index side by side.
  EXPECT_EQ(index_files(index).size(), 2u);
}

// An index written by an older reader may hold lines the current one refuses (a costly body
// signature, say): a new reader revision names a new file, so such an index is never used.
TEST(IndexFile, IndexOfAnOlderReaderIsRebuilt) {
  TempDir home;
  const auto clamav = home.path() / "clamav", index = home.path() / "index";
  const std::string costly = "Costly:0:*:41414141{0-256}42{0-256}43{0-8}44";
  test::write(clamav / "a.ndb", "Plain:0:*:5151515151515151\n" + costly + "\n");
  // Q is 0x51, so the start matches Plain. AAAA, B, C and D follow with gaps of 200, 200 and 0
  // bytes, all within the limits of the costly line, so that signature would be reported if it had
  // been kept.
  const std::string data = "QQQQQQQQ AAAA" + std::string(200, 'x') + "B" + std::string(200, 'y') + "CD";

  auto current = ClamDb::load_dir(clamav, false);
  ASSERT_TRUE(current) << current.error().chain();
  ASSERT_EQ(current->body().skips().at(ndb::Skip::TooLarge), 1u);
  // What the older reader kept: the costly line too, under its revision (3, the last one without
  // the cost bound). The current reader refuses that line, so one it accepts, with the same
  // anchor, stands in for it.
  test::write(home.path() / "older" / "a.ndb", "Plain:0:*:5151515151515151\nCostly:0:*:41414141\n");
  auto old_db = ClamDb::load_dir(home.path() / "older", false);
  ASSERT_TRUE(old_db) << old_db.error().chain();
  ASSERT_EQ(old_db->body().signatures().size(), 2u);
  // Taken from the real folder with only the revision altered, so the revision is the sole reason
  // why the stored index does not fit.
  auto old_fp = Fingerprint::of(clamav, false);
  ASSERT_TRUE(old_fp);
  old_fp->revision = 3;
  quorlith::test::make_dirs(index);
  ASSERT_TRUE(write(*old_db, *old_fp, index / old_fp->file_name()));

  auto loaded = open_or_build(clamav, index, false);
  ASSERT_TRUE(loaded) << loaded.error().chain();
  EXPECT_EQ(loaded->index_status()->form, IndexStatus::Form::Built);
  EXPECT_EQ(detections(*loaded, data), (std::vector<std::string>{"body Plain"}));
  // The planted file is gone as well: its name has the same folder part and is cleaned up like any
  // outdated index.
  EXPECT_EQ(index_files(index), (std::vector<std::string>{Fingerprint::of(clamav, false)->file_name()}));
}

TEST(IndexFile, OpenChecksWhatItReads) {
  TempDir home;
  const auto clamav = home.path() / "clamav", index = home.path() / "index";
  write_random_database(clamav, 11);
  ASSERT_TRUE(open_or_build(clamav, index, false));
  const auto path = index / index_files(index).at(0);
  auto fp = Fingerprint::of(clamav, false);
  // The unchanged case comes first, so the refusals below can be put down to what each of them
  // alters.
  ASSERT_TRUE(open(path, *fp));

  // A file that another fingerprint expects.
  Fingerprint other = *fp;
  // The path is still the right one. The refusal shows that open compares the fingerprint stored
  // in the file and does not rely on the name alone.
  other.pua = true;
  auto foreign = open(path, other);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "built from other inputs");

  // Only a database read from its files can be written.
  auto mapped = open(path, *fp);
  auto refused = write(*mapped, *fp, home.path() / "copy.qlx");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "only a database read from its files can be indexed");

  EXPECT_FALSE(open(home.path() / "missing.qlx", *fp));
}

// Damages a copy of a good index in one way, then loads through it.
struct Damage {
  std::string_view what;
  std::function<void(std::string& bytes)> apply;
  std::string reason;  // the expected "unusable" reason
};

// Reads eight bytes with the lowest first, starting from the last one so that each shift makes
// room for the next. The bytes 01 02 followed by six zeros give 513. At least eight bytes must
// follow the given position.
uint64_t le64_at(std::string_view bytes, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

util::Json header_of(std::string_view bytes) {
  // The file ends in 24 bytes: the header's offset, its length and the eight-character end mark,
  // eight bytes each.
  const uint64_t h = le64_at(bytes, bytes.size() - 24), l = le64_at(bytes, bytes.size() - 16);
  return util::parse_json(bytes.substr(h, l)).value();
}

TEST(IndexFile, DamagedIndexesEndInAWorkingLoad) {
  TempDir home;
  const auto clamav = home.path() / "clamav", index = home.path() / "index";
  const Database data = write_random_database(clamav, 23);
  auto reference = ClamDb::load_dir(clamav, false);
  ASSERT_TRUE(reference);
  ASSERT_TRUE(open_or_build(clamav, index, false));
  const auto path = index / index_files(index).at(0);
  const std::string good = read_all(path);
  const util::Json header = header_of(good);
  // Both tables need entries, or the damage below would fall on something other than a table entry
  // or a record.
  ASSERT_GT(header["bad"]["md5"]["count"].get<uint64_t>(), 0u);
  ASSERT_GT(header["body"]["count"].get<uint64_t>(), 0u);

  const Damage cases[] = {
      {"cut short", [](std::string& b) { b.resize(b.size() / 2); }, "not an index file or cut short"},
      {"empty", [](std::string& b) { b.clear(); }, "not an index file or cut short"},
      {"header byte", [&](std::string& b) { b[le64_at(b, b.size() - 24)] ^= 0x20; }, "header"},
      {"header offset", [](std::string& b) { b[b.size() - 17] = '\x7F'; }, "header outside the file"},
      {"header overflow",
       [](std::string& b) {
         // Sets the whole length field to its maximum. Added to the offset in 64 bits, it wraps to
         // one less than the offset, so the sum looks small although the length is impossible.
         for (size_t i = b.size() - 16; i < b.size() - 8; ++i) b[i] = '\xFF';
       },
       "bad header"},
      {"hash table", [&](std::string& b) { b[header["bad"]["md5"]["off"].get<uint64_t>() + 262144] ^= 0x01; },
       "hash table damaged"},
      {"body record",
       [&](std::string& b) {
         const uint64_t off = header["body"]["off"].get<uint64_t>();
         // A body record starts with its name's length in two bytes, low byte first. The target
         // byte lies two bytes past the end of the name.
         const uint64_t name_len = static_cast<unsigned char>(b[off]) | static_cast<unsigned char>(b[off + 1]) << 8;
         b[off + 2 + name_len + 2] = 2;  // no such target
       },
       "body signatures damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = good;
    c.apply(bytes);
    // The damaged bytes take the place of the good index under its expected name, so the load
    // finds the file and has to reject it by its content.
    ASSERT_TRUE(util::write_file_atomic(path, bytes));
    auto db = open_or_build(clamav, index, false);
    ASSERT_TRUE(db) << db.error().chain();
    // The path in the text is the original one, as the inputs have not changed and the rebuilt
    // index gets the same name.
    EXPECT_EQ(db->index_status()->text(),
              fmt::format("built (the existing index was unusable: {}) {}", c.reason, path.string()));
    expect_same_detections(*reference, *db, data);
    EXPECT_EQ(index_files(index).size(), 1u);
  }
}

TEST(IndexFile, RandomByteFlipsNeverCrashALoad) {
  const uint64_t seed = random_seed();
  SCOPED_TRACE(fmt::format("QUORLITH_TEST_SEED={}", seed));
  std::mt19937_64 rng(seed);
  TempDir home;
  const auto clamav = home.path() / "clamav", index = home.path() / "index";
  const Database data = write_random_database(clamav, seed);
  ASSERT_TRUE(open_or_build(clamav, index, false));
  const auto path = index / index_files(index).at(0);
  const std::string good = read_all(path);
  for (int round = 0; round < 60; ++round) {
    std::string bytes = good;
    const size_t at = rng() % bytes.size();
    // The mask is between 1 and 255, never 0, so the chosen byte is certain to change.
    bytes[at] = static_cast<char>(bytes[at] ^ (1 + rng() % 255));
    ASSERT_TRUE(util::write_file_atomic(path, bytes));
    auto db = open_or_build(clamav, index, false);
    ASSERT_TRUE(db) << "flip at " << at << ": " << db.error().chain();
    // The answers are not compared; the requirement is that every scan finishes, whether the flip
    // led to a rebuild or went into the mapped data.
    for (const auto& sample : data.samples) detections(*db, sample);
  }
}

TEST(IndexFile, TroubleAroundTheIndexFolderNeverFailsALoad) {
  TempDir home;
  const auto clamav = home.path() / "clamav";
  const Database data = write_random_database(clamav, 31);
  auto reference = ClamDb::load_dir(clamav, false);
  ASSERT_TRUE(reference);

  // A file where the index folder should be: the signatures are held in memory.
  const auto blocked = test::write(home.path() / "index", "not a folder");
  auto db = open_or_build(clamav, blocked, false);
  ASSERT_TRUE(db) << db.error().chain();
  EXPECT_EQ(db->index_status()->form, IndexStatus::Form::NotUsed);
  // The middle of the text is the system's own error message, so only the parts around it are
  // compared.
  EXPECT_TRUE(db->index_status()->text().starts_with("not used (creating " + blocked.string() + ": "))
      << db->index_status()->text();
  EXPECT_TRUE(db->index_status()->text().ends_with("); signatures held in memory"));
  EXPECT_FALSE(db->file_hashes().is_mapped());
  expect_same_detections(*reference, *db, data);

  // A dangling link among the databases is skipped by both the fingerprint and the load.
  fs::create_symlink(clamav / "gone.hdb", clamav / "dangling.hdb");
  const auto index = home.path() / "index2";
  auto linked = open_or_build(clamav, index, false);
  ASSERT_TRUE(linked) << linked.error().chain();
  // The index folder is new, so "first run" is the expected reason in spite of the added link.
  EXPECT_EQ(linked->index_status()->reason, "first run");
  expect_same_detections(*reference, *linked, data);

  // A folder under the index's own name cannot be opened or replaced.
  const auto index3 = home.path() / "index3";
  // A folder in this place can neither be read as an index nor be replaced by renaming a file over
  // it, so both the open and the build fail.
  quorlith::test::make_dirs(index3 / Fingerprint::of(clamav, false)->file_name());
  auto odd = open_or_build(clamav, index3, false);
  ASSERT_TRUE(odd) << odd.error().chain();
  EXPECT_EQ(odd->index_status()->form, IndexStatus::Form::NotUsed);
  expect_same_detections(*reference, *odd, data);

  // A folder that cannot be read fails the load.
  EXPECT_FALSE(open_or_build(home.path() / "missing", index, false));
}

// The index file as this process maps it: its permissions and resident size in KiB.
struct Mapping {
  std::string perms;
  uint64_t rss_kb = 0;
  uint64_t size_kb = 0;
};
// Gives nothing when the file is not mapped. If it is mapped more than once, the last mapping in
// the list is the one returned.
std::optional<Mapping> mapping_of(const fs::path& path) {
  std::ifstream smaps("/proc/self/smaps");
  std::optional<Mapping> found;
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    // A mapping starts with an address range and has a space before any colon. The first character
    // is not enough, because a key such as "Anonymous:" also begins with a hex digit; there the
    // colon comes first.
    const bool header =
        !line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find(' ') < line.find(':');
    if (header) {
      inside = line.ends_with(" " + path.string());
      // The four permission characters follow the first space, right after the address range.
      if (inside) found = Mapping{line.substr(line.find(' ') + 1, 4)};
    } else if (inside && line.starts_with("Rss:")) {
      // stoull skips the spaces before the number and stops at the unit after it.
      found->rss_kb = std::stoull(line.substr(4));
    } else if (inside && line.starts_with("Size:")) {
      found->size_kb = std::stoull(line.substr(5));
    }
  }
  return found;
}

TEST(IndexFile, TablesAreMappedReadOnlyAndUsedInPlace) {
  TempDir home;
  const auto clamav = home.path() / "clamav", index = home.path() / "index";
  // 200,000 SHA-256 signatures: about 9 MB of tables.
  std::string hsb;
  std::mt19937_64 rng(5);
  std::vector<std::string> some;
  for (int i = 0; i < 200'000; ++i) {
    const std::string content = random_bytes(rng, 12);
    hsb += fmt::format("{}:*:Big.{}\n", util::sha256_hex(content), i);
    // Keeps ten contents, numbers 0, 20,000 and so on to 180,000, so entry i belongs to the
    // signature Big.{i * 20,000}.
    if (i % 20'000 == 0) some.push_back(content);
  }
  test::write(clamav / "daily.cld", test::container(test::cvd_header("t", "1"), {{"daily.hsb", hsb}}, false));
  {
    // The inner block ends the building database's life before anything is measured, so its
    // mapping cannot be taken for that of the database opened below.
    auto built = open_or_build(clamav, index, false);
    ASSERT_TRUE(built) << built.error().chain();
  }
  const auto path = index / index_files(index).at(0);
  auto fp = Fingerprint::of(clamav, false);
  auto db = open(path, *fp);
  ASSERT_TRUE(db) << db.error().chain();
  // Measured before the lookups further down, since each lookup brings pages of the tables into
  // memory.
  auto mapping = mapping_of(path);
  ASSERT_TRUE(mapping);
  // Read-only and shared: the process cannot write to the tables, and their pages come from the
  // system's file cache.
  EXPECT_EQ(mapping->perms, "r--s");
  EXPECT_GT(mapping->size_kb, 8000u);
  // Less than an eighth may be resident after opening. For 8,800 KiB mapped the bound is 1,100
  // KiB, which an open that reads through all the tables would exceed.
  EXPECT_LT(mapping->rss_kb * 8, mapping->size_kb) << "resident " << mapping->rss_kb << " KiB";
  EXPECT_LT(db->heap_bytes(), 4096u);  // the tables are not copied into the heap

  for (size_t i = 0; i < some.size(); ++i) {
    auto hits = db->file_hashes().lookup(hashes::FileDigests::of(some[i]));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].name, fmt::format("Big.{}", i * 20'000));
  }
}

// --- two loads at once ---

// Run by the test below in child processes; does nothing in a normal run.
TEST(IndexChild, LoadOnce) {
  const char* clamav = std::getenv("QUORLITH_TEST_CLAMAV");
  const char* index = std::getenv("QUORLITH_TEST_INDEX");
  if (!clamav || !index) GTEST_SKIP() << "only run as a child";
  auto db = open_or_build(clamav, index, false);
  ASSERT_TRUE(db) << db.error().chain();
  // Whichever process wins, the other must also end up with an index, built or used. Falling back
  // to memory would count as a failure here.
  EXPECT_NE(db->index_status()->form, IndexStatus::Form::NotUsed) << db->index_status()->text();
  EXPECT_FALSE(db->file_hashes().empty());
}

// A database big enough that two loads overlap.
void write_big_database(const fs::path& clamav) {
  std::string hdb;
  std::mt19937_64 rng(3);
  // The fixed generator seed gives the same 60,000 signatures in every run, so only the timing of
  // the loads varies.
  for (int i = 0; i < 60'000; ++i) hdb += fmt::format("{}:*:Sig.{}\n", util::md5_hex(random_bytes(rng, 8)), i);
  test::write(clamav / "main.cvd", test::container(test::cvd_header("t", "1"), {{"main.hdb", hdb}}, true));
}

void expect_one_index_and_no_temporary_file(const fs::path& index) {
  const auto files = index_files(index);
  ASSERT_EQ(files.size(), 1u) << fmt::format("{}", fmt::join(files, ", "));
  EXPECT_TRUE(files[0].ends_with(".qlx"));
  // A leftover temporary file would normally already raise the count; this also rules out that the
  // single file is itself one.
  EXPECT_EQ(files[0].find(".tmp-"), std::string::npos);
}

// Three rounds of two loads started at once, each on a fresh index folder; `run_both`
// starts and waits for the two loads.
void two_loads_at_once(const std::function<void(const fs::path& clamav, const fs::path& index)>& run_both) {
  TempDir home;
  const auto clamav = home.path() / "clamav";
  write_big_database(clamav);
  for (int round = 0; round < 3; ++round) {
    // The database is shared by all rounds but the index folder is new each time, so each round is
    // again a race to build the first index.
    const auto index = home.path() / fmt::format("index{}", round);
    run_both(clamav, index);
    expect_one_index_and_no_temporary_file(index);
  }
}

TEST(IndexConcurrency, TwoProcessesLoadAtOnce) {
  two_loads_at_once([](const fs::path& clamav, const fs::path& index) {
    std::vector<util::Child> children;
    for (int i = 0; i < 2; ++i) {
      // The child is this same test program, limited to one test. If the filter matched nothing
      // the child would still succeed, but the folder would stay empty and the check after the
      // round would fail.
      auto child = util::Child::spawn(
          {.program = "/proc/self/exe",
           .args = {"--gtest_filter=IndexChild.LoadOnce"},
           .env_set = {{"QUORLITH_TEST_CLAMAV", clamav.string()}, {"QUORLITH_TEST_INDEX", index.string()}},
           .err = util::Output::inherit()});
      // A failed ASSERT leaves only the lambda, so the check of the index folder still runs
      // afterwards.
      ASSERT_TRUE(child) << child.error().chain();
      children.push_back(std::move(*child));
    }
    // Waiting starts only after both children are running; waiting in the loop above would make
    // them load one after the other.
    for (auto& child : children) {
      auto status = child.wait();
      ASSERT_TRUE(status);
      EXPECT_TRUE(status->success()) << status->describe();
    }
  });
}

TEST(IndexConcurrency, TwoThreadsLoadAtOnce) {
  two_loads_at_once([](const fs::path& clamav, const fs::path& index) {
    std::optional<Result<ClamDb>> results[2];
    std::thread threads[2];
    // Each thread writes only its own slot, so no lock is needed. The number is captured by copy,
    // because the loop changes it while the threads are starting.
    for (int i = 0; i < 2; ++i) threads[i] = std::thread([&, i] { results[i] = open_or_build(clamav, index, false); });
    // Both threads must have ended before the results are read, and destroying a thread that has
    // not been joined would end the program.
    for (auto& t : threads) t.join();
    for (auto& r : results) {
      ASSERT_TRUE(*r) << (*r).error().chain();
      EXPECT_NE((**r).index_status()->form, IndexStatus::Form::NotUsed) << (**r).index_status()->text();
      EXPECT_FALSE((**r).file_hashes().empty());
    }
  });
}

}  // namespace
}  // namespace quorlith::index
