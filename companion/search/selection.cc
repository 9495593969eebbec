/*
 * Turns a request object into the list of photos an action works on, and gathers the shortlisted
 * ids that the search's quality filter needs. A selection goes either by explicit ids, which the
 * store resolves alone, or by filter. For a filter the store narrows by library and status, the
 * marks drop further rows, and the contextual search matches and orders the rest. No state is kept
 * here between calls.
 */
#include "companion/search/selection.h"

#include <set>

#include "companion/catalog/marks.h"
#include "companion/catalog/perfect_shots.h"
#include "companion/core/errors.h"
#include "companion/core/json_member.h"
#include "vantrel/text.h"

namespace companion {
namespace {

// Null, false, zero, empty text and empty lists and objects: a selection filter left out.
bool left_out(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number()) return value == 0;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  return value.empty();
}

}  // namespace

PhotoIds top_quality_ids(Store& store, const std::vector<std::string>& library_ids) {
  PhotoIds ids;
  // The set drops repeats, so a library named by many rows has its shortlist read once.
  for (const std::string& library : std::set<std::string>(library_ids.begin(), library_ids.end())) {
    // A library without a stored shortlist costs one small read; only a stored one is digested.
    OrderedJson snapshot = perfect_shot_snapshot(store, library);
    // A snapshot without a `valid` member is skipped too, because the lookup then yields null,
    // which differs from true.
    if (snapshot["valid"] != true) continue;
    for (const auto& id : snapshot["photo_ids"]) ids.insert(id.get<std::string>());
  }
  return ids;
}

PhotoIds top_quality_ids(Store& store, const std::vector<PhotoRow>& rows) {
  std::set<std::string> libraries;
  for (const auto& row : rows) libraries.insert(row.library_id);
  return top_quality_ids(store, std::vector<std::string>(libraries.begin(), libraries.end()));
}

std::vector<PhotoRow> select(Store& store, const Json& value, bool complete) {
  if (value.contains("ids") && !value["ids"].is_null()) return store.select(value, complete);
  const Json empty = Json::object();
  const auto found = value.find("filter");
  // An empty list, empty text or zero counts as no filter, while a non-empty list or text goes on
  // to the object check and throws.
  const Json& filter_value = found == value.end() || left_out(*found) ? empty : *found;
  if (!filter_value.is_object()) throw ValidationError("Invalid photo selection.");

  // The filter's members read exactly as the routes read body members.
  auto member = [&](std::string_view name) {
    return vantrel::first_characters(member_text(filter_value, name), FILTER_CHARACTERS);
  };
  const MarksFilter marked = marks_filter(member("flag"), member("rating"));
  std::vector<PhotoRow> rows = store.photos(member("library"), member("status"));
  std::erase_if(rows, [&](const PhotoRow& row) { return !passes(marked, row.marks); });
  // Shortlists are looked up after the marks have dropped rows, so only libraries that still have
  // a candidate are read.
  std::vector<PhotoRow> selected = matching_rows(
      rows, {member("text"), member("focus"), member("quality"), top_quality_ids(store, rows)});
  if (complete) {
    std::erase_if(selected,
                  [](const PhotoRow& row) { return row.status != PhotoStatus::kComplete; });
  }
  if (selected.empty()) throw ValidationError("There are no matching photos for this action.");
  return selected;
}

}  // namespace companion
