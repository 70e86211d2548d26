#include "quorlith/util/digest.h"

#include <stdexcept>

#include <openssl/evp.h>

namespace quorlith::util {

struct Digest::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

namespace {

const EVP_MD* md_of(DigestKind kind) {
  switch (kind) {
    case DigestKind::Md5:
      return EVP_md5();
    case DigestKind::Sha1:
      return EVP_sha1();
    case DigestKind::Sha256:
      return EVP_sha256();
  }
  return EVP_sha256();
}

std::string hex_of(DigestKind kind, std::string_view bytes) {
  Digest d(kind);
  d.update(bytes);
  return to_hex(d.finish());
}

}  // namespace

Digest::Digest(DigestKind kind) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, md_of(kind), nullptr) != 1)
    throw std::runtime_error("OpenSSL digest could not start");
}

Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::update(std::string_view bytes) { EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()); }

std::string Digest::finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->ctx, out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

size_t Digest::size_of(DigestKind kind) {
  switch (kind) {
    case DigestKind::Md5:
      return 16;
    case DigestKind::Sha1:
      return 20;
    case DigestKind::Sha256:
      return 32;
  }
  return 0;
}

std::string to_hex(std::string_view raw) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string md5_hex(std::string_view bytes) { return hex_of(DigestKind::Md5, bytes); }
std::string sha1_hex(std::string_view bytes) { return hex_of(DigestKind::Sha1, bytes); }
std::string sha256_hex(std::string_view bytes) { return hex_of(DigestKind::Sha256, bytes); }

bool is_lower_hex(std::string_view text, size_t n) {
  if (text.size() != n) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace quorlith::util
