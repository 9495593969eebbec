/*
 * Ranks photo rows against a text query and filters, and explains each hit. A row's words are
 * normalised into one buffer of eight fields, heaviest first; the query is cut into tokens, which
 * become filters or concepts with synonyms. `ranked` demands that every concept is found, adds up
 * points and sorts, and `page_of` cuts out the requested page. Text and query must go through the
 * same `append_normal`, or equal words would no longer meet. The overloads differ in whether a
 * row's search text is made during the search or was made before it.
 */
#include "companion/search/search.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>

#include "companion/core/errors.h"
#include "vantrel/text.h"

namespace companion {
namespace {

constexpr std::string_view FOCUS_MESSAGE =
    "focus filter must be sharp, slightly_soft, missed_focus, or uncertain";
constexpr std::string_view QUALITY_MESSAGE = "quality filter must be top";
constexpr std::array<std::string_view, 4> FOCUS_VALUES = {"sharp", "slightly_soft", "missed_focus",
                                                          "uncertain"};

// A part of a file or folder name counts for less than a whole word of it.
constexpr int PATH_FRAGMENT_POINTS = 1;

struct Field {
  std::string_view name;
  int weight;
};
// The order matters: among equal points the earlier field explains the hit.
constexpr std::array<Field, 8> FIELD_WEIGHTS = {{{"keyword", 9},
                                                 {"caption", 7},
                                                 {"subject", 6},
                                                 {"focus", 5},
                                                 {"quality reason", 4},
                                                 {"review reason", 3},
                                                 {"blur type", 2},
                                                 {"path", 1}}};

// The order of the groups and of their words decides which synonym explains a hit.
const std::vector<std::vector<std::string_view>> SYNONYM_GROUPS = {
    {"sharp", "in focus", "focused", "crisp", "clear detail"},
    {"soft", "slightly soft", "out of focus", "blurred", "blurry", "defocus"},
    {"person", "people", "portrait", "face", "human"},
    {"bike", "bicycle", "cycling", "cyclist", "rider"},
    {"car", "automobile", "vehicle"},
    {"dog", "canine", "puppy"},
    {"wedding", "bride", "groom", "ceremony", "reception"},
    {"action", "sport", "sports", "motion"},
    {"night", "evening", "dark"},
    {"backlit", "backlight", "rim light"},
};

void append_utf8(std::string& out, utf8proc_int32_t code_point) {
  utf8proc_uint8_t bytes[4];
  const auto length = utf8proc_encode_char(code_point, bytes);
  out.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
}

// Calls `each(code_point, offset)` for every code point of `text` with its byte offset; a byte
// that does not start valid UTF-8 is passed as code point -1 and skipped alone.
template <typename Each>
void for_each_code_point(std::string_view text, Each each) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  size_t at = 0;
  while (at < text.size()) {
    if (bytes[at] < 0x80) {
      each(static_cast<utf8proc_int32_t>(bytes[at]), at);
      ++at;
      continue;
    }
    utf8proc_int32_t code_point = -1;
    const auto length =
        utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &code_point);
    // utf8proc reports a bad sequence with a length that is not positive. Stepping one byte then
    // guarantees progress and lets the next valid character be found.
    each(length > 0 ? code_point : -1, at);
    at += length > 0 ? static_cast<size_t>(length) : 1;
  }
}

// Decomposes one code point with the given utf8proc options and calls `each` on every result.
template <typename Each>
void map_code_point(utf8proc_int32_t code_point, int options, Each each) {
  // Room enough for ordinary characters. When it is not, utf8proc answers with the size it needs,
  // and the second call below uses exactly that. An error is a negative count: it takes the short
  // branch and emits nothing.
  utf8proc_int32_t buffer[32];
  int boundary = 0;
  auto count = utf8proc_decompose_char(code_point, buffer, 32,
                                       static_cast<utf8proc_option_t>(options), &boundary);
  if (count <= 32) {
    for (utf8proc_ssize_t i = 0; i < count; ++i) each(buffer[i]);
    return;
  }
  std::vector<utf8proc_int32_t> large(static_cast<size_t>(count));
  count = utf8proc_decompose_char(code_point, large.data(), count,
                                  static_cast<utf8proc_option_t>(options), &boundary);
  for (utf8proc_ssize_t i = 0; i < count; ++i) each(large[static_cast<size_t>(i)]);
}

