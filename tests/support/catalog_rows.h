// Rows planted straight into a test catalog, for tests of operations that read them.
#ifndef TESTS_SUPPORT_CATALOG_ROWS_H_
#define TESTS_SUPPORT_CATALOG_ROWS_H_

#include <string>

#include "companion/catalog/store.h"

namespace testing_support {

// Inserts library `id` with root `root` (default "/photos/{id}") and name "Folder {id}".
void plant_library(companion::Store& store, const std::string& id, const std::string& root = "");

// Inserts photo `id` of `library` with relative path "{id}.jpg", empty hashes, fingerprint "f",
// status "ready" and `created`/`updated` "2024-01-01T00:00:00+00:00"; every member of
// `columns` then overrides the column of that name (JSON objects and arrays are stored as
// canonical JSON text, null as NULL).
void plant_photo(companion::Store& store, const std::string& id, const std::string& library,
                 const companion::Json& columns = companion::Json::object());

// A saved review's result as the review service answers it: `focus`, no blur, the reason "Eyes
// are crisp.", `caption` as its description, `keywords`, model "vision-7", prompt "p-3",
// assessed at 2025-03-14T09:26:53Z and no subjects.
companion::Json review_result(const std::string& focus, const std::string& caption,
                              companion::Json keywords);

// Marks photo `id` reviewed: status `complete` and a `sharp` result whose quality record has
// every part at `score`, the given `confidence` and `eligible`, and a short reason; the write
// goes through Store::update like a finished review's.
void complete_with_quality(companion::Store& store, const std::string& id, int score,
                           double confidence = 0.9, bool eligible = true);

// The photo's column `column` as JSON (text, integer or null).
companion::Json column_of(companion::Store& store, const std::string& id,
                          const std::string& column);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_CATALOG_ROWS_H_
