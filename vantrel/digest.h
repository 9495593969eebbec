// SHA-256 digests in lowercase hexadecimal, through OpenSSL.
#ifndef VANTREL_DIGEST_H_
#define VANTREL_DIGEST_H_

#include <memory>
#include <string>
#include <string_view>

namespace vantrel {

// Returns the SHA-256 of `bytes` as 64 lowercase hex digits. Thread-safe.
std::string sha256_hex(std::string_view bytes);

// An incremental SHA-256 for data that arrives in pieces (files read in chunks).
// One instance belongs to one thread at a time. Setting one up costs more than hashing a small
// file, so a thread that hashes many keeps one and restarts it.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Forgets everything fed so far, also after hex_digest() or a failed update.
  void restart();
  void update(std::string_view bytes);
  void update(const void* data, size_t size);
  // Returns the digest as 64 lowercase hex digits; only restart() may follow.
  std::string hex_digest();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// Lowercase hex text of raw bytes.
std::string hex(std::string_view bytes);

}  // namespace vantrel

#endif  // VANTREL_DIGEST_H_
