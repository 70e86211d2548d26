/*
 * Checks that folders of ClamAV signatures load into a ClamDb that detects what they describe,
 * counts what was loaded and skipped, and refuses damaged or oversized containers. A typical test
 * builds a container from a header and tar members in a temporary folder, loads it with load_dir,
 * then questions the result through the small lookup helpers and its coverage record. Where peak
 * memory or processor time matters, the real program runs as a separate process and is measured
 * there. Some tests take the installed ClamAV tools or samples as the reference and skip when
 * these are absent.
 */
#include "quorlith/signatures/clamav.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "clamav_files.h"
#include "quorlith/signatures/hashes.h"
#include "quorlith/signatures/pe.h"
#include "quorlith/util/digest.h"
#include "quorlith/util/process.h"
#include "support.h"

namespace quorlith::clamav {
namespace {

namespace fs = std::filesystem;
using test::TarMember;
using test::TempDir;

// A whole-file signature line for `content` ("md5:size:name").
std::string hdb_line(std::string_view content, std::string_view name) {
  // The size is in bytes, so kA, which is 26 bytes long, gives its digest, then 26, then the name.
  // The closing line feed lets callers join several lines into one member.
  return fmt::format("{}:{}:{}\n", util::md5_hex(content), content.size(), name);
}
// The same layout with a SHA-256 digest, for the hsb, hsu and sfp kinds.
std::string hsb_line(std::string_view content, std::string_view name) {
  return fmt::format("{}:{}:{}\n", util::sha256_hex(content), content.size(), name);
}

// The digests are taken from the content in one go, so a single lookup answers for MD5 and SHA-256
// lists alike. The names come back in the order of the lookup, which the callers compare too.
std::vector<std::string> file_hits(const ClamDb& db, std::string_view content) {
  std::vector<std::string> names;
  for (const auto& hit : db.file_hashes().lookup(hashes::FileDigests::of(content))) names.emplace_back(hit.name);
  return names;
}
// Asks the allow list, which is kept apart from the detections: a name found here does not appear
// in file_hits.
std::vector<std::string> allow_hits(const ClamDb& db, std::string_view content) {
  std::vector<std::string> names;
  for (const auto& hit : db.allow_list().lookup(hashes::FileDigests::of(content))) names.emplace_back(hit.name);
  return names;
}
// Searches inside the content, where the two helpers above compare digests of the whole of it.
std::vector<std::string> body_hits(const ClamDb& db, std::string_view content) {
  std::vector<std::string> names;
  for (auto name : db.body().scan(content)) names.emplace_back(name);
  return names;
}

using Names = std::vector<std::string>;

// --- headers and kinds ---

TEST(ClamavHeader, ReadsTheFields) {
  // The time is written 08-32 because a colon would end the field. The plus sign before the
  // version is accepted and leaves the number as it is.
  auto h = parse_header("main.cvd", test::cvd_header("16 Sep 2021 08-32 -0400", "+27154", "6647427", "90", "sigmgr"));
  ASSERT_TRUE(h) << h.error().chain();
  EXPECT_EQ(h->file, "main.cvd");
  EXPECT_EQ(h->built, "16 Sep 2021 08-32 -0400");
  EXPECT_EQ(h->version, 27154u);
  EXPECT_EQ(h->signatures, 6647427u);
  EXPECT_EQ(h->functionality_level, 90u);
  EXPECT_EQ(h->builder, "sigmgr");
}

// A bad number does not fail the header. A sign other than plus, a space, a letter, no digits or
// an overflow each give 0; 18446744073709551616 is 2^64, one more than the field can hold.
TEST(ClamavHeader, NumbersThatDoNotParseReadAsZero) {
  for (std::string_view version : {"27154 ", "-1", "12a", "", "18446744073709551616", "+", " 5"}) {
    auto h = parse_header("x.cvd", test::cvd_header("t", version));
    ASSERT_TRUE(h) << version;
    EXPECT_EQ(h->version, 0u) << version;
  }
  // One less is 2^64 - 1, the largest value that still reads as itself.
  EXPECT_EQ(parse_header("x", test::cvd_header("t", "18446744073709551615"))->version, UINT64_MAX);
}

TEST(ClamavHeader, TrailingPaddingIsDroppedButInnerSpacesStay) {
  for (char pad : {' ', '\0'}) {
    // The builder is the last field, so its trailing space goes together with the padding,
    // whichever of the two characters pads. The spaces around "built" stay because they are not at
    // the end of the header.
    auto h = parse_header("x", test::padded_header("ClamAV-VDB: built :1:2:3:md5:sig: the builder ", pad));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->built, " built ");
    EXPECT_EQ(h->builder, " the builder");
  }
  // Fields 5 and 6 may hold anything; field 8 and later are ignored.
  EXPECT_TRUE(parse_header("x", test::padded_header("ClamAV-VDB:a:1:2:3:::b:c:d:e")));
}

TEST(ClamavHeader, RefusesWrongMagicAndTooFewFields) {
  // The magic must match exactly: no space before its colon or in front of it, and the same case.
  // The third line stops one field early, before the builder.
  for (std::string_view line : {"ClamAV-VDB :a:1:2:3:m:s:b", "clamav-vdb:a:1:2:3:m:s:b", "ClamAV-VDB:a:1:2:3:m:s",
                                " ClamAV-VDB:a:1:2:3:m:s:b", ""}) {
    auto h = parse_header("daily.cld", test::padded_header(line));
    ASSERT_FALSE(h) << line;
    // The name passed in is what the message shows, so the caller decides how the file is called.
    EXPECT_EQ(h.error().chain(), "daily.cld: not a ClamAV database header");
  }
}

TEST(ClamavKinds, WantedFollowsThePuaSwitch) {
  for (std::string_view kind : {"hdb", "hsb", "mdb", "msb", "ndb", "fp", "sfp", "ign", "ign2"}) {
    EXPECT_TRUE(wanted(kind, false)) << kind;
    EXPECT_TRUE(wanted(kind, true)) << kind;
  }
  // The kinds ending in u hold the signatures for potentially unwanted applications, which load
  // only on request.
  for (std::string_view kind : {"hdu", "hsu", "mdu", "msu", "ndu"}) {
    EXPECT_FALSE(wanted(kind, false)) << kind;
    EXPECT_TRUE(wanted(kind, true)) << kind;
  }
  // Containers, kinds that are merely counted and unknown names are refused even with the switch
  // on.
  for (std::string_view kind : {"cvd", "cld", "ldb", "cbc", "info", "", "cud"})
    EXPECT_FALSE(wanted(kind, true)) << kind;
}

TEST(ClamavCoverage, JsonRoundTripAndStrictReading) {
  Coverage c;
  c.containers.push_back({"main.cvd", "today", 3, 4, 5, "me"});
  // The pair is the number of lines loaded, then the number skipped, and it is written as an array
  // of two.
  c.by_type["hdb"] = {7, 3};
  c.ndb_skips["malformed line"] = 2;
  c.unread["cbc (files)"] = 3;
  c.unread["ldb"] = 10;
  const std::string json = util::to_compact(to_json(c));
  EXPECT_EQ(json,
            R"({"containers":[{"file":"main.cvd","built":"today","version":3,"signatures":4,"functionality_level":5,)"
            R"("builder":"me"}],"by_type":{"hdb":[7,3]},"ndb_skips":{"malformed line":2},)"
            R"J("unread":{"cbc (files)":3,"ldb":10}})J");
  // Reading back must give an equal value, so a field that is written but not read would show up
  // here.
  auto back = coverage_from_json(*util::parse_json(json));
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(*back, c);

  // The array form, in key order.
  auto arrays = coverage_from_json(*util::parse_json(R"([[["a","b",1,2,3,"c"]],{},{},{}])"));
  ASSERT_TRUE(arrays) << arrays.error().chain();
  EXPECT_EQ(arrays->containers.at(0).builder, "c");

  // Everything but unread is present, so the error has to name that one field: an absent map is
  // not taken for an empty one.
  auto missing = coverage_from_json(*util::parse_json(R"({"containers":[],"by_type":{},"ndb_skips":{}})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `unread`");
  auto wrong = coverage_from_json(util::Json(3));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "invalid type: integer `3`, expected struct Coverage");
  // A repeated key is refused by the JSON parser itself, before any field is looked at.
  EXPECT_FALSE(util::parse_json(R"({"containers":[],"containers":[]})"));
  auto header =
      cvd_header_from_json(*util::parse_json(R"({"file":"x","built":"b","version":1,"signatures":2,"builder":"z"})"));
  // The header is read just as strictly on its own, and the message names the field that is
  // absent.
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().message(), "missing field `functionality_level`");
}

