/*
 * Turns raw request text into the structures the server works on. A head is cut into lines, then
 * into method, target, version and header pairs; the target is split on its own, and its query
 * part can then go through form decoding. No state is kept between calls. A malformed head yields
 * nullopt, while a bad body throws ValidationError.
 */
#include "companion/http/http_request.h"

#include <algorithm>
#include <cctype>

#include "companion/core/errors.h"
#include "companion/core/parsing.h"

namespace companion {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter because tolower is undefined for a negative char, which bytes from
           // 0x80 up can be.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::vector<std::string> RequestHead::values(std::string_view name) const {
  std::vector<std::string> found;
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_case(key, name)) found.push_back(value);
  }
  return found;
}

std::optional<std::string> RequestHead::first(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<RequestHead> parse_request_head(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    // Without a further newline, end is npos and the rest of the text is the last line.
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  if (lines.empty()) return std::nullopt;

  RequestHead head;
  std::string_view request_line = lines[0];
  size_t first_space = request_line.find(' ');
  size_t last_space = request_line.rfind(' ');
  // Equal positions mean a single space, so "GET /" is refused for lacking a version.
  if (first_space == std::string_view::npos || first_space == last_space) return std::nullopt;
  head.method = request_line.substr(0, first_space);
  head.target = request_line.substr(first_space + 1, last_space - first_space - 1);
  head.version = request_line.substr(last_space + 1);
  // The target spans from the first space to the last, so "GET /a b HTTP/1.1" gives "/a b" and
  // fails here on its inner space.
  if (head.method.empty() || !std::all_of(head.method.begin(), head.method.end(), is_token_char) ||
      head.target.empty() || head.target.find_first_of(" \t") != std::string::npos ||
      (head.version != "HTTP/1.0" && head.version != "HTTP/1.1")) {
    return std::nullopt;
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    std::string_view name = line.substr(0, colon);
    // Blanks are not token characters, so this refuses both "Host : x" and a folded line that
    // happens to contain a colon.
    if (!std::all_of(name.begin(), name.end(), is_token_char)) return std::nullopt;
    head.headers.emplace_back(name, trim_blanks(line.substr(colon + 1)));
  }
  return head;
}

Target split_target(std::string_view target) {
  Target parts;
  size_t colon = target.find(':');
  // Requiring a leading letter keeps a path such as "/a:b" from being read as a scheme; colon > 0
  // also ensures target[0] exists.
  if (colon != std::string_view::npos && colon > 0 &&
      std::isalpha(static_cast<unsigned char>(target[0])) &&
      std::all_of(target.begin(), target.begin() + colon, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      })) {
    parts.scheme = target.substr(0, colon);
    target.remove_prefix(colon + 1);
  }
  if (target.substr(0, 2) == "//") {
    size_t end = target.find_first_of("/?#", 2);
    // The end index counts the two slashes, hence end - 2: for "//host/x" it is 6, giving four
    // characters.
    parts.host = target.substr(2, end == std::string_view::npos ? end : end - 2);
    target.remove_prefix(end == std::string_view::npos ? target.size() : end);
  }
  // The fragment is cut before the query, so "/a#b?c" has the fragment "b?c" and no query.
  if (size_t hash = target.find('#'); hash != std::string_view::npos) {
    parts.fragment = target.substr(hash + 1);
    target = target.substr(0, hash);
  }
  if (size_t question = target.find('?'); question != std::string_view::npos) {
    parts.query = target.substr(question + 1);
    target = target.substr(0, question);
  }
  parts.path = target;
  return parts;
}

Query parse_query(std::string_view query) {
  Query decoded;
  while (true) {
    size_t end = query.find('&');
    std::string_view pair = query.substr(0, end);
    size_t equals = pair.find('=');
    // For "a=", equals + 1 is 2, the pair's size, so it is dropped. Splitting comes before
    // decoding, so an encoded "&" or "=" stays part of its name or value.
    if (equals != std::string_view::npos && equals + 1 < pair.size()) {
      decoded[percent_decode(pair.substr(0, equals), true)].push_back(
          percent_decode(pair.substr(equals + 1), true));
    }
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return decoded;
}

vantrel::Json parse_json_body(std::string_view text) {
  vantrel::Json value;
  try {
    // The callback runs during parsing, so a body nested too deeply is abandoned before the rest
    // is read.
    value = vantrel::Json::parse(text, [](int depth, vantrel::Json::parse_event_t, vantrel::Json&) {
      if (depth > MAX_JSON_DEPTH) throw ValidationError("The JSON request is nested too deeply.");
      return true;
    });
  } catch (const vantrel::Json::exception& error) {
    // Syntax errors and numbers beyond what a double holds alike.
    throw ValidationError(error.what());
  }
  // Arrays and bare values are valid JSON and parse without error, so they are turned away here.
  if (!value.is_object()) throw ValidationError("A JSON object is required.");
  return value;
}

}  // namespace companion
