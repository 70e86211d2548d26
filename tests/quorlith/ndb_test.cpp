#include "quorlith/signatures/ndb.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <time.h>

#include "clamav_files.h"
#include "quorlith/signatures/index.h"
#include "quorlith/signatures/internal/ndb_compile.h"
#include "quorlith/signatures/internal/ndb_prefilter.h"
#include "quorlith/util/digest.h"
#include "quorlith/util/hex.h"
#include "quorlith/util/process.h"
#include "quorlith/util/utf8.h"
#include "support.h"

namespace quorlith::ndb {
namespace {

using namespace std::string_literals;
using test::clamscan_finds;
using test::TempDir;

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

std::string big_endian(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double thread_cpu_now() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The processor time of this thread that `work` takes: the least of up to three runs, the first
// under `bound` ending them. Wall time would count the turns of every other program on a busy
// machine; a search that costs too much costs it on every run, where contention for the shared
// caches slows one only now and then.
double cpu_seconds(double bound, const std::function<void()>& work) {
  double best = 1e9;
  for (int run = 0; run < 3 && best >= bound; ++run) {
    const double started = thread_cpu_now();
    work();
    best = std::min(best, thread_cpu_now() - started);
  }
  return best;
}

// ---- translation -------------------------------------------------------------------------------

// The element list is the contract between the reader of a line and everything matching derives
// from it; the expression is the one RE2 is given.
Nibbles nib(std::string_view two) { return {util::hex_digit(two[0]), util::hex_digit(two[1])}; }
Element cls(std::string_view two) { return Element::of(nib(two)); }
Elements bytes(std::string_view hex) {
  Elements out;
  for (size_t i = 0; i < hex.size(); i += 2) out.push_back(Element::of(nib(hex.substr(i, 2))));
  return out;
}
Elements join(std::initializer_list<Elements> parts) {
  Elements out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
std::vector<Nibbles> branch(std::string_view hex) {
  std::vector<Nibbles> out;
  for (size_t i = 0; i < hex.size(); i += 2) out.push_back(nib(hex.substr(i, 2)));
  return out;
}

struct TranslateCase {
  std::string hex;
  Elements elements;
  std::string expression;
  std::string anchor;
  std::optional<uint64_t> before, after;
};

TEST(Translate, ConstructsGiveTheirElementsExpressionAnchorAndDistances) {
  const std::string run = "01020304";
  const std::vector<TranslateCase> cases = {
      {"4d5a??00{2-4}0102030405",
       join({bytes("4d5a"), {cls("??")}, bytes("00"), {Element::gap(2, 4)}, bytes("0102030405")}),
       R"((?s)(?:)\x4d\x5a[\x00-\xff]\x00[\x00-\xff]{2,4}\x01\x02\x03\x04\x05)", "\x01\x02\x03\x04\x05", 8, 0},
      {"01020304", bytes(run), R"((?s)(?:)\x01\x02\x03\x04)", "\x01\x02\x03\x04", 0, 0},
      {"DEADBEEF", bytes("deadbeef"), R"((?s)(?:)\xde\xad\xbe\xef)", "\xde\xad\xbe\xef", 0, 0},
      {"a?01020304", join({{cls("a?")}, bytes(run)}), R"((?s)(?:)[\xa0-\xaf]\x01\x02\x03\x04)", "\x01\x02\x03\x04", 1,
       0},
      {"01020304?a", join({bytes(run), {cls("?a")}}),
       R"((?s)(?:)\x01\x02\x03\x04[\x0a\x1a\x2a\x3a\x4a\x5a\x6a\x7a\x8a\x9a\xaa\xba\xca\xda\xea\xfa])",
       "\x01\x02\x03\x04", 0, 1},
      {"01020304*0506", join({bytes(run), {Element::star()}, bytes("0506")}),
       R"((?s)(?:)\x01\x02\x03\x04[\x00-\xff]*?\x05\x06)", "\x01\x02\x03\x04", 0, std::nullopt},
      {"05*01020304", join({bytes("05"), {Element::star()}, bytes(run)}),
       R"((?s)(?:)\x05[\x00-\xff]*?\x01\x02\x03\x04)", "\x01\x02\x03\x04", std::nullopt, std::nullopt},
      {"01020304{3}05", join({bytes(run), {Element::gap(3, 3)}, bytes("05")}),
       R"((?s)(?:)\x01\x02\x03\x04[\x00-\xff]{3}\x05)", "\x01\x02\x03\x04", 0, 4},
      {"01020304[3]05", join({bytes(run), {Element::gap(3, 3)}, bytes("05")}),
       R"((?s)(?:)\x01\x02\x03\x04[\x00-\xff]{3}\x05)", "\x01\x02\x03\x04", 0, 4},
      {"aa{-7}01020304", join({bytes("aa"), {Element::gap(0, 7)}, bytes(run)}),
       R"((?s)(?:)\xaa[\x00-\xff]{0,7}\x01\x02\x03\x04)", "\x01\x02\x03\x04", 8, 0},
      {"01020304{7-}aa", join({bytes(run), {Element::open_gap(7)}, bytes("aa")}),
       R"((?s)(?:)\x01\x02\x03\x04[\x00-\xff]{7,}\xaa)", "\x01\x02\x03\x04", 0, std::nullopt},
      {"01020304{ 2 - 5 }aa", join({bytes(run), {Element::gap(2, 5)}, bytes("aa")}),
       R"((?s)(?:)\x01\x02\x03\x04[\x00-\xff]{2,5}\xaa)", "\x01\x02\x03\x04", 0, 6},
      {"01020304{+256}", join({bytes(run), {Element::gap(256, 256)}}), R"((?s)(?:)\x01\x02\x03\x04[\x00-\xff]{256})",
       "\x01\x02\x03\x04", 0, 256},
      {"(aa|bbcc)01020304", join({{Element::group({branch("aa"), branch("bbcc")})}, bytes(run)}),
       R"((?s)(?:)(?:\xaa|\xbb\xcc)\x01\x02\x03\x04)", "\x01\x02\x03\x04", 2, 0},
      {"01020304(a?|?b|??)", join({bytes(run), {Element::group({branch("a?"), branch("?b"), branch("??")})}}),
       R"((?s)(?:)\x01\x02\x03\x04(?:[\xa0-\xaf]|[\x0b\x1b\x2b\x3b\x4b\x5b\x6b\x7b\x8b\x9b\xab\xbb\xcb\xdb\xeb\xfb]|[\x00-\xff]))",
       "\x01\x02\x03\x04", 0, 1},
      // Two runs of five bytes: the first wins.
      {"0102030405??0a0b0c0d0e", join({bytes("0102030405"), {cls("??")}, bytes("0a0b0c0d0e")}),
       R"((?s)(?:)\x01\x02\x03\x04\x05[\x00-\xff]\x0a\x0b\x0c\x0d\x0e)", "\x01\x02\x03\x04\x05", 0, 6},
      // Bytes inside an alternation never join a run.
      {"0102(0304|0506)0708", {}, "", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = translate_full(c.hex);
    if (c.expression.empty()) {
      ASSERT_FALSE(t.has_value()) << c.hex;
      EXPECT_EQ(t.error(), Skip::NoAnchor) << c.hex;
      continue;
    }
    ASSERT_TRUE(t.has_value()) << c.hex;
    EXPECT_EQ(t->elements, c.elements) << c.hex;
    EXPECT_EQ(regex_text(t->elements), c.expression) << c.hex;
    EXPECT_EQ(t->anchor, c.anchor) << c.hex;
    EXPECT_EQ(t->before, c.before) << c.hex;
    EXPECT_EQ(t->after, c.after) << c.hex;
  }
}

TEST(Translate, RefusedPatternsGiveTheirReason) {
  const std::vector<std::pair<std::string, Skip>> cases = {
      {"0102", Skip::NoAnchor},
      {"", Skip::NoAnchor},
      {"01??02??03??04", Skip::NoAnchor},
      {"01020304{257}", Skip::GapTooLarge},
      {"01020304{0-257}", Skip::GapTooLarge},
      {"01020304{300-}", Skip::GapTooLarge},
      {"01020304{-257}", Skip::GapTooLarge},
      {"01020304{5-3}", Skip::PatternUnsupported},
      {"01020304{x}", Skip::PatternUnsupported},
      {"01020304{}", Skip::PatternUnsupported},
      {"01020304{-}", Skip::PatternUnsupported},
      {"01020304{1-2-3}", Skip::PatternUnsupported},
      {"01020304{-5", Skip::PatternUnsupported},
      {"01020304[3}", Skip::PatternUnsupported},
      {"01020304(L)", Skip::PatternUnsupported},
      {"01020304(B)", Skip::PatternUnsupported},
      {"01020304(aa|)", Skip::PatternUnsupported},
      {"01020304(|aa)", Skip::PatternUnsupported},
      {"01020304(aaa|bb)", Skip::PatternUnsupported},
      {"01020304(aa|bb", Skip::PatternUnsupported},
      {"01020304(", Skip::PatternUnsupported},
      {"01020304!(aa|bb)", Skip::PatternUnsupported},
      {"01020304{300}!", Skip::PatternUnsupported},
      {"010203040", Skip::PatternUnsupported},
      {"0102030g", Skip::PatternUnsupported},
      {"01020304 05", Skip::PatternUnsupported},
      {"01020304\xef\xbf\xbd", Skip::PatternUnsupported},
      {"01020304(zz|aa)", Skip::PatternUnsupported},
  };
  for (const auto& [hex, reason] : cases) {
    auto t = translate_full(hex);
    ASSERT_FALSE(t.has_value()) << hex;
    EXPECT_EQ(t.error(), reason) << hex;
  }
}

TEST(Translate, LongRunsTakeTheFirstWindowWithTheMostDistinctBytes) {
  std::string hex = "0000000000";
  std::string bytes(5, '\0');
  for (int b = 1; b <= 15; ++b) {
    hex += fmt::format("{:02x}", b);
    bytes += static_cast<char>(b);
  }
  auto t = translate_full(hex);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->anchor, bytes.substr(4, 16));
  EXPECT_EQ(t->before, 4u);
  EXPECT_EQ(t->after, 0u);

  auto same = translate_full(std::string(40, 'a'));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->anchor, std::string(16, '\xaa'));
  EXPECT_EQ(same->before, 0u);
  EXPECT_EQ(same->after, 4u);
}

TEST(Translate, EveryPairFormIsOneElement) {
  const std::vector<std::pair<std::string, Element>> cases = {
      {"4D", Element::byte(0x4d)},
      {"f?", cls("f?")},
      {"?f", cls("?f")},
      {"??", cls("??")},
  };
  for (const auto& [pair, element] : cases) {
    auto parsed = parse_pattern(pair);
    ASSERT_TRUE(parsed) << pair;
    EXPECT_EQ(*parsed, Elements{element}) << pair;
  }
  EXPECT_EQ(Element::byte(0x4d).kind, Element::Kind::Byte);
  EXPECT_EQ(cls("f?").kind, Element::Kind::Class);
  EXPECT_EQ(parse_pattern("x0").error(), Skip::PatternUnsupported);
  EXPECT_EQ(parse_pattern("0*").error(), Skip::PatternUnsupported);
}

// ---- lines -------------------------------------------------------------------------------------

TEST(Lines, FieldsTargetsAndOffsets) {
  struct Case {
    std::string line;
    std::optional<Skip> refused;
    Target target = Target::Any;
    Offset offset;
  };
  const std::vector<Case> cases = {
      {"A:0:*:01020304", {}, Target::Any, Offset::any()},
      {"A:1:*:01020304", {}, Target::Pe, Offset::any()},
      {"A:6:*:01020304", {}, Target::Elf, Offset::any()},
      {"A:9:*:01020304", {}, Target::MachO, Offset::any()},
      {"A:10:*:01020304", {}, Target::Pdf, Offset::any()},
      {"A:0:12:01020304", {}, Target::Any, Offset::at(12)},
      {"A:0:+12:01020304", {}, Target::Any, Offset::at(12)},
      {"A:0:10,20:01020304", {}, Target::Any, Offset::range(10, 20)},
      {"A:0:EOF-+5:01020304", {}, Target::Any, Offset::from_end(5)},
      {"A:0:EOF-0:01020304", {}, Target::Any, Offset::from_end(0)},
      {"A:0:*:01020304:73:255", {}, Target::Any, Offset::any()},
      {"  A:0:*:01020304  ", {}, Target::Any, Offset::any()},
      {"A:0:*", Skip::Malformed},
      {"A", Skip::Malformed},
      {"A:2:*:01020304", Skip::TargetUnsupported},
      {"A:01:*:01020304", Skip::TargetUnsupported},
      {"A:1 :*:01020304", Skip::TargetUnsupported},
      {"A::*:01020304", Skip::TargetUnsupported},
      {"A:0:EOF-:01020304", Skip::OffsetUnsupported},
      {"A:0:EOF-5,3:01020304", Skip::OffsetUnsupported},
      {"A:0:,5:01020304", Skip::OffsetUnsupported},
      {"A:0:5,:01020304", Skip::OffsetUnsupported},
      {"A:0:18446744073709551616:01020304", Skip::OffsetUnsupported},
      {"A:0:EP+10:01020304", Skip::OffsetUnsupported},
      {"A:0:S1+0:01020304", Skip::OffsetUnsupported},
      {"A:0:SL+4:01020304", Skip::OffsetUnsupported},
      {"A:0:VI:01020304", Skip::OffsetUnsupported},
      {"A:0:-5:01020304", Skip::OffsetUnsupported},
      {"A:0: 5:01020304", Skip::OffsetUnsupported},
      {"A:0:0x10:01020304", Skip::OffsetUnsupported},
      {"A:0:*:0102", Skip::NoAnchor},
      {"A:0:*:01020304{300}", Skip::GapTooLarge},
      {"A:0:*:01020304!", Skip::PatternUnsupported},
  };
  for (const auto& c : cases) {
    BodySigsBuilder set;
    bool added = set.add_line(c.line, {});
    if (c.refused) {
      EXPECT_FALSE(added) << c.line;
      EXPECT_EQ(set.skips(), (std::map<Skip, uint64_t>{{*c.refused, 1}})) << c.line;
      EXPECT_TRUE(set.signatures().empty());
      continue;
    }
    ASSERT_TRUE(added) << c.line;
    ASSERT_EQ(set.signatures().size(), 1u);
    EXPECT_EQ(set.signatures()[0].name(), "A");
    EXPECT_EQ(set.signatures()[0].target(), c.target) << c.line;
    EXPECT_EQ(set.signatures()[0].offset(), c.offset) << c.line;
    EXPECT_EQ(set.anchors(), BodySigs::Anchors{"\x01\x02\x03\x04"});
    EXPECT_TRUE(set.skips().empty());
  }
}

TEST(Lines, LoadTextReadsEveryLineAndKeepsSourcesOnce) {
  BodySigsBuilder set;
  const std::string text =
      "# comment\r\n"
      "\n"
      "One:0:*:01020304\r\n"
      "Two:0:*:0102\n"
      "Ignored:0:*:01020304\n"
      "Three:0:*:0a0b0c0d05*06";
  EXPECT_EQ(set.load_text(text, NameSet{"Ignored"}, "daily.ndb"), 2u);
  EXPECT_EQ(set.signatures().back().source(), 0);
  EXPECT_EQ(set.load_text("Four:0:*:11121314\n", {}, "main.ndb"), 1u);
  EXPECT_EQ(set.signatures().back().source(), 1);
  EXPECT_EQ(set.load_text("Five:0:*:11121314\n", {}, "daily.ndb"), 1u);
  EXPECT_EQ(set.signatures().back().source(), 0);

  EXPECT_EQ(set.sources(), (std::vector<std::string>{"daily.ndb", "main.ndb"}));
  ASSERT_EQ(set.signatures().size(), 4u);
  EXPECT_EQ(set.signatures()[0].name(), "One");
  EXPECT_EQ(set.signatures()[1].name(), "Three");
  EXPECT_EQ(set.signatures()[2].source(), 1);
  EXPECT_EQ(set.signatures()[3].source(), 0);
  EXPECT_EQ(set.skips(), (std::map<Skip, uint64_t>{{Skip::Ignored, 1}, {Skip::NoAnchor, 1}}));
  EXPECT_EQ(set.skipped_total(), 2u);
  EXPECT_FALSE(set.signatures()[1].window());  // "*" after the anchor
}

TEST(Lines, WindowNeedsBothDistancesBelowTwoToThe32) {
  BodySigsBuilder set;
  ASSERT_TRUE(set.add_line("W:0:*:4d5a??00{2-4}0102030405", {}));
  EXPECT_EQ(set.signatures()[0].window(), (Window{8, 0}));
  ASSERT_TRUE(set.add_line("X:0:*:01020304*05", {}));
  EXPECT_FALSE(set.signatures()[1].window());
}

TEST(Lines, SkipTextsAreTheLoadCountTexts) {
  EXPECT_EQ(skip_text(Skip::Malformed), "malformed line");
  EXPECT_EQ(skip_text(Skip::Ignored), "on the ignore list");
  EXPECT_EQ(skip_text(Skip::TargetUnsupported), "target type not supported");
  EXPECT_EQ(skip_text(Skip::OffsetUnsupported), "offset form not supported");
  EXPECT_EQ(skip_text(Skip::PatternUnsupported), "pattern form not supported");
  EXPECT_EQ(skip_text(Skip::NoAnchor), "no fixed run of 4+ bytes");
  EXPECT_EQ(skip_text(Skip::TooLarge), "pattern too large to compile");
  EXPECT_EQ(skip_text(Skip::GapTooLarge), "byte gap over 256 (not yet supported)");
}

// ---- the prefilter -----------------------------------------------------------------------------

std::vector<PrefilterHit> naive_hits(const std::vector<std::string>& patterns, std::string_view text) {
  std::vector<PrefilterHit> hits;
  for (size_t start = 0; start < text.size(); ++start)
    for (uint32_t id = 0; id < patterns.size(); ++id) {
      const auto& p = patterns[id];
      if (text.substr(start).starts_with(p)) hits.push_back({start, start + p.size(), id});
    }
  return hits;
}

// Hits ordered by start, then end, then id: the order of find_all.
void sort_hits(std::vector<PrefilterHit>& hits) {
  std::sort(hits.begin(), hits.end(), [](const PrefilterHit& a, const PrefilterHit& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.end != b.end) return a.end < b.end;
    return a.id < b.id;
  });
}

// What `write` puts after the 8-byte magic, as the index file holds it: the file's bytes.
template <class Write>
std::string index_file_of(Write&& write) {
  TempDir dir;
  auto path = dir.path() / "index.qlx";
  util::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  EXPECT_TRUE(fd);
  index::BlobWriter writer(fd.get());
  EXPECT_TRUE(writer.write("QLIDX001"));
  write(writer);
  EXPECT_TRUE(writer.flush());
  return util::read_file(path).value();
}

// The prefilter written as the index stores it and read back in place; `file` keeps the bytes.
Prefilter stored(const Prefilter& pf, std::string& file) {
  Result<PrefilterRef> ref;
  file = index_file_of([&](index::BlobWriter& writer) { ref = pf.write_index(writer); });
  EXPECT_TRUE(ref);
  auto back = Prefilter::from_index(std::string_view(file).substr(ref->off, ref->len), pf.pattern_count());
  EXPECT_TRUE(back);
  return back ? std::move(*back) : Prefilter();
}

// The hits of both ways the first filter can take, eight positions at a time (where the processor
// has the instructions) and one at a time; they must agree.
std::vector<PrefilterHit> hits_both_ways(Prefilter& pf, std::string_view text) {
  pf.allow_vector_sift(false);
  auto one_at_a_time = pf.find_all(text);
  pf.allow_vector_sift(true);
  auto hits = pf.find_all(text);
  EXPECT_EQ(hits, one_at_a_time) << "the vector and the portable filter disagree";
  return hits;
}

TEST(Prefilter, SuffixAnchorsAndEqualAnchorsAllReport) {
  const std::vector<std::string> patterns = {"abcd", "bcd", "cd", "abcd", "d", "xabcd", "bcdx"};
  auto pf = Prefilter::build(patterns);
  auto hits = pf.find_all("xabcdx");
  std::vector<PrefilterHit> expected = {{0, 5, 5}, {1, 5, 0}, {1, 5, 3}, {2, 5, 1}, {2, 6, 6}, {3, 5, 2}, {4, 5, 4}};
  EXPECT_EQ(hits, expected);
}

TEST(Prefilter, RandomisedAgainstNaiveSearch) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 300; ++round) {
    // A small alphabet makes overlaps, shared prefixes and suffix relations common.
    const int alphabet = 2 + static_cast<int>(rng() % 3);
    auto random_bytes = [&](size_t n) {
      std::string s;
      for (size_t i = 0; i < n; ++i)
        s.push_back(static_cast<char>(rng() % 2 ? 'a' + rng() % alphabet : 0xfe + rng() % 2));
      return s;
    };
    std::vector<std::string> patterns;
    const size_t count = 1 + rng() % 40;
    for (size_t i = 0; i < count; ++i) {
      switch (rng() % 4) {
        case 0:  // a suffix of an earlier one
          if (!patterns.empty()) {
            const auto& base = patterns[rng() % patterns.size()];
            patterns.push_back(base.substr(rng() % base.size()));
            break;
          }
          [[fallthrough]];
        case 1:  // the same as an earlier one
          if (!patterns.empty()) {
            patterns.push_back(patterns[rng() % patterns.size()]);
            break;
          }
          [[fallthrough]];
        default:
          patterns.push_back(random_bytes(1 + rng() % 8));
      }
    }
    // Every other round no pattern is shorter than the four-byte key (shorter ones shorten it);
    // every fourth, all are long enough to be looked for at every fourth position only.
    const size_t at_least = round % 4 == 3 ? 7 : round % 2 == 1 ? 4 : 1;
    for (auto& p : patterns)
      while (p.size() < at_least) p += random_bytes(1);
    // Now and then many keys that differ in one byte.
    if (round % 10 == 0)
      for (int b = 0; b < 100; ++b) patterns.push_back(std::string("q") + static_cast<char>(b) + "rs");
    auto pf = Prefilter::build(patterns);
    std::string file;
    Prefilter in_place = stored(pf, file);
    for (int t = 0; t < 5; ++t) {
      std::string text = random_bytes(rng() % 300);
      if (round % 10 == 0) text += "q\x05rsq\x07rs";
      auto expected = naive_hits(patterns, text);
      sort_hits(expected);
      auto got = hits_both_ways(pf, text);
      ASSERT_EQ(got, expected) << "round " << round;
      ASSERT_EQ(hits_both_ways(in_place, text), expected) << "round " << round << ", read from the index";
      // The matching relies on each pattern's hits coming in start order.
      std::unordered_map<uint32_t, size_t> last_start;
      pf.for_each_hit(text, [&](const PrefilterHit& h) {
        auto [it, fresh] = last_start.try_emplace(h.id, h.start);
        EXPECT_TRUE(fresh || it->second < h.start) << "round " << round << " id " << h.id;
        it->second = h.start;
      });
    }
    // Runs of one byte too, with patterns made of one byte among the others: where a run reaches
    // as far as the longest pattern, only those patterns are looked at.
    for (int b = 0; b < 3; ++b) patterns.push_back(std::string(1 + rng() % 12, random_bytes(1)[0]));
    pf = Prefilter::build(patterns);
    std::string runs_file;
    Prefilter runs_in_place = stored(pf, runs_file);
    for (int t = 0; t < 5; ++t) {
      std::string text;
      while (text.size() < 200 + rng() % 300) text += std::string(1 + rng() % (t % 2 ? 30 : 200), random_bytes(1)[0]);
      auto expected = naive_hits(patterns, text);
      sort_hits(expected);
      ASSERT_EQ(hits_both_ways(pf, text), expected) << "round " << round << ", runs";
      ASSERT_EQ(hits_both_ways(runs_in_place, text), expected) << "round " << round << ", runs, read from the index";
    }
  }
}