// --- containers and folders ---

// Contents the signatures below detect.
const std::string kA = "file detected by main.hdb\n";
const std::string kB = "file detected by daily.hsb\n";
const std::string kC = "file detected by the loose local.hdb\n";
// The text that the body signatures below look for stands in the middle, so a match needs a search
// through the content.
const std::string kD = std::string("prefix MZbody-signature-anchor-QQQ suffix");
// Appears on allow lists alone, so a detection of it would mean that the two tables were mixed up.
const std::string kE = "a clean file on the allow list\n";

// A folder with a CVD (gzip), a CLD (plain tar), a loose list and a file of no kind.
void write_database(const fs::path& dir) {
  // Each list in this container has one good line and one malformed line, which gives the skip
  // counts something to show. The comment line in main.hdb must count as neither.
  test::write(dir / "main.cvd", test::container(test::cvd_header("16 Sep 2021", "62", "100", "90", "sigmgr"),
                                                {{"main.info", "info line\nanother\n"},
                                                 {"COPYING", "licence text\n"},
                                                 {"main.hdb", hdb_line(kA, "Main.A-1") + "not a line\n# comment\n"},
                                                 {"main.ndb",
                                                  "Body.D-1:0:*:626f64792d7369676e61747572652d616e63686f72\n"
                                                  "Bad.Line:0:*\n"}},
                                                true));
  // Several members here are of kinds that are not read, some of them empty and one without a
  // final line feed, to pin down how the unread ones are counted.
  test::write(dir / "daily.cld", test::container(test::cvd_header("today", "27000", "7", "90", "builder"),
                                                 {{"daily.hsb", hsb_line(kB, "Daily.B-1")},
                                                  {"daily.fp", hdb_line(kE, "Allowed.E")},
                                                  {"daily.ldb", "l1\nl2\nl3"},
                                                  {"daily.cfg", "x\ny\n"},
                                                  {"a.cbc", "1\n2\n"},
                                                  {"b.cbc", ""},
                                                  {"c.cbc", "z"},
                                                  {"daily.cdb", ""}},
                                                 false));
  test::write(dir / "local.hdb", hdb_line(kC, "Local.C-1"));
  test::write(dir / "local.sfp", hsb_line(kE, "Allowed.E-sha256"));
  // The line in it is valid and matches kA, so only the file's name keeps Notes.Never out of the
  // results.
  test::write(dir / "notes.txt", hdb_line(kA, "Notes.Never"));
}