// Letters and numbers of any script count as word characters. The two ranges rely on the order of
// utf8proc's category constants. Punctuation such as "_" is outside them, so "GALA_0201.JPG"
// becomes the words "gala 0201 jpg".
bool is_word(utf8proc_int32_t code_point) {
  const auto category = utf8proc_category(code_point);
  return (category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_LO) ||
         (category >= UTF8PROC_CATEGORY_ND && category <= UTF8PROC_CATEGORY_NO);
}

// A JSON value as search text: empty for null, false, zero and empty containers.
std::string text_form(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  if (value.is_boolean()) return value.get<bool>() ? "true" : "";
  if (value.is_number()) return value == 0 ? "" : value.dump();
  return value.empty() ? "" : value.dump();
}

// Yields a shared null when `object` is no object or lacks the key, so lookups can be chained
// without checks between them. Otherwise the reference points into `object` and lives no longer
// than it does.
const Json& member(const Json& object, const char* key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  const auto found = object.find(key);
  return found == object.end() ? null_value : *found;
}

// Appends the normalised words of `text` to `out`, each followed by one space. ASCII, by far
// the most common text, takes a short path that gives the same result.
void append_normal(std::string& out, std::string_view text) {
  // Tracks whether a word is open, so that a run of separators writes one space and leading ones
  // write none: "Red-Jacket!" becomes "red jacket ".
  bool in_word = false;
  auto end_word = [&] {
    if (in_word) out += ' ';
    in_word = false;
  };
  auto emit = [&](utf8proc_int32_t code_point) {
    // A combining accent is dropped without ending the word. This must come before the word test,
    // which would otherwise split the word at the accent.
    if (utf8proc_get_property(code_point)->combining_class != 0) return;
    if (!is_word(code_point)) return end_word();
    append_utf8(out, code_point);
    in_word = true;
  };
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  size_t at = 0;
  while (at < text.size()) {
    const auto byte = bytes[at];
    if (byte < 0x80) {
      if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9')) {
        out += static_cast<char>(byte);
        in_word = true;
      } else if (byte >= 'A' && byte <= 'Z') {
        out += static_cast<char>(byte + 32);
        in_word = true;
      } else {
        end_word();
      }
      ++at;
      continue;
    }
    utf8proc_int32_t code_point = -1;
    const auto length =
        utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &code_point);
    if (length <= 0) {
      end_word();
      ++at;
      continue;
    }
    // Breaks a character into its base form and marks, and folds its case: "É" becomes "e" plus an
    // accent, which `emit` drops, so "CAFÉ" and "cafe" normalise alike.
    map_code_point(code_point, UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT | UTF8PROC_CASEFOLD, emit);
    at += static_cast<size_t>(length);
  }
  end_word();
}

void append_value(std::string& out, const Json& value) {
  if (value.is_string()) return append_normal(out, value.get_ref<const std::string&>());
  append_normal(out, text_form(value));
}

// Appends each item of a list value; any other value counts as a one-item list.
template <typename AppendItem>
void append_items(const Json& value, AppendItem append_item) {
  if (!value.is_array()) return append_item(value);
  for (const auto& item : value) append_item(item);
}

// The eight searched texts of one row in one buffer: each normalised field with one space
// before and after, fields separated by a newline (never part of normalised text), so that a
// padded phrase can only match inside one field and its first occurrence lies in the heaviest
// field that holds it.
static_assert(std::tuple_size_v<decltype(SearchText::ends)> == FIELD_WEIGHTS.size());

// Finds the first field whose end lies beyond `offset`. With the keyword "Red jacket" and the
// caption "Trail" the buffer starts " red jacket ", a newline, " trail ". The first end is 12, so
// " trail ", found at 13, belongs to field 1, the caption.
size_t field_at(const SearchText& text, size_t offset) {
  return static_cast<size_t>(std::upper_bound(text.ends.begin(), text.ends.end(), offset) -
                             text.ends.begin());
}