// Occurrences close together over texts long enough for many of the filter's blocks, so that
// some lie at every distance from a block's edges, for each key length and step between the
// positions looked at.
TEST(Prefilter, DenseOccurrencesOverLongTexts) {
  std::mt19937 rng(99);
  auto random_bytes = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>("ab\xfe"[rng() % 3]));
    return s;
  };
  for (size_t shortest = 1; shortest <= 9; ++shortest) {
    std::vector<std::string> patterns;
    for (int i = 0; i < 6; ++i) patterns.push_back(random_bytes(shortest + rng() % 5));
    patterns.front().resize(shortest);
    std::string text;
    while (text.size() < 50000) text += patterns[rng() % patterns.size()] + random_bytes(rng() % 4);
    auto expected = naive_hits(patterns, text);
    sort_hits(expected);
    ASSERT_GT(expected.size(), 3000u);
    Prefilter pf = Prefilter::build(patterns);
    EXPECT_EQ(hits_both_ways(pf, text), expected) << "shortest " << shortest;
    // Every pattern's hits in start order, each start once.
    std::unordered_map<uint32_t, size_t> next_start;
    pf.for_each_hit(text, [&](const PrefilterHit& h) {
      auto [it, fresh] = next_start.try_emplace(h.id, 0);
      EXPECT_GE(h.start, it->second) << "shortest " << shortest << " id " << h.id;
      it->second = h.start + 1;
    });
  }
}

// Every occurrence by a search of each pattern on its own, ordered as find_all orders them.
std::vector<PrefilterHit> hits_by_find(const std::vector<std::string>& patterns, std::string_view text) {
  std::vector<PrefilterHit> hits;
  for (uint32_t id = 0; id < patterns.size(); ++id)
    for (size_t at = text.find(patterns[id]); at != std::string_view::npos; at = text.find(patterns[id], at + 1))
      hits.push_back({at, at + patterns[id].size(), id});
  sort_hits(hits);
  return hits;
}

// The hits of a text read piece by piece, each piece searched as it arrives, with the hits that
// may run on past it left to the next: the search is given a copy of exactly the bytes read so
// far, so a read past them is caught (under the address sanitizer, at once). Checks that each
// pattern's hits come in ascending start across the pieces.
std::vector<PrefilterHit> hits_as_read(const Prefilter& pf, std::string_view text, size_t piece) {
  std::vector<PrefilterHit> hits;
  std::unordered_map<uint32_t, size_t> next_start;
  auto keep = [&](const PrefilterHit& h) {
    auto [it, fresh] = next_start.try_emplace(h.id, 0);
    EXPECT_GE(h.start, it->second) << "id " << h.id << ", pieces of " << piece;
    it->second = h.start + 1;
    hits.push_back(h);
  };
  size_t done = 0;
  for (size_t filled = std::min(piece, text.size());; filled = std::min(text.size(), filled + piece)) {
    const bool last = filled == text.size();
    const size_t carry = pf.longest() - 1;
    const size_t to = last ? filled : filled - std::min(filled, carry);
    if (to > done) {
      const std::vector<char> so_far(text.begin(), text.begin() + static_cast<ptrdiff_t>(filled));
      pf.for_each_hit_in(std::string_view(so_far.data(), so_far.size()), done, to, keep);
      done = to;
    }
    if (last) break;
  }
  sort_hits(hits);
  return hits;
}

