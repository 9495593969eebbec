/*
 * Checks, folds, trims, cuts and splits UTF-8 text that may hold malformed bytes. Functions that
 * need whole characters walk the text with for_each_code_point, which reports a malformed byte as
 * -1; the caller decides whether that means failure, a replacement character or a byte to keep.
 * Cutting by length and splitting into lines look at raw bytes instead, relying on how UTF-8 marks
 * continuation bytes. No state is shared between calls.
 */
#include "vantrel/text.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

#include "vantrel/errors.h"

namespace vantrel {
namespace {

bool is_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Calls `each(code_point, bytes)` for every well-formed character and `each(-1, byte)` for every
// byte that does not start one.
template <typename Each>
void for_each_code_point(std::string_view text, Each each) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_ssize_t at = 0;
  while (at < size) {
    utf8proc_int32_t code_point = -1;
    utf8proc_ssize_t length = utf8proc_iterate(bytes + at, size - at, &code_point);
    // utf8proc_iterate reports a malformed sequence with a negative length. Stepping a single byte
    // keeps the loop moving and lets a good character right after the bad byte be found.
    if (length <= 0) {
      code_point = -1;
      length = 1;
    }
    each(code_point, text.substr(static_cast<size_t>(at), static_cast<size_t>(length)));
    at += length;
  }
}

// The quoted text is sanitized first, so the message itself is valid UTF-8 whatever bytes caused
// it.
[[noreturn]] void throw_invalid(std::string_view text) {
  throw ValidationError("Text is not valid UTF-8: " + utf8_sanitized(text));
}

}  // namespace

bool valid_utf8(std::string_view text) {
  if (is_ascii(text)) return true;
  bool valid = true;
  for_each_code_point(text, [&](int32_t code_point, std::string_view) {
    if (code_point < 0) valid = false;
  });
  return valid;
}

std::string utf8_sanitized(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for_each_code_point(text, [&](int32_t code_point, std::string_view bytes) {
    if (code_point < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out += bytes;
    }
  });
  return out;
}

std::string first_code_points(std::string_view text, size_t limit) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes look like 10xxxxxx; any other byte starts a character. With limit 2,
    // "añb" (61 C3 B1 62) passes the starts at offsets 0 and 1 and is cut at the third start,
    // offset 3, giving "añ".
    bool starts_character = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts_character && seen++ == limit) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

std::string case_fold(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  utf8proc_uint8_t* folded = nullptr;
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &folded, UTF8PROC_CASEFOLD);
  // utf8proc_map returns a negative code for malformed input; otherwise it hands over a malloc'd
  // buffer, which must go back through free even if building the string throws.
  if (length < 0) throw_invalid(text);
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(folded, &std::free);
  return std::string(reinterpret_cast<const char*>(folded), static_cast<size_t>(length));
}

std::string upper_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_code_point(text, [&](int32_t code_point, std::string_view) {
    if (code_point < 0) throw_invalid(text);
    utf8proc_uint8_t encoded[4];
    const utf8proc_ssize_t written = utf8proc_encode_char(utf8proc_toupper(code_point), encoded);
    out.append(reinterpret_cast<const char*>(encoded), static_cast<size_t>(written));
  });
  return out;
}

bool is_unicode_space(int32_t code_point) {
  if ((code_point >= 0x09 && code_point <= 0x0d) || (code_point >= 0x1c && code_point <= 0x20) ||
      code_point == 0x85) {
    return true;
  }
  // Also turns away the -1 that marks a malformed byte before it reaches the category lookup.
  if (code_point < 0x80) return false;
  const utf8proc_category_t category = utf8proc_category(code_point);
  return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL ||
         category == UTF8PROC_CATEGORY_ZP;
}

std::string trim_whitespace(std::string_view text) {
  // Collapsing would also change inner runs: find the first and last non-space characters.
  size_t begin = std::string_view::npos;
  size_t end = 0;
  size_t at = 0;
  for_each_code_point(text, [&](int32_t code_point, std::string_view bytes) {
    // Each character that is not a space moves end forward, so inner spaces stay: " a b " gives
    // begin 1 and end 4, hence "a b".
    if (code_point < 0 || !is_unicode_space(code_point)) {
      if (begin == std::string_view::npos) begin = at;
      end = at + bytes.size();
    }
    at += bytes.size();
  });
  return begin == std::string_view::npos ? std::string()
                                         : std::string(text.substr(begin, end - begin));
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for_each_code_point(text, [&](int32_t code_point, std::string_view bytes) {
    if (code_point >= 0 && is_unicode_space(code_point)) {
      // Spaces before the first kept character leave this false; spaces at the end set it, but
      // nothing follows to write the space out.
      pending_space = !out.empty();
      return;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += bytes;
  });
  return out;
}

size_t code_point_count(std::string_view text) {
  size_t count = 0;
  for_each_code_point(text, [&](int32_t, std::string_view) { ++count; });
  return count;
}

bool folded_less(std::string_view a, std::string_view b) {
  const std::string fa = case_fold(a);
  const std::string fb = case_fold(b);
  // Texts that differ only in case, such as "A" and "a", still get a fixed order, so two texts tie
  // only when their bytes are identical.
  if (fa != fb) return fa < fb;
  return a < b;
}

std::string first_characters(std::string_view text, size_t count) {
  size_t at = 0;
  for (size_t seen = 0; at < text.size(); ++at) {
    // The break leaves at on the first byte after the cut; without it, at reaches text.size() and
    // the whole text is returned.
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && seen++ == count) break;
  }
  return std::string(text.substr(0, at));
}

std::vector<std::string_view> unicode_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    size_t width = 0;
    if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1C && c <= 0x1E)) {
      width = 1;
    } else if (c == '\r') {
      // A CR LF pair is one break: "a\r\nb" gives "a" and "b" with no empty line between.
      width = at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
    } else if (text.substr(at, 2) == "\xC2\x85") {
      width = 2;
    } else if (text.substr(at, 3) == "\xE2\x80\xA8" || text.substr(at, 3) == "\xE2\x80\xA9") {
      width = 3;
    }
    if (width == 0) {
      ++at;
      continue;
    }
    lines.push_back(text.substr(start, at - start));
    at += width;
    start = at;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

}  // namespace vantrel
