// The body signature block of the index file: records written through the index writer, read
// back into a set with its prefilter.

#include <tbb/task_group.h>

#include "quorlith/signatures/internal/ndb_prefilter.h"
#include "quorlith/signatures/ndb.h"
#include "quorlith/util/coding.h"
#include "quorlith/util/utf8.h"

namespace quorlith::ndb {
namespace {

constexpr uint32_t kNoWindow = 0xFFFFFFFFu;
constexpr size_t kMaxField = 0xFFFF;
constexpr size_t kStage = 1 << 20;
// N, source, target, kind, two numbers, P, before, after, A, and at least one anchor byte.
constexpr size_t kMinRecord = 37;

template <class T>
void put(std::string& out, T value) {
  util::put_fixed(out, value);
}

void put_record(std::string& out, const BodySig& sig, std::string_view anchor) {
  std::string_view name = util::cut_utf8(sig.name(), kMaxField);
  put(out, static_cast<uint16_t>(name.size()));
  out += name;
  put(out, sig.source());
  put(out, static_cast<uint8_t>(sig.target()));
  put(out, static_cast<uint8_t>(sig.offset().kind));
  const bool has_n = sig.offset().kind != Offset::Kind::Any;
  put(out, has_n ? sig.offset().n : uint64_t{0});
  put(out, sig.offset().kind == Offset::Kind::Range ? sig.offset().m : uint64_t{0});
  put(out, static_cast<uint32_t>(sig.hex().size()));
  out += sig.hex();
  put(out, sig.window() ? sig.window()->before : kNoWindow);
  put(out, sig.window() ? sig.window()->after : kNoWindow);
  anchor = anchor.substr(0, kMaxField);
  put(out, static_cast<uint16_t>(anchor.size()));
  out += anchor;
}

// Reads one record onto the ends of `sigs` and `anchors` (made in place: the arrays are the one
// copy, and the texts stay in the block).
bool read_record(util::ByteCursor& r, BodySigs::Signatures& sigs, BodySigs::Anchors& anchors) {
  uint16_t name_len = 0, source = 0;
  uint8_t target_code = 0, kind = 0;
  uint64_t n = 0, m = 0;
  uint32_t hex_len = 0, before = 0, after = 0;
  uint16_t anchor_len = 0;
  std::string_view name, hex, anchor_bytes;
  if (!r.read(name_len) || !r.take(name_len, name) || !util::is_utf8(name)) return false;
  if (!r.read(source) || !r.read(target_code) || !r.read(kind) || !r.read(n) || !r.read(m)) return false;
  auto target = target_from_code(target_code);
  if (!target || kind > 3) return false;
  if (!r.read(hex_len) || !r.take(hex_len, hex) || !util::is_utf8(hex)) return false;
  if (!r.read(before) || !r.read(after)) return false;
  if (!r.read(anchor_len) || anchor_len == 0 || !r.take(anchor_len, anchor_bytes)) return false;

  Offset offset;
  switch (static_cast<Offset::Kind>(kind)) {
    case Offset::Kind::Any:
      offset = Offset::any();
      break;
    case Offset::Kind::At:
      offset = Offset::at(n);
      break;
    case Offset::Kind::Range:
      offset = Offset::range(n, m);
      break;
    case Offset::Kind::FromEnd:
      offset = Offset::from_end(n);
      break;
  }
  std::optional<Window> window;
  if (before != kNoWindow && after != kNoWindow) window = Window{before, after};
  sigs.emplace_back(name, source, *target, offset, hex, window);
  anchors.push_back(anchor_bytes);
  return true;
}

}  // namespace

util::Json BodyRef::to_json() const {
  util::Json j = util::Json::object();
  j["off"] = off;
  j["len"] = len;
  j["count"] = count;
  util::Json names = util::Json::array();
  for (const auto& s : sources) names.push_back(util::text(s));
  j["sources"] = std::move(names);
  return j;
}

Result<BodyRef> BodyRef::from_json(const util::Json& value) {
  QUORLITH_ASSIGN_OR_RETURN(auto fields, util::Fields::of(value, {"off", "len", "count", "sources"}, "BodyRef"));
  BodyRef ref;
  QUORLITH_TRY(util::first_error({
      util::read_into(fields.u64("off"), ref.off),
      util::read_into(fields.u64("len"), ref.len),
      util::read_into(fields.u64("count"), ref.count),
      util::read_into(fields.strings("sources"), ref.sources),
  }));
  return ref;
}

Result<BodyRef> BodySigs::write_index(util::BlobWriter& writer) const {
  QUORLITH_ASSIGN_OR_RETURN(const uint64_t off, writer.align());
  BodyRef ref{off, 0, signatures_.size(), sources_};
  std::string stage;
  stage.reserve(kStage);
  for (size_t i = 0; i < signatures_.size(); ++i) {
    put_record(stage, signatures_[i], i < anchors_.size() ? anchors_[i] : std::string_view());
    if (stage.size() >= kStage) {
      QUORLITH_TRY(writer.write(stage));
      ref.len += stage.size();
      stage.clear();
    }
  }
  QUORLITH_TRY(writer.write(stage));
  ref.len += stage.size();
  return ref;
}

Result<PrefilterRef> BodySigs::write_prefilter(util::BlobWriter& writer) const {
  if (prefilter_) return prefilter_->write_index(writer);
  QUORLITH_ASSIGN_OR_RETURN(const uint64_t off, writer.align());
  return PrefilterRef{off, 0};
}

std::optional<BodySigs> BodySigs::from_index(std::string_view block, const BodyRef& ref,
                                             std::shared_ptr<const util::MappedFile> mapping,
                                             std::optional<std::string_view> prefilter_block) {
  // Each record takes at least kMinRecord bytes, so a larger count is damage, and memory is
  // reserved for no more records than the block can hold.
  if (ref.count > block.size() / kMinRecord) return std::nullopt;
  BodySigs set;
  set.signatures_.reserve(ref.count);
  set.anchors_.reserve(ref.count);
  // The prefilter's tables are checked beside the reading of the records: both mostly wait for
  // the file's pages.
  std::optional<Prefilter> stored;
  tbb::task_group beside;
  if (prefilter_block) beside.run([&] { stored = Prefilter::from_index(*prefilter_block, ref.count, mapping); });
  auto read_all = [&] {
    util::ByteCursor r(block);
    // The signatures' texts stay in the block; its pages are let go as the reading goes on, so
    // only those a scan uses come back.
    constexpr size_t kReleaseStep = 4 << 20;
    size_t released = 0;
    for (uint64_t i = 0; i < ref.count; ++i) {
      if (!read_record(r, set.signatures_, set.anchors_)) return false;
      if (mapping && r.position() - released >= kReleaseStep) {
        mapping->release(block.substr(released, r.position() - released));
        released = r.position();
      }
    }
    if (mapping) mapping->release(block.substr(released));
    return true;
  };
  bool read = false;
  try {
    read = read_all();
  } catch (...) {
    beside.wait();
    throw;
  }
  beside.wait();
  if (!read) return std::nullopt;
  set.sources_ = ref.sources;
  set.mapping_ = mapping;
  if (!prefilter_block) {
    set.build_prefilter();
    return set;
  }
  if (!stored) return std::nullopt;
  if (!set.signatures_.empty()) set.prefilter_ = std::make_unique<const Prefilter>(std::move(*stored));
  return set;
}

}  // namespace quorlith::ndb
