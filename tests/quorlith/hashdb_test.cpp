/*
 * Checks hash signatures on their way from list text to a lookup, in memory and from a stored
 * index. Lines or single records go into a HashSet3, which is sealed after direct inserts and then
 * asked with the digests of a file. write_index puts its tables into a file and returns a SetRef;
 * MappedSet::make checks that description against the mapped file and then answers lookups in
 * place. HashStore holds either form, and both must give the same hits in the same order. The
 * random tests run from fixed seeds, so the order of the draws decides their data.
 */
#include "quorlith/signatures/hashdb.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include "quorlith/scan/loader.h"
#include "quorlith/signatures/index.h"
#include "quorlith/util/digest.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/process.h"
#include "quorlith/util/utf8.h"
#include "support/support.h"

namespace quorlith::hashdb {
namespace {

namespace fs = std::filesystem;
using hashes::FileDigests;

std::string md5_hex(std::string_view b) { return util::md5_hex(b); }

// Each byte is the low eight bits of one draw. Callers pass their generator on from call to call,
// so an added or moved call changes the data made after it.
std::string random_bytes(size_t n, std::mt19937& rng) {
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

std::vector<std::string> names_of(const std::vector<HashHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.emplace_back(h.name);
  return out;
}

// --- ClamAV hash lists ---

// Hash lists made by sigtool find exactly the files they were made from, including an
// empty file and one a byte longer than the 1 MiB digest step.
TEST(HashLists, SigtoolListsDetectExactlyTheirFiles) {
  test::TempDir dir;
  std::mt19937 rng(7);
  // step.bin fills one digest step exactly, while big.bin leaves a single byte for a second one.
  // The other sizes cover no data, one byte and a short text.
  const std::vector<std::pair<std::string, std::string>> targets = {
      {"empty.bin", ""},
      {"one.bin", "x"},
      {"big.bin", random_bytes(1048577, rng)},
      {"step.bin", random_bytes(1048576, rng)},
      {"text.txt", "hello, signatures\n"},
  };
  // Same sizes, other bytes: must not be found.
  const std::vector<std::string> decoys = {random_bytes(1048577, rng), "y", random_bytes(1048576, rng),
                                           "hello, signatureS\n"};
  std::vector<std::string> args;
  for (const auto& [name, bytes] : targets) test::write(dir.path() / name, bytes);

  HashSet3 set;
  std::map<std::string, std::string> lists;
  for (const std::string kind : {"md5", "sha1", "sha256"}) {
    util::Command cmd;
    cmd.program = util::find_in_path("sigtool").value();
    cmd.args = {"--" + kind};
    // Bare names together with the working directory make sigtool write the names without a path,
    // which is the form the hits are compared with.
    for (const auto& t : targets) cmd.args.push_back(t.first);
    cmd.cwd = dir.path();
    cmd.out = util::Output::pipe();
    auto r = util::run_capture(cmd);
    ASSERT_TRUE(r && r->status.success());
    // Both SHA lists load under one source name, so the loader has to tell them apart by the
    // number of digits.
    const std::string list = kind == "md5" ? "made.hdb" : "made.hsb";
    EXPECT_EQ(set.load_clamav_text(r->out, list, 0), (Counts{targets.size(), 0})) << r->out;
    lists[kind + (kind == "md5" ? ".hdb" : ".hsb")] = r->out;
  }
  EXPECT_EQ(set.distinct(), 3 * targets.size());

  for (const auto& [name, bytes] : targets) {
    auto hits = set.lookup(FileDigests::of(bytes));
    // One hit per list kind: SHA-256 first, then SHA-1, then MD5.
    ASSERT_EQ(hits.size(), 3u) << name;
    for (const auto& h : hits) EXPECT_EQ(h.name, name);
    EXPECT_EQ(hits[0].source, "made.hsb");
    EXPECT_EQ(hits[2].source, "made.hdb");
  }
  for (const auto& bytes : decoys) EXPECT_TRUE(set.lookup(FileDigests::of(bytes)).empty()) << bytes.size();
  // Same bytes as a target but one byte added: the size and the digests differ.
  EXPECT_TRUE(set.lookup(FileDigests::of("hello, signatures\n\n")).empty());

  // As database files, through the engines: read from the files, then through the index.
  test::TempDir home;
  for (const auto& [name, text] : lists) test::write(home.path() / "clam" / name, text);
  loader::LoadOptions options;
  options.clam_dir = home.path() / "clam";
  options.no_defaults = true;
  // Pass 0 goes around the index. Passes 1 and 2 allow it, so the answers have to hold on a first
  // load and on a repeated one.
  for (int pass = 0; pass < 3; ++pass) {
    options.no_index = pass == 0;
    auto loaded = loader::load(home.path(), options);
    ASSERT_TRUE(loaded) << loaded.error().chain();
    for (const auto& [name, bytes] : targets) {
      const auto found = loaded->engines.scan_bytes(bytes, nullptr).detections;
      // The three lists name the file alike: one detection.
      ASSERT_EQ(found.size(), 1u) << name << " pass " << pass;
      EXPECT_EQ(found[0].engine, scan::Engine::Clamav);
      EXPECT_EQ(found[0].name, name);
    }
    for (const auto& bytes : decoys) EXPECT_TRUE(loaded->engines.scan_bytes(bytes, nullptr).detections.empty());
  }
}

// The size field: "*" is any size, "+68" is 68; anything else but digits is refused.
TEST(HashLists, SizeFieldRules) {
  const std::string b68(68, 'a'), b69(69, 'a');
  const std::string h68 = md5_hex(b68), h69 = md5_hex(b69);
  // accepted tells whether the line loads, matches_68 whether it then finds the 68-byte file. They
  // part at "69", a valid size that is the wrong one.
  struct Case {
    std::string size;
    bool accepted;
    bool matches_68;
  } cases[] = {
      {"68", true, true},
      {"+68", true, true},
      {"*", true, true},
      {"0068", true, true},
      {"69", true, false},
      {" 68", false, false},
      {"68 ", false, false},
      {"-68", false, false},
      {"", false, false},
      {"+", false, false},
      {"-", false, false},
      {"++68", false, false},
      {"6 8", false, false},
      {"0x44", false, false},
      {"18446744073709551616", false, false},  // does not fit 64 bits
      {"4294967295", true, true},              // 0xFFFFFFFF and above: any size
      {"18446744073709551615", true, true},
  };
  // The digest is right in each case, so a missing hit comes from the size field alone.
  for (const auto& c : cases) {
    HashSet3 set;
    // The last argument is 0 for lines of hash, size, name and 1 for size, hash, name, as used
    // further down.
    const auto counts = set.load_clamav_text(h68 + ":" + c.size + ":Sig.Size\n", "s.hdb", 0);
    EXPECT_EQ(counts, (Counts{c.accepted ? 1u : 0u, c.accepted ? 0u : 1u})) << '"' << c.size << '"';
    EXPECT_EQ(set.lookup(FileDigests::of(b68)).size(), c.matches_68 ? 1u : 0u) << '"' << c.size << '"';
    // The same rules with the size first (section lists), where a leading blank is
    // trimmed off the line.
    if (c.size.starts_with(' ')) continue;
    HashSet3 sections;
    EXPECT_EQ(sections.load_clamav_text(c.size + ":" + h68 + ":Sig.Size\n", "s.mdb", 1), counts) << c.size;
  }
  // Any size matches every length; a stated size only its own.
  HashSet3 set;
  // B and C share a digest: the 69-byte file gets B through the star, while C asks for 70 bytes
  // and stays out.
  set.load_clamav_text(h68 + ":68:A\n" + h69 + ":*:B\n" + h69 + ":70:C\n", "s.hdb", 0);
  EXPECT_EQ(names_of(set.lookup(FileDigests::of(b68))), std::vector<std::string>{"A"});
  EXPECT_EQ(names_of(set.lookup(FileDigests::of(b69))), std::vector<std::string>{"B"});
}

TEST(HashLists, LineForms) {
  const std::string x = "x", hx = md5_hex(x);
  const std::string upper = [&] {
    std::string u = hx;
    for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
  }();
  // counts holds loaded lines, then bad ones; comments and blank lines add to neither. A missing
  // second colon makes a line bad, but an empty name after it loads. Three digits too many give
  // 35, which fits no digest. In the last case FF is not UTF-8 and reads back as EF BF BD, the
  // replacement character.
  struct Case {
    const char* what;
    std::string text;
    Counts counts;
    std::vector<std::string> names;  // hits for "x"
  } cases[] = {
      {"plain", hx + ":1:Sig.A", {1, 0}, {"Sig.A"}},
      {"one colon", hx + ":1", {0, 1}, {}},
      {"no colon", hx, {0, 1}, {}},
      {"empty name", hx + ":1:", {1, 0}, {""}},
      {"fourth field ignored", hx + ":1:Sig.A:73:extra", {1, 0}, {"Sig.A"}},
      {"upper case digits", upper + ":1:Sig.U", {1, 0}, {"Sig.U"}},
      {"blanks around the hash", "  " + hx + " \t:1:Sig.B\r", {1, 0}, {"Sig.B"}},
      {"35 digits", hx + "abc:1:Sig.C", {0, 1}, {}},
      {"not hex", std::string(31, 'a') + "g:1:Sig.D", {0, 1}, {}},
      {"comments and blanks", "# " + hx + ":1:No\n\n   \n   #" + hx + ":1:No\n", {0, 0}, {}},
      {"crlf lines", hx + ":1:One\r\n" + hx + ":*:Two\r\n", {2, 0}, {"One", "Two"}},
      {"no final line feed", "\n" + hx + ":1:Last", {1, 0}, {"Last"}},
      {"bad bytes in a name", hx + ":1:Bad\xFF", {1, 0}, {"Bad\xEF\xBF\xBD"}},
  };
  for (const auto& c : cases) {
    HashSet3 set;
    EXPECT_EQ(set.load_clamav_text(c.text, "l.hdb", 0), c.counts) << c.what;
    auto got = names_of(set.lookup(FileDigests::of(x)));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.names) << c.what;
  }
}

// Reads the input one byte at a time, then fails.
class TrickleReader final : public ByteReader {
 public:
  // fail_at counts the bytes handed out before the error. A value above the length of bytes is not
  // reached, which gives a reader that ends normally.
  TrickleReader(std::string bytes, size_t fail_at) : bytes_(std::move(bytes)), fail_at_(fail_at) {}
  Result<size_t> read(std::span<char> out) override {
    // Tested before the end of the data, so fail_at equal to the length ends in an error, not in a
    // normal end.
    if (at_ >= fail_at_) return fail("read error");
    if (at_ >= bytes_.size() || out.empty()) return 0;
    out[0] = bytes_[at_++];
    return 1;
  }