// A text read in pieces of every size from one byte to 1 MiB (each up to 64 bytes, then either
// side of every power of two): the pieces together find what the search of each pattern finds,
// with occurrences planted across the borders, runs of one byte, every key length and step.
TEST(Prefilter, PiecesOfEverySizeFindWhatTheWholeTextHas) {
  std::vector<size_t> sizes;
  for (size_t n = 1; n <= 64; ++n) sizes.push_back(n);
  for (size_t k = 7; k <= 20; ++k)
    for (size_t n : {(size_t{1} << k) - 1, size_t{1} << k, (size_t{1} << k) + 1})
      if (n <= size_t{1} << 20) sizes.push_back(n);
  std::mt19937 rng(20261217);
  for (size_t round = 0; round < sizes.size(); ++round) {
    const size_t piece = sizes[round];
    const int alphabet = 2 + static_cast<int>(rng() % 3);
    auto random_bytes = [&](size_t n) {
      std::string s;
      for (size_t i = 0; i < n; ++i)
        s.push_back(static_cast<char>(rng() % 2 ? 'a' + rng() % alphabet : 0xfe + rng() % 2));
      return s;
    };
    // Shorter patterns shorten the key; long ones only let every fourth position be looked at.
    const size_t at_least = round % 4 == 3 ? 7 : round % 4 == 1 ? 4 : 1;
    std::vector<std::string> patterns;
    for (size_t i = 0, count = 1 + rng() % 30; i < count; ++i)
      patterns.push_back(random_bytes(at_least + rng() % (17 - at_least)));
    patterns.push_back(std::string(std::max<size_t>(at_least, 1 + rng() % 16), 'a'));
    const size_t length = std::max<size_t>(300, 2 * piece + rng() % piece);
    std::string text;
    while (text.size() < length) text += rng() % 4 ? random_bytes(1 + rng() % 8) : std::string(1 + rng() % 40, 'a');
    // An occurrence across each of the first borders, at every distance from it.
    for (size_t border = piece, k = 0; border < text.size() && k < 64; border += piece, ++k) {
      const std::string& p = patterns[rng() % patterns.size()];
      if (p.size() < 2) continue;
      const size_t before = 1 + k % (p.size() - 1);
      if (border >= before && border - before + p.size() <= text.size()) text.replace(border - before, p.size(), p);
    }
    Prefilter pf = Prefilter::build(patterns);
    pf.allow_vector_sift(round % 2 == 0);
    const auto expected = hits_by_find(patterns, text);
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(pf.find_all(text), expected) << "whole text, round " << round;
    ASSERT_EQ(hits_as_read(pf, text, piece), expected) << "pieces of " << piece;
  }
}

TEST(Prefilter, BinaryBytesAndLongPatterns) {
  std::vector<std::string> patterns = {std::string("\0\0\0\0", 4), std::string(1000, '\xff'), "\xff\xff\xff\xff"};
  auto pf = Prefilter::build(patterns);
  std::string text(6, '\0');
  text += std::string(1001, '\xff');
  auto got = pf.find_all(text);
  auto expected = naive_hits(patterns, text);
  sort_hits(expected);
  EXPECT_EQ(got, expected);
  EXPECT_GT(pf.heap_bytes(), 0u);
}

TEST(Prefilter, ManyAnchorsWithSharedKeysAgainstALookupOfEveryStart) {
  // Anchors as the signatures give them (4 to 16 bytes), many sharing their first four bytes,
  // enough of them to fill the filter the way a real signature set does.
  std::mt19937 rng(7);
  auto bytes = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(rng()));
    return s;
  };
  std::vector<std::string> patterns;
  for (int i = 0; i < 30000; ++i) {
    if (i % 7 == 0 && !patterns.empty())
      patterns.push_back(patterns[rng() % patterns.size()].substr(0, 4) + bytes(rng() % 8));
    else
      patterns.push_back(bytes(4 + rng() % 13));
  }
  std::string text = bytes(1 << 16);
  for (int i = 0; i < 300; ++i) {
    const auto& p = patterns[rng() % patterns.size()];
    text.replace(rng() % (text.size() - p.size()), p.size(), p);
  }
  text += patterns.front().substr(0, 4);  // a key at the very end

  std::unordered_map<std::string, std::vector<uint32_t>> by_bytes;
  for (uint32_t id = 0; id < patterns.size(); ++id) by_bytes[patterns[id]].push_back(id);
  std::vector<PrefilterHit> expected;
  for (size_t start = 0; start < text.size(); ++start)
    for (size_t len = 4; len <= 16 && start + len <= text.size(); ++len)
      if (auto it = by_bytes.find(text.substr(start, len)); it != by_bytes.end())
        for (uint32_t id : it->second) expected.push_back({start, start + len, id});
  sort_hits(expected);
  ASSERT_GE(expected.size(), 300u);
  Prefilter pf = Prefilter::build(patterns);
  EXPECT_EQ(hits_both_ways(pf, text), expected);
  std::string file;
  Prefilter in_place = stored(pf, file);
  EXPECT_EQ(hits_both_ways(in_place, text), expected);
}

// Anchors that begin with a run of one byte share their keys on a run of that byte in a file. The
// cost of a position there must not grow with their number (it did, past eight anchors: 100 MB of
// zeros took 25 s with ten of them).
// The fastest of three passes over a text in which nothing occurs.
double best_of_three_passes(const Prefilter& pf, const std::string& text) {
  return cpu_seconds(0.0, [&] {  // no run is under 0 s: all three
    size_t hits = 0;
    pf.for_each_hit(text, [&](const PrefilterHit&) { ++hits; });
    EXPECT_EQ(hits, 0u);
  });
}

TEST(Prefilter, SingleByteRunsCostTheSameForTenOrAThousandAnchors) {
  auto anchors = [](int count, char fill) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
      out.push_back(std::string(12, fill) + big_endian(0x01020304u + 0x01010101u * i % 0x7f7f7f7fu));
    return out;
  };
  // Correct first: every occurrence is found, on a run and where anchors are planted in it.
  const auto many = anchors(1000, '\0');
  std::string text(1 << 16, '\0');
  for (int i = 0; i < 50; ++i) text.replace(static_cast<size_t>(i) * 1000 + 7, 16, many[static_cast<size_t>(i) * 19]);
  std::vector<PrefilterHit> expected;
  for (size_t start = 0; start + 16 <= text.size(); ++start)
    for (uint32_t id = 0; id < many.size(); ++id)
      if (text.compare(start, 16, many[id]) == 0) expected.push_back({start, start + 16, id});
  sort_hits(expected);
  EXPECT_EQ(Prefilter::build(many).find_all(text), expected);

  // Then the cost: the best of three passes over 4 MiB of one byte, for each count.
  for (char fill : {'\0', '\xff'}) {
    const std::string run(size_t{4} << 20, fill);
    std::map<int, double> seconds;
    for (int count : {10, 100, 1000}) {
      const double best = best_of_three_passes(Prefilter::build(anchors(count, fill)), run);
      seconds[count] = best;
      std::printf("4 MiB of byte %02x, %d anchors made of it: %.3f s\n", static_cast<unsigned char>(fill), count, best);
    }
    // A run now takes about a millisecond: the slack keeps a scheduler's hiccup from failing it.
    EXPECT_LT(seconds[100], 2 * seconds[10] + 0.01);
    EXPECT_LT(seconds[1000], 2 * seconds[10] + 0.01);
  }
}

// A long anchor elsewhere in the set must not make every position of a run look that far ahead:
// zeros are the commonest bytes of executables and disk images.
TEST(Prefilter, SingleByteRunsCostTheSameWhateverTheLongestAnchor) {
  std::vector<std::string> short_set;
  for (uint32_t i = 0; i < 10; ++i)
    short_set.push_back(std::string(12, '\0') + big_endian(0x01020304u + 0x01010101u * i));
  auto long_set = short_set;
  long_set.push_back(std::string(1000, 'x'));
  // Correct first: a run that ends in an anchor, or in the long one, is found.
  std::string text(1 << 16, '\0');
  text.replace(40000, 16, short_set[3]);
  text.replace(50000, 1000, long_set.back());
  EXPECT_EQ(Prefilter::build(long_set).find_all(text),
            (std::vector<PrefilterHit>{{40000, 40016, 3}, {50000, 51000, 10}}));

  const std::string run(size_t{1} << 20, '\0');
  const double short_only = best_of_three_passes(Prefilter::build(short_set), run),
               with_long = best_of_three_passes(Prefilter::build(long_set), run);
  std::printf("1 MiB of zeros: %.4f s with 16-byte anchors, %.4f s with a 1,000-byte anchor too\n", short_only,
              with_long);
  EXPECT_LT(with_long, 5 * short_only + 0.01);
}

// ---- matching ----------------------------------------------------------------------------------

BodySigs finished(const std::vector<std::string>& lines) {
  BodySigsBuilder builder;
  for (const auto& line : lines) EXPECT_TRUE(builder.add_line(line, {})) << line;
  SourceCounts removed;
  BodySigs set = std::move(builder).finish(&removed);
  EXPECT_TRUE(removed.empty());
  return set;
}

uint64_t skipped(const BodySigs& set, Skip why) {
  const auto it = set.skips().find(why);
  return it == set.skips().end() ? 0 : it->second;
}

std::vector<std::string> scan(const BodySigs& set, std::string_view buffer) {
  auto views = set.scan(buffer);
  return {views.begin(), views.end()};
}

TEST(Match, EmptySetsAndMissingAnchorsFindNothing) {
  SourceCounts removed;
  const BodySigs empty = BodySigsBuilder().finish(&removed);
  EXPECT_TRUE(removed.empty());
  EXPECT_FALSE(empty.prefilter());
  EXPECT_TRUE(scan(empty, "anything").empty());

  auto set = finished({"A:0:*:41424344"});
  EXPECT_TRUE(scan(set, "").empty());
  EXPECT_TRUE(scan(set, "ABC").empty());
  EXPECT_EQ(scan(set, "xABCDx"), std::vector<std::string>{"A"});
}

TEST(Match, TargetsDecideWhichBuffersASignatureSees) {
  auto set =
      finished({"Pe:1:*:41424344", "Elf:6:*:41424344", "Mach:9:*:41424344", "Pdf:10:*:41424344", "Any:0:*:41424344"});
  EXPECT_EQ(scan(set, "MZ--ABCD"), (std::vector<std::string>{"Pe", "Any"}));
  EXPECT_EQ(scan(set, "xMZ-ABCD"), std::vector<std::string>{"Any"});
  EXPECT_EQ(scan(set,
                 "\x7f"
                 "ELF-ABCD"),
            (std::vector<std::string>{"Elf", "Any"}));
  for (std::string magic : {"\xfe\xed\xfa\xce", "\xce\xfa\xed\xfe", "\xfe\xed\xfa\xcf", "\xcf\xfa\xed\xfe",
                            "\xca\xfe\xba\xbe", "\xbe\xba\xfe\xca"})
    EXPECT_EQ(scan(set, magic + "ABCD"), (std::vector<std::string>{"Mach", "Any"}));
  EXPECT_EQ(scan(set,
                 "\xfe\xed\xfa\xcd"
                 "ABCD"),
            std::vector<std::string>{"Any"});

  EXPECT_TRUE(target_matches(Target::Pdf, "%PDF-"));
  EXPECT_FALSE(target_matches(Target::Pdf, "%PDF"));
  std::string pdf(2000, 'y');
  pdf.replace(1019, 5, "%PDF-");
  EXPECT_TRUE(target_matches(Target::Pdf, pdf));
  pdf = std::string(2000, 'y');
  pdf.replace(1020, 5, "%PDF-");
  EXPECT_FALSE(target_matches(Target::Pdf, pdf));
  EXPECT_FALSE(target_matches(Target::Pe, "M"));
  EXPECT_FALSE(target_matches(Target::Elf,
                              "\x7f"
                              "EL"));
}

TEST(Match, OffsetsPlaceTheMatchStart) {
  auto set = finished({"At0:0:0:41424344", "At2:0:2:41424344", "Range:0:10,1000:41424344", "End:0:EOF-4:41424344",
                       "End9:0:EOF-9:41424344"});
  // The anchor occurs at 50, but At 0 needs a match at 0.
  std::string buf(100, '-');
  buf.replace(50, 4, "ABCD");
  EXPECT_EQ(scan(set, buf), std::vector<std::string>{"Range"});
  buf.replace(0, 4, "ABCD");
  EXPECT_EQ(scan(set, buf), (std::vector<std::string>{"At0", "Range"}));
  EXPECT_EQ(scan(set, "--ABCD"), (std::vector<std::string>{"At2", "End"}));
  EXPECT_EQ(scan(set, "ABCD"), (std::vector<std::string>{"At0", "End"}));
  EXPECT_TRUE(scan(set, "ABC").empty());
  // Range starts n through n + m; a 5-byte buffer is shorter than n.
  EXPECT_EQ(scan(set, std::string(10, '-') + "ABCD"), (std::vector<std::string>{"Range", "End"}));
  EXPECT_TRUE(scan(set, std::string(9, '-') + "ABCD-").empty());
  EXPECT_EQ(scan(set, "-ABCD"), std::vector<std::string>{"End"});
  EXPECT_EQ(scan(set, "ABCD-----"), (std::vector<std::string>{"At0", "End9"}));
}

