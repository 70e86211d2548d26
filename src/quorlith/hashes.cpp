/*
 * Computes MD5, SHA-1 and SHA-256 over bytes already in memory. FileDigests::of feeds three
 * digests side by side, while the single-kind functions share the template one; both routes end in
 * store, which turns the finished digest string into a fixed array.
 */
#include "quorlith/hashes.h"

#include <algorithm>
#include <cstring>

#include "quorlith/util/digest.h"

namespace quorlith::hashes {
namespace {

constexpr size_t kStep = 256 << 10;

template <size_t N>
void store(util::Digest& digest, std::array<uint8_t, N>& out) {
  const std::string raw = digest.finish();
  // The smaller length bounds the copy, so neither side is overrun.
  std::memcpy(out.data(), raw.data(), std::min(raw.size(), N));
}

template <size_t N>
std::array<uint8_t, N> one(util::DigestKind kind, std::string_view bytes) {
  util::Digest digest(kind);
  digest.update(bytes);
  std::array<uint8_t, N> out{};
  store(digest, out);
  return out;
}

}  // namespace

FileDigests FileDigests::of(std::string_view bytes) {
  util::Digest md5(util::DigestKind::Md5), sha1(util::DigestKind::Sha1), sha256(util::DigestKind::Sha256);
  // Stepping keeps each chunk in the core's cache while all three digests read it.
  for (size_t at = 0; at < bytes.size(); at += kStep) {
    // substr cuts the last step to what is left: 600 KiB gives 256, 256 and 88 KiB.
    const std::string_view step = bytes.substr(at, kStep);
    md5.update(step);
    sha1.update(step);
    sha256.update(step);
  }
  FileDigests out;
  out.size = bytes.size();
  store(md5, out.md5);
  store(sha1, out.sha1);
  store(sha256, out.sha256);
  return out;
}

Md5 md5_of(std::string_view bytes) { return one<16>(util::DigestKind::Md5, bytes); }
Sha1 sha1_of(std::string_view bytes) { return one<20>(util::DigestKind::Sha1, bytes); }
Sha256 sha256_of(std::string_view bytes) { return one<32>(util::DigestKind::Sha256, bytes); }

}  // namespace quorlith::hashes