 private:
  std::string bytes_;
  size_t fail_at_, at_ = 0;
};

TEST(HashLists, StreamedReadsMatchWholeTextAndStopAtAnError) {
  std::mt19937 rng(3);
  std::string text;
  for (int i = 0; i < 50; ++i)
    text += md5_hex(std::to_string(i)) + ":" + std::to_string(i % 3 ? i : 0) + ":Sig." + std::to_string(i) + "\n";
  text += std::string(70000, 'z') + "\n";  // one long bad line
  // No line feed follows, so the reader has to hand over its last line at the end of the data.
  text += md5_hex("last") + ":*:Sig.Last";

  HashSet3 whole, streamed;
  const auto want = whole.load_clamav_text(text, "t.hdb", 0);
  EXPECT_EQ(want, (Counts{51, 1}));
  TrickleReader all(text, text.size() + 1);
  EXPECT_EQ(streamed.load_clamav_reader(all, "t.hdb", 0), want);
  EXPECT_EQ(streamed.lookup(FileDigests::of("last")).size(), 1u);

  // An error after the tenth line keeps the ten entries read before it.
  size_t cut = 0;
  // Each round moves cut just past the next line feed, so after ten rounds it is the length of the
  // first ten lines and the error falls between two lines.
  for (int i = 0; i < 10; ++i) cut = text.find('\n', cut) + 1;
  HashSet3 partial;
  TrickleReader failing(text, cut);
  // The failed read itself is not counted as a bad line.
  EXPECT_EQ(partial.load_clamav_reader(failing, "t.hdb", 0), (Counts{10, 0}));
  EXPECT_EQ(partial.md5().size(), 10u);
}

TEST(HashLists, LinesAreBoundedWhateverTheInput) {
  // Lines at, just past and far past the limit, spread over read chunks or inside one.
  struct Case {
    std::string_view what;
    std::string text;
    std::vector<std::pair<std::string, bool>> lines;  // text (cut at the limit) and whether it was too long
  } cases[] = {
      {"short lines", "ab\ncd", {{"ab", false}, {"cd", false}}},
      {"at the limit", "12345678\nx\n", {{"12345678", false}, {"x", false}}},
      {"one past", "123456789\nx", {{"12345678", true}, {"x", false}}},
      {"no end at all", std::string(100000, 'q'), {{"qqqqqqqq", true}}},
      {"empty lines and a CR", "\n\r\n#c\n", {{"", false}, {"\r", false}, {"#c", false}}},
  };
  // The limit is 8 bytes. The nine digits come out as the first eight with the flag set, and the
  // next line starts after the line feed, not at the ninth digit. A carriage return is left in the
  // text, and a final line feed adds no empty line.
  for (const auto& c : cases) {
    for (bool bytewise : {false, true}) {
      SliceReader whole(c.text);
      TrickleReader trickle(c.text, c.text.size() + 1);
      // The cast gives both branches the base type; the two reader classes are otherwise
      // unrelated, and the conditional needs one common type.
      LineReader lines(bytewise ? static_cast<ByteReader&>(trickle) : whole, 8);
      std::vector<std::pair<std::string, bool>> got;
      while (auto line = lines.next()) got.emplace_back(std::string(line->text), line->too_long);
      EXPECT_EQ(got, c.lines) << c.what << (bytewise ? " (bytewise)" : "");
    }
  }
  // A list refuses an over-long line as bad, unless it is a comment.
  const std::string hx = md5_hex("x");
  HashSet3 set;
  // Four lines: the f line is one byte over the limit, the comment is equally long but skipped,
  // the third loads, and the g line is too long and has no end. That gives one loaded and two bad.
  const std::string text = std::string(kMaxLineBytes + 1, 'f') + "\n#" + std::string(kMaxLineBytes, 'c') + "\n" + hx +
                           ":1:Fine\n" + std::string(3 * kMaxLineBytes, 'g');
  EXPECT_EQ(set.load_clamav_text(text, "l.hdb", 0), (Counts{1, 2}));
}

// --- plain hash lists ---

TEST(PlainLists, LineForms) {
  const std::string x = "x", hx = md5_hex(x);
  const std::string sha = util::sha256_hex(x);
  // The name is the first token after the hash that is not empty once quotes are gone. Commas,
  // semicolons and white space, U+3000 among it, part the tokens even inside quotes, so "two
  // words" gives two. The hash gets no such leniency: a comma in front of it makes the line bad.
  struct Case {
    const char* what;
    std::string line;
    bool loaded;
    std::string name;  // expected hit name for "x"
  } cases[] = {
      {"hash only", hx, true, "HashList.Match"},
      {"comma and quoted name", hx + ",\"Bad.Thing\"", true, "Bad.Thing"},
      {"semicolon", hx + ";Bad.Semi", true, "Bad.Semi"},
      {"blanks", hx + " \t  Bad.Blank  trailing", true, "Bad.Blank"},
      {"quoted hash", "\"" + sha + "\" Bad.Sha", true, "Bad.Sha"},
      {"quotes do not group", hx + " \"two words\"", true, "two"},
      {"empty quoted tokens skipped", hx + ",\"\",, Next", true, "Next"},
      {"leading comma", "," + hx + " Bad", false, ""},
      {"not a hash", "hello world", false, ""},
      {"unicode space separates", hx + "\xE3\x80\x80Wide", true, "Wide"},
  };
  for (const auto& c : cases) {
    HashSet3 set;
    EXPECT_EQ(set.load_plain_lines(c.line + "\r\n", "list.txt", "HashList.Match"),
              (Counts{c.loaded ? 1u : 0u, c.loaded ? 0u : 1u}))
        << c.what;
    auto hits = set.lookup(FileDigests::of(x));
    if (c.loaded) {
      ASSERT_EQ(hits.size(), 1u) << c.what;
      EXPECT_EQ(hits[0].name, c.name) << c.what;
      EXPECT_EQ(hits[0].source, "list.txt");
    } else {
      EXPECT_TRUE(hits.empty()) << c.what;
    }
  }
  HashSet3 set;
  EXPECT_EQ(set.load_plain_lines("# comment\n\n   # indented\n" + hx + "\n", "l", "D"), (Counts{1, 0}));
  // Plain entries match any size.
  EXPECT_EQ(set.md5().front().size, kAnySize);
}

// --- the set itself ---

TEST(HashSet3, LongNamesAreCutOnACharacterBoundary) {
  HashSet3 set;
  const std::string hx = md5_hex("x");
  ASSERT_TRUE(set.insert_id(hx, std::nullopt, std::string(70000, 'n'), 0));
  // 65,534 ASCII bytes then a two-byte character: the character does not fit whole.
  ASSERT_TRUE(set.insert_id(hx, std::nullopt, std::string(65534, 'm') + "\xC3\xA9tail", 0));
  // The two inserts used source id 0 before it had a name; registering the name ahead of the
  // lookup is enough.
  set.source_id("s");
  // Direct inserts are followed by seal before the first lookup; after the load functions the
  // tests look up without such a call.
  set.seal();
  auto hits = set.lookup(FileDigests::of("x"));
  ASSERT_EQ(hits.size(), 2u);
  std::vector<size_t> lengths{hits[0].name.size(), hits[1].name.size()};
  std::sort(lengths.begin(), lengths.end());
  // The first name is cut at 65,535 bytes. In the second the two-byte character would end at
  // 65,536, so the cut moves back to 65,534.
  EXPECT_EQ(lengths, (std::vector<size_t>{65534, 65535}));
}

TEST(HashSet3, SameDigestFromTwoListsGivesTwoHits) {
  HashSet3 set;
  const std::string line = md5_hex("x") + ":*:Sig.X\n";
  set.load_clamav_text(line, "a.hdb", 0);
  set.load_clamav_text(line, "b.hdb", 0);
  auto hits = set.lookup(FileDigests::of("x"));
  ASSERT_EQ(hits.size(), 2u);
  std::vector<std::string_view> sources{hits[0].source, hits[1].source};
  std::sort(sources.begin(), sources.end());
  EXPECT_EQ(sources, (std::vector<std::string_view>{"a.hdb", "b.hdb"}));
  // Two records under one digest: hits count records, distinct counts digests.
  EXPECT_EQ(set.distinct(), 1u);
}

TEST(HashSet3, SourceIdsStopAt255) {
  HashSet3 set;
  // Ids run from 0 to 255 and the names after that share 255, because an id is kept in one byte.
  // Asking twice must not use up a new id.
  for (int i = 0; i < 300; ++i) {
    const std::string name = fmt::format("list{}.hdb", i);
    EXPECT_EQ(set.source_id(name), std::min(i, 255)) << i;
    EXPECT_EQ(set.source_id(name), std::min(i, 255)) << i;  // known names keep their id
  }
  EXPECT_EQ(set.sources().size(), 300u);
  // list299.hdb is stored as a name but has id 255, so its hit is credited to list255.hdb.
  ASSERT_TRUE(set.insert_id(md5_hex("x"), std::nullopt, "Late", set.source_id("list299.hdb")));
  set.seal();
  EXPECT_EQ(set.lookup(FileDigests::of("x")).at(0).source, "list255.hdb");
}

TEST(HashSet3, DropNames) {
  HashSet3 set;
  set.load_clamav_text(md5_hex("x") + ":*:Drop.Me\n" + md5_hex("y") + ":*:Keep.Me\n", "a.hdb", 0);
  set.load_clamav_text(util::sha1_hex("x") + ":*:Drop.Me\n" + md5_hex("x") + ":*:drop.me\n", "b.hdb", 0);
  // MD5 of x, MD5 of y and SHA-1 of x; the drop.me line repeats the first digest.
  EXPECT_EQ(set.distinct(), 3u);
  EXPECT_TRUE(set.drop_names({}).empty());
  EXPECT_EQ(set.distinct(), 3u);

  // The result counts dropped records by source. b.hdb loses its SHA-1 record but not drop.me, and
  // Absent leaves no trace.
  const auto dropped = set.drop_names({"Drop.Me", "Absent"});
  EXPECT_EQ(dropped, (std::map<std::string, uint64_t>{{"a.hdb", 1}, {"b.hdb", 1}}));
  // The lower-case name is another name; x keeps only that hit.
  EXPECT_EQ(names_of(set.lookup(FileDigests::of("x"))), std::vector<std::string>{"drop.me"});
  EXPECT_EQ(names_of(set.lookup(FileDigests::of("y"))), std::vector<std::string>{"Keep.Me"});
  // The SHA-1 digest went with its one record; MD5 of x stays because of drop.me.
  EXPECT_EQ(set.distinct(), 2u);
  // Dropping again finds nothing new.
  EXPECT_TRUE(set.drop_names({"Drop.Me"}).empty());
}

TEST(HashStore, MappedStoreIsReadOnly) {
  // A default store owns an empty set and hands it out for changes. The refusal by a mapped store
  // is tested at the end of MappedFormAnswersLikeTheOwnedOne.
  HashStore owned;
  EXPECT_FALSE(owned.is_mapped());
  EXPECT_NO_THROW(owned.owned().load_clamav_text(md5_hex("x") + ":*:S\n", "a.hdb", 0));
  EXPECT_EQ(owned.lookup(FileDigests::of("x")).size(), 1u);
  EXPECT_EQ(owned.md5_count(), 1u);
  EXPECT_FALSE(owned.empty());
}

// --- index tables ---

// Writes each set through one BlobWriter into a file (after a few bytes of lead-in, as
// the index file's magic) and maps the file.
struct Written {
  // In the order of the sets passed in, so refs[k] describes sets[k]; offsets count from the start
  // of the file, lead-in included.
  std::vector<SetRef> refs;
  std::shared_ptr<const util::MappedFile> file;
  fs::path path;
};

Written write_sets(const fs::path& path, const std::vector<const HashSet3*>& sets, std::string_view lead = "QLIDX001") {
  Written out;
  out.path = path;
  util::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  EXPECT_TRUE(fd);
  index::BlobWriter w(fd.get());
  EXPECT_TRUE(w.write(lead));
  for (const auto* set : sets) {
    auto ref = set->write_index(w);
    EXPECT_TRUE(ref) << (ref ? "" : ref.error().chain());
    // The tables and the names blob have to start on multiples of eight. A table without records
    // has offset 0 and passes too.
    EXPECT_EQ(ref->md5.off % 8, 0u);
    EXPECT_EQ(ref->names_off % 8, 0u);
    out.refs.push_back(*ref);
  }
  // Buffered bytes have to reach the file before it is mapped; the size check below would show
  // bytes left behind.
  EXPECT_TRUE(w.flush());
  out.file = util::MappedFile::open(path).value();
  EXPECT_EQ(out.file->size(), w.position());
  return out;
}

// A set of random records over the three digest kinds, with repeated digests, digests
// in the first and last buckets, both kinds of size, several sources and some dropped.
HashSet3 random_set(std::mt19937& rng, size_t n, std::vector<std::string>& probes) {
  HashSet3 set;
  // Ids 0 to 4 get their names first, so that the source drawn for a record below belongs to a
  // named list.
  for (int s = 0; s < 5; ++s) set.source_id(fmt::format("src{}.hdb", s));
  std::vector<std::string> hexes;
  for (size_t i = 0; i < n; ++i) {
    const size_t len = std::array<size_t, 3>{16, 20, 32}[rng() % 3];
    std::string raw = random_bytes(len, rng);
    // The first two bytes choose the bucket, so these records land in the last one and those of
    // the next line in the first. Record 0 meets both conditions and ends up in the first.
    if (i % 17 == 0) raw[0] = raw[1] = '\xFF';
    if (i % 19 == 0) raw[0] = raw[1] = '\0';
    std::string hex = util::to_hex(raw);
    // A repeat takes the whole earlier digest, so its kind may differ from the length drawn above.
    if (i % 5 == 0 && !hexes.empty()) hex = hexes[rng() % hexes.size()];  // repeats
    hexes.push_back(hex);
    // About half state no size, the others 0 to 3, so records under a repeated digest can differ
    // in the sizes they accept.
    const std::optional<uint64_t> size = rng() % 2 ? std::nullopt : std::optional<uint64_t>(rng() % 4);
    set.insert_id(hex, size, fmt::format("Sig.{}.{}", i, i % 3 ? "" : "\xC3\xA9"), static_cast<uint8_t>(rng() % 5));
  }
  set.seal();
  set.drop_names({"Sig.3.", "Sig.10.", "Sig.11."});
  // Dropped records stay among the probes, and the random digests after them are almost sure
  // misses.
  for (auto& h : hexes) probes.push_back(h);
  for (int i = 0; i < 50; ++i)
    probes.push_back(util::to_hex(random_bytes(std::array<size_t, 3>{16, 20, 32}[i % 3], rng)));
  return set;
}

std::vector<uint8_t> unhex(std::string_view hex) {
  std::vector<uint8_t> out;
  // Written as i + 1 so that an empty string does not underflow; an odd last digit is left out.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::vector<std::pair<std::string, std::string>> hits_of(const std::vector<HashHit>& hits) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : hits) out.emplace_back(h.name, h.source);
  return out;
}

TEST(IndexTables, RoundTripGivesTheSameLookups) {
  test::TempDir dir;
  std::mt19937 rng(11);
  std::vector<std::string> probes_a, probes_b;
  const HashSet3 a = random_set(rng, 3000, probes_a);
  const HashSet3 b = random_set(rng, 200, probes_b);
  const auto written = write_sets(dir.path() / "sets.qlx", {&a, &b});

  for (size_t k = 0; k < 2; ++k) {
    const HashSet3& set = k == 0 ? a : b;
    const auto& probes = k == 0 ? probes_a : probes_b;
    // The description survives its JSON form.
    const SetRef ref = written.refs[k];
    auto reread = SetRef::from_json(util::parse_json(util::to_compact(ref.to_json())).value());
    ASSERT_TRUE(reread);
    EXPECT_EQ(*reread, ref);
    EXPECT_EQ(ref.distinct, set.distinct());
    EXPECT_EQ(ref.sources, set.sources());

    auto mapped = MappedSet::make(written.file, *reread);
    ASSERT_TRUE(mapped);
    const HashStore owned_store{HashSet3(set)}, mapped_store{std::move(*mapped)};
    EXPECT_TRUE(mapped_store.is_mapped());
    EXPECT_EQ(mapped_store.distinct(), owned_store.distinct());
    size_t found = 0;
    for (const auto& hex : probes) {
      const auto digest = unhex(hex);
      // Stored sizes are 0 to 3 or open, so 5 can match the open ones alone.
      for (uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{3}, uint64_t{5}}) {
        std::vector<HashHit> want, got;
        owned_store.find(digest, size, want);
        mapped_store.find(digest, size, got);
        EXPECT_EQ(hits_of(got), hits_of(want)) << hex << " " << size;
        found += want.size();
      }
    }
    // Without this, two stores that find nothing would agree as well.
    EXPECT_GT(found, probes.size());
  }
}

TEST(IndexTables, EmptyAndDroppedTables) {
  test::TempDir dir;
  HashSet3 md5_only;
  md5_only.load_clamav_text(md5_hex("x") + ":68:A\n" + md5_hex("x") + ":*:B\n" + md5_hex("\xFF\xFF") + ":*:C\n",
                            "m.hdb", 0);
  // A digest in the last bucket.
  const std::string last_bucket = "ffff" + std::string(28, '0');
  md5_only.insert_id(last_bucket, std::nullopt, "Last", 0);
  md5_only.seal();
  HashSet3 all_dropped;
  all_dropped.load_clamav_text(util::sha256_hex("x") + ":*:Gone\n", "d.hsb", 0);
  all_dropped.drop_names({"Gone"});
  const HashSet3 empty;
  const auto w = write_sets(dir.path() / "t.qlx", {&md5_only, &all_dropped, &empty});

  // A table without records is described by zeros, whether the kind did not occur or its records
  // were dropped.
  EXPECT_EQ(w.refs[0].sha1, TableRef{});
  EXPECT_EQ(w.refs[0].sha256, TableRef{});
  EXPECT_EQ(w.refs[0].md5.count, 4u);
  EXPECT_EQ(w.refs[1].md5, TableRef{});
  EXPECT_EQ(w.refs[1].sha256, TableRef{});
  EXPECT_EQ(w.refs[1].distinct, 0u);
  EXPECT_EQ(w.refs[1].names_len, 4u);  // the dropped record's name stays in the blob
  // names_off comes from the result because even an empty names blob has a place in the file,
  // behind the two earlier sets.
  EXPECT_EQ(w.refs[2], (SetRef{{}, {}, {}, w.refs[2].names_off, 0, {}, 0}));

  auto set = MappedSet::make(w.file, w.refs[0]).value();
  std::vector<HashHit> hits;
  set.find(hashes::md5_of("x"), 68, hits);
  EXPECT_EQ(hits.size(), 2u);
  hits.clear();
  set.find(hashes::md5_of("x"), 69, hits);
  EXPECT_EQ(names_of(hits), std::vector<std::string>{"B"});
  hits.clear();
  set.find(unhex(last_bucket), 1, hits);
  EXPECT_EQ(names_of(hits), std::vector<std::string>{"Last"});
  hits.clear();
  set.find(hashes::sha1_of("x"), 1, hits);  // no SHA-1 table
  EXPECT_TRUE(hits.empty());
  auto gone = MappedSet::make(w.file, w.refs[1]).value();
  gone.find(hashes::sha256_of("x"), 1, hits);
  EXPECT_TRUE(hits.empty());
}

TEST(IndexTables, RefusesADescriptionThatDoesNotFitTheFile) {
  test::TempDir dir;
  HashSet3 set;
  set.load_clamav_text(md5_hex("x") + ":*:A\n", "a.hdb", 0);
  HashSet3 tail;  // written last, so its table ends the file
  tail.load_clamav_text(md5_hex("y") + ":*:B\n", "b.hdb", 0);
  const auto w = write_sets(dir.path() / "t.qlx", {&set, &tail});
  SetRef tail_ref = w.refs[1];
  tail_ref.names_off = tail_ref.names_len = 0;  // names elsewhere: the table is last in the file
  // Written with the table last: rewrite the file so that it ends right after the records.
  const std::string bytes(w.file->bytes());
  // 262,148 bytes are 65,537 bounds of four bytes, one more than there are buckets, followed by
  // one 28-byte MD5 record.
  const uint64_t table_end = tail_ref.md5.off + 262148 + 28;
  ASSERT_LE(table_end, bytes.size());
  test::write(dir.path() / "cut.qlx", bytes.substr(0, table_end));
  const auto cut = util::MappedFile::open(dir.path() / "cut.qlx").value();
  EXPECT_TRUE(MappedSet::make(cut, tail_ref)) << "a table ending exactly at the end of the file";

  auto refused = [&](auto change) {
    SetRef ref = w.refs[0];
    change(ref);
    return !MappedSet::make(w.file, ref);
  };
  EXPECT_TRUE(refused([](SetRef& r) { r.md5.count = 2; }));  // bucket 65,536 says 1
  EXPECT_TRUE(refused([&](SetRef& r) { r.md5.off = w.file->size() - 262148 - 28 + 1; }));
  // Offset plus length would wrap past 64 bits to a small number here, so a plain sum could look
  // as if it fits.
  EXPECT_TRUE(refused([](SetRef& r) { r.md5.off = ~uint64_t{0} - 10; }));
  EXPECT_TRUE(refused([](SetRef& r) { r.md5.count = ~uint64_t{0} / 2; }));
  EXPECT_TRUE(refused([&](SetRef& r) { r.names_off = w.file->size(); }));
  EXPECT_TRUE(refused([](SetRef& r) { r.names_len = ~uint64_t{0}; }));
  EXPECT_TRUE(refused([](SetRef& r) { r.sha1 = {8, 7}; }));  // that bucket index counts 1
  EXPECT_TRUE(refused([](SetRef& r) { r.md5.filter_log2 = 33; }));
  EXPECT_TRUE(refused([&](SetRef& r) { r.md5.filter_off = w.file->size() - 56; }));  // its one block past the end
  // 2^64 - 8 plus a block of 64 bytes wraps to 56, well inside the file.
  EXPECT_TRUE(refused([](SetRef& r) { r.md5.filter_off = ~uint64_t{0} - 7; }));
  EXPECT_FALSE(refused([](SetRef& r) { r.sha1 = {12345, 0}; }));  // empty tables are not checked
  SetRef moved_table = tail_ref;
  moved_table.md5.off += 1;
  EXPECT_FALSE(MappedSet::make(cut, moved_table));  // one byte past the end
}

TEST(IndexTables, UnreadableNamesAndUnknownSourcesReadAsQuestionMarks) {
  test::TempDir dir;
  HashSet3 set;
  for (int s = 0; s < 3; ++s) set.source_id(fmt::format("s{}", s));
  set.insert_id(md5_hex("x"), std::nullopt, "Good", 1);
  set.insert_id(md5_hex("y"), std::nullopt, "Invalid", 2);
  set.insert_id(md5_hex("z"), std::nullopt, "Outside", 0);
  set.seal();
  const auto w = write_sets(dir.path() / "t.qlx", {&set});
  std::string bytes(w.file->bytes());
  const SetRef ref = w.refs[0];
  // Patch the stored records: y's name gets an invalid byte, z's name points past the
  // blob, x's source becomes 200.
  for (uint64_t i = 0; i < ref.md5.count; ++i) {
    // Records follow the bucket index and take 28 bytes for MD5; byte 20 starts the offset of the
    // name in the names blob, byte 26 is the source id.
    const uint64_t at = ref.md5.off + 262148 + i * 28;
    uint32_t name_off;
    std::memcpy(&name_off, bytes.data() + at + 20, 4);
    // Records are told apart by the first four letters of their names, as their order in the table
    // is not assumed.
    const std::string name = bytes.substr(ref.names_off + name_off, 4);
    if (name == "Inva") bytes[ref.names_off + name_off] = '\xFF';
    if (name == "Outs") {
      // "Outside" has seven bytes and three are left from here, so it would run four bytes past
      // the blob.
      const uint32_t past = static_cast<uint32_t>(ref.names_len - 3);
      std::memcpy(bytes.data() + at + 20, &past, 4);
    }
    if (name == "Good") bytes[at + 26] = static_cast<char>(200);
  }
  test::write(dir.path() / "patched.qlx", bytes);
  auto mapped = MappedSet::make(util::MappedFile::open(dir.path() / "patched.qlx").value(), ref).value();
  auto one = [&](std::string_view text) {
    std::vector<HashHit> hits;
    mapped.find(hashes::md5_of(text), 1, hits);
    EXPECT_EQ(hits.size(), 1u) << text;
    return hits.empty() ? HashHit{} : hits[0];
  };
  // The part that can't be read turns into a question mark; the hit and its other part remain.
  EXPECT_EQ(one("x"), (HashHit{"Good", "?"}));
  EXPECT_EQ(one("y"), (HashHit{"?", "s2"}));
  EXPECT_EQ(one("z"), (HashHit{"?", "s0"}));
}

// Each table's filter is read before its records: a digest the filter does not hold is never
// looked up, and the filter holds every stored digest (the round trip above finds them all).
TEST(IndexTables, ADigestOutsideTheFilterIsNeverLookedUp) {
  test::TempDir dir;
  HashSet3 set;
  set.load_clamav_text(md5_hex("x") + ":*:X\n" + md5_hex("y") + ":*:Y\n", "a.hdb", 0);
  const auto w = write_sets(dir.path() / "t.qlx", {&set});
  const TableRef t = w.refs[0].md5;
  ASSERT_NE(t.filter_off, 0u);
  ASSERT_EQ(t.filter_log2, 0u);  // two digests: one block
  // Uses one description for the changed files, whose layout is the same. The names are copied to
  // strings before the mapping ends with the call.
  auto found = [&](const fs::path& path, std::string_view text) {
    auto mapped = MappedSet::make(util::MappedFile::open(path).value(), w.refs[0]).value();
    std::vector<HashHit> hits;
    mapped.find(hashes::md5_of(text), 1, hits);
    return names_of(hits);
  };
  EXPECT_EQ(found(w.path, "x"), std::vector<std::string>{"X"});
  // An empty filter holds nothing: the records, still there, are not read.
  std::string bytes(w.file->bytes());
  // 64 bytes are one filter block, the whole filter here; the digest and record of x are left as
  // they were.
  std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(t.filter_off), 64, '\0');
  test::write(dir.path() / "empty-filter.qlx", bytes);
  EXPECT_TRUE(found(dir.path() / "empty-filter.qlx", "x").empty());
  // A full one lets every digest through to the records, which answer as before.
  std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(t.filter_off), 64, '\xFF');
  test::write(dir.path() / "full-filter.qlx", bytes);
  EXPECT_EQ(found(dir.path() / "full-filter.qlx", "y"), std::vector<std::string>{"Y"});
  EXPECT_TRUE(found(dir.path() / "full-filter.qlx", "z").empty());
}

