/*
 * Wraps an OpenSSL digest context for data fed in pieces, and offers a one-call hash that reuses
 * one context per thread. OpenSSL failures become std::runtime_error.
 */
#include "vantrel/digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace vantrel {

struct Sha256::Context {
  EVP_MD_CTX* md = nullptr;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  context_->md = EVP_MD_CTX_new();
  if (context_->md == nullptr || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here; freeing
    // null does nothing.
    EVP_MD_CTX_free(context_->md);
    throw std::runtime_error("SHA-256 is not available.");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_->md); }

void Sha256::restart() {
  // No digest named: the context keeps the one it was set up with, without looking it up again.
  if (EVP_DigestInit_ex(context_->md, nullptr, nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available.");
  }
}

void Sha256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

void Sha256::update(const void* data, size_t size) {
  // Empty input skips OpenSSL, so a null pointer with size 0 is accepted.
  if (size != 0 && EVP_DigestUpdate(context_->md, data, size) != 1) {
    throw std::runtime_error("SHA-256 update failed.");
  }
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->md, digest, &length) != 1) {
    throw std::runtime_error("SHA-256 finalisation failed.");
  }
  return hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string sha256_hex(std::string_view bytes) {
  thread_local Sha256 digest;
  // The previous call on this thread finished the digest or threw midway, so it must restart
  // before new data.
  digest.restart();
  digest.update(bytes);
  return digest.hex_digest();
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  // Unsigned bytes keep the shift within 0 to 15: 0xA7 gives "a7".
  for (unsigned char byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

}  // namespace vantrel