TEST(ClamavLoad, ContainersAndLooseFilesLoadTogether) {
  TempDir dir;
  write_database(dir.path());
  auto db = ClamDb::load_dir(dir.path(), false);
  ASSERT_TRUE(db) << db.error().chain();

  ASSERT_EQ(db->coverage().containers.size(), 2u);
  // Containers are listed by name, not in the order they were written: daily.cld comes before
  // main.cvd.
  EXPECT_EQ(db->coverage().containers[0], (CvdHeader{"daily.cld", "today", 27000, 7, 90, "builder"}));
  EXPECT_EQ(db->coverage().containers[1], (CvdHeader{"main.cvd", "16 Sep 2021", 62, 100, 90, "sigmgr"}));

  EXPECT_EQ(file_hits(*db, kA), Names{"Main.A-1"});
  EXPECT_EQ(file_hits(*db, kB), Names{"Daily.B-1"});
  EXPECT_EQ(file_hits(*db, kC), Names{"Local.C-1"});
  EXPECT_EQ(body_hits(*db, kD), Names{"Body.D-1"});
  // The loose sfp file and the fp member of the container end up in one allow list, and both
  // answer for the same content.
  EXPECT_EQ(allow_hits(*db, kE), (Names{"Allowed.E-sha256", "Allowed.E"}));
  EXPECT_TRUE(file_hits(*db, kE).empty());

  using Counts = std::pair<uint64_t, uint64_t>;
  // For hdb the two loaded lines come from main.hdb and local.hdb, and the one skipped is "not a
  // line". Loose files and container members of one kind share an entry.
  EXPECT_EQ(db->coverage().by_type,
            (std::map<std::string, Counts>{
                {"fp", {1, 0}}, {"hdb", {2, 1}}, {"hsb", {1, 0}}, {"ndb", {1, 1}}, {"sfp", {1, 0}}}));
  // The cbc members are counted as files, so the empty b.cbc makes three; ldb is counted by lines,
  // including the last one without a line feed. An empty member keeps its entry with 0, while
  // daily.cfg and COPYING get none.
  EXPECT_EQ(db->coverage().unread, (std::map<std::string, uint64_t>{{"cbc (files)", 3}, {"cdb", 0}, {"ldb", 3}}));
  EXPECT_EQ(db->coverage().ndb_skips, (std::map<std::string, uint64_t>{{"malformed line", 1}}));
  EXPECT_FALSE(db->index_status());
  EXPECT_GT(db->heap_bytes(), 0u);
}

TEST(ClamavLoad, CompressionFollowsTheMagicNotTheName) {
  TempDir dir;
  // A .cvd holding a plain tar and a .cld holding a gzip one.
  test::write(dir.path() / "a.cvd", test::container(test::cvd_header("t", "1"), {{"a.hdb", hdb_line(kA, "A")}}, false));
  test::write(dir.path() / "b.cld", test::container(test::cvd_header("t", "2"), {{"b.hdb", hdb_line(kB, "B")}}, true));
  auto db = ClamDb::load_dir(dir.path(), false);
  ASSERT_TRUE(db) << db.error().chain();
  // Both hits show that the bytes after the header decide whether to inflate; going by the
  // extension would fail on each of these files.
  EXPECT_EQ(file_hits(*db, kA), Names{"A"});
  EXPECT_EQ(file_hits(*db, kB), Names{"B"});
}

TEST(ClamavLoad, EmptyContainersAndEmptyFoldersLoad) {
  TempDir dir;
  // Nothing after the header, and a tar of only its end blocks.
  test::write(dir.path() / "a.cld", test::cvd_header("t", "1"));
  test::write(dir.path() / "b.cld", test::container(test::cvd_header("t", "2"), {}, false));
  test::write(dir.path() / "c.cvd", test::container(test::cvd_header("t", "3"), {}, true));
  auto db = ClamDb::load_dir(dir.path(), false);
  ASSERT_TRUE(db) << db.error().chain();
  // The headers are recorded even when no signature follows, while by_type gets no entry without a
  // list that was read.
  EXPECT_EQ(db->coverage().containers.size(), 3u);
  EXPECT_TRUE(db->coverage().by_type.empty());

  TempDir empty;
  auto none = ClamDb::load_dir(empty.path(), false);
  ASSERT_TRUE(none);
  // A folder with nothing in it is a valid, empty database, unlike a folder that does not exist,
  // which is an error.
  EXPECT_EQ(none->coverage(), Coverage{});
  EXPECT_TRUE(none->file_hashes().empty());
}

TEST(ClamavLoad, PuaSwitchChangesWhatIsRead) {
  TempDir dir;
  // Two signatures sit in a container member and the others in loose files, because the switch has
  // to work on both ways in.
  test::write(dir.path() / "daily.cld",
              test::container(test::cvd_header("t", "1"),
                              {{"daily.hdu", hdb_line(kA, "Pua.A") + hdb_line(kB, "Pua.B")}}, false));
  test::write(dir.path() / "local.ndu", "Pua.D:0:*:626f64792d7369676e61747572652d616e63686f72\n");
  test::write(dir.path() / "local.hsu", hsb_line(kC, "Pua.C"));

  auto off = ClamDb::load_dir(dir.path(), false);
  ASSERT_TRUE(off) << off.error().chain();
  EXPECT_TRUE(file_hits(*off, kA).empty());
  EXPECT_TRUE(file_hits(*off, kC).empty());
  EXPECT_TRUE(body_hits(*off, kD).empty());
  EXPECT_EQ(off->coverage().unread, (std::map<std::string, uint64_t>{{"hdu", 2}}));  // loose files are not counted
  EXPECT_TRUE(off->coverage().by_type.empty());

  // The same folder again, so the switch is the only difference between the two results.
  auto on = ClamDb::load_dir(dir.path(), true);
  ASSERT_TRUE(on) << on.error().chain();
  EXPECT_EQ(file_hits(*on, kA), Names{"Pua.A"});
  EXPECT_EQ(file_hits(*on, kC), Names{"Pua.C"});
  EXPECT_EQ(body_hits(*on, kD), Names{"Pua.D"});
  EXPECT_TRUE(on->coverage().unread.empty());
  // The two hdu lines have moved from unread to by_type, with none skipped.
  EXPECT_EQ(on->coverage().by_type.at("hdu"), (std::pair<uint64_t, uint64_t>{2, 0}));
}