// The linear Range check agrees with one anchored try per start.
TEST(Match, RangeCheckAgreesWithEveryStart) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    const uint64_t n = rng() % 12, m = rng() % 12;
    BodySigsBuilder builder;
    ASSERT_TRUE(builder.add_line(fmt::format("R:0:{},{}:61626162??62{{0-2}}6161", n, m), {}));
    const BodySigs set = std::move(builder).finish();
    std::string buf;
    for (size_t i = 0, len = rng() % 40; i < len; ++i) buf.push_back("ab"[rng() % 2]);
    const BodySig& sig = set.signatures()[0];
    bool per_start = false;
    if (buf.size() >= n)
      for (uint64_t s = n; s <= std::min<uint64_t>(n + m, buf.size()) && !per_start; ++s)
        per_start = sig.regex()->Match(buf, s, buf.size(), RE2::ANCHOR_START, nullptr, 0);
    EXPECT_EQ(sig.is_match(buf), per_start) << buf << " " << n << "," << m;
  }
}

// True when RE2's whole expression of `sig` matches `buf` at a start its offset allows, tried at
// every such start.
bool matches_at_some_start(const BodySig& sig, std::string_view buf) {
  uint64_t first = 0, last = buf.size();
  switch (sig.offset().kind) {
    case Offset::Kind::Any:
      break;
    case Offset::Kind::At:
      first = last = sig.offset().n;
      break;
    case Offset::Kind::Range:
      first = sig.offset().n, last = std::min<uint64_t>(sig.offset().n + sig.offset().m, buf.size());
      break;
    case Offset::Kind::FromEnd:
      first = last = buf.size() - std::min<uint64_t>(sig.offset().n, buf.size());
      if (sig.offset().n > buf.size()) last = 0, first = 1;
      break;
  }
  if (!target_matches(sig.target(), buf)) return false;
  const re2::StringPiece piece(buf.data(), buf.size());
  for (uint64_t s = first; s <= last && s <= buf.size(); ++s)
    if (sig.regex()->Match(piece, s, buf.size(), RE2::ANCHOR_START, nullptr, 0)) return true;
  return false;
}

// A line with gaps that have no upper bound is matched stretch by stretch; it agrees with the
// whole expression tried at every start its offset allows. The stretches vary in width (ranged
// gaps, alternatives of different lengths), so the match that ends first is often not the one
// that starts first, and the buffers are made of the lines' own bytes, so most stretches occur
// several times and overlap.
TEST(Match, UnboundedLinesAgreeWithTheWholeExpression) {
  std::mt19937 rng(11);
  const std::vector<std::string> pieces = {"6162", "61",   "62",        "??",          "6?",       "{0-3}",
                                           "{2}",  "{-2}", "(61|6262)", "(62|616161)", "61626162", "62626161"};
  const std::vector<std::string> open = {"*", "{1-}", "{3-}", "[2-]"};
  const std::vector<std::string> offsets = {"*", "0", "2", "0,5", "3,10", "EOF-20", "EOF-35"};
  size_t matched = 0, lines = 0;
  for (int round = 0; round < 400; ++round) {
    std::string hex;
    for (int stretch = 0, count = 2 + static_cast<int>(rng() % 3); stretch < count; ++stretch) {
      if (stretch > 0) hex += open[rng() % open.size()];
      for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n; ++k) hex += pieces[rng() % pieces.size()];
    }
    hex += "61616262";  // an anchor in every line
    const std::string offset = offsets[rng() % offsets.size()];
    BodySigsBuilder builder;
    ASSERT_TRUE(builder.add_line(fmt::format("U:0:{}:{}", offset, hex), {})) << hex;
    const BodySigs set = std::move(builder).finish();
    ASSERT_EQ(set.signatures().size(), 1u) << hex;
    const BodySig& sig = set.signatures()[0];
    ASSERT_FALSE(sig.window()) << hex;
    ++lines;
    for (int b = 0; b < 30; ++b) {
      std::string buf;
      for (size_t i = 0, len = rng() % 48; i < len; ++i) buf.push_back("ab"[rng() % 2]);
      const bool whole = matches_at_some_start(sig, buf);
      EXPECT_EQ(sig.is_match(buf), whole) << offset << ":" << hex << " on " << buf;
      matched += whole;
    }
  }
  EXPECT_GT(matched, lines);  // not vacuous
}

// Random lines of `pieces`, one or two bounded parts with an anchor first or last, each checked
// against RE2's whole expression tried at every start its offset allows, through the windows
// around anchor hits (`scan`) and through the whole-buffer checks (`is_match`) alike. The buffers
// of up to `longest` bytes are made of the lines' own bytes. Returns the lines tried and the
// buffers the whole expression matched.
std::pair<size_t, size_t> agree_with_whole_expression(uint32_t seed, const std::vector<std::string>& pieces,
                                                      const std::vector<std::string>& offsets, size_t longest) {
  std::mt19937 rng(seed);
  size_t matched = 0, lines = 0;
  for (int round = 0; round < 400; ++round) {
    std::string hex;
    const int stretches = rng() % 3 == 0 ? 2 : 1;
    for (int stretch = 0; stretch < stretches; ++stretch) {
      if (stretch > 0) hex += rng() % 2 ? "*" : "{2-}";
      for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n; ++k) hex += pieces[rng() % pieces.size()];
    }
    const size_t anchor_at = rng() % 2 ? 0 : hex.size();
    hex.insert(anchor_at, "61616262");
    const std::string offset = offsets[rng() % offsets.size()];
    BodySigsBuilder builder;
    // A line the format or the cost bounds refuse is left out.
    if (!builder.add_line(fmt::format("F:0:{}:{}", offset, hex), {})) continue;
    const BodySigs set = std::move(builder).finish();
    if (set.signatures().empty()) continue;
    const BodySig& sig = set.signatures()[0];
    ++lines;
    for (int b = 0; b < 30; ++b) {
      std::string buf;
      for (size_t i = 0, len = rng() % longest; i < len; ++i) buf.push_back("aabbr"[rng() % 5]);
      if (rng() % 2) buf.insert(rng() % (buf.size() + 1), "aabb");
      const bool whole = matches_at_some_start(sig, buf);
      EXPECT_EQ(sig.is_match(buf), whole) << offset << ":" << hex << " on " << buf;
      EXPECT_EQ(set.scan(buf).size(), whole ? 1u : 0u) << offset << ":" << hex << " on " << buf;
      matched += whole;
    }
  }
  return {lines, matched};
}

// Lines whose bounded parts have one width for every match (bytes, nibbles, "??", "{n}", classes,
// alternatives of single bytes) are searched bit-parallel instead of by RE2.
TEST(Match, FixedWidthLinesAgreeWithTheWholeExpression) {
  const auto [lines, matched] = agree_with_whole_expression(
      29, {"61", "62", "72", "6?", "?2", "??", "{2}", "[3]", "{0}", "{1-1}", "(61|72)", "(6?|?1)", "61626162"},
      {"*", "*", "0", "2", "0,5", "3,10", "EOF-20", "EOF-35"}, 64);
  EXPECT_EQ(lines, 400u);
  EXPECT_GT(matched, lines);  // not vacuous
}

// So are bounded parts whose matches differ in width (ranged gaps, alternatives of different
// widths, some spanning more than 64 positions); with open gaps between parts, the leftmost start
// and the earliest end of a part both count.
TEST(Match, LinesOfSeveralWidthsAgreeWithTheWholeExpression) {
  const auto [lines, matched] =
      agree_with_whole_expression(31,
                                  {"61", "62", "6?", "??", "{0-2}", "{1-3}", "{-2}", "(61|6262)", "(62|61??)",
                                   "(6?|616161|72)", "{60}", "{0-70}", "(61|62){65}", "[1]", "61626162"},
                                  {"*", "*", "0", "3", "0,9", "5,40", "EOF-40", "EOF-150"}, 200);
  EXPECT_GT(lines, 300u);
  EXPECT_GT(matched, lines);  // not vacuous
}

TEST(Match, WindowsAroundHitsAndWholeBufferChecks) {
  // before 2, after 2 around the anchor ABCD.
  auto set = finished({"Win:0:*:????41424344????", "Star:0:*:41424344*5a5a", "Pe:1:*:????41424344"});
  ASSERT_EQ(set.signatures()[0].window(), (Window{2, 2}));
  EXPECT_FALSE(set.signatures()[1].window());
  std::string buf(120, '-');
  buf.replace(1, 4, "ABCD");  // window starts at 0: no two bytes before the anchor
  EXPECT_TRUE(scan(set, buf).empty());
  buf.replace(100, 4, "ABCD");
  EXPECT_EQ(scan(set, buf), std::vector<std::string>{"Win"});
  // A hit at the very end: the window ends at the buffer's end.
  EXPECT_TRUE(scan(set, "--ABCD-").empty());
  EXPECT_EQ(scan(set, "--ABCD--"), std::vector<std::string>{"Win"});
  // Overlapping hits of one signature merge into one window.
  EXPECT_EQ(scan(set, "--ABCDABCD--"), std::vector<std::string>{"Win"});
  EXPECT_EQ(scan(set, "ABCD--ZZ"), std::vector<std::string>{"Star"});
  EXPECT_EQ(scan(set, "MZ--ABCD--ZZ"), (std::vector<std::string>{"Win", "Star", "Pe"}));
}

TEST(Match, NamesComeBackOnceInLoadOrder) {
  auto set = finished({"B:0:*:41424344", "A:0:*:41424344", "C:0:*:45464748", "B:0:*:45464748"});
  EXPECT_EQ(scan(set, "EFGH ABCD ABCD EFGH"), (std::vector<std::string>{"B", "A", "C", "B"}));
}

TEST(Match, DropNamesAndRetainCountBySource) {
  BodySigsBuilder builder;
  builder.load_text("A:0:*:41424344\nB:0:*:41424345\n", {}, "one.ndb");
  builder.load_text("A:0:*:41424346\nC:0:*:41424347\n", {}, "two.ndu");
  EXPECT_TRUE(builder.drop_names(NameSet{"nobody"}).empty());
  EXPECT_FALSE(builder.skips().contains(Skip::Ignored));
  EXPECT_EQ(builder.drop_names(NameSet{"A"}), (SourceCounts{{"one.ndb", 1}, {"two.ndu", 1}}));
  EXPECT_EQ(builder.skips().at(Skip::Ignored), 2u);
  EXPECT_EQ(builder.anchors(), (BodySigs::Anchors{"ABCE", "ABCG"}));
  EXPECT_TRUE(builder.drop_names({}).empty());

  EXPECT_EQ(builder.retain_by({true, false}), (SourceCounts{{"two.ndu", 1}}));
  EXPECT_THROW(builder.retain_by({}), std::logic_error);
  const BodySigs set = std::move(builder).finish();
  ASSERT_TRUE(set.prefilter());
  EXPECT_EQ(scan(set, "ABCE ABCG"), std::vector<std::string>{"B"});
}

TEST(Match, PatternsTooLargeToCompileAreRemovedByFinish) {
  BodySigsBuilder builder;
  // Thousands of counted gaps compile to far more than 8 MiB.
  std::string big = "41424344";
  for (int i = 0; i < 2000; ++i) big += "{0-256}41";
  builder.load_text("Small:0:*:41424344\nHuge:0:*:" + big + "\nHugeAt:0:0:" + big + "\n", {}, "x.ndb");
  ASSERT_EQ(builder.signatures().size(), 3u);
  SourceCounts removed;
  const BodySigs set = std::move(builder).finish(&removed);
  EXPECT_EQ(removed, (SourceCounts{{"x.ndb", 2}}));
  EXPECT_EQ(set.skips().at(Skip::TooLarge), 2u);
  ASSERT_EQ(set.signatures().size(), 1u);
  EXPECT_EQ(set.anchors().size(), 1u);
  EXPECT_EQ(scan(set, "ABCD"), std::vector<std::string>{"Small"});
}

TEST(Match, ConcurrentScansShareCompiledExpressions) {
  std::vector<std::string> lines;
  for (int i = 0; i < 150; ++i) lines.push_back(fmt::format("S{}:0:*:{:08x}????{:02x}", i, 0x10203040 + i, i));
  auto set = finished(lines);
  std::string buf;
  for (int i = 0; i < 150; i += 3)
    buf += std::string{0x10, 0x20, 0x30, static_cast<char>(0x40 + i), '-', '-', static_cast<char>(i)};
  const auto expected = scan(set, buf);
  ASSERT_EQ(expected.size(), 50u);
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> results(8);
  BodySigs fresh = finished(lines);
  for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { results[t] = scan(fresh, buf); });
  for (auto& th : threads) th.join();
  for (const auto& r : results) EXPECT_EQ(r, expected);
}

// ---- cost -------------------------------------------------------------------------------------

// Bytes 42 and 44 at random: a ranged gap between two 42s then has many ways to match.
std::string mixed_bytes(size_t size) {
  std::mt19937 rng(1);
  std::string out(size, '\0');
  for (auto& c : out) c = rng() & 1 ? 0x42 : 0x44;
  return out;
}

struct CostCase {
  std::string what;
  std::vector<std::string> lines;
  std::string buffer;
  uint64_t refused;  // lines removed by finish as too costly
  double limit;      // seconds for load and scan; the old cost took many times longer
};

