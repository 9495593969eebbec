/*
 * Checks the user's edit request and builds the record to store from it. Focus, caption and
 * keywords are tested in that order and the first failure throws, so a partial record is never
 * returned.
 */
#include "companion/catalog/local_edits.h"

#include <algorithm>
#include <string>
#include <vector>

#include "companion/core/clock.h"
#include "companion/core/errors.h"
#include "vantrel/text.h"

namespace companion {

namespace {

constexpr const char* FOCUS_LABELS[] = {"sharp", "slightly_soft", "missed_focus", "uncertain"};

}  // namespace

Json validated_edits(const Json& values) {
  // The tests run left to right: `focus` is read only once the object is known to hold it, and as
  // text only once it is known to be a string.
  if (!values.is_object() || !values.contains("focus") || !values["focus"].is_string() ||
      std::find(std::begin(FOCUS_LABELS), std::end(FOCUS_LABELS),
                values["focus"].get<std::string>()) == std::end(FOCUS_LABELS)) {
    throw ValidationError("Choose a focus label.");
  }
  // The default covers an absent member only; an explicit null stays null and fails the string
  // test.
  const Json description = values.value("description", Json(""));
  if (!description.is_string() ||
      vantrel::code_point_count(description.get<std::string>()) > MAX_CAPTION_CHARACTERS) {
    throw ValidationError("Keep the caption under 2,000 characters.");
  }
  const Json keywords = values.value("keywords", Json::array());
  const std::string too_many = "Use up to 100 keywords, each under 100 characters.";
  if (!keywords.is_array() || keywords.size() > MAX_EDITED_KEYWORDS)
    throw ValidationError(too_many);
  std::vector<std::string> kept;
  for (const Json& keyword : keywords) {
    if (!keyword.is_string() ||
        vantrel::code_point_count(keyword.get<std::string>()) > MAX_KEYWORD_CHARACTERS) {
      throw ValidationError(too_many);
    }
  }
  for (const Json& keyword : keywords) {
    std::string normal = vantrel::collapse_whitespace(keyword.get<std::string>());
    // Compared after normalizing, case included: "red  barn" and " red barn" become one keyword,
    // "Red barn" stays a second.
    if (!normal.empty() && std::find(kept.begin(), kept.end(), normal) == kept.end()) {
      kept.push_back(std::move(normal));
    }
  }
  return Json{{"focus", values["focus"]},
              {"description", vantrel::trim_whitespace(description.get<std::string>())},
              {"keywords", kept},
              {"edited_at", now()}};
}

}  // namespace companion
