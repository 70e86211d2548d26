// Whole-buffer digests: MD5, SHA-1 and SHA-256 of one file's bytes in a single pass.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "quorlith/util/digest.h"

namespace quorlith::hashes {

using Md5 = std::array<uint8_t, 16>;
using Sha1 = std::array<uint8_t, 20>;
using Sha256 = std::array<uint8_t, 32>;

// The bytes fed to the three digests at a time: small enough to stay in the core's cache while
// all three read them.
inline constexpr size_t kDigestStep = 256 << 10;

// The digests of one buffer, as raw bytes. Plain value, copied freely.
struct FileDigests {
  uint64_t size = 0;
  Md5 md5{};
  Sha1 sha1{};
  Sha256 sha256{};

  // One pass over the buffer in steps of kDigestStep, each fed to the three digests in turn.
  // Never fails; an empty buffer gives size 0 and the digests of empty input.
  static FileDigests of(std::string_view bytes);

  bool operator==(const FileDigests&) const = default;
};

// The three digests of a buffer that arrives piece by piece: each piece is fed to all three while
// it is in the cache. Used by one thread.
class Digester {
 public:
  Digester();
  void update(std::string_view piece);
  // The digests of everything fed; the digester cannot be fed afterwards.
  FileDigests finish();

 private:
  util::Digest md5_, sha1_, sha256_;
  uint64_t size_ = 0;
};

// Single digests of a buffer, for callers that need only one kind (PE sections).
Md5 md5_of(std::string_view bytes);
Sha1 sha1_of(std::string_view bytes);
Sha256 sha256_of(std::string_view bytes);

}  // namespace quorlith::hashes
