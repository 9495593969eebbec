/*
 * Validates culling marks, writes them for a list of photos and tests them against a listing
 * filter. `set_marks` checks the shape of the whole request before it opens the catalog, then
 * handles the ids in one catalog use. `marks_filter` sends its texts through the same `one_of` and
 * `rating_of`, so a bad flag or rating gets the same message from either entry.
 */
#include "companion/catalog/marks.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "companion/catalog/store.h"
#include "companion/core/clock.h"
#include "companion/core/errors.h"
#include "companion/core/parsing.h"

namespace companion {
namespace {

constexpr size_t MAX_MARKED = 20000;
constexpr std::array<std::string_view, 3> FLAGS = {"pick", "reject", "none"};
constexpr std::array<std::string_view, 6> LABELS = {"red",  "yellow", "green",
                                                    "blue", "purple", "none"};
constexpr const char* FLAG_MESSAGE = "flag must be pick, reject or none.";
constexpr const char* RATING_MESSAGE = "rating must be a whole number from 0 to 5.";
constexpr const char* LABEL_MESSAGE = "label must be red, yellow, green, blue, purple or none.";

template <size_t N>
std::string one_of(const vantrel::Json& value, const std::array<std::string_view, N>& allowed,
                   const char* message) {
  // The type test comes first because `get_ref` throws its own error on a value that is not a
  // string.
  if (!value.is_string() || std::find(allowed.begin(), allowed.end(),
                                      value.get_ref<const std::string&>()) == allowed.end()) {
    throw ValidationError(message);
  }
  return value.get<std::string>();
}

// An empty optional stands for "not a whole number", so 2.5 and 6 end in the same message.
int64_t rating_of(std::optional<int64_t> value) {
  if (!value || *value < 0 || *value > 5) throw ValidationError(RATING_MESSAGE);
  return *value;
}

}  // namespace

vantrel::Json to_json(const PhotoMarks& marks) {
  return {{"flag", marks.flag}, {"rating", marks.rating}, {"label", marks.label}};
}

int64_t set_marks(Store& store, const vantrel::Json& request) {
  const vantrel::Json* ids =
      request.is_object() && request.contains("ids") ? &request["ids"] : nullptr;
  // The `get_ref` calls in the loop below rely on this check that every id is a string.
  if (ids == nullptr || !ids->is_array() || ids->empty() || ids->size() > MAX_MARKED ||
      !std::all_of(ids->begin(), ids->end(),
                   [](const vantrel::Json& id) { return id.is_string(); })) {
    throw ValidationError("Select at least one photo.");
  }
  // Null means the member is absent; a member present with a JSON null is returned and then
  // refused by its check.
  auto member = [&](const char* name) -> const vantrel::Json* {
    const auto found = request.find(name);
    return found == request.end() ? nullptr : &*found;
  };
  std::optional<std::string> flag, label;
  std::optional<int64_t> rating;
  if (const auto* value = member("flag")) flag = one_of(*value, FLAGS, FLAG_MESSAGE);
  if (const auto* value = member("rating")) {
    rating =
        rating_of(value->is_number_integer() ? std::optional(value->get<int64_t>()) : std::nullopt);
  }
  if (const auto* value = member("label")) label = one_of(*value, LABELS, LABEL_MESSAGE);
  if (!flag && !rating && !label) throw ValidationError("Choose a flag, a rating or a label.");

  // With {"rating": 4}, a photo marked pick, 2, red becomes pick, 4, red, and one without a row
  // gets none, 4, none.
  return store.connection([&](Connection& db) {
    std::unordered_set<std::string> seen;
    const std::string when = now();
    for (const vantrel::Json& id : *ids) {
      const std::string& text = id.get_ref<const std::string&>();
      if (!seen.insert(text).second) continue;
      if (!db.scalar("SELECT 1 FROM photos WHERE id = ?", text)) {
        throw NotFoundError("Photo was not found in this local library.");
      }
      // A mark left out keeps its saved value; a photo's first marks start from "no mark".
      db.run(
          "INSERT INTO photo_marks (photo_id, flag, rating, label, marked) "
          "VALUES (?1, COALESCE(?2, 'none'), COALESCE(?3, 0), COALESCE(?4, 'none'), ?5) "
          "ON CONFLICT (photo_id) DO UPDATE SET flag = COALESCE(?2, flag), "
          "rating = COALESCE(?3, rating), label = COALESCE(?4, label), marked = ?5",
          text, flag, rating, label, when);
    }
    // Counts distinct ids: [a, b, a] gives 2.
    return static_cast<int64_t>(seen.size());
  });
}

MarksFilter marks_filter(std::string_view flag, std::string_view rating) {
  MarksFilter filter;
  // The text "none" is a real filter that keeps photos flagged "none", unlike an empty text, which
  // keeps any flag.
  if (!flag.empty()) filter.flag = one_of(vantrel::Json(std::string(flag)), FLAGS, FLAG_MESSAGE);
  if (!rating.empty()) filter.least_rating = rating_of(parse_integer(rating));
  return filter;
}

bool passes(const MarksFilter& filter, const PhotoMarks& marks) {
  // The rating is a lower bound: 3 lets 3, 4 and 5 through.
  return (filter.flag.empty() || marks.flag == filter.flag) && marks.rating >= filter.least_rating;
}

}  // namespace companion
