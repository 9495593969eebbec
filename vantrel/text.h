// Unicode text helpers: case folding and the path order used wherever names are sorted.
#ifndef VANTREL_TEXT_H_
#define VANTREL_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// True when `text` is well-formed UTF-8 (no surrogates, no overlong forms). Thread-safe.
bool valid_utf8(std::string_view text);

// Returns `text` with every byte that is not part of well-formed UTF-8 replaced by U+FFFD, so
// a name the file system stores as raw bytes can still be shown in a message. Thread-safe.
std::string utf8_sanitized(std::string_view text);

// The first `limit` code points of UTF-8 `text` (all of it when shorter); never splits a
// character. Thread-safe.
std::string first_code_points(std::string_view text, size_t limit);

// Full Unicode case folding (so "Straße" and "STRASSE" fold alike), without normalisation.
// Throws ValidationError when `text` is not valid UTF-8. Thread-safe.
std::string case_fold(std::string_view text);

// Upper-cases each code point by its simple mapping (".cr2" -> ".CR2"). Throws as case_fold
// does.
std::string upper_case(std::string_view text);

// True for the characters Unicode treats as white space (the ASCII controls \t\n\v\f\r and
// \x1c-\x1f, U+0085, and the space, line and paragraph separators). Thread-safe.
bool is_unicode_space(int32_t code_point);

// `text` without leading and trailing white space (inner white space kept). Bytes that are not
// UTF-8 are kept as they are. Thread-safe.
std::string trim_whitespace(std::string_view text);

// `text` with every run of white space replaced by one space, and none at either end.
std::string collapse_whitespace(std::string_view text);

// The number of code points in `text` (each byte that is not UTF-8 counts as one).
size_t code_point_count(std::string_view text);

// The order of names and paths everywhere: by case-folded text, then by the text itself, both
// compared by code point (the byte order of UTF-8). Throws as case_fold does.
bool folded_less(std::string_view a, std::string_view b);

// The first `count` characters (code points) of UTF-8 `text`, or all of it when shorter; bytes
// that are not UTF-8 count as one character each. Thread-safe.
std::string first_characters(std::string_view text, size_t count);

// The lines of `text` (UTF-8), split at line feeds, carriage returns, CR LF pairs, vertical
// tabs, form feeds, U+001C-U+001E, U+0085, U+2028 and U+2029, as Unicode-aware line readers
// split them; a final line break ends the last line rather than starting an empty one. Bytes
// that are not UTF-8 stay inside their line. The views point into `text`. Thread-safe.
std::vector<std::string_view> unicode_lines(std::string_view text);

}  // namespace vantrel

#endif  // VANTREL_TEXT_H_
