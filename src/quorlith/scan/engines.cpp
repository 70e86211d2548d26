#include "quorlith/scan/engines.h"

#include <algorithm>

#include <fmt/format.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

namespace quorlith::scan {

namespace {

constexpr std::string_view kSectionsCapped = "PE sections overlap past twice the file's size: not all were checked";

std::string yara_detail(const yara::YaraHit& hit) {
  std::string detail = "yara " + hit.ns;
  if (hit.author) detail += " \xC2\xB7 author: " + *hit.author;
  if (hit.license) detail += " \xC2\xB7 license: " + *hit.license;
  if (hit.reference) detail += " \xC2\xB7 ref: " + *hit.reference;
  return detail;
}

void drop_adjacent_repeats(std::vector<Detection>& detections) {
  auto same = [](const Detection& a, const Detection& b) { return a.engine == b.engine && a.name == b.name; };
  detections.erase(std::unique(detections.begin(), detections.end(), same), detections.end());
}

}  // namespace

namespace {

// Runs the steps side by side on the pool, ahead of the small files: a big file holds the
// big-file lock and others queue behind it, so the pool's workers take its steps up as soon as
// they finish a file. Isolated: while it waits, this thread must not pick up other files.
template <class... Steps>
void side_by_side(Steps&&... steps) {
  static tbb::task_arena urgent(tbb::task_arena::automatic, 1, tbb::task_arena::priority::high);
  urgent.execute([&] { tbb::this_task_arena::isolate([&] { tbb::parallel_invoke(steps...); }); });
}

}  // namespace

namespace {

// What the pattern engines found on one buffer, before it goes into the one order.
struct PatternFindings {
  std::vector<clamav::SectionHit> sections;
  std::vector<std::string_view> body;
  std::optional<Result<std::vector<yara::YaraHit>>> yara_hits;
  bool sections_cut = false, sections_capped = false, body_cut = false;
};

void find_sections(const Engines& engines, std::string_view bytes, const std::atomic<bool>* stop,
                   PatternFindings& found) {
  if (engines.clamav())
    found.sections = engines.clamav()->scan_sections(bytes, stop, &found.sections_cut, &found.sections_capped);
}

void find_yara(yara::Scanner* scanner, std::string_view bytes, PatternFindings& found) {
  if (scanner) found.yara_hits = yara::scan_with(*scanner, bytes);
}

// The allow list, then the digest lists and the test file, on `out.digests`. False when the
// buffer is allow-listed: then no other engine's finding counts.
bool check_digests(const Engines& engines, BufferScan& out) {
  if (engines.clamav()) {
    auto allowed = engines.clamav()->allow_list().lookup(out.digests);
    if (!allowed.empty()) {
      out.allowlisted = fmt::format("{} ({})", allowed.front().name, allowed.front().source);
      return false;
    }
  }
  auto& found = out.detections;
  for (const auto& hit : engines.hash_lists().lookup(out.digests))
    found.push_back({Engine::HashList, std::string(hit.name), std::string(hit.source)});
  if (out.digests.sha256 == kTestFileDigest)
    found.push_back({Engine::HashList, "Quorlith-Test-File", "built into Quorlith"});
  if (engines.clamav()) {
    for (const auto& hit : engines.clamav()->file_hashes().lookup(out.digests))
      found.push_back({Engine::Clamav, std::string(hit.name), fmt::format("ClamAV {}", hit.source)});
  }
  return true;
}

// The pattern engines' findings after the digest ones: PE sections, body signatures, YARA.
void add_patterns(BufferScan& out, PatternFindings& p) {
  auto& found = out.detections;
  out.cut_short = out.cut_short || p.body_cut || p.sections_cut;
  if (p.sections_capped) out.error = std::string(kSectionsCapped);
  for (auto& [name, source] : p.sections)
    found.push_back({Engine::ClamavSection, std::move(name), fmt::format("ClamAV {} (PE section)", source)});
  for (auto name : p.body) found.push_back({Engine::ClamavBody, std::string(name), "ClamAV ndb"});
  if (p.yara_hits) {
    if (!*p.yara_hits) {
      out.error = "yara: " + p.yara_hits->error().message();
    } else {
      for (const auto& hit : **p.yara_hits) found.push_back({Engine::Yara, hit.rule, yara_detail(hit)});
    }
  }
  drop_adjacent_repeats(found);
}

}  // namespace

BufferScan Engines::scan_bytes(std::string_view bytes, yara::Scanner* scanner, bool parallel,
                               const std::atomic<bool>* stop) const {
  if (!parallel) {
    BufferChecks checks(*this, stop);
    checks.add(bytes);
    return checks.finish(bytes, scanner);
  }
  // A big file has all six run side by side at once, since in two rounds (digests, then
  // patterns) its checks took the sum of the longest of each; the order of the findings is the
  // same.
  BufferScan out;
  PatternFindings p;
  auto find_body = [&] {
    // A big file's anchor search alone would take longer than its digests: it goes in pieces.
    if (clamav_) p.body = clamav_->body().scan_in_pieces(bytes, ndb::BodySigs::kPieceBytes, stop, &p.body_cut);
  };
  out.digests.size = bytes.size();
  side_by_side([&] { out.digests.md5 = hashes::md5_of(bytes); }, [&] { out.digests.sha1 = hashes::sha1_of(bytes); },
               [&] { out.digests.sha256 = hashes::sha256_of(bytes); }, [&] { find_sections(*this, bytes, stop, p); },
               find_body, [&] { find_yara(scanner, bytes, p); });
  out.cut_short = p.body_cut;
  if (!check_digests(*this, out)) return out;
  add_patterns(out, p);
  return out;
}

BufferChecks::BufferChecks(const Engines& engines, const std::atomic<bool>* stop) : engines_(engines), stop_(stop) {
  if (engines.clamav()) body_.emplace(engines.clamav()->body(), stop);
}

BufferChecks::BufferChecks(BufferChecks&&) noexcept = default;
BufferChecks::~BufferChecks() = default;

void BufferChecks::add(std::string_view read) {
  // One piece at a time through the digests and the anchor search, however much came at once.
  while (hashed_ < read.size()) {
    const size_t end = std::min(read.size(), hashed_ + hashes::kDigestStep);
    digester_.update(read.substr(hashed_, end - hashed_));
    if (body_) body_->add(read.substr(0, end));
    hashed_ = end;
  }
}

BufferScan BufferChecks::finish(std::string_view bytes, yara::Scanner* scanner) {
  // One order for every buffer: digests, the allow list (a hit ends the checks), the digest
  // lists, then the pattern engines.
  add(bytes);
  BufferScan out;
  out.digests = digester_.finish();
  if (!check_digests(engines_, out)) return out;
  PatternFindings p;
  find_sections(engines_, bytes, stop_, p);
  if (body_) p.body = body_->finish(bytes, &p.body_cut);
  find_yara(scanner, bytes, p);
  add_patterns(out, p);
  return out;
}

WindowChecks::WindowChecks(const Engines& engines) : engines_(engines) {}

size_t WindowChecks::carry(const Engines& engines) {
  return engines.clamav() ? engines.clamav()->body().anchor_reach() : 0;
}

bool WindowChecks::add(std::string_view window, size_t fresh, size_t from, size_t to, bool head) {
  for (size_t at = fresh; at < window.size(); at += hashes::kDigestStep)
    digester_.update(window.substr(at, std::min(hashes::kDigestStep, window.size() - at)));
  if (!engines_.clamav()) return true;
  // The PE section checks read the whole file; they look at nothing that does not begin so.
  if (head && window.starts_with("MZ")) return false;
  return !engines_.clamav()->body().any_anchor_in(window, from, to);
}

BufferScan WindowChecks::finish() {
  BufferScan out;
  out.digests = digester_.finish();
  if (!check_digests(engines_, out)) return out;
  PatternFindings none;
  add_patterns(out, none);
  return out;
}

const std::vector<clamav::CvdHeader>& Engines::containers() const {
  static const auto& none = *new std::vector<clamav::CvdHeader>;  // never destroyed: scans may outlive main
  return clamav_ ? clamav_->coverage().containers : none;
}

std::vector<std::string> Engines::describe() const {
  std::vector<std::string> lines;
  if (has_hash_digests())
    lines.push_back(
        fmt::format("hash lists: {} hashes from {} file(s)", hash_lists_.distinct(), hash_list_files_.size()));
  if (clamav_) {
    uint64_t not_loaded = 0;
    for (const auto& [kind, counts] : clamav_->coverage().by_type) not_loaded += counts.second;
    for (const auto& [kind, lines_unread] : clamav_->coverage().unread) not_loaded += lines_unread;
    lines.push_back(fmt::format(
        "signatures: {} file hashes + {} program section hashes + {} byte patterns ({} skipped or unread, see "
        "the load warnings on the SIGNATURES screen), about {} MB on the heap",
        clamav_->file_hashes().distinct(), clamav_->section_hashes().distinct(), clamav_->body().signatures().size(),
        not_loaded, clamav_->heap_bytes() / 1048576));
  }
  if (yara_)
    lines.push_back(fmt::format("YARA: {} rules from {} file(s), {} file(s) failed", yara_->rule_count,
                                yara_->loaded_files.size(), yara_->failed_files.size()));
  return lines;
}

bool Engines::has_hash_digests() const {
  return !hash_lists_.md5().empty() || !hash_lists_.sha1().empty() || !hash_lists_.sha256().empty();
}

bool Engines::empty() const {
  // A ClamAV folder whose files held no signature we use (a folder named like a database, say)
  // is no database either.
  const bool clamav_signatures = clamav_ && (!clamav_->file_hashes().empty() || !clamav_->section_hashes().empty() ||
                                             !clamav_->body().signatures().empty());
  return !clamav_signatures && (!yara_ || yara_->rule_count == 0) && !has_hash_digests();
}

hashdb::Counts Engines::add_hash_list(hashdb::ByteReader& reader, std::string source, std::string_view default_name) {
  auto counts = hash_lists_.load_plain_reader(reader, source, default_name);
  hash_list_files_.push_back(std::move(source));
  return counts;
}

hashdb::Counts Engines::add_hash_list(std::string_view text, std::string source, std::string_view default_name) {
  auto counts = hash_lists_.load_plain_lines(text, source, default_name);
  hash_list_files_.push_back(std::move(source));
  return counts;
}

}  // namespace quorlith::scan
