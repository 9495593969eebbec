// Photo queries, selection, the column update and the user's edits: operations of Store.
#include <algorithm>
#include <array>
#include <string>
#include <unordered_set>

#include "companion/catalog/local_edits.h"
#include "companion/catalog/store.h"
#include "companion/core/clock.h"
#include "companion/core/errors.h"

namespace companion {

namespace {

constexpr size_t MAX_SELECTION = 20000;

// The columns `update` may write, with the values each accepts.
enum class Kind { kText, kOptionalText, kInteger, kJson, kObject, kStatus };
struct Writable {
  std::string_view column;
  Kind kind;
};
// `update` puts column names straight into its SQL text, so this list decides which names can get
// there. A new writable column needs an entry here with the kind of value it takes.
constexpr std::array<Writable, 10> WRITABLE = {{{"edits", Kind::kObject},
                                                {"error", Kind::kText},
                                                {"stage", Kind::kText},
                                                {"active", Kind::kInteger},
                                                {"result", Kind::kJson},
                                                {"status", Kind::kStatus},
                                                {"continuation", Kind::kOptionalText},
                                                {"first_result", Kind::kJson},
                                                {"operation_id", Kind::kOptionalText},
                                                {"stage_responses", Kind::kObject}}};

// `bind_value` relies on this check having passed. Null is accepted for optional text and for
// `kJson` but not for `kObject`, so `edits` can be emptied with {} but not set to null.
bool accepts(Kind kind, const Json& value) {
  switch (kind) {
    case Kind::kText:
      return value.is_string();
    case Kind::kOptionalText:
      return value.is_string() || value.is_null();
    case Kind::kInteger:
      return value.is_number_integer() || value.is_boolean();
    case Kind::kJson:
      return true;
    case Kind::kObject:
      return value.is_object();
    case Kind::kStatus:
      return value.is_string() && status_named(value.get_ref<const std::string&>()).has_value();
  }
  return false;
}

void bind_value(Statement& statement, int index, Kind kind, const Json& value) {
  // Null is handled before the kinds are told apart, since reading a null as a string would throw.
  if (value.is_null()) {
    statement.bind(index, nullptr);
  } else if (kind == Kind::kText || kind == Kind::kOptionalText || kind == Kind::kStatus) {
    statement.bind(index, value.get_ref<const std::string&>());
  } else if (kind == Kind::kInteger) {
    // Booleans are stored as integers: true becomes 1 and false becomes 0.
    statement.bind(index, value.is_boolean() ? int64_t{value.get<bool>()} : value.get<int64_t>());
  } else {
    statement.bind(index, value);  // canonical JSON text
  }
}

// Does not look at `active`, so a photo that has turned inactive is still found by its id; callers
// that want active photos must test for that, as `select` does.
std::optional<PhotoRow> find_photo(Connection& db, std::string_view id) {
  Statement row = db.query(std::string(PHOTO_SELECT) + " WHERE photos.id = ?", id);
  if (!row.step()) return std::nullopt;
  return unpack(row);
}

PhotoRow existing_photo(Connection& db, std::string_view id) {
  std::optional<PhotoRow> row = find_photo(db, id);
  if (!row) throw NotFoundError("Photo was not found in this local library.");
  return std::move(*row);
}

// What a photo list shows or searches, and nothing else: the inventory record, the source
// hashes, the first result and the service's stage replies, the bulk of a reviewed row, are
// neither read nor parsed.
constexpr std::string_view LISTING_SELECT =
    "SELECT photos.id, photos.library_id, photos.relative_path, "
    "json_object('format', photos.photo -> '$.format', 'paired', photos.photo -> '$.paired') "
    "AS photo, photos.status, photos.result, photos.edits, photos.error, photos.active, "
    "photos.revision, photos.updated, photos.processing_mode, photos.credit_quote_units, "
    "photos.pricing_version, libraries.root AS root, libraries.name AS library_name, "
    "photo_marks.flag AS mark_flag, photo_marks.rating AS mark_rating, "
    "photo_marks.label AS mark_label, photo_camera.captured AS camera_captured "
    "FROM photos JOIN libraries ON libraries.id = photos.library_id "
    "LEFT JOIN photo_marks ON photo_marks.photo_id = photos.id "
    "LEFT JOIN photo_camera ON photo_camera.photo_id = photos.id";

// The active photos of `library` in `status` (each when non-empty) in catalog order, read with
// `select` (PHOTO_SELECT or LISTING_SELECT).
std::vector<PhotoRow> active_photos(Connection& db, std::string_view select,
                                    std::string_view library, std::string_view status) {
  // An empty argument switches its condition off: with `library` empty, `?1 = ''` holds for each
  // row and only the status can narrow the list.
  std::vector<PhotoRow> list;
  // NOCASE folds ASCII letters only and compares everything else by code point.
  Statement rows = db.query(std::string(select) +
                                " WHERE photos.active = 1 AND (?1 = '' OR photos.library_id = ?1)"
                                " AND (?2 = '' OR photos.status = ?2)"
                                " ORDER BY photos.relative_path COLLATE NOCASE, photos.id",
                            library, status);
  while (rows.step()) list.push_back(unpack(rows));
  return list;
}

}  // namespace

PhotoRow Store::photo(std::string_view id) {
  return connection([&](Connection& db) { return existing_photo(db, id); });
}

std::vector<PhotoRow> Store::photos(std::string_view library, std::string_view status) {
  return connection(
      [&](Connection& db) { return active_photos(db, PHOTO_SELECT, library, status); });
}

// In these rows `photo` holds just `format` and `paired`, so code that needs source paths or scan
// records must use `photos` instead.
std::vector<PhotoRow> Store::listed_photos(std::string_view library, std::string_view status) {
  return connection(
      [&](Connection& db) { return active_photos(db, LISTING_SELECT, library, status); });
}

// Returns the chosen rows in request order. An unknown id fails the whole call, while a known
// photo that is inactive, or not complete when `complete` is asked for, is dropped without an
// error. For ids [a, b, a] with b inactive the result is [a].
std::vector<PhotoRow> Store::select(const Json& value, bool complete) {
  const Json* ids = value.is_object() && value.contains("ids") ? &value["ids"] : nullptr;
  if (ids == nullptr || !ids->is_array() || ids->empty() || ids->size() > MAX_SELECTION ||
      !std::all_of(ids->begin(), ids->end(), [](const Json& id) { return id.is_string(); })) {
    throw ValidationError("Select at least one photo.");
  }
  std::vector<PhotoRow> selected = connection([&](Connection& db) {
    std::vector<PhotoRow> rows;
    std::unordered_set<std::string> seen;
    for (const Json& id : *ids) {
      const std::string& text = id.get_ref<const std::string&>();
      if (!seen.insert(text).second) continue;
      PhotoRow row = existing_photo(db, text);
      if (row.active == 1 && (!complete || row.status == PhotoStatus::kComplete)) {
        rows.push_back(std::move(row));
      }
    }
    return rows;
  });
  // Raised when the filters dropped every photo, so a caller that gets a result has at least one
  // row.
  if (selected.empty()) throw ValidationError("There are no matching photos for this action.");
  return selected;
}

// Builds one UPDATE from the given fields, then binds in the order the placeholders were written.
// For `error` and `stage` with `only_status` set, the places are error 1, stage 2, updated 3, id 4
// and status 5. Every field is checked before the catalog is opened, so one bad field means
// nothing is written.
bool Store::update(std::string_view id, const Json& fields,
                   std::optional<PhotoStatus> only_status) {
  if (!fields.is_object() || fields.empty()) throw ValidationError("Invalid catalog update.");
  std::string sql = "UPDATE photos SET ";
  std::vector<std::pair<Kind, const Json*>> values;
  for (const auto& [name, value] : fields.items()) {
    const auto column = std::find_if(WRITABLE.begin(), WRITABLE.end(),
                                     [&](const Writable& w) { return w.column == name; });
    if (column == WRITABLE.end() || !accepts(column->kind, value)) {
      throw ValidationError("Invalid catalog update.");
    }
    sql += name + " = ?, ";
    // Points into `fields`, which the caller keeps alive until the statement has run.
    values.emplace_back(column->kind, &value);
  }
  // The revision rises even when the new values equal the old ones; the catalog digest of Perfect
  // Shots includes it, so a write to an active photo makes its library's stored shortlist stop
  // counting.
  sql += "updated = ?, revision = revision + 1 WHERE id = ?";
  if (only_status) sql += " AND status = ?";
  bool written = false;
  connection([&](Connection& db) {
    Statement statement = db.query(sql);
    int index = 1;
    for (const auto& [kind, value] : values) bind_value(statement, index++, kind, *value);
    statement.bind(index++, now());
    statement.bind(index++, id);
    if (only_status) statement.bind(index, status_name(*only_status));
    statement.finish();
    // Read after the statement has finished, so the count belongs to this write. False means
    // either that the id is unknown or that the photo was not in `only_status`.
    written = db.changes() > 0;
  });
  return written;
}

PhotoRow Store::edit(std::string_view id, const Json& values) {
  const char* unreviewed = "Review this photo before editing its suggestion.";
  // Gives an unknown id its NotFoundError and turns away an unreviewed photo before the values are
  // checked. It cannot replace the status condition on the write, because the two are separate
  // catalog uses.
  if (photo(id).status != PhotoStatus::kComplete) throw ValidationError(unreviewed);
  // Written only while the photo is still reviewed: a rescan may have reset it since the check.
  if (!update(id, Json{{"edits", validated_edits(values)}}, PhotoStatus::kComplete)) {
    throw ValidationError(unreviewed);
  }
  // Reads the row again so that the answer carries the stored edits and the raised revision.
  return photo(id);
}

}  // namespace companion