// The fields must be written in the order of FIELD_WEIGHTS, because a hit's position alone decides
// its weight and name. A missing value still takes its slot as an empty field. The row's `result`
// has to be present at this point; the photo listing discards it only afterwards.
void fill_fields(const PhotoRow& row, SearchText& out) {
  const Json& effective = row.effective;
  const Json& result = row.result;
  std::string& text = out.fields;
  // Clearing first lets a caller use the same SearchText for row after row.
  text.clear();
  size_t field = 0;
  auto next_field = [&] {
    // The end is noted before the newline, so the next field's leading space already counts as
    // that next field.
    out.ends[field++] = text.size();
    text += '\n';
    text += ' ';
  };
  text += ' ';
  append_items(member(effective, "keywords"),
               [&](const Json& keyword) { append_value(text, keyword); });
  next_field();
  append_value(text, member(effective, "description"));
  next_field();
  append_items(member(result, "subjects"), [&](const Json& entry) {
    // A subject may be a plain value or an object; of an object only the label and the reason are
    // searched.
    if (!entry.is_object()) return append_value(text, entry);
    append_value(text, member(entry, "label"));
    append_value(text, member(entry, "reason"));
  });
  next_field();
  // The focus label and the reason given for it share one field, and so one weight.
  append_value(text, member(effective, "focus"));
  append_value(text, member(result, "reason"));
  next_field();
  append_value(text, member(member(result, "quality"), "reason"));
  next_field();
  append_value(text, member(result, "review_reason"));
  next_field();
  append_value(text, member(result, "blur_type"));
  next_field();
  append_normal(text, row.relative_path);
  // The last field has no separator after it, so its end is set here and not by `next_field`.
  out.ends[field] = text.size();
}

struct Concept {
  std::string text;
  std::vector<std::string> variants;  // normalised; the concept itself among them
  // Empty when the token is not valid UTF-8; `ranked` then skips the path fallback for it.
  std::string fragment;               // the token case-folded, for a part of a file or folder name
};

// `text` case-folded, or "" when it is not UTF-8 (such a token cannot be part of a name).
std::string path_fragment(std::string_view text) {
  return vantrel::valid_utf8(text) ? vantrel::case_fold(text) : "";
}

// The parsed query text. An empty `focus` or `quality` means that the text named no such filter.
struct Query {
  std::vector<Concept> concepts;
  std::string focus;
  std::string quality;
};

std::vector<std::string> variants_of(const std::string& concept_text) {
  // The groups are normalised once, on first use, because they are compared with normalised
  // concepts.
  static const std::vector<std::vector<std::string>> groups = [] {
    std::vector<std::vector<std::string>> normalised;
    for (const auto& group : SYNONYM_GROUPS) {
      auto& words = normalised.emplace_back();
      for (auto word : group) words.push_back(search_normal(word));
    }
    return normalised;
  }();
  for (const auto& group : groups) {
    // The first group that holds the concept is returned whole, so a word listed in two groups
    // would get only the earlier group's synonyms. The match is on the full phrase: "slightly
    // soft" is found, "slightly" is not.
    if (std::find(group.begin(), group.end(), concept_text) != group.end()) return group;
  }
  // Without a group the concept is its own single variant, so the search still has something to
  // look for.
  return {concept_text};
}

// Normalising turns "_" and "-" into spaces and the replacement makes them underscores, so
// "Slightly Soft", "slightly-soft" and "slightly_soft" all become "slightly_soft".
std::string filter_setting(std::string_view value) {
  std::string setting = search_normal(value);
  std::replace(setting.begin(), setting.end(), ' ', '_');
  return setting;
}

std::string focus_filter(std::string_view value) {
  std::string setting = filter_setting(value);
  // An empty setting is not in the list either, so a bare "focus:" in the query is an error and
  // not a filter switched off.
  if (std::find(FOCUS_VALUES.begin(), FOCUS_VALUES.end(), setting) == FOCUS_VALUES.end()) {
    throw ValidationError(std::string(FOCUS_MESSAGE));
  }
  return setting;
}

std::string quality_filter(std::string_view value) {
  std::string setting = search_normal(value);
  if (setting != "top") throw ValidationError(std::string(QUALITY_MESSAGE));
  return setting;
}

// Cuts the query into quoted phrases and runs of non-space characters. A quoted phrase is a
// double quote, characters in which a backslash always pairs with the next one, and a closing
// quote; an unclosed quote starts an ordinary token.
struct Token {
  // The token's bytes as typed, except that a quoted one has lost its outer quotes and the
  // backslashes before inner quotes.
  std::string text;
  // Quoted text is never read as a filter, so "focus:sharp" inside quotes searches for those
  // words.
  bool quoted = false;
};

