/*
 * Computes digests with OpenSSL's EVP calls, kept behind a private Impl. The constructor picks the
 * algorithm and starts the context through reset(); update() feeds it and finish() ends it, after
 * which reset() must run before more input. The hex helpers run the same sequence on a fresh
 * object for each call.
 */
#include "quorlith/util/digest.h"

#include <stdexcept>

#include <openssl/evp.h>

namespace quorlith::util {

// Owns ctx and frees it even when the constructor throws, because impl_ is already built by then;
// md is borrowed from the statics in md_of() and must not be freed here.
struct Digest::Impl {
  EVP_MD_CTX* ctx = nullptr;
  const EVP_MD* md = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

namespace {

// Fetched once per process: the legacy EVP_sha256() objects make OpenSSL 3 look the
// implementation up again at every init, which dominates short inputs.
const EVP_MD* fetched(const char* name, const EVP_MD* legacy) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md ? md : legacy;
}

const EVP_MD* md_of(DigestKind kind) {
  // The first call fetches all three, whichever kind it asks for; static initialisation runs once
  // even when several threads arrive together.
  static const EVP_MD* const md5 = fetched("MD5", EVP_md5());
  static const EVP_MD* const sha1 = fetched("SHA1", EVP_sha1());
  static const EVP_MD* const sha256 = fetched("SHA256", EVP_sha256());
  switch (kind) {
    case DigestKind::Md5:
      return md5;
    case DigestKind::Sha1:
      return sha1;
    case DigestKind::Sha256:
      return sha256;
  }
  return sha256;
}

std::string hex_of(DigestKind kind, std::string_view bytes) {
  Digest d(kind);
  d.update(bytes);
  return to_hex(d.finish());
}

}  // namespace

Digest::Digest(DigestKind kind) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  impl_->md = md_of(kind);
  reset();
}

void Digest::reset() {
  // EVP_MD_CTX_new() returns null on failure, and the constructor leaves that case to this check.
  if (!impl_->ctx || EVP_DigestInit_ex2(impl_->ctx, impl_->md, nullptr) != 1)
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

std::string md5_hex(std::string_view bytes) { return hex_of(DigestKind::Md5, bytes); }
std::string sha1_hex(std::string_view bytes) { return hex_of(DigestKind::Sha1, bytes); }
std::string sha256_hex(std::string_view bytes) { return hex_of(DigestKind::Sha256, bytes); }

}  // namespace quorlith::util