// Each case took minutes or hours before; the limits leave room for a sanitizer build on a busy
// machine, not for a return to the old cost.
TEST(Cost, HostileLinesLoadAndMatchWithinBounds) {
  const std::string mib_a(1 << 20, 'A');
  std::vector<CostCase> cases;
  {
    // Range lines whose anchors lie far past their last start: each search stops after a few bytes
    // instead of reading the 32 MiB before the anchors.
    CostCase c{"range", {}, std::string(32 << 20, '-'), 0, 10};
    for (int i = 0; i < 2000; ++i) {
      c.lines.push_back(fmt::format("R{}:0:0,16:41414141{:08x}", i, i));
      c.buffer += "AAAA" + big_endian(i);
    }
    cases.push_back(std::move(c));
  }
  // Eight ranged gaps after an open one: RE2 leaves its DFA and takes tens of seconds per MiB.
  cases.push_back(
      {"gap bomb", {"G:0:*:41414141*42" + repeat("{0-256}42", 8) + "43"}, "AAAA" + mixed_bytes(1 << 20), 1, 10});
  // Three hundred long gaps took seconds each to compile.
  cases.push_back({"gap count", {"C:0:*:41424344" + repeat("{0-256}41", 300)}, mib_a, 1, 10});
  // Long exact gaps after an open one: past about a thousand counted bytes RE2's DFA runs out of
  // memory on a run of the gap's bytes (2,047 bytes cost 43 s per MiB, 1,024 about 0.5 s).
  cases.push_back({"long exact gaps",
                   {"X:0:*:41414141*42" + repeat("{256}42", 7) + "{255}43"},
                   "AAAA" + std::string(1 << 20, 'B'),
                   1,
                   10});
  // Allowed ranged gaps against a MiB of the anchor byte: every position is a hit.
  cases.push_back({"anchor bytes", {"A:0:*:41414141{0-128}42{0-128}43", "B:0:*:41414141*42{0-200}43"}, mib_a, 0, 10});
  {
    // Thousands of anchors sharing their first four bytes, all on a MiB of those bytes.
    CostCase c{"shared key", {}, mib_a, 0, 10};
    for (int i = 0; i < 20000; ++i) c.lines.push_back(fmt::format("K{}:0:*:41414141{:08x}", i, i));
    cases.push_back(std::move(c));
  }
  for (const auto& c : cases) {
    const double took = cpu_seconds(c.limit, [&] {
      BodySigsBuilder builder;
      for (const auto& line : c.lines) EXPECT_TRUE(builder.add_line(line, {})) << c.what;
      const BodySigs set = std::move(builder).finish();
      EXPECT_EQ(skipped(set, Skip::TooLarge), c.refused) << c.what;
      EXPECT_TRUE(set.scan(c.buffer).empty()) << c.what;
    });
    EXPECT_LT(took, c.limit) << c.what;
  }
}

// Every way to write a gap counts toward the bound, so a line spanning thousands of bytes is
// refused at load whatever its spelling. Each took a minute or more per MiB of the anchor byte;
// the figure printed is the load and the scan of that MiB, the bound 2 s for any line.
TEST(Cost, EverySpellingOfAGapCountsTowardTheBound) {
  const std::string mib_a(1 << 20, 'A');
  const std::string head = "41414141", tail = "42424242";
  const std::vector<std::pair<std::string, std::string>> spellings = {
      {"??x4000", head + repeat("??", 4000) + tail},
      {"??x20000", head + repeat("??", 20000) + tail},
      {"4?x4000", head + repeat("4?", 4000) + tail},
      {"?1x4000", head + repeat("?1", 4000) + tail},
      {"[256]x16", head + repeat("[256]", 16) + tail},
      {"(41|4141)x1000", head + repeat("(41|4141)", 1000) + tail},
      {"(41|??)x2000", head + repeat("(41|??)", 2000) + tail},
      {"41x4000", repeat("41", 4000) + tail},
  };
  for (const auto& [what, pattern] : spellings) {
    const double took = cpu_seconds(2.0, [&] {
      BodySigsBuilder builder;
      EXPECT_TRUE(builder.add_line("Spelled:0:*:" + pattern, {})) << what;
      const BodySigs set = std::move(builder).finish();
      EXPECT_EQ(skipped(set, Skip::TooLarge), 1u) << what;
      EXPECT_TRUE(set.scan(mib_a + "BBBB").empty()) << what;
    });
    std::printf("gap spelled %s: load and scan of 1 MiB of the anchor byte in %.3f s\n", what.c_str(), took);
    EXPECT_LT(took, 2.0) << what;
  }
  // Just inside the bound the same search stays cheap, and still matches.
  BodySigsBuilder builder;
  ASSERT_TRUE(builder.add_line("Inside:0:*:" + head + repeat("??", 700) + tail, {}));
  const BodySigs set = std::move(builder).finish();
  EXPECT_EQ(set.skips().count(Skip::TooLarge), 0u);
  const double took =
      cpu_seconds(10.0, [&] { EXPECT_EQ(scan(set, mib_a + "BBBB"), std::vector<std::string>{"Inside"}); });
  std::printf("gap of 700 ??: scan of 1 MiB of the anchor byte in %.3f s\n", took);
  EXPECT_LT(took, 10.0);
}

// Lines whose search over a MiB of bytes that keep their gaps' positions alive must stay under
// 2 s: each line is loaded alone, must be accepted and must not match. The flag chooses the
// buffer with the anchor every 512 bytes (the windows around its hits join into one search of the
// MiB) instead of the one with the anchor once, at its start.
void expect_under_two_seconds_per_mib(const std::vector<std::tuple<std::string, std::string, bool>>& cases) {
  const std::string mixed = "AAAA" + mixed_bytes(1 << 20);
  std::string anchored = mixed_bytes(1 << 20);
  for (size_t at = 0; at + 4 <= anchored.size(); at += 512) anchored.replace(at, 4, "AAAA");
  for (const auto& [what, line, with_anchors] : cases) {
    const double took = cpu_seconds(2.0, [&] {
      BodySigsBuilder builder;
      EXPECT_TRUE(builder.add_line(line, {})) << what;
      const BodySigs set = std::move(builder).finish();
      EXPECT_TRUE(set.prefilter()) << what << " is refused";
      EXPECT_TRUE(set.scan(with_anchors ? anchored : mixed).empty()) << what;
    });
    std::printf("%s: load and scan of 1 MiB in %.3f s\n", what.c_str(), took);
    EXPECT_LT(took, 2.0) << what;
  }
}

// Long exact gaps on bytes that keep their positions alive: behind "42 ??x700 43" every 42 of the
// last 700 bytes is a match in progress, which a DFA can only tell apart with one state per set of
// them; RE2 gave up its DFA and searched at about 7 s per MiB. Any line stays under 2 s per MiB.
TEST(Cost, ExactGapsOnBytesThatKeepThemAliveStayUnderTwoSecondsPerMiB) {
  const std::string gap = repeat("??", 600);
  expect_under_two_seconds_per_mib({
      {"open gap, then 42 ??x700 43", "U:0:*:41414141*42" + repeat("??", 700) + "43", false},
      {"open gap, then 42 {256}{256}{188} 43", "N:0:*:41414141*42{256}{256}{188}43", false},
      {"42 ??x600 anchor 43", "B:0:*:42" + gap + "41414141(43|45)", true},
      {"the same in a range", "R:0:0,4000000:42" + gap + "41414141(43|45)", true},
      {"nibbles and classes", "C:0:*:(42|43)" + repeat("4?", 300) + "[256]" + repeat("4?", 44) + "41414141(43|45)",
       true},
  });
}

// The same bytes behind parts whose matches differ in width: a ranged gap, alternatives of two
// widths. A DFA must tell apart every set of partial matches there too, and RE2's fallback took
// about 7 s per MiB.
TEST(Cost, PartsOfSeveralWidthsOnBytesThatKeepThemAliveStayUnderTwoSecondsPerMiB) {
  const std::string gap = repeat("??", 600);
  expect_under_two_seconds_per_mib({
      {"open gap, then 42 ??x700 (43|4343)", "T:0:*:41414141*42" + repeat("??", 700) + "(43|4343)", false},
      {"open gap, then 42 ??x700 {0-1} 43", "Z:0:*:41414141*42" + repeat("??", 700) + "{0-1}43", false},
      {"open gap, then 42 {0-200} 42 ??x300 43", "O:0:*:41414141*42{0-200}42" + repeat("??", 300) + "43", false},
      {"42 ??x600 anchor (43|4343)", "B:0:*:42" + gap + "41414141(43|4343)", true},
      {"the same in a range", "R:0:0,4000000:42" + gap + "41414141{0-2}43", true},
      {"alternatives of two widths", "A:0:*:" + repeat("(42|44|4444)", 40) + repeat("??", 400) + "41414141(43|45)",
       true},
  });
}

// A cancel reaches into one line's search of one file: a stop set while a long search runs ends it
// within a second (the search looks at it between pieces of bounded work).
TEST(Cost, StopEndsOneLinesLongSearchWithinASecond) {
  // The anchor occurs once, at the end; the range offset sends the search over the whole buffer,
  // which is a run of the bytes the gap's other side accepts.
  const std::string line = "Long:0:0,4000000000:41414141" + repeat("??", 700) + "4242424242";
  BodySigsBuilder builder;
  ASSERT_TRUE(builder.add_line(line, {}));
  const BodySigs set = std::move(builder).finish();
  ASSERT_TRUE(set.prefilter());
  const std::string buffer = std::string(size_t{128} << 20, 'A') + "BBBBB";
  std::atomic<bool> stop{false};
  std::chrono::steady_clock::time_point stopped_at;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stopped_at = std::chrono::steady_clock::now();
    stop = true;
  });
  bool cut = false;
  const auto names = set.scan(buffer, &stop, &cut);
  const auto returned = std::chrono::steady_clock::now();
  stopper.join();
  const double after_stop = std::chrono::duration<double>(returned - stopped_at).count();
  std::printf("search of 128 MiB under one line: ended %.3f s after the stop\n", after_stop);
  EXPECT_TRUE(names.empty());
  EXPECT_LT(after_stop, 1.0) << (cut ? "stopped" : "ended before the stop");
}

// A cancel reaches into the search of a line with no upper bound (after "*" or "{n-}", or from an
// offset whose stretch runs to the end of the file). The file after the anchor is bytes 42 and 44
// at random: behind the gap of 700 bytes every 42 starts a way to match, so each byte is a step
// over all 700 positions (RE2's fallback search took about 7 s per MiB, a quarter of an hour for
// the 128 MiB; the bit-parallel search still takes tens of seconds in a test build); the stop
// must end it within a second. A search still running 30 s after the stop is left to the
// end of the process, so the test fails rather than hangs.
TEST(Cost, StopEndsAnUnboundedLinesSearchWithinASecond) {
  const std::string hostile = "42" + repeat("??", 700) + "(43|4343)";
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"star", "Star:0:*:41414141*" + hostile},
      {"open gap after an offset", "Open:0:0:41414141{4-}" + hostile},
      {"range to the end", "Range:0:0,4000000000:41414141*" + hostile},
      {"from the end", fmt::format("End:0:EOF-{}:41414141*{}", size_t{128} << 20, hostile)},
  };
  auto buffer = std::make_shared<std::string>(mixed_bytes(size_t{128} << 20));
  buffer->replace(0, 4, "AAAA");
  // The stop comes once the anchor search is over and the line's search has begun: after four
  // times what the anchor search with a bounded line takes (a stop during the anchor search
  // would prove nothing).
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(scan(finished({"Bounded:0:*:41414141" + hostile}), *buffer).size(), 0u);
  const auto search_starts = std::chrono::steady_clock::now() - started;
  for (const auto& [what, line] : lines) {
    BodySigsBuilder builder;
    ASSERT_TRUE(builder.add_line(line, {})) << what;
    auto set = std::make_shared<const BodySigs>(std::move(builder).finish());
    ASSERT_TRUE(set->prefilter()) << what << " is refused";
    struct Run {
      std::atomic<bool> stop{false};
      std::atomic<bool> cut{false};
      std::chrono::steady_clock::time_point stopped_at;
      std::promise<std::vector<std::string_view>> names;
    };
    auto run = std::make_shared<Run>();
    auto returned = run->names.get_future();
    std::thread([set, buffer, run] {
      bool cut = false;
      auto names = set->scan(*buffer, &run->stop, &cut);
      run->cut = cut;
      run->names.set_value(std::move(names));
    }).detach();
    std::this_thread::sleep_for(4 * search_starts + std::chrono::milliseconds(500));
    run->stopped_at = std::chrono::steady_clock::now();
    run->stop = true;
    const bool ended = returned.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    const double after_stop = seconds_since(run->stopped_at);
    std::printf("%s: search of 128 MiB ended %.3f s after the stop\n", what.c_str(), after_stop);
    ASSERT_TRUE(ended) << what << ": still searching 30 s after the stop";
    EXPECT_TRUE(returned.get().empty()) << what;
    EXPECT_TRUE(run->cut) << what << " ended before the stop";
    EXPECT_LT(after_stop, 1.0) << what;
  }
}

// The bounds for skipping sit far above what real lines use.
TEST(Cost, LinesOfRealShapesStillLoadAndMatch) {
  auto set =
      finished({"Gaps:0:*:41424344{-20}4546{0-256}4748{10-40}494a*4b4c", "Exact:0:*:41424344{256}45{256}46{200}47",
                "Alts:0:*:(ff15|ff25)41424344{0-128}(4546|4748){0-128}4950"});
  std::string buf =
      "ABCD" + std::string(20, '-') + "EF" + std::string(256, '-') + "GH" + std::string(40, '-') + "IJ--KL";
  EXPECT_EQ(scan(set, buf), std::vector<std::string>{"Gaps"});
  buf = "ABCD" + std::string(256, '-') + "E" + std::string(256, '-') + "F" + std::string(200, '-') + "G";
  EXPECT_EQ(scan(set, buf), std::vector<std::string>{"Exact"});
  EXPECT_EQ(scan(set,
                 "\xff\x25"
                 "ABCD" +
                     std::string(128, '-') + "GH" + std::string(128, '-') + "IP"),
            std::vector<std::string>{"Alts"});
}

// ---- ClamAV as the oracle ---------------------------------------------------------------------