std::vector<Token> tokens_of(std::string_view text) {
  // Code points with their byte offsets, so that tokens are cut from the original bytes.
  std::vector<std::pair<utf8proc_int32_t, size_t>> points;
  for_each_code_point(
      text, [&](utf8proc_int32_t code_point, size_t at) { points.emplace_back(code_point, at); });
  // An end marker at the text's length, so that `byte_at(count)` is valid for a token that reaches
  // the end. `count` leaves it out.
  points.emplace_back(0, text.size());
  const size_t count = points.size() - 1;
  auto byte_at = [&](size_t index) { return points[index].second; };

  std::vector<Token> tokens;
  size_t i = 0;
  while (i < count) {
    // Invalid bytes carry -1 and are never taken for spaces, so they stay inside their token.
    if (points[i].first >= 0 && vantrel::is_unicode_space(points[i].first)) {
      ++i;
      continue;
    }
    if (points[i].first == '"') {
      std::optional<size_t> close;
      for (size_t j = i + 1; j < count; ++j) {
        if (points[j].first == '\\') {
          // A backslash as the very last character has no partner, so no closing quote can follow
          // and the quote counts as unclosed.
          if (j + 1 >= count) break;
          ++j;
        } else if (points[j].first == '"') {
          close = j;
          break;
        }
      }
      if (close) {
        std::string inside(text.substr(byte_at(i + 1), byte_at(*close) - byte_at(i + 1)));
        std::string value;
        for (size_t k = 0; k < inside.size(); ++k) {
          if (inside[k] == '\\' && k + 1 < inside.size()) {
            // Only an escaped quote loses its backslash; any other pair is kept whole. Working on
            // bytes is enough, since no byte of a multi-byte UTF-8 character equals a quote or a
            // backslash.
            if (inside[k + 1] != '"') value += '\\';
            value += inside[++k];
          } else {
            value += inside[k];
          }
        }
        tokens.push_back({std::move(value), true});
        // The next token may start right behind the closing quote, without a space between.
        i = *close + 1;
        continue;
      }
    }
    // An unclosed quote arrives here too and is kept as part of the token: a quote followed by red
    // jacket gives two tokens, the first still with its quote, which normalising later removes.
    size_t end = i;
    while (end < count && !(points[end].first >= 0 && vantrel::is_unicode_space(points[end].first)))
      ++end;
    tokens.push_back({std::string(text.substr(byte_at(i), byte_at(end) - byte_at(i))), false});
    i = end;
  }
  return tokens;
}

Query parse(std::string_view text) {
  Query query;
  for (const auto& token : tokens_of(text)) {
    if (!token.quoted) {
      // The first colon separates a possible filter name from its setting. Any other name falls
      // through to an ordinary search, so "10:30" becomes the phrase "10 30".
      const auto colon = token.text.find(':');
      if (colon != std::string::npos) {
        const std::string name = search_normal(std::string_view(token.text).substr(0, colon));
        const std::string_view setting = std::string_view(token.text).substr(colon + 1);
        if (name == "focus") {
          // A filter repeated in the text replaces the earlier one.
          query.focus = focus_filter(setting);
          continue;
        }
        if (name == "quality") {
          query.quality = quality_filter(setting);
          continue;
        }
      }
    }
    std::string normal = search_normal(token.text);
    // Tokens made of punctuation alone, or an empty pair of quotes, leave nothing to look for.
    // Keeping one would add a concept that could never be found and would reject rows for it.
    if (normal.empty()) continue;
    auto variants = variants_of(normal);
    // The path fragment comes from the token as typed and not from its normalised form, since
    // names are searched with their punctuation in place.
    query.concepts.push_back({std::move(normal), std::move(variants), path_fragment(token.text)});
  }
  return query;
}

struct Ranking {
  std::string focus;    // resolved focus filter
  std::string quality;  // resolved quality filter
  std::vector<SearchMatch> matches;
};

