// Reading the small pieces of text that arrive from outside: command lines, environment
// variables, HTTP headers and form-encoded queries. One reading of each, shared by every caller.
#ifndef COMPANION_CORE_PARSING_H_
#define COMPANION_CORE_PARSING_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace companion {

// `text` without leading and trailing ASCII blanks (space, tab, CR, LF, FF, VT).
std::string_view trim_blanks(std::string_view text);

// The decimal integer that `text` spells: an optional "+" or "-", then digits only; with
// `blanks_around`, ASCII blanks before and after are allowed too. A value beyond 64 bits
// saturates to the int64_t limit of its sign. nullopt for anything else (empty text included).
std::optional<int64_t> parse_integer(std::string_view text, bool blanks_around = true);

// Percent-decodes `text` ("+" as a space when `plus_is_space`); malformed escapes are kept as
// they are and invalid UTF-8 sequences become U+FFFD.
std::string percent_decode(std::string_view text, bool plus_is_space);

}  // namespace companion

#endif  // COMPANION_CORE_PARSING_H_
