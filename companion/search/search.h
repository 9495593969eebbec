// Contextual search: ranks catalog photos by the review text already saved for them (caption,
// keywords, verdict, reasons, subjects, blur type, path), widened by a small synonym set, and
// explains every match. A query token that no field holds as whole words still matches a photo
// whose relative path contains it as a plain fragment, regardless of case ("GALA_02" finds
// GALA_0201.JPG; 1 point, `path contains "gala_02"`). It never looks at pixels.
//
// Every operation here is a pure function of its arguments: no state, no locks, safe on any
// thread at once. Failures are ValidationError with a message meant for the user.
#ifndef COMPANION_SEARCH_SEARCH_H_
#define COMPANION_SEARCH_SEARCH_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "companion/catalog/photo_row.h"

namespace companion {

using PhotoIds = std::unordered_set<std::string>;

// Search text: compatibility decomposition, full case folding, combining marks dropped,
// underscores as spaces, then the runs of letters and numeric characters joined by single
// spaces ("Café_Noir!" -> "cafe noir", "Straße" -> "strasse"). Bytes that are not UTF-8
// separate words.
std::string search_normal(std::string_view text);

// True when the normalised, non-empty `phrase` occurs in the normalised `field` as whole words.
bool contains_phrase(std::string_view field, std::string_view phrase);

// One matching row. `row` points into the rows handed to `search_rows` and lives as long as
// they do.
struct SearchMatch {
  const PhotoRow* row = nullptr;
  int64_t score = 0;
  std::vector<std::string> why_matched;    // per concept in query order, then per filter
  std::vector<std::string> matched_terms;  // the normalised concepts, repeats kept
};

// One page of a search.
struct SearchPage {
  std::string query;    // the query text as given
  std::string focus;    // the resolved focus filter, or empty
  std::string quality;  // "top" or empty
  int64_t total = 0;    // matches before paging
  int64_t offset = 0;
  int64_t limit = 0;
  std::vector<SearchMatch> matches;
};

// The match record: photo_id, score, why_matched, matched_terms, relative_path.
Json to_json(const SearchMatch& match);

// The search response: kind "contextual_metadata", query, filters {focus, quality}, total,
// offset, limit and the match records.
Json to_json(const SearchPage& page);

// What a listing asks for: the query text and the filter arguments.
struct SearchQuery {
  std::string text;
  std::string focus;         // a focus label, or "" for any
  std::string quality;       // "top": only the ids in `top_quality_ids`; "" for any
  PhotoIds top_quality_ids;  // the photos on a valid Top quality shortlist
  bool by_capture = false;   // list by the camera's capture time, oldest first, undated last
};

// The texts the search reads of one row, normalised. They depend on the row alone, so a caller
// that keeps a row unchanged may keep its search text with it and search it again and again.
struct SearchText {
  // The eight searched fields (keyword, caption, subject, focus, quality reason, review reason,
  // blur type, path), each normalised with one space before and after, separated by newlines.
  std::string fields;
  std::array<size_t, 8> ends{};  // where each field ends in `fields`
  std::string folded_path;       // relative_path case-folded, an ordering key
};

// The search text of `row`.
SearchText search_text(const PhotoRow& row);

// A row with its search text, as a photo list keeps them.
struct SearchableRow {
  PhotoRow row;
  SearchText text;
};

// Ranks `rows` for `query` and returns the matches from `offset`, at most `limit` of them:
// highest score first, then by case-folded path and id; with `by_capture`, by capture time
// before all that.
// Throws ValidationError "offset must be a non-negative integer", "limit must be between 1 and
// 500", or the query and filter messages of `matching_rows`.
SearchPage search_rows(const std::vector<PhotoRow>& rows, const SearchQuery& query,
                       int64_t offset = 0, int64_t limit = 100);

// The same over rows whose search text is already made: the same matches, scores and order as
// search_rows over the rows alone. The matches point at the rows of `rows`.
SearchPage search_rows(const std::vector<const SearchableRow*>& rows, const SearchQuery& query,
                       int64_t offset = 0, int64_t limit = 100);

// Every matching row of `rows` (copied unchanged) in exactly the order `search_rows` lists
// them. Throws ValidationError "focus filter must be sharp, slightly_soft, missed_focus, or
// uncertain", "quality filter must be top", "query and focus argument specify different
// filters" or "query and quality argument specify different filters".
std::vector<PhotoRow> matching_rows(const std::vector<PhotoRow>& rows, const SearchQuery& query);

}  // namespace companion

#endif  // COMPANION_SEARCH_SEARCH_H_
