// The sections of a PE (Windows executable) file held in memory, as ClamAV hashes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quorlith::pe {

// One section's raw bytes, borrowed from the caller's buffer.
struct Section {
  std::string_view data;
  uint64_t size = 0;  // always data.size()
};

// The sections of a PE file, in section-table order, or none when the buffer is not a PE
// file this reader accepts or its section table is cut short (the list may be empty).
// Offsets and sizes follow the file alignment the way ClamAV's section signatures
// (.mdb/.msb) expect: the raw pointer rounded down and the raw size rounded up to the
// alignment, a section running past the end of the buffer cut at the end, a section
// starting at or past the end, or with no raw data, left out. Copies no section bytes.
std::optional<std::vector<Section>> sections(std::string_view buffer);

}  // namespace quorlith::pe
