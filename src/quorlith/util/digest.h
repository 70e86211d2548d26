// MD5, SHA-1 and SHA-256 over OpenSSL's EVP interface, streaming or in one call.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "quorlith/util/hex.h"  // digests are handed out as hex

namespace quorlith::util {

enum class DigestKind { Md5, Sha1, Sha256 };

// One running digest. Feed it with update(), read it once with finish().
class Digest {
 public:
  explicit Digest(DigestKind kind);
  ~Digest();
  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;

  void update(std::string_view bytes);
  // The raw digest (16, 20 or 32 bytes); the digest cannot be fed afterwards.
  std::string finish();
  // Starts over, as if new: many small inputs (a digest chain) reuse one context.
  void reset();

  static size_t size_of(DigestKind kind);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One-shot digests as lower-case hex.
std::string md5_hex(std::string_view bytes);
std::string sha1_hex(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace quorlith::util
