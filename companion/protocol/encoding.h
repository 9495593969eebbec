// Base64 and the cryptographic random source, through OpenSSL.
#ifndef COMPANION_PROTOCOL_ENCODING_H_
#define COMPANION_PROTOCOL_ENCODING_H_

#include <string>
#include <string_view>

namespace companion {

// Standard Base64 (RFC 4648 section 4) with padding.
std::string base64_encode(std::string_view bytes);
// URL-safe Base64 (RFC 4648 section 5) without trailing padding.
std::string base64url_encode(std::string_view bytes);
// Decodes standard or URL-safe Base64, padded or not; throws ValidationError on bad input.
std::string base64_decode(std::string_view text);

// `count` bytes from the system's cryptographic random source; throws on failure.
std::string random_bytes(size_t count);
// `count` random bytes as URL-safe Base64 without padding (session tokens, quote ids).
std::string random_token(size_t count);
// A random version-4 UUID as 32 lowercase hex digits without hyphens.
std::string random_uuid_hex();

}  // namespace companion

#endif  // COMPANION_PROTOCOL_ENCODING_H_
