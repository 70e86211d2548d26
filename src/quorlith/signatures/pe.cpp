#include "quorlith/signatures/pe.h"

#include "quorlith/util/coding.h"

namespace quorlith::pe {
namespace {

constexpr uint64_t kMaxSections = 96;
constexpr uint64_t kHeaderSize = 40;
// FileAlignment sits at the same place in the PE32 and PE32+ optional headers.
constexpr uint64_t kFileAlignmentAt = 36;
// ClamAV's fallback when sections disagree with the stated file alignment.
constexpr uint64_t kFallbackAlignment = 0x200;

uint64_t align_down(uint64_t value, uint64_t alignment) { return alignment ? value / alignment * alignment : value; }
uint64_t align_up(uint64_t value, uint64_t alignment) {
  return alignment ? (value / alignment + (value % alignment != 0)) * alignment : value;
}

struct RawHeader {
  uint64_t size;     // SizeOfRawData
  uint64_t pointer;  // PointerToRawData
};

}  // namespace

std::optional<std::vector<Section>> sections(std::string_view b) {
  const uint64_t len = b.size();
  if (len < 64 || b[0] != 'M' || b[1] != 'Z') return std::nullopt;
  util::ByteCursor in(b);
  uint32_t pe = 0;
  uint16_t count = 0, optional_size = 0;
  std::string_view signature;
  if (!in.seek(60) || !in.read(pe) || !in.seek(pe) || !in.take(4, signature) ||
      signature != std::string_view("PE\0\0", 4))
    return std::nullopt;
  if (!in.seek(uint64_t{pe} + 6) || !in.read(count) || !in.seek(uint64_t{pe} + 20) || !in.read(optional_size))
    return std::nullopt;
  if (count < 1 || count > kMaxSections) return std::nullopt;

  // An optional header too short to hold the alignment leaves the raw fields unaligned.
  uint32_t alignment = 0;
  const uint64_t optional_at = uint64_t{pe} + 24;
  if (optional_size >= kFileAlignmentAt + 4 && in.seek(optional_at + kFileAlignmentAt)) in.read(alignment);

  std::vector<RawHeader> headers;
  headers.reserve(count);
  const uint64_t table = optional_at + optional_size;
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t size = 0, pointer = 0;
    if (!in.seek(table + kHeaderSize * i + 16) || !in.read(size) || !in.read(pointer)) return std::nullopt;
    headers.push_back({size, pointer});
  }

  // A section placed on a 512-byte boundary that the stated alignment does not divide
  // means the stated alignment is wrong; ClamAV then reads every section at 512.
  if (alignment != kFallbackAlignment) {
    for (const auto& h : headers) {
      if (alignment && h.size && h.pointer % alignment && h.pointer % kFallbackAlignment == 0) {
        alignment = kFallbackAlignment;
        break;
      }
    }
  }

  std::vector<Section> out;
  out.reserve(count);
  for (const auto& h : headers) {
    const uint64_t raw = align_down(h.pointer, alignment);
    uint64_t size = align_up(h.size, alignment);
    if (size == 0 || raw >= len) continue;
    if (size > len - raw) size = len - raw;
    out.push_back({b.substr(raw, size), size});
  }
  return out;
}

}  // namespace quorlith::pe