TEST(ClamavLoad, IgnoreListsDropNamesButNotTheAllowList) {
  TempDir dir;
  test::write(dir.path() / "daily.cld",
              test::container(test::cvd_header("t", "1"),
                              {{"daily.hdb", hdb_line(kA, "Drop.A") + hdb_line(kB, "Keep.B") + hdb_line(kC, "Drop.C")},
                               {"daily.ndb", "Drop.D:0:*:626f64792d7369676e61747572652d616e63686f72\n"},
                               {"daily.fp", hdb_line(kE, "Drop.E")},
                               // ign2: the name comes first; ign: it comes last.
                               {"daily.ign2", "Drop.A:0123\n  Drop.D  \n\n#Drop.B\n"}},
                              false));
  // The old form gives list, line number and name, and a line without colons is the name alone.
  // The carriage return must be stripped, or Drop.C would not match. The list is a loose file, yet
  // it acts on signatures from the container.
  test::write(dir.path() / "local.ign", "daily.hdb:12:Drop.C\r\nDrop.E\n");
  auto db = ClamDb::load_dir(dir.path(), false);
  ASSERT_TRUE(db) << db.error().chain();
  EXPECT_TRUE(file_hits(*db, kA).empty());
  EXPECT_EQ(file_hits(*db, kB), Names{"Keep.B"});
  EXPECT_TRUE(file_hits(*db, kC).empty());
  EXPECT_TRUE(body_hits(*db, kD).empty());
  EXPECT_EQ(allow_hits(*db, kE), Names{"Drop.E"});  // the allow list stays in force
  // Ignored signatures count as skipped: of the three hdb lines Drop.A and Drop.C go, leaving one
  // loaded and two skipped.
  EXPECT_EQ(db->coverage().by_type.at("hdb"), (std::pair<uint64_t, uint64_t>{1, 2}));
  EXPECT_EQ(db->coverage().by_type.at("ndb"), (std::pair<uint64_t, uint64_t>{0, 1}));
  // Dropped body signatures also get a reason of their own, apart from the malformed lines.
  EXPECT_EQ(db->coverage().ndb_skips, (std::map<std::string, uint64_t>{{"on the ignore list", 1}}));
  // Ignore lists are applied but are not signatures, so they have no entry among the types.
  EXPECT_FALSE(db->coverage().by_type.contains("ign2"));
}

TEST(ClamavLoad, FolderEntriesThatAreNotFilesAreSkipped) {
  TempDir dir, elsewhere;
  const auto target = test::write(elsewhere.path() / "real.hdb", hdb_line(kA, "Linked.A"));
  fs::create_symlink(target, dir.path() / "link.hdb");
  // A link that leads nowhere is passed over and does not fail the load.
  fs::create_symlink(dir.path() / "missing.hdb", dir.path() / "dangling.hdb");
  quorlith::test::make_dirs(dir.path() / "sub.hdb");
  // This folder link leads to real.hdb, so following it would bring Linked.A in a second time.
  fs::create_directory_symlink(elsewhere.path(), dir.path() / "folder.hdb");
  test::write(dir.path() / "sub.hdb" / "inner.hdb", hdb_line(kB, "Inner.B"));
  auto db = ClamDb::load_dir(dir.path(), false);
  ASSERT_TRUE(db) << db.error().chain();
  ASSERT_EQ(file_hits(*db, kA), Names{"Linked.A"});
  // The source is the link's name, not that of its target real.hdb, and being the only entry it
  // shows that no folder was entered.
  EXPECT_EQ(db->file_hashes().sources(), (std::vector<std::string>{"link.hdb"}));
  EXPECT_TRUE(file_hits(*db, kB).empty());
}

TEST(ClamavLoad, MembersThatAreNotUtf8AreReadLossily) {
  TempDir dir;
  // The two bytes cannot occur in UTF-8, and this name is used in both a digest list and a body
  // list.
  const std::string bad = "Bad\xFF\xFEName";
  test::write(dir.path() / "daily.cld",
              test::container(test::cvd_header("t", "1"),
                              {{"daily.hdb", hdb_line(kA, bad) + "\xC3\x28:\xFF\n"},
                               {"daily.ndb", bad + ":0:*:626f64792d7369676e61747572652d616e63686f72\n\xF0\x90\n"},
                               {"x\xFF.ldb", "\xFF\n"}},
                              false));
  auto db = ClamDb::load_dir(dir.path(), false);
  ASSERT_TRUE(db) << db.error().chain();
  // Each of the two invalid bytes becomes one replacement character (U+FFFD), so the name stays
  // readable and the signature stays in use.
  const std::string replaced = "Bad\xEF\xBF\xBD\xEF\xBF\xBDName";
  EXPECT_EQ(file_hits(*db, kA), Names{replaced});
  EXPECT_EQ(body_hits(*db, kD), Names{replaced});
  // The odd name does not cost the first line its place; only the second line, which has no valid
  // digest, is skipped.
  EXPECT_EQ(db->coverage().by_type.at("hdb"), (std::pair<uint64_t, uint64_t>{1, 1}));
  // The member's own name is not UTF-8 either, but its extension is still recognised and its line
  // counted.
  EXPECT_EQ(db->coverage().unread.at("ldb"), 1u);
}

