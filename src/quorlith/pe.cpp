#include "quorlith/pe.h"

#include "quorlith/util/coding.h"

namespace quorlith::pe {
namespace {

using util::u16_at;
using util::u32_at;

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
  const uint64_t pe = u32_at(b, 60);
  if (pe + 4 > len || std::memcmp(b.data() + pe, "PE\0\0", 4) != 0) return std::nullopt;
  if (pe + 8 > len || pe + 22 > len) return std::nullopt;
  const uint64_t count = u16_at(b, pe + 6);
  const uint64_t optional_size = u16_at(b, pe + 20);
  if (count < 1 || count > kMaxSections) return std::nullopt;

  // An optional header too short to hold the alignment leaves the raw fields unaligned.
  uint64_t alignment = 0;
  const uint64_t optional_at = pe + 24;
  if (optional_size >= kFileAlignmentAt + 4 && optional_at + kFileAlignmentAt + 4 <= len)
    alignment = u32_at(b, optional_at + kFileAlignmentAt);

  std::vector<RawHeader> headers;
  headers.reserve(count);
  const uint64_t table = optional_at + optional_size;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t h = table + kHeaderSize * i;
    if (h + 24 > len) return std::nullopt;
    headers.push_back({u32_at(b, h + 16), u32_at(b, h + 20)});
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