// Small files for the oracle; each is longer than 5 bytes, since clamscan does not look at
// smaller ones. PDFs start with "%PDF-": clamscan without its file-type database sees no other
// PDF. The executables here are only their magic numbers, and clamscan evaluates no end-relative
// offset in an executable whose headers it cannot parse, so no end-relative line is meant to
// match them.
const std::vector<std::pair<std::string, std::string>>& oracle_files() {
  static const std::vector<std::pair<std::string, std::string>> files = [] {
    std::vector<std::pair<std::string, std::string>> f = {
        {"plain.txt", "hello ABCDEFGH world\n"},
        {"case.txt", "--JKLM--"},
        {"wild.bin", "xxABCDzFGyy"},
        {"high.bin", "xxABCDOFxx"},
        {"low.bin", "xxABCDUFxx"},
        {"neither.bin", "xxABCDqFxx"},
        {"star.txt", "ABCD some text in between GH"},
        {"star-no.txt", "GH some text in between ABCD"},
        {"chain.txt", "ABCD-EF-GH"},
        {"chain-order.txt", "ABCD-GH-EF"},
        {"open-gap.bin", "ABCDxyzGH"},
        {"open-gap-no.bin", "ABCDxyGH"},
        {"early-end.bin", "KL--MNOPQRMN"},
        {"early-end-no.bin", "KL--MN-PQRMN"},
        {"alt-e.bin", "--ABCDE--"},
        {"alt-x.bin", "--ABCDX--"},
        {"alt-z.bin", "--ABCDZ--"},
        {"alt-multi.bin", "--XYCDEF--"},
        {"at0.bin", "ABCDEFGH-------"},
        {"at1.bin", "-ABCD----------"},
        {"at2.bin", "--ABCD---------"},
        {"at3.bin", "---ABCD--------"},
        {"at4.bin", "----ABCD-------"},
        {"end.bin", "--------ABCDEFGH"},
        {"end-no.bin", "-------ABCDEFGH-"},
        {"end10.bin", "------ABCD------"},
        {"long.bin", "ABCDEFGHIJKLMNOPQR"},
        {"long-no.bin", "ABCDEFGHIJKLMNOPQ-"},
        {"repeat.bin", "ABCDxxEF ABCD ABCDxEF"},
        {"pe.exe", "MZ--ABCDEFGH---"},
        {"pe-at2.exe", "MZABCDEFGH----"},
        {"elf.bin", std::string("\x7f"
                                "ELF\x02\x01\x01\x00",
                                8) +
                        "ABCDEFGH---"},
        {"macho-fe.bin", "\xfe\xed\xfa\xce--ABCDEFGH---"},
        {"macho-ce.bin", "\xce\xfa\xed\xfe--ABCDEFGH---"},
        {"macho-cf.bin", "\xfe\xed\xfa\xcf--ABCDEFGH---"},
        {"macho-64.bin", "\xcf\xfa\xed\xfe--ABCDEFGH---"},
        {"macho-fat.bin", std::string("\xca\xfe\xba\xbe\x00\x00\x00\x02", 8) + "--ABCDEFGH---"},
        {"doc.pdf", "%PDF-1.4\n--ABCDEFGH--\n"},
        {"alt-high.bin",
         "--\xff\x25"
         "ABCD--"},
        {"alt-high-no.bin",
         "--\xff\x35"
         "ABCD--"},
        {"alt-high-star.bin",
         "\xff\x15"
         "ABCD-GH-"},
    };
    for (int gap = 0; gap <= 4; ++gap) {
      f.emplace_back(fmt::format("sq{}.bin", gap), "--KLMN" + std::string(gap, 'x') + "O--");
      f.emplace_back(fmt::format("gap{}.bin", gap), "--ABCD" + std::string(gap, 'x') + "EF--");
    }
    return f;
  }();
  return files;
}

struct OracleLine {
  std::string line;
  std::optional<Skip> refused;  // none: the store accepts it and clamscan must agree
};

const std::vector<OracleLine>& oracle_lines() {
  static const std::vector<OracleLine> lines = {
      {"Plain:0:*:4142434445464748"},
      {"HexCase:0:*:4a4B4c4D"},
      {"Wild:0:*:41424344??4647"},
      {"HighNib:0:*:414243444?46"},
      {"LowNib:0:*:41424344?546"},
      {"Star:0:*:41424344*4748"},
      // Parts after open gaps: in order, n bytes apart after {n-}, each after the earliest end of
      // the one before (the first part's leftmost match ends at the second MN, past OPQR).
      {"Chain:0:*:41424344*4546*4748"},
      {"OpenGap:0:*:41424344{3-}4748"},
      {"EarlyEnd:0:*:4b4c{0-10}4d4e*4f505152"},
      {"EarlyEndAt:0:0:4b4c{0-10}4d4e*4f505152"},
      {"GapExact:0:*:41424344{2}4546"},
      {"GapUpTo:0:*:41424344{-2}4546"},
      {"GapAtLeast:0:*:41424344{2-}4546"},
      {"GapRange:0:*:41424344{1-3}4546"},
      // clamscan mixes up the ranges of two square-bracket gaps after the same bytes: the two
      // lines below use different bytes.
      {"SqExact:0:*:4b4c4d4e[2]4f"},
      {"SqRange:0:*:41424344[1-3]45"},
      {"LeadGap:0:*:{2}41424344"},
      {"Alt:0:*:41424344(45|58)"},
      {"AltMulti:0:*:(4142|5859)43444546"},
      {"AltWild:0:*:41424344(4?|5a)"},
      {"AltLow:0:*:41424344(?5|?a)"},
      {"Long:0:*:4142434445464748494a4b4c4d4e4f505152"},
      {"At0:0:0:41424344"},
      {"At2:0:2:41424344"},
      {"Range:0:1,2:41424344"},
      {"RangeGap:0:0,4:41424344{0-3}4546"},
      {"Eof:0:EOF-8:4142434445464748"},
      {"Eof10:0:EOF-10:41424344"},
      {"PE:1:*:41424344"},
      {"PEAt:1:2:41424344"},
      {"ELF:6:*:41424344"},
      {"MachO:9:*:41424344"},
      {"PDF:10:*:41424344"},
      {"PDFEof:10:EOF-11:4142434445464748"},
      // Leading alternatives that share a first byte of 0x80 or more, under every offset form.
      {"AltHigh:0:*:(ff15|ff25)41424344"},
      {"AltHighStar:0:*:(ff15|ff25)41424344*4748"},
      {"AltHighAt:0:2:(ff15|ff25)41424344"},
      {"AltHighRange:0:1,3:(ff15|ff25)41424344"},
      {"AltHighEof:0:EOF-8:(ff15|ff25)41424344"},
      {"Malformed:0:*", Skip::Malformed},
      {"Target2:2:*:41424344", Skip::TargetUnsupported},
      {"Target7:7:*:41424344", Skip::TargetUnsupported},
      {"EntryPoint:1:EP+0:41424344", Skip::OffsetUnsupported},
      {"Section:1:S1+0:41424344", Skip::OffsetUnsupported},
      {"LastSection:1:SL+0:41424344", Skip::OffsetUnsupported},
      {"EofShift:0:EOF-8,2:41424344", Skip::OffsetUnsupported},
      {"Negated:0:*:41424344!(45|46)", Skip::PatternUnsupported},
      {"LineMark:0:*:41424344(L)", Skip::PatternUnsupported},
      {"Short:0:*:4142", Skip::NoAnchor},
      {"ShortRuns:0:*:4142??4445", Skip::NoAnchor},
      {"Scattered:0:*:4142??4344??4546", Skip::NoAnchor},
      {"BigGap:0:*:41424344{300}4546", Skip::GapTooLarge},
  };
  return lines;
}

TEST(Oracle, AcceptedLinesFindWhatClamscanFinds) {
  TempDir dir;
  const auto files = dir.path() / "files";
  for (const auto& [name, bytes] : oracle_files()) test::write(files / name, bytes);

  BodySigsBuilder builder;
  std::string accepted_text;
  std::map<Skip, uint64_t> refused;
  for (const auto& l : oracle_lines()) {
    bool added = builder.add_line(l.line, {});
    EXPECT_EQ(added, !l.refused) << l.line;
    if (l.refused)
      ++refused[*l.refused];
    else
      accepted_text += l.line + "\n";
  }
  EXPECT_EQ(builder.skips(), refused);
  EXPECT_EQ(builder.skips().size(), 6u);  // every reason a line can have at load time but the ignore list
  SourceCounts removed;
  const BodySigs set = std::move(builder).finish(&removed);
  EXPECT_TRUE(removed.empty());

  std::set<std::pair<std::string, std::string>> ours;
  for (const auto& [name, bytes] : oracle_files())
    for (auto sig : set.scan(bytes)) ours.emplace(name, std::string(sig));

  const auto db = test::write(dir.path() / "table.ndb", accepted_text);
  const auto theirs = clamscan_finds(db, files);
  for (const auto& p : ours) EXPECT_TRUE(theirs.contains(p)) << "only we find " << p.second << " in " << p.first;
  for (const auto& p : theirs) EXPECT_TRUE(ours.contains(p)) << "only clamscan finds " << p.second << " in " << p.first;

  // Every accepted line finds some files and misses others, so the table tests something.
  for (const auto& sig : set.signatures()) {
    size_t hits = std::count_if(ours.begin(), ours.end(), [&](const auto& p) { return p.second == sig.name(); });
    EXPECT_GT(hits, 0u) << sig.name();
    EXPECT_LT(hits, oracle_files().size()) << sig.name();
  }
}

// ---- generated lines against clamscan ----------------------------------------------------------

// A generated body signature: its line and a way to make bytes it matches ("instances") and
// bytes that differ from an instance in one literal byte ("near misses").
struct GenLine {
  std::string name;
  std::string target;  // "0", "1" (PE) or "6" (ELF)
  enum class At { Any, Exact, Range, Eof } at = At::Any;
  uint32_t n = 0, m = 0;
  std::string hex;
  // One instance per call: the bytes and the positions of its literal (fixed) bytes.
  std::function<std::pair<std::string, std::vector<size_t>>(std::mt19937_64&)> make;
  std::string line() const {
    std::string offset = at == At::Any     ? "*"
                         : at == At::Exact ? fmt::format("{}", n)
                         : at == At::Range ? fmt::format("{},{}", n, m)
                                           : fmt::format("EOF-{}", n);
    return fmt::format("{}:{}:{}:{}", name, target, offset, hex);
  }
};

// Builds a pattern element by element: hex text and instance makers side by side.
struct PatternBuilder {
  std::mt19937_64& rng;
  std::string hex;
  std::vector<std::function<void(std::mt19937_64&, std::string&, std::vector<size_t>&)>> parts;

  uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng() % n); }
  uint8_t any_byte() { return static_cast<uint8_t>(rng()); }

  void literal(size_t count) {
    std::string bytes;
    for (size_t i = 0; i < count; ++i) bytes += static_cast<char>(any_byte());
    hex += util::to_hex(bytes);
    parts.push_back([bytes](std::mt19937_64&, std::string& out, std::vector<size_t>& fixed) {
      for (char c : bytes) fixed.push_back(out.size()), out += c;
    });
  }
  // "??", "h?" or "?l".
  void wildcard() {
    const uint8_t b = any_byte();
    const int kind = static_cast<int>(below(3));
    hex += kind == 0 ? std::string("??") : kind == 1 ? fmt::format("{:x}?", b >> 4) : fmt::format("?{:x}", b & 15);
    parts.push_back([b, kind](std::mt19937_64& r, std::string& out, std::vector<size_t>&) {
      const uint8_t x = static_cast<uint8_t>(r());
      out += static_cast<char>(kind == 0 ? x : kind == 1 ? (b & 0xf0) | (x & 15) : (x & 0xf0) | (b & 15));
    });
  }
  // Every counted form, in curly brackets; `lo`..`hi` bytes of anything.
  void gap(bool open_allowed) {
    const uint32_t a = below(2) ? below(13) : below(65), b = a + below(13);
    uint32_t lo = a, hi = a;
    switch (below(open_allowed ? 4 : 3)) {
      case 0:
        hex += fmt::format("{{{}}}", a);
        break;
      case 1:
        hex += fmt::format("{{-{}}}", b), lo = 0, hi = b;
        break;
      case 2:
        hex += fmt::format("{{{}-{}}}", a, b), hi = b;
        break;
      default:
        hex += fmt::format("{{{}-}}", a), hi = a + 12;
    }
    parts.push_back([lo, hi](std::mt19937_64& r, std::string& out, std::vector<size_t>&) {
      for (uint32_t i = 0, n = lo + static_cast<uint32_t>(r() % (hi - lo + 1)); i < n; ++i)
        out += static_cast<char>(r());
    });
  }
  // clamscan refuses ("too short") a leading gap other than {n} with n of 1 or more.
  void lead_gap() {
    const uint32_t n = 1 + below(64);
    hex += fmt::format("{{{}}}", n);
    parts.push_back([n](std::mt19937_64& r, std::string& out, std::vector<size_t>&) {
      for (uint32_t i = 0; i < n; ++i) out += static_cast<char>(r());
    });
  }
  void star() {
    hex += "*";
    parts.push_back([](std::mt19937_64& r, std::string& out, std::vector<size_t>&) {
      for (uint32_t i = 0, n = static_cast<uint32_t>(r() % 13); i < n; ++i) out += static_cast<char>(r());
    });
  }
  // 2 to 4 alternatives of 1 to 3 bytes; with `shared_high`, all begin with one byte of 0x80 or
  // more. clamscan's alternation does not look further once one alternative matches a prefix
  // ((e2|e2c5)… finds neither form), and before the anchor it reads backwards, so the first listed
  // alternative that ends the bytes decides where the match starts ((27|e10427)… finds e10427…
  // two bytes late): alternatives of different lengths begin and end with different bytes.
  void alternation(bool shared_high) {
    const uint8_t first = static_cast<uint8_t>(0x80 | any_byte());
    const bool same_length = shared_high || below(2);
    const uint32_t length = 1 + below(3);
    std::vector<std::string> alternatives;
    std::vector<std::string> texts;
    for (uint32_t k = 0, count = 2 + below(3); k < count; ++k) {
      std::string bytes;
      for (uint32_t i = 0, len = same_length ? length : 1 + below(3); i < len; ++i)
        bytes += static_cast<char>(any_byte());
      if (shared_high) bytes[0] = static_cast<char>(first);
      auto clash = [&](const std::string& other) {
        return other == bytes || (!same_length && (other.front() == bytes.front() || other.back() == bytes.back()));
      };
      if (std::any_of(alternatives.begin(), alternatives.end(), clash)) continue;
      alternatives.push_back(bytes);
      texts.push_back(util::to_hex(bytes));
    }
    // A wildcard half in one alternative now and then.
    if (same_length && below(4) == 0) texts.back()[0] = '?';
    hex += "(" + fmt::format("{}", fmt::join(texts, "|")) + ")";
    parts.push_back([alternatives, texts](std::mt19937_64& r, std::string& out, std::vector<size_t>&) {
      const size_t k = r() % alternatives.size();
      std::string bytes = alternatives[k];
      if (texts[k][0] == '?') bytes[0] = static_cast<char>((r() & 0xf0) | (bytes[0] & 15));
      out += bytes;
    });
  }
};