// The one ranking step behind `search_rows` and `matching_rows`, over `count` rows:
// `row_at(i)` is row i, `path_at(i)` its case-folded path (alive until ranked() returns) and
// `fields_at(i)` its search text, asked for only when the query has concepts.
template <typename RowAt, typename PathAt, typename FieldsAt>
Ranking ranked(size_t count, RowAt row_at, PathAt path_at, FieldsAt fields_at,
               std::string_view text, std::string_view focus, std::string_view quality,
               const PhotoIds& top_quality_ids, bool by_capture) {
  Query query = parse(text);
  // An empty argument means no filter. Anything else must be a known label, even when the query
  // text names one as well.
  const std::string focus_argument = focus.empty() ? "" : focus_filter(focus);
  const std::string quality_argument = quality.empty() ? "" : quality_filter(quality);
  // Giving the same filter in both places is accepted; only two different values are an error.
  if (!query.focus.empty() && !focus_argument.empty() && query.focus != focus_argument) {
    throw ValidationError("query and focus argument specify different filters");
  }
  if (!query.quality.empty() && !quality_argument.empty() && query.quality != quality_argument) {
    throw ValidationError("query and quality argument specify different filters");
  }
  const std::string focus_label = query.focus.empty() ? focus_argument : query.focus;
  const std::string quality_setting = query.quality.empty() ? quality_argument : query.quality;

  // Each variant padded with spaces, with a searcher built once per query. The searchers point
  // into the padded texts, so they are made only once those texts are in place.
  using Searcher = std::boyer_moore_horspool_searcher<std::string::const_iterator>;
  struct Variant {
    std::string padded;
    // True for the searched word itself, which earns three extra points over a synonym.
    bool exact;
    std::optional<Searcher> searcher;
  };
  std::vector<std::vector<Variant>> variants(query.concepts.size());
  for (size_t c = 0; c < query.concepts.size(); ++c) {
    const Concept& concept_entry = query.concepts[c];
    for (const auto& variant : concept_entry.variants) {
      variants[c].push_back({" " + variant + " ", variant == concept_entry.text, std::nullopt});
    }
    // Growing the vector may move its strings, and a short string keeps its characters inside
    // itself, so iterators taken in the loop above could be left dangling. From here on the vector
    // no longer grows.
    for (auto& variant : variants[c]) {
      variant.searcher.emplace(variant.padded.cbegin(), variant.padded.cend());
    }
  }

  struct Ranked {
    SearchMatch match;
    // Points at the string `path_at` returned, which saves a copy per hit; the sort below still
    // reads it.
    const std::string* folded_path;
  };
  std::vector<Ranked> found;
  for (size_t index = 0; index < count; ++index) {
    const PhotoRow& row = row_at(index);
    // Both filters run before any text is looked at, so a rejected row costs no normalising. A row
    // whose focus is missing or not a string cannot pass the focus filter.
    if (!focus_label.empty()) {
      const Json& row_focus = member(row.effective, "focus");
      if (!row_focus.is_string() || row_focus.get<std::string>() != focus_label) continue;
    }
    if (quality_setting == "top" && !top_quality_ids.contains(row.id)) continue;

    SearchMatch match{&row, 0, {}, {}};
    bool all_found = true;
    const std::string& folded_path = path_at(index);
    static const SearchText no_text;
    // A query of filters alone never asks for the search text. The reference may point at a buffer
    // that is filled again for the next row, so nothing may keep it beyond this round.
    const SearchText& row_text = query.concepts.empty() ? no_text : fields_at(index);
    const std::string& text = row_text.fields;
    for (size_t c = 0; c < query.concepts.size() && all_found; ++c) {
      int best = 0;
      size_t best_variant = 0;
      size_t best_field = 0;
      for (size_t v = 0; v < variants[c].size(); ++v) {
        const Variant& variant = variants[c][v];
        // Only the first occurrence matters: the fields stand in falling weight, so no later one
        // could score more for this variant.
        const auto hit = std::search(text.begin(), text.end(), *variant.searcher);
        if (hit == text.end()) continue;
        const size_t field = field_at(row_text, static_cast<size_t>(hit - text.begin()));
        // An exact word in the caption gives 7 + 3 = 10 and so beats a synonym among the keywords,
        // which gives 9.
        const int points = FIELD_WEIGHTS[field].weight + (variant.exact ? 3 : 0);
        // On equal points the earlier variant stays. For "cyclist" found as a subject (6 + 3) and
        // "bike" as a keyword (9 + 0) both reach 9, and "bike" explains the hit because it comes
        // first in its group.
        if (points > best) {
          best = points;
          best_variant = v;
          best_field = field;
        }
      }
      const std::string& concept_text = query.concepts[c].text;
      // The lightest field gives at least one point, so 0 means that no variant was found in any
      // field.
      if (best == 0) {
        // Names are cut by the camera and the photographer, not into words: "GALA_02" finds
        // GALA_0201.JPG, "2024-06" the folder 2024-06-15.
        const std::string& fragment = query.concepts[c].fragment;
        if (fragment.empty() || folded_path.find(fragment) == std::string::npos) {
          // Every concept must be found, so one miss drops the whole row.
          all_found = false;
          break;
        }
        match.score += PATH_FRAGMENT_POINTS;
        match.why_matched.push_back("path contains \"" + fragment + "\"");
        match.matched_terms.push_back(concept_text);
        continue;
      }
      const std::string& variant = query.concepts[c].variants[best_variant];
      std::string why =
          std::string(FIELD_WEIGHTS[best_field].name) + " contains \"" + variant + "\"";
      if (variant != concept_text) why += " (related to \"" + concept_text + "\")";
      match.score += best;
      match.why_matched.push_back(std::move(why));
      match.matched_terms.push_back(concept_text);
    }
    if (!all_found) continue;
    // A filter adds the same two points to each row that passed it, so it changes the scores shown
    // but not the order. A keyword "rider" found for "bike focus:sharp" scores 9 + 2 = 11.
    if (!focus_label.empty()) {
      match.score += 2;
      match.why_matched.push_back("focus filter: " + focus_label);
    }
    if (!quality_setting.empty()) {
      match.score += 2;
      match.why_matched.push_back("quality filter: current Top quality shortlist");
    }
    found.push_back({std::move(match), &folded_path});
  }

  std::stable_sort(found.begin(), found.end(), [by_capture](const Ranked& a, const Ranked& b) {
    if (by_capture) {
      const auto& first = a.match.row->camera.captured;
      const auto& second = b.match.row->camera.captured;
      // Exactly one of the two has a capture time: the dated photo goes first. When neither has
      // one, the ordinary order below decides.
      if (first.has_value() != second.has_value()) return first.has_value();
      if (first != second) return *first < *second;
    }
    // The higher score goes first, then path and id break ties. This makes the order independent
    // of the order of the input, so pages fetched by separate calls fit together while the rows
    // stay the same.
    if (a.match.score != b.match.score) return a.match.score > b.match.score;
    if (*a.folded_path != *b.folded_path) return *a.folded_path < *b.folded_path;
    return a.match.row->id < b.match.row->id;
  });
  Ranking ranking{focus_label, quality_setting, {}};
  ranking.matches.reserve(found.size());
  for (auto& entry : found) ranking.matches.push_back(std::move(entry.match));
  return ranking;
}

