// Whole-buffer digests: MD5, SHA-1 and SHA-256 of one file's bytes in a single pass.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace quorlith::hashes {

using Md5 = std::array<uint8_t, 16>;
using Sha1 = std::array<uint8_t, 20>;
using Sha256 = std::array<uint8_t, 32>;

// The digests of one buffer, as raw bytes. Plain value, copied freely.
struct FileDigests {
  uint64_t size = 0;
  Md5 md5{};
  Sha1 sha1{};
  Sha256 sha256{};

  // One pass over the buffer in 256 KiB steps, each fed to the three digests in turn.
  // Never fails; an empty buffer gives size 0 and the digests of empty input.
  static FileDigests of(std::string_view bytes);

  bool operator==(const FileDigests&) const = default;
};

// Single digests of a buffer, for callers that need only one kind (PE sections).
Md5 md5_of(std::string_view bytes);
Sha1 sha1_of(std::string_view bytes);
Sha256 sha256_of(std::string_view bytes);

}  // namespace quorlith::hashes