// Flipped bytes anywhere in the stored tables only lose hits or change names; lookups
// never read outside the file (the sanitizer build checks that).
TEST(IndexTables, DamagedBytesNeverCrashALookup) {
  test::TempDir dir;
  std::mt19937 rng(5);
  std::vector<std::string> probes;
  const HashSet3 set = random_set(rng, 500, probes);
  const auto w = write_sets(dir.path() / "t.qlx", {&set});
  const std::string clean(w.file->bytes());
  int used = 0;
  for (int round = 0; round < 40; ++round) {
    std::string bytes = clean;
    for (int flips = 0; flips < 200; ++flips) {
      // Mostly in the bucket indexes, which steer every read.
      const SetRef& r = w.refs[0];
      const TableRef t = std::array<TableRef, 3>{r.md5, r.sha1, r.sha256}[rng() % 3];
      // About half the draws aim at the bucket index of a table that has records, the rest at a
      // random place; the final modulo keeps both inside the file.
      const size_t at = (rng() % 2 && t.count ? t.off + rng() % 262148 : rng()) % bytes.size();
      bytes[at] = static_cast<char>(rng());
    }
    const auto path = dir.path() / "damaged.qlx";
    test::write(path, bytes);
    auto mapped = MappedSet::make(util::MappedFile::open(path).value(), w.refs[0]);
    // A description refused at opening leaves nothing to look up. Such rounds are not counted, and
    // the check after the loop demands more than ten that got through.
    if (!mapped) continue;
    ++used;
    std::vector<HashHit> hits;
    for (const auto& hex : probes) mapped->find(unhex(hex), 1, hits);
    // Damage may change a name, but what comes out still has to be valid UTF-8.
    for (const auto& h : hits) EXPECT_TRUE(util::is_utf8(h.name));
  }
  EXPECT_GT(used, 10);
}

