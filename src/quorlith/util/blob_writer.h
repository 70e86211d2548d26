// A counting, buffered writer of one binary file, so each block written knows its offset.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quorlith/util/error.h"

namespace quorlith::util {

// Writes through a 1 MiB buffer and counts every byte written. The descriptor stays the
// caller's: it flushes, syncs and closes it. Whatever is still buffered when the writer is
// dropped is discarded. Write errors read "writing {what}: …".
class BlobWriter {
 public:
  static constexpr size_t kBufferSize = 1 << 20;

  BlobWriter(int fd, std::string what);

  // Appends the bytes; the position advances by their length. Returns the first write error.
  Result<void> write(std::string_view bytes);
  // Pads with zero bytes up to the next multiple of 8 (nothing when already there) and
  // returns the new position.
  Result<uint64_t> align();
  // Hands everything buffered to the file.
  Result<void> flush();

  // Bytes written through this writer so far, buffered ones included.
  uint64_t position() const { return position_; }

 private:
  Error write_error(int err) const;

  int fd_;
  std::string what_;
  std::string buffer_;
  uint64_t position_ = 0;
};

}  // namespace quorlith::util