// ranked() over rows alone, making each row's search text as it goes.
Ranking ranked(const std::vector<PhotoRow>& rows, const SearchQuery& query) {
  // All paths are folded up front and kept, because hits hold pointers to them until the sort is
  // done.
  std::vector<std::string> folded_paths;
  folded_paths.reserve(rows.size());
  for (const PhotoRow& row : rows) folded_paths.push_back(vantrel::case_fold(row.relative_path));
  // One buffer serves all rows, which works because `ranked` is finished with a row's text before
  // it asks for the next.
  SearchText scratch;
  return ranked(
      rows.size(), [&](size_t i) -> const PhotoRow& { return rows[i]; },
      [&](size_t i) -> const std::string& { return folded_paths[i]; },
      [&](size_t i) -> const SearchText& {
        fill_fields(rows[i], scratch);
        return scratch;
      },
      query.text, query.focus, query.quality, query.top_quality_ids, query.by_capture);
}

// Uses the text and folded path stored with each row, so the row's `result` is not read and may
// already be gone.
Ranking ranked(const std::vector<const SearchableRow*>& rows, const SearchQuery& query) {
  return ranked(
      rows.size(), [&](size_t i) -> const PhotoRow& { return rows[i]->row; },
      [&](size_t i) -> const std::string& { return rows[i]->text.folded_path; },
      [&](size_t i) -> const SearchText& { return rows[i]->text; }, query.text, query.focus,
      query.quality, query.top_quality_ids, query.by_capture);
}

