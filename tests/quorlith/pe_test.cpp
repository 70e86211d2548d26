#include "quorlith/signatures/pe.h"

#include <cstring>
#include <filesystem>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "quorlith/scan/loader.h"
#include "quorlith/signatures/hashdb.h"
#include "quorlith/signatures/hashes.h"
#include "quorlith/util/digest.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/process.h"
#include "support/support.h"

namespace quorlith::pe {
namespace {

namespace fs = std::filesystem;

const fs::path kTestFiles = "/usr/share/clamav-testfiles";

struct RawSection {
  uint32_t raw_size;
  uint32_t raw_ptr;
};

void put32(std::string& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void put16(std::string& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }

// A PE image of `total` random bytes with the given section headers. With an optional
// header (224 bytes, PE32) the file alignment is set; without one the raw fields stand.
std::string make_pe(std::vector<RawSection> sections, size_t total, std::optional<uint32_t> file_alignment,
                    uint16_t count_override = 0) {
  std::mt19937 rng(static_cast<unsigned>(total * 31 + sections.size()));
  std::string b(total, '\0');
  for (auto& c : b) c = static_cast<char>(rng());
  const size_t pe = 64;
  const uint16_t optional_size = file_alignment ? 224 : 0;
  b[0] = 'M', b[1] = 'Z';
  put32(b, 60, pe);
  std::memcpy(b.data() + pe, "PE\0\0", 4);
  put16(b, pe + 4, 0x14c);
  put16(b, pe + 6, count_override ? count_override : static_cast<uint16_t>(sections.size()));
  put16(b, pe + 20, optional_size);
  put16(b, pe + 22, 0x102);
  const size_t opt = pe + 24;
  if (file_alignment) {
    std::memset(b.data() + opt, 0, 224);
    put16(b, opt, 0x10b);
    put32(b, opt + 16, 0x1000);  // entry point
    put32(b, opt + 32, 0x1000);  // section alignment
    put32(b, opt + 36, *file_alignment);
    put32(b, opt + 56, 0x100000);  // size of image
    put32(b, opt + 60, 0x400);     // size of headers
    put32(b, opt + 92, 16);        // data directories
  }
  for (size_t i = 0; i < sections.size(); ++i) {
    const size_t h = opt + optional_size + 40 * i;
    if (h + 24 > b.size()) break;
    std::memcpy(b.data() + h, ".sect\0\0\0", 8);
    put32(b, h + 8, 0x1000);
    put32(b, h + 12, static_cast<uint32_t>(0x1000 * (i + 1)));
    put32(b, h + 16, sections[i].raw_size);
    put32(b, h + 20, sections[i].raw_ptr);
    if (h + 40 <= b.size()) put32(b, h + 36, 0x60000020);
  }
  return b;
}

// (offset, size) of each listed section.
std::vector<std::pair<uint64_t, uint64_t>> layout(std::string_view buffer) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  const auto list = sections(buffer);
  EXPECT_TRUE(list);
  for (const auto& s : list.value_or(std::vector<Section>{})) {
    EXPECT_EQ(s.size, s.data.size());
    out.emplace_back(static_cast<uint64_t>(s.data.data() - buffer.data()), s.size);
  }
  return out;
}

using Layout = std::vector<std::pair<uint64_t, uint64_t>>;

TEST(PeSections, RefusesWhatIsNotAPeFile) {
  const std::string good = make_pe({{0x100, 0x200}}, 0x400, std::nullopt);
  ASSERT_TRUE(sections(good));

  std::string short_mz = good.substr(0, 63);
  std::string not_mz = good;
  not_mz[0] = 'Z';
  std::string lfanew_past_end = good;
  put32(lfanew_past_end, 60, 0x3FE);
  std::string lfanew_huge = good;
  put32(lfanew_huge, 60, 0xFFFFFFFF);
  std::string not_pe = good;
  not_pe[66] = 'X';
  std::string no_sections = good;
  put16(no_sections, 64 + 6, 0);
  const std::string too_many = make_pe(std::vector<RawSection>(97, {0x10, 0x200}), 0x2000, std::nullopt);
  // Three headers stated, the second one's first 24 bytes do not fit.
  const std::string cut_table = make_pe({{0x10, 0x20}, {0x10, 0x20}, {0x10, 0x20}}, 64 + 24 + 40 + 23, std::nullopt);

  for (const std::string* b : std::initializer_list<const std::string*>{
           &short_mz, &not_mz, &lfanew_past_end, &lfanew_huge, &not_pe, &no_sections, &too_many, &cut_table})
    EXPECT_FALSE(sections(*b)) << b->size();
  EXPECT_FALSE(sections(""));
}

// Without an optional header the raw fields stand as they are.
TEST(PeSections, ListsRawBytesInTableOrder) {
  struct Case {
    const char* what;
    std::vector<RawSection> headers;
    size_t total;
    Layout want;
  } cases[] = {
      {"two sections, table order kept", {{0x30, 0x300}, {0x20, 0x100}}, 0x400, {{0x300, 0x30}, {0x100, 0x20}}},
      {"no raw data is left out", {{0, 0x100}, {0x20, 0x200}}, 0x400, {{0x200, 0x20}}},
      {"overlapping sections are both listed", {{0x100, 0x200}, {0x80, 0x280}}, 0x400, {{0x200, 0x100}, {0x280, 0x80}}},
      {"a section running past the end is cut at the end",
       {{0x101, 0x300}, {0x10, 0x200}},
       0x400,
       {{0x300, 0x100}, {0x200, 0x10}}},
      {"a section starting at the end is left out", {{0x10, 0x400}, {0x10, 0x200}}, 0x400, {{0x200, 0x10}}},
      {"32-bit fields cannot wrap", {{0xFFFFFFFF, 0xFFFFFFF0}, {0x10, 0x200}}, 0x400, {{0x200, 0x10}}},
  };
  for (const auto& c : cases) EXPECT_EQ(layout(make_pe(c.headers, c.total, std::nullopt)), c.want) << c.what;

  // 96 sections are accepted.
  EXPECT_EQ(layout(make_pe(std::vector<RawSection>(96, {0x10, 0x1000}), 0x2000, std::nullopt)).size(), 96u);
  // The last header needs only its first 24 bytes.
  const std::string cut_last = make_pe({{0x10, 0x20}, {0x8, 0x30}}, 64 + 24 + 40 + 24, std::nullopt);
  EXPECT_EQ(layout(cut_last), (Layout{{0x20, 0x10}, {0x30, 0x8}}));
}

// With a file alignment the pointer rounds down and the size up, and a section on a
// 512-byte boundary that the stated alignment does not divide makes 512 the alignment.
TEST(PeSections, FollowsTheFileAlignment) {
  struct Case {
    uint32_t alignment;
    std::vector<RawSection> headers;
    size_t total;
    Layout want;
  } cases[] = {
      {0x200, {{0x300, 0x401}, {0x123, 0x800}}, 4000, {{0x400, 0x400}, {0x800, 0x200}}},
      {0x10, {{0x300, 0x410}, {0x123, 0x800}}, 4000, {{0x410, 0x300}, {0x800, 0x130}}},
      {0x1000, {{0x300, 0x400}, {0x123, 0x1000}}, 9000, {{0x400, 0x400}, {0x1000, 0x200}}},  // falls back to 512
      {0x1000, {{0x300, 0x1000}, {0x123, 0x2000}}, 9000, {{0x1000, 0x1000}, {0x2000, 9000 - 0x2000}}},
      {0x300, {{0x300, 0x600}, {0x123, 0x900}}, 4000, {{0x600, 0x300}, {0x900, 0x300}}},
      {0, {{0x300, 0x401}, {0x123, 0x800}}, 4000, {{0x401, 0x300}, {0x800, 0x123}}},
  };
  for (const auto& c : cases) EXPECT_EQ(layout(make_pe(c.headers, c.total, c.alignment)), c.want) << c.alignment;
}

// "size:md5" of each section ClamAV hashes, from `sigtool --mdb FILE` (its debug lines).
std::multiset<std::string> sigtool_sections(const fs::path& file) {
  util::Command cmd;
  cmd.program = util::find_in_path("sigtool").value();
  cmd.args = {"--mdb", file.string()};
  cmd.out = util::Output::pipe();
  cmd.err = util::Output::pipe();
  auto r = util::run_capture(cmd);
  EXPECT_TRUE(r) << (r ? "" : r.error().chain());
  std::multiset<std::string> out;
  if (!r) return out;
  const std::string text = r->out + r->err;
  for (size_t at = 0; (at = text.find("Section{", at)) != std::string::npos;) {
    at = text.find("}: ", at);
    const size_t start = at + 3, end = text.find('\n', start);
    std::string entry = text.substr(start, end - start);
    const size_t colon = entry.find(':');
    if (colon != std::string::npos && entry.size() - colon - 1 == 32) out.insert(entry);
    at = end;
  }
  return out;
}

std::multiset<std::string> our_sections(std::string_view bytes) {
  std::multiset<std::string> out;
  if (auto list = sections(bytes))
    for (const auto& s : *list) out.insert(fmt::format("{}:{}", s.size, util::md5_hex(s.data)));
  return out;
}

std::vector<fs::path> test_files() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(kTestFiles))
    if (e.is_regular_file()) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// The sections we hash are exactly those ClamAV hashes, for every file ClamAV ships for
// testing and for files laid out to exercise the alignment rules.
TEST(PeSections, MatchClamAvSectionHashes) {
  size_t pe_files = 0;
  for (const auto& file : test_files()) {
    const std::string bytes = util::read_file(file).value();
    const auto want = sigtool_sections(file);
    if (!want.empty()) ++pe_files;
    EXPECT_EQ(our_sections(bytes), want) << file;
  }
  EXPECT_GE(pe_files, 17u);

  test::TempDir dir;
  const std::vector<std::pair<uint32_t, std::vector<RawSection>>> crafted = {
      {0x200, {{0x300, 0x400}, {0x123, 0x800}}},   {0x10, {{0x300, 0x410}, {0x123, 0x800}}},
      {0x1000, {{0x300, 0x400}, {0x123, 0x1000}}}, {0x1000, {{0x300, 0x1000}, {0x123, 0x2000}}},
      {0, {{0x300, 0x401}, {0x123, 0x800}}},       {0x200, {{0x300, 0x400}, {0x123, 0x1000}}},
      {0x400, {{0x300, 0x600}, {0x123, 0x800}}},   {0x300, {{0x300, 0x600}, {0x123, 0x900}}},
  };
  for (size_t i = 0; i < crafted.size(); ++i) {
    const auto total = crafted[i].first == 0x1000 ? 9000 : 4000;
    const std::string bytes = make_pe(crafted[i].second, total, crafted[i].first);
    const auto file = test::write(dir.path() / fmt::format("crafted{}.exe", i), bytes);
    const auto want = sigtool_sections(file);
    EXPECT_FALSE(want.empty()) << i;
    EXPECT_EQ(our_sections(bytes), want) << i;
  }
}

// A section list made by sigtool detects each of those files through the section store.
TEST(PeSections, SigtoolSectionListDetectsItsFiles) {
  std::string mdb;
  std::map<fs::path, std::set<std::string>> names;
  for (const auto& file : test_files()) {
    size_t i = 0;
    for (const auto& entry : sigtool_sections(file)) {
      const std::string name = fmt::format("Test.Section.{}.{}", file.filename().string(), i++);
      mdb += fmt::format("{}:{}\n", entry, name);  // size:md5:name
      names[file].insert(name);
    }
  }
  ASSERT_GE(names.size(), 17u);
  hashdb::HashSet3 set;
  const auto counts = set.load_clamav_text(mdb, "oracle.mdb", 1);
  EXPECT_EQ(counts.bad, 0u);

  auto hit_names = [&](std::string_view bytes) {
    std::set<std::string> out;
    const auto list = sections(bytes);
    for (const auto& s : list.value_or(std::vector<Section>{})) {
      std::vector<hashdb::HashHit> hits;
      set.find(hashes::md5_of(s.data), s.size, hits);
      for (const auto& h : hits) {
        EXPECT_EQ(h.source, "oracle.mdb");
        out.emplace(h.name);
      }
    }
    return out;
  };
  for (const auto& [file, own] : names) {
    const std::string bytes = util::read_file(file).value();
    const auto found = hit_names(bytes);
    for (const auto& name : own) EXPECT_TRUE(found.contains(name)) << name;
  }
  // The same list as a database file detects them through the engines, read from its file
  // and again from the index file.
  test::TempDir home;
  test::write(home.path() / "clam" / "oracle.mdb", mdb);
  loader::LoadOptions options;
  options.clam_dir = home.path() / "clam";
  options.no_defaults = true;
  for (int pass = 0; pass < 3; ++pass) {
    options.no_index = pass == 0;  // then a build of the index, then its use
    auto loaded = loader::load(home.path(), options);
    ASSERT_TRUE(loaded) << loaded.error().chain();
    for (const auto& [file, own] : names) {
      const auto found = loaded->engines.scan_bytes(util::read_file(file).value(), nullptr).detections;
      for (const auto& name : own)
        EXPECT_TRUE(
            std::any_of(found.begin(), found.end(),
                        [&](const auto& d) { return d.engine == scan::Engine::ClamavSection && d.name == name; }))
            << name << " pass " << pass;
    }
  }

  // Changing the one section of clam.exe loses its detection.
  std::string changed = util::read_file(kTestFiles / "clam.exe").value();
  changed[300] ^= 1;
  EXPECT_TRUE(hit_names(changed).empty());
}

}  // namespace
}  // namespace quorlith::pe