TEST(ClamavLoad, BadContainersFailTheLoad) {
  const std::string header = test::cvd_header("t", "1");
  const std::string tar = test::tar({{"daily.hdb", hdb_line(kA, "A") + hdb_line(kB, "B")}});
  const std::string gz = test::gzip(tar);
  // A member whose header states 2^40 bytes, in a list, a whole-read and an unread kind.
  auto huge = [&](std::string name, bool compress) {
    // Only four bytes follow the stated size, so the load has to end in an error whether the kind
    // is read or passed over.
    std::string body = test::tar({{name, "abc\n", uint64_t{1} << 40}});
    return header + (compress ? test::gzip(body) : body);
  };
  struct Case {
    std::string_view what;
    std::string bytes;
    std::string error;  // expected start of the chain; "" when any error will do
  } cases[] = {
      {"short", header.substr(0, 511), "{}: too short"},
      {"empty", "", "{}: too short"},
      {"magic", test::padded_header("ClamAV-VDX:t:1:2:3:m:s:b") + tar, "daily.cld: not a ClamAV database header"},
      {"fields", test::padded_header("ClamAV-VDB:t:1:2:3:m:s") + tar, "daily.cld: not a ClamAV database header"},
      {"cut gzip", header + gz.substr(0, gz.size() / 2), ""},
      {"cut gzip header", header + gz.substr(0, 5), ""},
      {"cut tar in a member", header + tar.substr(0, 600), ""},
      {"cut tar in a header", header + tar.substr(0, 100), ""},
      {"garbage", header + std::string(2000, 'x'), ""},
      {"huge hdb", huge("daily.hdb", false), ""},
      {"huge gz hdb", huge("daily.hdb", true), ""},
      {"huge ndb", huge("daily.ndb", false), ""},
      {"huge ldb", huge("daily.ldb", true), ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = test::write(dir.path() / "daily.cld", c.bytes);
    // A good loose list lies beside the bad container: the load must fail as a whole and not
    // return the part that was readable.
    test::write(dir.path() / "local.hdb", hdb_line(kC, "C"));
    auto db = ClamDb::load_dir(dir.path(), false);
    ASSERT_FALSE(db) << c.what;
    EXPECT_FALSE(db.error().chain().empty()) << c.what;
    if (!c.error.empty()) {
      // A search limited to position 0 makes this a test of how the chain starts. The braces stand
      // for the container's full path, which the length error gives, while the header error gives
      // just the file name.
      EXPECT_EQ(db.error().chain().rfind(fmt::format(fmt::runtime(c.error), path.string()), 0), 0u)
          << c.what << ": " << db.error().chain();
    }

    ClamDbBuilder direct;
    // The builder is called without the folder walk, to show that the container itself is refused.
    EXPECT_FALSE(direct.load_container(path, false)) << c.what;
  }
}

TEST(ClamavLoad, MissingFolderAndUnreadableFilesFail) {
  TempDir dir;
  auto missing = ClamDb::load_dir(dir.path() / "nope", false);
  ASSERT_FALSE(missing);
  // Only the outermost message is compared, which names the path; the system's own reason lies
  // further down the chain.
  EXPECT_EQ(missing.error().message(), "reading " + (dir.path() / "nope").string());

  // A container opened directly gives a message of the same form, with its own path.
  ClamDbBuilder db;
  auto gone = db.load_container(dir.path() / "gone.cvd", false);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "reading " + (dir.path() / "gone.cvd").string());
}

TEST(ClamavLoad, LooseFileThatCannotBeReadFailsNamingIt) {
  TempDir dir;
  test::write(dir.path() / "a.hdb", hdb_line(kA, "A"));
  // A regular file whose every read fails, even for root.
  fs::create_symlink("/proc/self/mem", dir.path() / "b.hdb");
  auto db = ClamDb::load_dir(dir.path(), false);
  ASSERT_FALSE(db);
  // Reading that file from its start means reading address 0 of the process, which is not mapped,
  // hence EIO. The message has the link's path, and the good a.hdb before it does not save the
  // load.
  EXPECT_EQ(db.error().chain(), (dir.path() / "b.hdb").string() + ": " + os_error(EIO).chain());
}

// Runs the program under test to its end and measures its peak resident memory.
TEST(ClamavLoad, GzipBombEndsInAnErrorNamingTheContainerInBoundedMemory) {
  // A few MiB that inflate to 3 GiB of one line, in a member read line by line and in a
  // streamed digest list.
  constexpr uint64_t kLine = uint64_t{3} << 30;
  // Both ways of reading a member get the same bomb, since either could gather the endless line in
  // memory.
  for (std::string_view member : {"daily.ndb", "daily.hdb"}) {
    TempDir dir;
    // The member is built empty but with 3 GiB as its stated size, and only its 512-byte header is
    // kept. The filler then supplies those bytes; 3 GiB is a multiple of 512, so the two closing
    // zero blocks can follow without padding.
    const std::string tar_head = test::tar({{std::string(member), "", kLine}}).substr(0, 512);
    const auto cvd =
        test::write(dir.path() / "home/db/clamav/daily.cvd",
                    test::cvd_header("t", "1") + test::gzip_bomb(tar_head, 'A', kLine, std::string(1024, '\0')));
    // Makes sure that the file on disk is small, so a limit on its stored size could not be what
    // stops the load.
    ASSERT_LT(fs::file_size(cvd), uint64_t{8} << 20);
    const auto scanned = test::write(dir.path() / "files/x.txt", "x");
    const auto run = test::run_measured({"--scan-json", scanned.string()}, dir.path() / "home", dir.path());
    // A database that does not load ends the scan with status 2, and the JSON line still carries
    // the reason.
    EXPECT_EQ(run.status.describe(), "exit status: 2") << member << ": " << run.out << run.err;
    auto line = util::parse_json(run.out);
    ASSERT_TRUE(line) << member << ": " << run.out;
    EXPECT_EQ((*line)["error"],
              "the signatures did not load: " + cvd.string() + ": holds more than 2 GiB once inflated")
        << member;
    // The limit on inflated data is 2 GiB, so a peak below 1 GiB shows that the data was not
    // collected before the limit was reached.
    EXPECT_LT(run.max_rss_bytes, uint64_t{1} << 30) << member;
  }
}