// The page of `ranking` from `offset`, at most `limit` matches.
SearchPage page_of(Ranking ranking, const SearchQuery& query, int64_t offset, int64_t limit) {
  SearchPage page;
  page.query = query.text;
  page.focus = std::move(ranking.focus);
  page.quality = std::move(ranking.quality);
  std::vector<SearchMatch>& matches = ranking.matches;
  page.total = static_cast<int64_t>(matches.size());
  page.offset = offset;
  page.limit = limit;
  // An offset at or past the end gives an empty page that still reports the total.
  if (offset < page.total) {
    const auto first = matches.begin() + offset;
    // With 120 matches, offset 100 and limit 50 the page ends at 120 and holds 20. The sum cannot
    // overflow, as the offset is below the total here and `check_paging` has capped the limit at
    // 500.
    const auto last = matches.begin() + std::min<int64_t>(page.total, offset + limit);
    page.matches.assign(std::make_move_iterator(first), std::make_move_iterator(last));
  }
  return page;
}

void check_paging(int64_t offset, int64_t limit) {
  if (offset < 0) throw ValidationError("offset must be a non-negative integer");
  if (limit < 1 || limit > 500) throw ValidationError("limit must be between 1 and 500");
}

}  // namespace

std::string search_normal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  append_normal(out, text);
  // Each word ends with a space, so the last one is removed. Text without any word characters
  // gives an empty string.
  if (!out.empty()) out.pop_back();
  return out;
}

bool contains_phrase(std::string_view field, std::string_view phrase) {
  // An empty phrase would be padded to two spaces; it is settled here as never contained.
  if (phrase.empty()) return false;
  // The padding makes only whole words match: "jack" is not found in "red jacket", while "jacket"
  // is. Both arguments are expected in normalised form, since nothing is normalised here.
  const std::string padded_field = " " + std::string(field) + " ";
  const std::string padded_phrase = " " + std::string(phrase) + " ";
  return padded_field.find(padded_phrase) != std::string::npos;
}

Json to_json(const SearchMatch& match) {
  return Json{{"photo_id", match.row->id},
              {"score", match.score},
              {"why_matched", match.why_matched},
              {"matched_terms", match.matched_terms},
              {"relative_path", match.row->relative_path}};
}

Json to_json(const SearchPage& page) {
  Json matches = Json::array();
  for (const auto& match : page.matches) matches.push_back(to_json(match));
  return Json{{"kind", "contextual_metadata"},
              {"query", page.query},
              {"filters", {{"focus", page.focus}, {"quality", page.quality}}},
              {"total", page.total},
              {"offset", page.offset},
              {"limit", page.limit},
              {"matches", std::move(matches)}};
}

SearchText search_text(const PhotoRow& row) {
  SearchText text;
  // Keeps the punctuation of the path, unlike the path field in the buffer, so that fragments such
  // as "gala_02" can be found in it.
  text.folded_path = vantrel::case_fold(row.relative_path);
  fill_fields(row, text);
  return text;
}

SearchPage search_rows(const std::vector<PhotoRow>& rows, const SearchQuery& query, int64_t offset,
                       int64_t limit) {
  // Bad paging values are refused before any ranking work. The matches returned point into `rows`,
  // so the caller must keep the rows alive for as long as it uses the page.
  check_paging(offset, limit);
  return page_of(ranked(rows, query), query, offset, limit);
}

SearchPage search_rows(const std::vector<const SearchableRow*>& rows, const SearchQuery& query,
                       int64_t offset, int64_t limit) {
  // The same rule holds here: the matches point at the rows behind these pointers, not at copies.
  check_paging(offset, limit);
  return page_of(ranked(rows, query), query, offset, limit);
}

std::vector<PhotoRow> matching_rows(const std::vector<PhotoRow>& rows, const SearchQuery& query) {
  std::vector<PhotoRow> matching;
  // The loop keeps the temporary ranking alive until it ends. Each row is copied in ranked order,
  // so the result does not depend on `rows` afterwards.
  for (const auto& match : ranked(rows, query).matches) matching.push_back(*match.row);
  return matching;
}

}  // namespace companion
