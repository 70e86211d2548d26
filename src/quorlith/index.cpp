/*
 * Collects small writes to an index file in a buffer and counts the bytes accepted, so that align
 * can pad to a multiple of 8.
 */
#include "quorlith/index.h"

#include "quorlith/util/fs.h"

namespace quorlith::index {

BlobWriter::BlobWriter(int fd) : fd_(fd) { buffer_.reserve(kBufferSize); }

Result<void> BlobWriter::flush() {
  if (buffer_.empty()) return {};
  const int err = util::write_all(fd_, buffer_);
  // Cleared on failure too, so a later flush does not repeat these bytes.
  buffer_.clear();
  if (err != 0) return std::unexpected(errno_error("writing the index file", err));
  return {};
}

Result<void> BlobWriter::write(std::string_view bytes) {
  position_ += bytes.size();
  if (buffer_.size() + bytes.size() <= kBufferSize) {
    buffer_.append(bytes);
    return {};
  }
  // Earlier bytes must go out first, or a large run written directly would overtake them.
  if (auto r = flush(); !r) return r;
  // Large runs skip the buffer rather than being copied through it.
  if (bytes.size() >= kBufferSize) {
    if (const int err = util::write_all(fd_, bytes); err != 0)
      return std::unexpected(errno_error("writing the index file", err));
    return {};
  }
  buffer_.append(bytes);
  return {};
}

Result<uint64_t> BlobWriter::align() {
  static constexpr char kZeros[8] = {};
  // Position 13 needs 3 zeros; at 16 the outer % 8 turns 8 into 0.
  const uint64_t pad = (8 - position_ % 8) % 8;
  if (pad)
    if (auto r = write(std::string_view(kZeros, pad)); !r) return std::unexpected(r.error());
  return position_;
}

}  // namespace quorlith::index