TEST(ClamavLoad, SparseMemberEndsTheLoadAtOnceNamingTheContainer) {
  // A few hundred bytes whose member declares 2^62 bytes of holes: the archive reader would
  // hand out zeros for years without inflating a byte.
  constexpr uint64_t kDeclared = uint64_t{1} << 62;
  // The inflation limit cannot be relied on for the plain tar, so the refusal has to come from the
  // member itself in both forms.
  for (bool compress : {true, false}) {
    const std::string file = compress ? "daily.cvd" : "daily.cld";
    SCOPED_TRACE(file);
    TempDir dir;
    const auto path =
        test::write(dir.path() / file,
                    test::container(test::cvd_header("t", "1"),
                                    {{"daily.hdb", hdb_line(kA, "Sparse.A-1"), std::nullopt, kDeclared}}, compress));
    // The file holds hardly any data, so the time measured below is not spent on reading from
    // disk.
    ASSERT_LT(fs::file_size(path), 4096u);
    const auto start = std::chrono::steady_clock::now();
    auto db = ClamDb::load_dir(dir.path(), false);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("sparse member in %s: load ends in %.3f s\n", file.c_str(), seconds);
    ASSERT_FALSE(db);
    // The error is about the sparse member and not about size, which shows that it was refused
    // before its contents were read.
    EXPECT_EQ(db.error().chain(), path.string() + ": member daily.hdb is stored sparse");
    // Deliberately wide, so a slow machine passes, while producing 2^62 zeros could not come near
    // it.
    EXPECT_LT(seconds, 10.0);
  }
}

TEST(ClamavLoad, SparseLooseFilesLoadInBoundedMemory) {
  // 1 GiB of holes before one good line: streamed under the line cap, never read whole.
  constexpr uint64_t kHoles = uint64_t{1} << 30;
  const std::string sig = "Body.Sparse-1:0:*:626f64792d7369676e61747572652d616e63686f72";
  // One file is a body list and the other a digest list, because the two kinds are parsed
  // differently.
  for (auto [file, line] : {std::pair<std::string, std::string>{"local.ndb", sig},
                            std::pair<std::string, std::string>{"local.hdb", hdb_line(kA, "Sparse.A-1")}}) {
    SCOPED_TRACE(file);
    TempDir dir;
    const auto db_file = dir.path() / "home/db/clamav" / file;
    test::write(db_file, "");
    // Growing the file this way leaves a hole that reads as zeros and takes almost no disk space.
    ASSERT_EQ(::truncate(db_file.c_str(), static_cast<off_t>(kHoles)), 0);
    {
      // Append mode puts the text after the hole. The first line feed ends the line of zeros, so
      // the good signature starts on a line of its own.
      std::ofstream out(db_file, std::ios::app | std::ios::binary);
      out << "\n" << line << "\n";
    }
    const auto scanned = test::write(dir.path() / "files/x.txt", kD);
    const auto run = test::run_measured({"--scan-json", scanned.string()}, dir.path() / "home", dir.path());
    std::printf("sparse loose %s of 1 GiB: peak %.1f MB\n", file.c_str(), run.max_rss_bytes / 1e6);
    auto out = util::parse_json(run.out);
    ASSERT_TRUE(out) << run.out << run.err;
    // The zeros count as a bad line, not as a reason to fail the load.
    EXPECT_EQ((*out)["ok"], true) << run.out;
    // The limit is about a fifth of the 1 GiB hole, so holding the file or its first line in
    // memory would exceed it.
    EXPECT_LT(run.max_rss_bytes, uint64_t{200} << 20);
  }
}

TEST(ClamavLoad, LinesWithoutAnEndAreRefusedAndTheRestLoads) {
  // Lines far past any real signature, with and without a line feed, in every kind read by lines.
  const std::string long_line(3 << 20, 'f');
  const std::string sig = "Body.Sig:0:*:626f64792d7369676e61747572652d616e63686f72\n";
  TempDir dir;
  test::write(dir.path() / "daily.cvd",
              test::container(test::cvd_header("t", "1"),
                              {{"daily.hdb", long_line + "\n" + hdb_line(kA, "A") + long_line},
                               {"daily.ndb", long_line + "\n#" + long_line + "\n" + sig + long_line},
                               {"daily.ign2", long_line + "\nA\n"}},
                              true));
  auto db = ClamDb::load_dir(dir.path(), false);
  ASSERT_TRUE(db) << db.error().chain();
  EXPECT_EQ(db->coverage().by_type.at("hdb"), (std::pair<uint64_t, uint64_t>{0, 3}));  // A is ignored
  // One signature is loaded and two long lines are refused, the first with a line feed and the
  // last without. The long comment between them counts as neither.
  EXPECT_EQ(db->coverage().by_type.at("ndb"), (std::pair<uint64_t, uint64_t>{1, 2}));
  EXPECT_EQ(db->coverage().ndb_skips.at("malformed line"), 2u);
  EXPECT_EQ(body_hits(*db, kD), Names{"Body.Sig"});
  // The ignore list also begins with a long line, so A being absent shows that the reading went on
  // to the line after it.
  EXPECT_TRUE(file_hits(*db, kA).empty());
}

