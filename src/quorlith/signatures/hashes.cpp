/*
 * Computes raw MD5, SHA-1 and SHA-256 values, either all three together through a Digester, which
 * also counts the bytes fed, or a single kind with one update over the whole buffer.
 */
#include "quorlith/signatures/hashes.h"

#include <algorithm>
#include <cstring>

#include "quorlith/util/digest.h"

namespace quorlith::hashes {
namespace {

template <size_t N>
void store(util::Digest& digest, std::array<uint8_t, N>& out) {
  const std::string raw = digest.finish();
  // The smaller length bounds the copy, so neither side is overrun; array bytes past a shorter
  // result keep the zeros the callers start with.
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
  Digester digester;
  // substr cuts the last piece to what is left: 600 KiB is fed as 256, 256 and 88 KiB.
  for (size_t at = 0; at < bytes.size(); at += kDigestStep) digester.update(bytes.substr(at, kDigestStep));
  return digester.finish();
}

Digester::Digester() : md5_(util::DigestKind::Md5), sha1_(util::DigestKind::Sha1), sha256_(util::DigestKind::Sha256) {}

void Digester::update(std::string_view piece) {
  md5_.update(piece);
  sha1_.update(piece);
  sha256_.update(piece);
  size_ += piece.size();
}

FileDigests Digester::finish() {
  FileDigests out;
  out.size = size_;
  store(md5_, out.md5);
  store(sha1_, out.sha1);
  store(sha256_, out.sha256);
  return out;
}

Md5 md5_of(std::string_view bytes) { return one<16>(util::DigestKind::Md5, bytes); }
Sha1 sha1_of(std::string_view bytes) { return one<20>(util::DigestKind::Sha1, bytes); }
Sha256 sha256_of(std::string_view bytes) { return one<32>(util::DigestKind::Sha256, bytes); }

}  // namespace quorlith::hashes
