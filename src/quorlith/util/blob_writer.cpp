/*
 * Gathers small writes in memory and passes them to the descriptor when the buffer would overflow
 * or on a flush, while a running position counts bytes as they are accepted.
 */
#include "quorlith/util/blob_writer.h"

#include <fmt/format.h>

#include "quorlith/util/fs.h"

namespace quorlith::util {

BlobWriter::BlobWriter(int fd, std::string what) : fd_(fd), what_(std::move(what)) { buffer_.reserve(kBufferSize); }

Error BlobWriter::write_error(int err) const { return errno_error(fmt::format("writing {}", what_), err); }

Result<void> BlobWriter::flush() {
  if (buffer_.empty()) return {};
  const int err = write_all(fd_, buffer_);
  // Cleared even after a failure, so a later flush does not send the same bytes twice.
  buffer_.clear();
  if (err != 0) return std::unexpected(write_error(err));
  return {};
}

Result<void> BlobWriter::write(std::string_view bytes) {
  position_ += bytes.size();
  if (buffer_.size() + bytes.size() <= kBufferSize) {
    buffer_.append(bytes);
    return {};
  }
  // What is buffered must reach the file before these bytes, or they would land out of order.
  if (auto r = flush(); !r) return r;
  // Large runs skip the buffer rather than being copied through it.
  if (bytes.size() >= kBufferSize) {
    if (const int err = write_all(fd_, bytes); err != 0) return std::unexpected(write_error(err));
    return {};
  }
  buffer_.append(bytes);
  return {};
}

Result<uint64_t> BlobWriter::align() {
  static constexpr char kZeros[8] = {};
  // At position 13 the pad is 3, giving 16; at 16 the inner result is 8, which the outer remainder
  // turns into 0.
  const uint64_t pad = (8 - position_ % 8) % 8;
  if (pad) QUORLITH_TRY(write(std::string_view(kZeros, pad)));
  return position_;
}

}  // namespace quorlith::util