TEST(ClamavLoad, SectionSignaturesMatchPeSections) {
  // The sections come from a real program, so the parser is tried on headers that this test did
  // not make up.
  const auto exe = util::read_file("/usr/share/clamav-testfiles/clam.exe");
  if (!exe) GTEST_SKIP() << "clamav-testfiles is not installed";
  const auto sections = pe::sections(*exe);
  ASSERT_TRUE(sections && !sections->empty());
  std::string mdb, msb;
  for (size_t i = 0; i < sections->size(); ++i) {
    const auto& s = (*sections)[i];
    // Section lists put the size before the digest, the reverse of the whole-file lists. The
    // section's index in the name lets the checks below tell the hits apart.
    mdb += fmt::format("{}:{}:Md5.Section{}\n", s.size, util::md5_hex(s.data), i);
    msb += fmt::format("{}:{}:Sha.Section{}\n", s.size, util::sha256_hex(s.data), i);
  }
  TempDir dir;
  test::write(dir.path() / "main.cvd",
              test::container(test::cvd_header("t", "1"), {{"main.mdb", mdb}, {"main.msb", msb}}, true));
  auto db = ClamDb::load_dir(dir.path(), false);
  ASSERT_TRUE(db) << db.error().chain();
  auto hits = db->scan_sections(*exe);
  // Each section is described once by MD5 and once by SHA-256, which makes two hits per section.
  ASSERT_EQ(hits.size(), 2 * sections->size());
  for (size_t i = 0; i < sections->size(); ++i) {
    // Hits are grouped by section with MD5 first: section 0 gives hits 0 and 1, section 1 gives
    // hits 2 and 3. Each also names the list it came from.
    EXPECT_EQ(hits[2 * i], (SectionHit{fmt::format("Md5.Section{}", i), "main.mdb"}));
    EXPECT_EQ(hits[2 * i + 1], (SectionHit{fmt::format("Sha.Section{}", i), "main.msb"}));
  }
  // Content that is not a PE gives no hits and no error, and a database without section signatures
  // finds nothing in a real one.
  EXPECT_TRUE(db->scan_sections("not a PE file").empty());
  EXPECT_TRUE(ClamDb().scan_sections(*exe).empty());
}

// A PE of `size` bytes whose 96 sections are either laid end to end after the headers or each
// start 512 bytes after the last and run to the end of the file.
std::string pe_with_sections(size_t size, bool overlapping) {
  // The section headers start at 88 and take 40 bytes each, so 96 of them end at 3928, before the
  // first section's data at 4096.
  constexpr uint32_t kCount = 96, kFirst = 4096;
  std::string pe(size, '\0');
  // A xorshift generator fills the data, the same on every run and different from section to
  // section. Its start value must not be 0, since it would then produce zeros for ever.
  uint64_t x = 88172645463325252ull;
  for (size_t i = kFirst; i + 8 <= size; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(pe.data() + i, &x, 8);
  }
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(pe.data() + at, &v, 4); };
  pe[0] = 'M', pe[1] = 'Z';
  // Offset 60 of the DOS header says where the PE header begins, here right behind it at 64.
  put32(60, 64);
  std::memcpy(pe.data() + 64, "PE\0\0", 4);
  // The field has two bytes, but 96 fits into the low one and the other is already 0.
  pe[64 + 6] = static_cast<char>(kCount);  // NumberOfSections; no optional header
  // For 48 MiB this is (50331648 - 4096) / 96 = 524245 bytes a section, and the 32 bytes left over
  // belong to none.
  const uint32_t share = static_cast<uint32_t>((size - kFirst) / kCount);
  for (uint32_t i = 0; i < kCount; ++i) {
    // 88 is 64 plus the 4-byte signature and the 20-byte file header; with no optional header the
    // section table follows at once.
    const size_t header = 88 + 40 * i;
    // When overlapping, section 95 starts at 4096 + 48640 = 52736, so even the last one covers
    // nearly the whole file.
    const uint32_t at = overlapping ? kFirst + 512 * i : kFirst + share * i;
    put32(header + 16, overlapping ? static_cast<uint32_t>(size - at) : share);  // SizeOfRawData
    put32(header + 20, at);                                                      // PointerToRawData
  }
  return pe;
}

TEST(ClamavScan, OverlappingPeSectionsCostLittleMoreThanSaneOnes) {
  TempDir dir;
  // A section signature has to be present for the comparison to mean anything. No section in
  // either file is 4096 bytes long, so the scans find nothing and end with status 0.
  test::write(dir.path() / "home/db/clamav/local.mdb", "4096:0123456789abcdef0123456789abcdef:Section.Never-1\n");
  constexpr size_t kSize = size_t{48} << 20;
  // The best of three runs' processor time: what other work on the machine adds only ever lengthens a run.
  double seconds[2] = {1e9, 1e9};
  for (bool overlapping : {false, true}) {
    const auto file = test::write(dir.path() / "files" / (overlapping ? "overlapping.exe" : "sane.exe"),
                                  pe_with_sections(kSize, overlapping));
    for (int round = 0; round < 3; ++round) {
      TempDir logs;
      const auto run = test::run_measured({"--scan-json", file.string()}, dir.path() / "home", logs.path());
      // The flag is the index: 0 for the sane file, 1 for the overlapping one. The start value of
      // 1e9 gives way to the first run.
      seconds[overlapping] = std::min(seconds[overlapping], run.cpu_seconds);
      EXPECT_EQ(run.status.describe(), "exit status: 0") << run.out << run.err;
    }
  }
  std::printf("PE of 48 MiB, 96 sections: sane %.2f s, overlapping %.2f s of processor time (%.2fx)\n", seconds[0],
              seconds[1], seconds[1] / seconds[0]);
  // Hashing every overlapping section separately would go through nearly 96 times the file's size,
  // which twice the sane time could not cover.
  EXPECT_LT(seconds[1], 2 * seconds[0]);
}