uint64_t test_seed() {
  const char* fixed = std::getenv("QUORLITH_TEST_SEED");
  return fixed ? std::stoull(fixed) : std::random_device{}();
}

// Three fixed seeds and a fresh one, or only the one QUORLITH_TEST_SEED names.
std::vector<uint64_t> test_seeds() {
  if (std::getenv("QUORLITH_TEST_SEED")) return {test_seed()};
  return {1, 2, 3, test_seed()};
}

GenLine generate_line(std::mt19937_64& rng, int i) {
  PatternBuilder p{rng};
  GenLine g;
  g.name = fmt::format("Gen{}", i);
  const uint32_t t = p.below(8);
  g.target = t == 0 ? "1" : t == 1 ? "6" : "0";
  // Leading alternation (often of alternatives sharing a high first byte), or a leading gap.
  const uint32_t lead = p.below(6);
  if (lead <= 1)
    p.alternation(lead == 0);
  else if (lead == 2)
    p.lead_gap();
  p.literal(4 + p.below(5));
  for (uint32_t k = 0, inner = p.below(4); k < inner; ++k) {
    switch (p.below(5)) {
      case 0:
        p.wildcard();
        break;
      case 1:
        p.alternation(p.below(2) == 0);
        break;
      case 2:
        p.gap(true);
        break;
      default:
        if (p.below(2))
          p.star();
        else
          p.gap(false);
    }
    p.literal(2 + p.below(4));
  }
  // Square brackets only between a run and one last byte, the form clamscan reads as written.
  if (p.below(6) == 0) {
    const uint32_t lo = p.below(4), hi = lo + p.below(4);
    p.hex += lo == hi ? fmt::format("[{}]", lo) : fmt::format("[{}-{}]", lo, hi);
    p.parts.push_back([lo, hi](std::mt19937_64& r, std::string& out, std::vector<size_t>&) {
      for (uint32_t i = 0, n = lo + static_cast<uint32_t>(r() % (hi - lo + 1)); i < n; ++i)
        out += static_cast<char>(r());
    });
    p.literal(1);
  } else if (p.below(6) == 0) {
    p.alternation(p.below(2) == 0);  // a trailing alternation
  }
  g.hex = p.hex;
  g.make = [parts = p.parts](std::mt19937_64& r) {
    std::pair<std::string, std::vector<size_t>> out;
    for (const auto& part : parts) part(r, out.first, out.second);
    return out;
  };
  // clamscan evaluates no end-relative offset in an executable whose headers it cannot parse
  // (its PE and ELF parsers are off here): PE and ELF lines take the other forms only.
  const uint32_t forms = g.target == "0" ? 4 : 3;
  switch (p.below(2) ? 0 : 1 + p.below(forms - 1)) {
    case 0:
      g.at = GenLine::At::Any;
      break;
    case 1:
      g.at = GenLine::At::Exact, g.n = 8 + p.below(40);
      break;
    case 2:
      g.at = GenLine::At::Range, g.n = 8 + p.below(20), g.m = p.below(30);
      break;
    default:
      g.at = GenLine::At::Eof;  // n is set from the first instance
  }
  return g;
}

// The start of a file of the line's target: PE and ELF by their magic numbers, other files with
// bytes no file type of clamscan begins with.
std::string file_head(const GenLine& g, std::mt19937_64& rng) {
  std::string head = g.target == "1"   ? std::string("MZ")
                     : g.target == "6" ? std::string(
                                             "\x7f"
                                             "ELF\x02\x01\x01\x00",
                                             8)
                                       : std::string("QDIF");
  while (head.size() < 8) head += static_cast<char>('a' + rng() % 26);
  return head;
}

std::string random_fill(std::mt19937_64& rng, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += static_cast<char>(rng());
  return out;
}

// A file holding `bytes` where the line's offset puts a match start (or one byte later, `shift`).
std::string place(const GenLine& g, std::mt19937_64& rng, const std::string& bytes, uint32_t shift) {
  std::string file = file_head(g, rng);
  switch (g.at) {
    case GenLine::At::Any:
      file += random_fill(rng, rng() % 40);
      break;
    case GenLine::At::Exact:
      file += random_fill(rng, g.n - file.size());
      break;
    case GenLine::At::Range:
      file += random_fill(rng, g.n + (shift ? g.m : rng() % (g.m + 1)) - file.size());
      break;
    case GenLine::At::Eof:
      file += random_fill(rng, rng() % 40);
      break;
  }
  file += std::string(shift, static_cast<char>(rng()));
  file += bytes;
  if (g.at == GenLine::At::Eof) {
    // The match starts n bytes before the end; a shifted one starts n - 1 before it.
    const size_t tail = g.n - bytes.size() - shift;
    file += random_fill(rng, tail);
  } else {
    file += random_fill(rng, rng() % 40);
  }
  return file;
}

struct Generated {
  std::vector<GenLine> lines;
  std::vector<std::pair<std::string, std::string>> files;  // name, bytes
};

Generated generate(uint64_t seed, int count) {
  std::mt19937_64 rng(seed);
  Generated out;
  for (int i = 0; i < count; ++i) {
    GenLine g = generate_line(rng, i);
    auto [bytes, fixed] = g.make(rng);
    if (g.at == GenLine::At::Eof) g.n = static_cast<uint32_t>(bytes.size() + 1 + rng() % 20);
    // An instance where the offset wants it, and a near miss: one literal byte changed, or
    // (for offsets that place the start) the instance one byte too late.
    out.files.emplace_back(fmt::format("{}.bin", i), place(g, rng, bytes, 0));
    const bool shift = g.at != GenLine::At::Any && rng() % 2;
    std::string miss = g.make(rng).first;
    if (!shift) {
      auto [again, at] = g.make(rng);
      miss = again;
      const size_t pos = at[rng() % at.size()];
      miss[pos] = static_cast<char>(miss[pos] ^ (1 + rng() % 255));
    }
    if (g.at == GenLine::At::Eof && miss.size() + 1 > g.n) miss = bytes;
    out.files.emplace_back(fmt::format("{}-miss.bin", i), place(g, rng, miss, shift ? 1 : 0));
    out.lines.push_back(std::move(g));
  }
  return out;
}

TEST(Oracle, GeneratedLinesAndFilesAgreeWithClamscan) {
  for (uint64_t seed : test_seeds()) {
    SCOPED_TRACE(fmt::format("QUORLITH_TEST_SEED={}", seed));
    const Generated gen = generate(seed, 300);
    TempDir dir;
    const auto files = dir.path() / "files";
    for (const auto& [name, bytes] : gen.files) test::write(files / name, bytes);

    BodySigsBuilder builder;
    size_t added = 0;
    for (const auto& g : gen.lines) {
      const bool ok = builder.add_line(g.line(), {});
      EXPECT_TRUE(ok) << g.line();
      added += ok;
    }
    const BodySigs set = std::move(builder).finish();
    std::string text;
    for (const auto& sig : set.signatures())
      text += gen.lines[std::stoul(std::string(sig.name().substr(3)))].line() + "\n";

    std::set<std::pair<std::string, std::string>> ours;
    for (const auto& [name, bytes] : gen.files)
      for (auto sig : set.scan(bytes)) ours.emplace(name, std::string(sig));
    const auto theirs = clamscan_finds(test::write(dir.path() / "gen.ndb", text), files,
                                       {"--scan-html=no", "--scan-pe=no", "--scan-elf=no"});
    auto line_of = [&](const std::string& name) { return gen.lines[std::stoul(name.substr(3))].line(); };
    for (const auto& p : ours)
      EXPECT_TRUE(theirs.contains(p)) << "only we find " << line_of(p.second) << " in " << p.first;
    for (const auto& p : theirs)
      EXPECT_TRUE(ours.contains(p)) << "only clamscan finds " << line_of(p.second) << " in " << p.first;
    // The instances are found: the test is not vacuous.
    EXPECT_GT(ours.size(), set.signatures().size() * 9 / 10);
  }
}

// A big file's search in pieces finds what the search of the whole buffer finds: matches across
// piece borders (pieces of a byte or two split every match), offsets from the start and from the
// end, targets read from the file's head, matches in several pieces named once.
TEST(Pieces, FindWhatTheWholeBufferSearchFinds) {
  for (uint64_t seed : test_seeds()) {
    SCOPED_TRACE(fmt::format("QUORLITH_TEST_SEED={}", seed));
    const Generated gen = generate(seed, 300);
    BodySigsBuilder builder;
    for (const auto& g : gen.lines) builder.add_line(g.line(), {});
    const BodySigs set = std::move(builder).finish();

    size_t found = 0;
    std::string all;
    for (const auto& [name, bytes] : gen.files) {
      const auto whole = set.scan(bytes);
      found += whole.size();
      for (size_t piece : {1, 2, 5, 16, 33})
        EXPECT_EQ(set.scan_in_pieces(bytes, piece), whole) << name << ", pieces of " << piece;
      all += bytes;
    }
    EXPECT_GT(found, set.signatures().size() * 9 / 10);  // not vacuous

    // Every file in one buffer: many matches, and lines that match in many pieces.
    const auto whole = set.scan(all);
    EXPECT_GT(whole.size(), set.signatures().size() / 4);
    for (size_t piece : {size_t{7}, size_t{97}, size_t{1000}, all.size() - 1, all.size()})
      EXPECT_EQ(set.scan_in_pieces(all, piece), whole) << "pieces of " << piece;
  }
}

// A buffer searched as it is read, piece by piece, finds what the search of the whole buffer
// finds: pieces smaller and larger than the head that targets are told by, windows that reach
// past what was read when their hit came.
TEST(Pieces, ReadPieceByPieceFindsWhatTheWholeBufferSearchFinds) {
  for (uint64_t seed : test_seeds()) {
    SCOPED_TRACE(fmt::format("QUORLITH_TEST_SEED={}", seed));
    const Generated gen = generate(seed, 300);
    BodySigsBuilder builder;
    for (const auto& g : gen.lines) builder.add_line(g.line(), {});
    const BodySigs set = std::move(builder).finish();
    auto as_read = [&](std::string_view bytes, size_t piece) {
      BodyScan scan(set);
      for (size_t filled = piece; filled < bytes.size(); filled += piece) scan.add(bytes.substr(0, filled));
      return scan.finish(bytes);
    };
    std::string all;
    for (const auto& [name, bytes] : gen.files) {
      const auto whole = set.scan(bytes);
      for (size_t piece : {1, 3, 16, 1000}) EXPECT_EQ(as_read(bytes, piece), whole) << name << ", pieces of " << piece;
      all += bytes;
    }
    const auto whole = set.scan(all);
    EXPECT_GT(whole.size(), set.signatures().size() / 4);  // not vacuous
    for (size_t piece : {size_t{1}, size_t{7}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{4096}, all.size()})
      EXPECT_EQ(as_read(all, piece), whole) << "pieces of " << piece;
  }
}

TEST(Pieces, StopCutsTheSearchShort) {
  auto set = finished({"A:0:*:41424344", "B:0:EOF-4:45464748"});
  std::string buffer(1 << 16, 'x');
  buffer.replace(100, 4, "ABCD");
  buffer.replace(buffer.size() - 4, 4, "EFGH");
  bool cut = true;
  EXPECT_EQ(set.scan_in_pieces(buffer, 1000, nullptr, &cut), (std::vector<std::string_view>{"A", "B"}));
  EXPECT_FALSE(cut);
  std::atomic<bool> stop{true};
  EXPECT_TRUE(set.scan_in_pieces(buffer, 1000, &stop, &cut).empty());
  EXPECT_TRUE(cut);
}

// ---- the index block ---------------------------------------------------------------------------

// Writes the set after the 8-byte magic, as the index file does, and returns the file's bytes.
std::string write_block(const BodySigs& set, BodyRef& ref) {
  return index_file_of([&](index::BlobWriter& writer) {
    auto written = set.write_index(writer);
    ASSERT_TRUE(written) << written.error().chain();
    ref = *written;
  });
}

std::string_view block_of(const std::string& file, const BodyRef& ref) {
  return std::string_view(file).substr(ref.off, ref.len);
}

