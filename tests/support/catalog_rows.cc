/*
 * Plants library and photo rows for tests through direct SQL, and reads single columns back. A
 * photo starts as a row with plain defaults, and the caller's JSON then overwrites the columns it
 * names. Reviews with a quality score go through the store's own update instead, onto a row
 * planted earlier.
 */
#include "tests/support/catalog_rows.h"

#include "companion/catalog/photo_status.h"

namespace testing_support {

using companion::Connection;
using companion::Json;
using companion::Statement;

Json review_result(const std::string& focus, const std::string& caption, Json keywords) {
  return Json{{"focus", focus},
              {"blur_type", "none"},
              {"reason", "Eyes are crisp."},
              {"description", caption},
              {"keywords", std::move(keywords)},
              {"review_reason", ""},
              {"model", "vision-7"},
              {"prompt_version", "p-3"},
              {"assessed_at", "2025-03-14T09:26:53Z"},
              {"subjects", Json::array()}};
}

void plant_library(companion::Store& store, const std::string& id, const std::string& root) {
  store.connection([&](Connection& db) {
    // The insert names no columns, so its four values must match the table's column count and
    // order. With id "one" and no root, the path is "/photos/one".
    db.run("INSERT INTO libraries VALUES (?, ?, ?, '2024-01-01T00:00:00+00:00')", id,
           root.empty() ? "/photos/" + id : root, "Folder " + id);
  });
}

void plant_photo(companion::Store& store, const std::string& id, const std::string& library,
                 const Json& columns) {
  store.connection([&](Connection& db) {
    db.run(
        "INSERT INTO photos (id, library_id, relative_path, photo, source_hashes, fingerprint, "
        "created, updated) VALUES (?, ?, ?, '{}', '{}', 'f', '2024-01-01T00:00:00+00:00', "
        "'2024-01-01T00:00:00+00:00')",
        id, library, id + ".jpg");
    // Runs one UPDATE for each named column, so an empty object leaves the defaults, such as the
    // path "a.jpg" for id "a".
    for (const auto& [column, value] : columns.items()) {
      // Column names come from the test itself, never from input.
      std::string sql = "UPDATE photos SET " + column + " = ? WHERE id = ?";
      // Strings are taken out of the JSON first so that they are bound as plain text.
      if (value.is_string()) {
        db.run(sql, value.get<std::string>(), id);
      } else if (value.is_number_integer()) {
        db.run(sql, value.get<int64_t>(), id);
      } else if (value.is_null()) {
        db.run(sql, nullptr, id);
      } else {
        // Objects, arrays, booleans and fractions are passed on as Json.
        db.run(sql, value, id);
      }
    }
  });
}

void complete_with_quality(companion::Store& store, const std::string& id, int score,
                           double confidence, bool eligible) {
  // The one score also fills composition, light and moment, so a test cannot set them apart here.
  const Json quality = {{"version", 1},         {"score", score},
                        {"composition", score}, {"light", score},
                        {"moment", score},      {"confidence", confidence},
                        {"eligible", eligible}, {"reason", "Clear subject."}};
  store.update(id, {{"status", companion::status_name(companion::PhotoStatus::kComplete)},
                    {"result", {{"focus", "sharp"}, {"quality", quality}}}});
}

Json column_of(companion::Store& store, const std::string& id, const std::string& column) {
  return store.connection([&](Connection& db) -> Json {
    // A column name cannot be a bound parameter, hence the joined text; the alias gives the
    // lookups below a fixed name.
    Statement row = db.query("SELECT " + column + " AS value FROM photos WHERE id = ?", id);
    // A missing row and an SQL NULL both come back as null, so callers cannot tell them apart.
    if (!row.step() || row.is_null("value")) return nullptr;
    if (sqlite3_column_type(row.handle(), 0) == SQLITE_INTEGER) return row.integer("value");
    // Whatever SQLite does not hold as an integer comes back as a string; a JSON column must be
    // parsed by the caller.
    return row.text("value");
  });
}

}  // namespace testing_support