TEST(ClamavLoad, ContainerBuiltBySigtoolLoads) {
  auto sigtool = util::find_in_path("sigtool");
  if (!sigtool) GTEST_SKIP() << "sigtool is not installed";
  // The sources and the database have separate folders, so a hit can come only from the container
  // and not from the loose lists that it was built from.
  TempDir work, db_dir;
  const std::string eicarish = "not really malware, only a test\n";
  test::write(work.path() / "daily.hdb", hdb_line(eicarish, "Sigtool.Test-1"));
  test::write(work.path() / "daily.ndb", "Sigtool.Body-1:0:*:6f6e6c79206120746573740a\n");
  test::write(work.path() / "COPYING", "licence\n");
  // sigtool asks for the version and the builder's name on standard input.
  util::Command build{.program = "/bin/sh",
                      .args = {"-c", fmt::format("printf '7\\ntester\\n' | '{}' --build=daily.cud --unsigned "
                                                 "--datadir=. >/dev/null 2>&1",
                                                 sigtool->string())},
                      .cwd = work.path()};
  auto built = util::run_capture(build);
  ASSERT_TRUE(built && built->status.success());
  // The unsigned build is called .cud; it is loaded here under the name of an ordinary container.
  fs::copy_file(work.path() / "daily.cud", db_dir.path() / "daily.cvd");

  // What sigtool prints about the same file is the reference for the header fields checked below.
  auto info = util::run_capture({.program = *sigtool, .args = {"--info=" + (db_dir.path() / "daily.cvd").string()}});
  ASSERT_TRUE(info);
  auto db = ClamDb::load_dir(db_dir.path(), false);
  ASSERT_TRUE(db) << db.error().chain();
  ASSERT_EQ(db->coverage().containers.size(), 1u);
  const auto& h = db->coverage().containers[0];
  EXPECT_EQ(h.file, "daily.cvd");
  EXPECT_NE(info->out.find(fmt::format("Version: {}\n", h.version)), std::string::npos) << info->out;
  EXPECT_NE(info->out.find(fmt::format("Signatures: {}\n", h.signatures)), std::string::npos) << info->out;
  EXPECT_NE(info->out.find(fmt::format("Functionality level: {}\n", h.functionality_level)), std::string::npos);
  EXPECT_NE(info->out.find(fmt::format("Builder: {}\n", h.builder)), std::string::npos) << info->out;
  // This is the 7 piped to sigtool as the version, so the agreement above is not just two readers
  // sharing one mistake.
  EXPECT_EQ(h.version, 7u);
  EXPECT_EQ(file_hits(*db, eicarish), Names{"Sigtool.Test-1"});
  // The body signature is found in the same content that the digest matches, so both members
  // survived the real tool's packing.
  EXPECT_EQ(body_hits(*db, eicarish), Names{"Sigtool.Body-1"});
  EXPECT_EQ(db->coverage().unread, (std::map<std::string, uint64_t>{}));  // COPYING and daily.info are not counted
}

// Which loose file names hold signatures is ClamAV's choice: clamscan on the same folder is
// the oracle for each name.
TEST(ClamavLoad, LooseFileNamesLoadAsClamscanLoadsThem) {
  auto clamscan = util::find_in_path("clamscan");
  if (!clamscan) GTEST_SKIP() << "clamscan is not installed";
  TempDir work;
  const std::string content = "a file named in the signature folder\n";
  test::write(work.path() / "target", content);
  // Capitals, a bare extension, mixed case, a further suffix and no dot at all: the names where a
  // guess about ClamAV's rule could go wrong.
  for (std::string_view name : {"X.HDB", ".hdb", "x.Hdb", "x.hdb.tmp", "hdb"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    // The line is good in every round, so the file's name alone decides whether it loads.
    test::write(dir.path() / name, hdb_line(content, "Named.File-1"));
    auto db = ClamDb::load_dir(dir.path(), false);
    ASSERT_TRUE(db) << db.error().chain();
    auto scan = util::run_capture(
        {.program = *clamscan, .args = {"--no-summary", "-d", dir.path().string(), (work.path() / "target").string()}});
    ASSERT_TRUE(scan);
    const bool clamscan_found = scan->out.find("Named.File-1") != std::string::npos;
    // Compares two yes-or-no answers, so the test passes when both programs load the file and when
    // both leave it out. No expected answer is written down for any name.
    EXPECT_EQ(file_hits(*db, content) == Names{"Named.File-1"}, clamscan_found) << scan->out << scan->err;
  }
}

// --- memory trace ---

TEST(ClamavMemtrace, PrintsDuringALoadOnlyWhenSwitchedOn) {
  TempDir dir;
  write_database(dir.path());
  {
    // Removed explicitly, so a trace switched on in the caller's environment does not break the
    // check for silence.
    test::ScopedEnv env("QUORLITH_MEMTRACE", std::nullopt);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(ClamDb::load_dir(dir.path(), false));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  // From here on the variable is set. The guard lives to the end of the test, past the second
  // load.
  test::ScopedEnv env("QUORLITH_MEMTRACE", "");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(ClamDb::load_dir(dir.path(), false));
  const std::string err = testing::internal::GetCapturedStderr();
  std::vector<std::string> labels;
  std::istringstream in(err);
  // A line such as "memtrace daily.hsb: rss 12 MB" is taken apart by position: the label starts
  // after the 9 characters of "memtrace " and the number after the 6 of ": rss ".
  for (std::string line; std::getline(in, line);) {
    ASSERT_EQ(line.rfind("memtrace ", 0), 0u) << line;
    // Searches from the end, so a colon inside a member's name would not cut the label short.
    const size_t colon = line.rfind(": rss ");
    ASSERT_NE(colon, std::string::npos) << line;
    ASSERT_TRUE(line.ends_with(" MB")) << line;
    EXPECT_GT(std::stoull(line.substr(colon + 6)), 0u) << line;
    // The order matters as well: containers go by name and members as they lie in the archive.
    // Kinds that are not read, such as ldb and cbc, leave no label.
    labels.push_back(line.substr(9, colon - 9));
  }
  // One line per loaded container member, then the two finishing steps; loose files print none.
  EXPECT_EQ(labels, (Names{"daily.hsb", "daily.fp", "main.hdb", "main.ndb", "after ignores", "after body finish"}));
}

}  // namespace
}  // namespace quorlith::clamav
