/*
 * Trims, parses and decodes short pieces of outside text. Integer parsing strips blanks on
 * request, then one sign, and checks the digits itself before converting. Percent decoding works
 * byte by byte and repairs the UTF-8 only once the whole result is built, since one character may
 * span several escapes.
 */
#include "companion/core/parsing.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "vantrel/text.h"

namespace companion {
namespace {

constexpr std::string_view BLANKS = " \t\r\n\f\v";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view trim_blanks(std::string_view text) {
  size_t begin = text.find_first_not_of(BLANKS);
  // Text made only of blanks must leave here, as substr throws when its start is npos.
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(BLANKS) - begin + 1);
}

std::optional<int64_t> parse_integer(std::string_view text, bool blanks_around) {
  std::string_view digits = blanks_around ? trim_blanks(text) : text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  // Only one sign has been removed, so "-", "+-5" and "12a" all give nullopt.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint64_t magnitude = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  constexpr auto MAX = std::numeric_limits<int64_t>::max();
  // The magnitude of "-9223372036854775808" is one above MAX, so it returns here with the minimum,
  // its exact value. The negation below therefore cannot overflow.
  if (error == std::errc::result_out_of_range || magnitude > uint64_t{MAX}) {
    return negative ? std::numeric_limits<int64_t>::min() : MAX;
  }
  return negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // "%41" becomes "A" (4 * 16 + 1 = 65), while "%4" and "%zz" keep their percent sign and pass
    // through as plain characters.
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      bytes += ' ';
    } else {
      bytes += c;
    }
  }
  return vantrel::utf8_sanitized(bytes);
}

}  // namespace companion