// Resident pages of this process, from /proc/self/statm.
uint64_t resident_bytes() {
  const std::string statm = util::read_file("/proc/self/statm").value();
  // The second field counts resident pages. stoull stops at the blank after it, and the page size
  // turns pages into bytes.
  const uint64_t pages = std::stoull(statm.substr(statm.find(' ') + 1));
  return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Opening a stored set reads no table into memory: the mapping is read-only and only the
// pages a lookup touches become resident.
TEST(IndexTables, MappedTablesAreUsedInPlace) {
  test::TempDir dir;
  const auto path = dir.path() / "big.qlx";
  constexpr size_t kRecords = 2'000'000;
  std::vector<std::string> probes;
  {
    // The set lives in this block alone, so that it is destroyed before the first measurement and
    // the later steps work from the files.
    HashSet3 set;
    std::mt19937 rng(13);
    set.source_id("big.hdb");
    for (size_t i = 0; i < kRecords; ++i) {
      const std::string hex = util::to_hex(random_bytes(16, rng));
      if (i % 400000 == 0) probes.push_back(hex);
      set.insert_id(hex, std::nullopt, "S", 0);
    }
    set.seal();
    util::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    index::BlobWriter w(fd.get());
    auto ref = set.write_index(w);
    ASSERT_TRUE(ref && w.flush());
    test::write(dir.path() / "ref.json", util::to_compact(ref->to_json()));
  }
  const auto ref =
      SetRef::from_json(util::parse_json(util::read_file(dir.path() / "ref.json").value()).value()).value();

  // Taken before the file is opened, so the growth covers the opening, the checks in make and the
  // lookups.
  const uint64_t before = resident_bytes();
  auto file = util::MappedFile::open(path).value();
  const uint64_t file_size = file->size();
  ASSERT_GT(file_size, kRecords * 28);
  const HashStore store(MappedSet::make(file, ref).value());
  file.reset();  // the store keeps the mapping alive
  for (const auto& hex : probes) {
    std::vector<HashHit> hits;
    store.find(unhex(hex), 123, hits);
    EXPECT_EQ(hits.size(), 1u);
  }
  const uint64_t after = resident_bytes();
  // min keeps the difference at 0 if memory shrank in between, where unsigned subtraction would
  // wrap to a huge value. Reading the tables into memory would add about the size of the file,
  // eight times the bound.
  EXPECT_LT(after - std::min(after, before), file_size / 8) << "resident growth after opening and five lookups";

  // The mapping is shared and read-only.
  const std::string maps = util::read_file("/proc/self/maps").value();
  const size_t line = maps.find(path.string());
  ASSERT_NE(line, std::string::npos);
  // If the entry is on the first line, rfind gives npos and adding 1 makes it 0.
  const size_t start = maps.rfind('\n', line) + 1;
  // The field after the address range holds the rights: r for reading, no write or execute, s for
  // shared.
  EXPECT_EQ(maps.substr(maps.find(' ', start) + 1, 4), "r--s");
}

TEST(IndexTables, ReadingTheDescription) {
  // The fields of a table are offset, count, filter offset and filter_log2; left-out ones are 0.
  // 270,000 - 64 is the 269,936 in the text below.
  const SetRef ref{{8, 1, 270000 - 64, 0}, {0, 0}, {270000, 2}, 600000, 12, {"a.hdb", "b.hsb"}, 3};
  EXPECT_EQ(util::to_compact(ref.to_json()),
            R"({"md5":{"off":8,"count":1,"filter_off":269936,"filter_log2":0},)"
            R"("sha1":{"off":0,"count":0,"filter_off":0,"filter_log2":0},)"
            R"("sha256":{"off":270000,"count":2,"filter_off":0,"filter_log2":0},)"
            R"("names_off":600000,"names_len":12,"sources":["a.hdb","b.hsb"],"distinct":3})");
  auto read = [](std::string_view text) { return SetRef::from_json(util::parse_json(text).value()); };
  // Unknown fields are passed over, both inside a table and at the top.
  auto with_extra = read(R"({"md5":{"off":8,"count":1,"filter_off":269936,"filter_log2":0,"x":1},)"
                         R"("sha1":{"off":0,"count":0,"filter_off":0,"filter_log2":0},)"
                         R"("sha256":{"off":270000,"count":2,"filter_off":0,"filter_log2":0},)"
                         R"("names_off":600000,"names_len":12,"sources":["a.hdb","b.hsb"],"distinct":3,"later":true})");
  ASSERT_TRUE(with_extra);
  EXPECT_EQ(*with_extra, ref);
  // An index written before the filters existed is not read (its file is made again).
  auto no_filter = read(R"({"md5":{"off":8,"count":1},"sha1":{"off":0,"count":0},"sha256":{"off":270000,"count":2},)"
                        R"("names_off":600000,"names_len":12,"sources":["a.hdb","b.hsb"],"distinct":3})");
  ASSERT_FALSE(no_filter);
  EXPECT_EQ(no_filter.error().message(), "missing field `filter_off`");

  const std::string tables = R"("md5":{"off":8,"count":1,"filter_off":0,"filter_log2":0},)"
                             R"("sha1":{"off":0,"count":0,"filter_off":0,"filter_log2":0},)"
                             R"("sha256":{"off":0,"count":0,"filter_off":0,"filter_log2":0},)";
  auto missing = read("{" + tables + R"("names_off":0,"names_len":0,"sources":[]})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `distinct`");
  // The tables here lack more than count, but md5 is read first and count comes before the filter
  // fields.
  auto missing_inner = read(R"({"md5":{"off":8},"sha1":{"off":0,"count":0},"sha256":{"off":0,"count":0},)"
                            R"("names_off":0,"names_len":0,"sources":[],"distinct":0})");
  ASSERT_FALSE(missing_inner);
  EXPECT_EQ(missing_inner.error().message(), "missing field `count`");
  EXPECT_FALSE(read(R"({"md5":[8,1],"sha1":{"off":0,"count":0},"sha256":{"off":0,"count":0},)"
                    R"("names_off":0,"names_len":0,"sources":[],"distinct":-1})"));
  EXPECT_FALSE(read("[]"));
  EXPECT_FALSE(util::parse_json(R"({"distinct":1,"distinct":2})"));
}

TEST(HashStore, MappedFormAnswersLikeTheOwnedOne) {
  test::TempDir dir;
  HashSet3 set;
  set.load_clamav_text(md5_hex("x") + ":1:M\n" + util::sha1_hex("x") + ":*:S1\n" + util::sha256_hex("x") + ":1:S2\n",
                       "a.hdb", 0);
  // Written before the set is moved into the owned store.
  const auto w = write_sets(dir.path() / "t.qlx", {&set});
  HashStore mapped(MappedSet::make(w.file, w.refs[0]).value());
  const HashStore owned(std::move(set));
  const auto d = FileDigests::of("x");
  // The order of the answer follows the digest kind, not the order of the list, which starts with
  // the MD5 line.
  EXPECT_EQ(names_of(mapped.lookup(d)), (std::vector<std::string>{"S2", "S1", "M"}));
  EXPECT_EQ(hits_of(mapped.lookup(d)), hits_of(owned.lookup(d)));
  EXPECT_EQ(mapped.md5_count(), 1u);
  EXPECT_EQ(mapped.sha1_count(), 1u);
  EXPECT_EQ(mapped.sha256_count(), 1u);
  EXPECT_EQ(mapped.sources(), std::vector<std::string>{"a.hdb"});
  // Five letters of a.hdb and one string object: the mapped tables do not count as heap.
  EXPECT_EQ(mapped.heap_bytes(), 5 + sizeof(std::string));
  try {
    mapped.owned();
    ADD_FAILURE() << "a mapped store gave out a writable set";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "a mapped hash set is read-only");
  }
}

}  // namespace
}  // namespace quorlith::hashdb