void expect_same_sets(const BodySigs& a, const BodySigs& b) {
  ASSERT_EQ(a.signatures().size(), b.signatures().size());
  for (size_t i = 0; i < a.signatures().size(); ++i) {
    const auto &x = a.signatures()[i], &y = b.signatures()[i];
    EXPECT_EQ(x.name(), y.name());
    EXPECT_EQ(x.source(), y.source());
    EXPECT_EQ(x.target(), y.target());
    EXPECT_EQ(x.offset(), y.offset());
    EXPECT_EQ(x.hex(), y.hex());
    EXPECT_EQ(x.window(), y.window());
  }
  EXPECT_EQ(a.anchors(), b.anchors());
  EXPECT_EQ(a.sources(), b.sources());
}

// A random ndb line over a small alphabet, so that random buffers hit it now and then.
std::string random_line(std::mt19937& rng, int i) {
  static const char* const kTargets[] = {"0", "0", "0", "1", "6", "9", "10"};
  const std::string offsets[] = {"*",
                                 "*",
                                 "*",
                                 fmt::format("{}", rng() % 8),
                                 fmt::format("{},{}", rng() % 8, rng() % 30),
                                 fmt::format("EOF-{}", rng() % 40)};
  auto byte = [&] { return fmt::format("{:02x}", 0x61 + rng() % 3); };
  std::string hex;
  for (int k = 0, parts = 1 + static_cast<int>(rng() % 3); k < parts; ++k) {
    switch (rng() % 6) {
      case 0:
        hex += "??";
        break;
      case 1:
        hex += "6?";
        break;
      case 2:
        hex += fmt::format("{{{}-{}}}", rng() % 2, 2 + rng() % 3);
        break;
      case 3:
        hex += "(" + byte() + "|" + byte() + byte() + ")";
        break;
      case 4:
        if (rng() % 3 == 0) hex += "*";
        break;
      default:
        hex += byte();
    }
    if (rng() % 2) hex += byte() + byte() + byte() + byte();
  }
  hex += byte() + byte() + byte() + byte();
  return fmt::format("Sig{}:{}:{}:{}", i, kTargets[rng() % 7], offsets[rng() % 6], hex);
}

// 150 random lines as the file "a.ndb".
void load_random_lines(BodySigsBuilder& set, std::mt19937& rng) {
  std::string text;
  for (int i = 0; i < 150; ++i) text += random_line(rng, i) + "\n";
  set.load_text(text, {}, "a.ndb");
}

// Random short buffers, some with a file type's start, match alike in both sets (and some match).
void expect_same_matches(const BodySigs& built, const BodySigs& back, std::mt19937& rng) {
  static const std::string kStarts[] = {"", "MZ",
                                        "\x7f"
                                        "ELF",
                                        "\xca\xfe\xba\xbe", "%PDF-"};
  size_t matched = 0;
  for (int b = 0; b < 300; ++b) {
    std::string buf = kStarts[rng() % 5];
    for (size_t k = 0, len = rng() % 60; k < len; ++k) buf.push_back(static_cast<char>(0x61 + rng() % 3));
    auto want = scan(built, buf);
    matched += want.size();
    EXPECT_EQ(scan(back, buf), want) << buf;
  }
  EXPECT_GT(matched, 0u);
}

TEST(IndexBlock, RandomSetsRoundTripWithTheSameMatches) {
  std::mt19937 rng(99);
  for (int round = 0; round < 5; ++round) {
    BodySigsBuilder builder;
    load_random_lines(builder, rng);
    builder.load_text("Other:0:*:61626364\n", {}, "b.ndu");
    const BodySigs set = std::move(builder).finish();
    BodyRef ref;
    std::string file = write_block(set, ref);
    EXPECT_EQ(ref.off % 8, 0u);
    EXPECT_EQ(ref.count, set.signatures().size());
    EXPECT_EQ(ref.off + ref.len, file.size());
    EXPECT_EQ(ref.sources, (std::vector<std::string>{"a.ndb", "b.ndu"}));

    auto json = BodyRef::from_json(util::parse_json(util::to_compact(ref.to_json())).value());
    ASSERT_TRUE(json);
    EXPECT_EQ(*json, ref);

    auto back = BodySigs::from_index(block_of(file, ref), ref);
    ASSERT_TRUE(back);
    expect_same_sets(set, *back);
    EXPECT_TRUE(back->skips().empty());
    ASSERT_TRUE(back->prefilter());
    expect_same_matches(set, *back, rng);
  }
}

TEST(IndexBlock, RecordsHoldTheDocumentedFields) {
  BodySigsBuilder builder;
  builder.load_text("W:0:*:4d5a??00{2-4}0102030405\nR:6:10,20:01020304*05\n", {}, "x.ndb");
  const BodySigs set = std::move(builder).finish();
  BodyRef ref;
  std::string file = write_block(set, ref);
  EXPECT_EQ(ref.off, 8u);
  std::string_view rec = block_of(file, ref);
  // First record: N=1, "W", source 0, target 0, kind 0, 0, 0, P, hex, 8, 0, A=5, anchor.
  const std::string pat(set.signatures()[0].hex());
  std::string expected = std::string("\x01\x00W\x00\x00\x00\x00", 7) + std::string(16, '\0');
  expected += std::string{static_cast<char>(pat.size()), 0, 0, 0} + pat;
  expected += std::string("\x08\0\0\0\0\0\0\0\x05\0", 10) + "\x01\x02\x03\x04\x05";
  EXPECT_EQ(rec.substr(0, expected.size()), expected);
  // Second: target 6, kind 2 with 10 and 20, no window.
  std::string_view second = rec.substr(expected.size());
  EXPECT_EQ(second.substr(0, 7), std::string_view("\x01\x00R\x00\x00\x06\x02", 7));
  EXPECT_EQ(second.substr(7, 16), std::string_view("\x0a\0\0\0\0\0\0\0\x14\0\0\0\0\0\0\0", 16));
  const std::string pat2(set.signatures()[1].hex());
  EXPECT_EQ(second.substr(27 + pat2.size(), 8), std::string(8, '\xff'));
}

TEST(IndexBlock, EmptySetWritesOnlyAlignment) {
  BodySigsBuilder builder;
  const BodySigs set = std::move(builder).finish();
  BodyRef ref;
  std::string file = write_block(set, ref);
  EXPECT_EQ(ref.len, 0u);
  EXPECT_EQ(ref.count, 0u);
  auto back = BodySigs::from_index(block_of(file, ref), ref);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->signatures().empty());
  EXPECT_FALSE(back->prefilter());
}

TEST(IndexBlock, LongNamesAreCutAtACharacterBoundary) {
  BodySigsBuilder builder;
  ASSERT_TRUE(builder.add_line(std::string(70000, 'n') + ":0:*:41424344", {}));
  ASSERT_TRUE(builder.add_line(std::string(65534, 'n') + "\xc3\xa9:0:*:41424344", {}));
  const BodySigs set = std::move(builder).finish();
  BodyRef ref;
  std::string file = write_block(set, ref);
  auto back = BodySigs::from_index(block_of(file, ref), ref);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->signatures()[0].name(), std::string(65535, 'n'));
  EXPECT_EQ(back->signatures()[1].name(), std::string(65534, 'n'));
}

TEST(IndexBlock, DamagedBlocksAreRefusedNeverACrash) {
  BodySigsBuilder builder;
  builder.load_text("A:0:*:41424344\nB:1:EOF-3:45464748*41\nC:9:2,3:(41|4243)44454647\n", {}, "x.ndb");
  const BodySigs set = std::move(builder).finish();
  BodyRef ref;
  const std::string file = write_block(set, ref);
  const std::string block(block_of(file, ref));
  const size_t first_len = 36 + 1 + set.signatures()[0].hex().size() + 4;

  auto with = [&](size_t at, char value) {
    std::string b = block;
    b[at] = value;
    return BodySigs::from_index(b, ref);
  };
  // The first record: N at 0, name at 2, source at 3, target at 5, kind at 6, P at 23.
  ASSERT_TRUE(with(5, 1));
  EXPECT_FALSE(with(5, 2));              // target code 2
  EXPECT_FALSE(with(6, 4));              // offset kind 4
  EXPECT_FALSE(with(first_len - 6, 0));  // anchor length 0 (its high byte is 0 already)
  EXPECT_FALSE(with(0, '\xff'));         // name length past the block
  EXPECT_FALSE(with(2, '\xff'));         // name not UTF-8
  EXPECT_FALSE(with(26, '\x7f'));        // pattern length past the block
  BodyRef more = ref;
  more.count += 1;
  EXPECT_FALSE(BodySigs::from_index(block, more));
  more.count = uint64_t{1} << 60;
  EXPECT_FALSE(BodySigs::from_index(block, more));
  BodyRef fewer = ref;
  fewer.count -= 1;
  auto two = BodySigs::from_index(block, fewer);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->signatures().size(), 2u);
  EXPECT_FALSE(BodySigs::from_index(block.substr(0, block.size() - 1), ref));

  // Every single flipped byte: refused, or read into a set that scans without harm.
  const std::string probe = "MZ--ABCDEFGHA-AEFGHAxyz\xca\xfe\xba\xbe";
  for (size_t at = 0; at < block.size(); ++at) {
    std::string b = block;
    b[at] = static_cast<char>(b[at] ^ 0xff);
    auto damaged = BodySigs::from_index(b, ref);
    if (damaged) damaged->scan(probe);
  }
}

// The records and the prefilter's tables, as the index file holds them.
struct StoredSet {
  std::string file;
  BodyRef ref;
  PrefilterRef prefilter;
  std::string_view records() const { return std::string_view(file).substr(ref.off, ref.len); }
  std::string_view tables() const { return std::string_view(file).substr(prefilter.off, prefilter.len); }
};

StoredSet write_with_prefilter(const BodySigs& set) {
  StoredSet out;
  out.file = index_file_of([&](index::BlobWriter& writer) {
    auto ref = set.write_index(writer);
    auto prefilter = set.write_prefilter(writer);
    ASSERT_TRUE(ref && prefilter);
    out.ref = *ref;
    out.prefilter = *prefilter;
  });
  return out;
}

TEST(IndexBlock, StoredPrefilterMatchesAsTheBuiltOne) {
  std::mt19937 rng(5);
  for (int round = 0; round < 5; ++round) {
    BodySigsBuilder builder;
    load_random_lines(builder, rng);
    const BodySigs set = std::move(builder).finish();
    const StoredSet stored = write_with_prefilter(set);
    EXPECT_EQ(stored.prefilter.off % 8, 0u);
    auto back = BodySigs::from_index(stored.records(), stored.ref, nullptr, stored.tables());
    ASSERT_TRUE(back);
    ASSERT_TRUE(back->prefilter());
    expect_same_sets(set, *back);
    expect_same_matches(set, *back, rng);
  }
}

TEST(IndexBlock, DamagedPrefilterIsRefusedNeverACrash) {
  BodySigsBuilder builder;
  // Equal keys in runs longer than eight, which the scan narrows byte by byte.
  std::string lines = "A:0:*:41424344\nB:1:EOF-3:45464748*41\nC:9:2,3:(41|4243)44454647\n";
  for (int i = 0; i < 12; ++i) lines += fmt::format("R{}:0:*:5152535455{:02x}\n", i, 0x60 + i);
  builder.load_text(lines, {}, "x.ndb");
  const BodySigs set = std::move(builder).finish();
  const StoredSet stored = write_with_prefilter(set);
  const std::string tables(stored.tables());
  auto read = [&](std::string_view t, const BodyRef& ref) {
    return BodySigs::from_index(stored.records(), ref, nullptr, t);
  };
  ASSERT_TRUE(read(tables, stored.ref));

  // The tables must hold one pattern per signature, and some when there are signatures.
  BodyRef fewer = stored.ref;
  fewer.count -= 1;
  EXPECT_FALSE(read(tables, fewer));
  EXPECT_FALSE(read("", stored.ref));
  EXPECT_FALSE(read(std::string_view(tables).substr(0, tables.size() - 8), stored.ref));
  // Each number of the head made huge.
  for (size_t at = 0; at < 56; at += 4) {
    std::string t = tables;
    t[at + 3] = '\x7f';
    EXPECT_FALSE(read(t, stored.ref)) << "head byte " << at + 3;
  }

  // Every single flipped byte: refused, or read into a set that scans without harm.
  const std::string probe = "MZ--ABCDEFGHA-AEFGHAxyzQRSTUafQRSTUg\xca\xfe\xba\xbe";
  size_t refused = 0;
  for (size_t at = 0; at < tables.size(); ++at) {
    std::string t = tables;
    t[at] = static_cast<char>(t[at] ^ 0xff);
    auto damaged = read(t, stored.ref);
    if (damaged)
      damaged->scan(probe);
    else
      ++refused;
  }
  EXPECT_GT(refused, 0u);
}

TEST(IndexBlock, WriteErrorsAreReturned) {
  TempDir dir;
  auto path = test::write(dir.path() / "ro.qlx", "");
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  index::BlobWriter writer(fd.get());
  BodySigsBuilder builder;
  // Records of more bytes than the writer buffers.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(builder.add_line(fmt::format("{:0>65000}:0:*:41424344", i), {}));
  const BodySigs set = std::move(builder).finish();
  auto r = set.write_index(writer);
  EXPECT_FALSE(r);
}

TEST(IndexBlock, BodyRefJsonNamesItsType) {
  EXPECT_EQ(BodyRef{}.to_json().dump(), R"({"off":0,"len":0,"count":0,"sources":[]})");
  auto wrong = BodyRef::from_json(util::Json("x"));
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message().find("struct BodyRef"), std::string::npos) << wrong.error().message();
  auto missing = BodyRef::from_json(util::parse_json(R"({"off":8,"len":0,"count":0})").value());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `sources`");
}

}  // namespace
}  // namespace quorlith::ndb
