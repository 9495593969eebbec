/*
 * Turns bytes into Base64 text and back, and draws random bytes, tokens and UUIDs from OpenSSL.
 * Both encoders share one loop and differ only in alphabet and padding, while the decoder accepts
 * either alphabet, even mixed in one text. Tokens and UUIDs build on random_bytes, so a failing
 * source throws before either is made.
 */
#include "companion/protocol/encoding.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

#include "companion/core/errors.h"
#include "vantrel/digest.h"

namespace companion {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The uint8_t casts keep a byte of 0x80 or more from sign-extending over its neighbours' bits.
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    text += alphabet[(n >> 18) & 63];
    text += alphabet[(n >> 12) & 63];
    text += alphabet[(n >> 6) & 63];
    text += alphabet[n & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The last one or two bytes sit at the top of the group above zero bits: a lone 0xFF gives
    // "/w", then "==" when padded.
    uint32_t n = uint8_t(bytes[i]) << 16;
    if (rest == 2) n |= uint8_t(bytes[i + 1]) << 8;
    text += alphabet[(n >> 18) & 63];
    text += alphabet[(n >> 12) & 63];
    if (rest == 2) text += alphabet[(n >> 6) & 63];
    if (pad) text.append(rest == 1 ? "==" : "=");
  }
  return text;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlSafe, false); }

std::string base64_decode(std::string_view text) {
  std::array<int, 256> value;
  value.fill(-1);
  for (int i = 0; i < 64; ++i) {
    value[uint8_t(kStandard[i])] = i;
    value[uint8_t(kUrlSafe[i])] = i;
  }
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One leftover character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) throw ValidationError("The Base64 text is not valid.");
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3 + 2);  // evidence is megabytes: grown byte by byte, it moved
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = value[uint8_t(c)];
    if (v < 0) throw ValidationError("The Base64 text is not valid.");
    // Old bits shifted off the top are already written; at most 12 are pending here.
    buffer = (buffer << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += char((buffer >> bits) & 0xff);
    }
  }
  return bytes;
}

std::string random_bytes(size_t count) {
  std::string bytes(count, '\0');
  if (count && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), int(count)) != 1) {
    throw std::runtime_error("The system's random source failed.");
  }
  return bytes;
}

std::string random_token(size_t count) { return base64url_encode(random_bytes(count)); }

std::string random_uuid_hex() {
  std::string bytes = random_bytes(16);
  // Sets the version and variant bits: 0xff becomes 0x4f here and 0xbf in byte 8.
  bytes[6] = char((uint8_t(bytes[6]) & 0x0f) | 0x40);
  bytes[8] = char((uint8_t(bytes[8]) & 0x3f) | 0x80);
  return vantrel::hex(bytes);
}

}  // namespace companion
