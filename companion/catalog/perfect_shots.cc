/*
 * Ties a stored shortlist to a digest of the library state it was ranked from.
 * `ensure_catalog_sources_current` hands out the starting digest, `save_perfect_shots` takes it
 * again and refuses a mismatch, and `perfect_shot_snapshot` takes it once more to decide whether
 * the stored row still counts. Each digest comes from `active_photos`, `live_sources` and
 * `digest_entry` in turn, so a change to any of these makes the shortlists already stored read as
 * invalid. Clearing removes the row and invalidates the ready plans that used its photos.
 */
#include "companion/catalog/perfect_shots.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "companion/core/clock.h"
#include "companion/core/errors.h"
#include "companion/files/files.h"
#include "vantrel/digest.h"
#include "vantrel/json_text.h"

namespace companion {
namespace {

const char* const FOLDER_NOT_FOUND = "Photo folder was not found.";
const char* const SOURCES_CHANGED =
    "This photo folder changed. Rescan it before finding Perfect Shots.";
const char* const CHANGED_WHILE_RANKING =
    "This folder changed while Perfect Shots were being ranked. Run it again with the current "
    "reviews.";

// Also serves as the existence check: without the throw, an unknown library would have no photos
// and get the digest of an empty array.
std::string library_root(Connection& db, std::string_view library_id) {
  auto root = db.text_scalar("SELECT root FROM libraries WHERE id = ?", library_id);
  if (!root) throw NotFoundError(FOLDER_NOT_FOUND);
  return *root;
}

// The library's active photos in catalog order, as the digest reads them: of the inventory
// record and the result only the members it uses, so the bulk of a reviewed row is not parsed.
std::vector<PhotoRow> active_photos(Connection& db, std::string_view library_id) {
  // The order is part of the digest. The id settles ties between paths that differ only in ASCII
  // case, such as "A.jpg" and "a.jpg", so an unchanged catalog gives an unchanged array. A photo
  // without a result yields null for both `focus` and `quality`.
  Statement rows = db.query(
      "SELECT id, fingerprint, status, revision, edits, "
      "json_object('source_paths', photo -> '$.source_paths', 'stat_meta', "
      "photo -> '$.stat_meta') AS photo, "
      "json_object('focus', result -> '$.focus', 'quality', result -> '$.quality') AS result "
      "FROM photos WHERE library_id = ? AND active = 1 "
      "ORDER BY relative_path COLLATE NOCASE, id",
      library_id);
  std::vector<PhotoRow> photos;
  while (rows.step()) photos.push_back(unpack(rows));
  return photos;
}

// Skips whatever does not have the expected shape, so a record without a `source_paths` array
// gives an empty list rather than an error.
std::vector<std::string> source_paths(const PhotoRow& row) {
  std::vector<std::string> paths;
  if (row.photo.is_object() && row.photo.contains("source_paths") &&
      row.photo["source_paths"].is_array()) {
    for (const Json& path : row.photo["source_paths"]) {
      if (path.is_string()) paths.push_back(path.get<std::string>());
    }
  }
  return paths;
}

// An absent object, an absent member and a stored null all come back as null, which lets
// `digest_entry` choose its fallback with one test.
Json member_or_null(const Json& object, const char* name) {
  return object.is_object() && object.contains(name) ? object[name] : Json();
}

// Each source path of a photo in code-point order with its size and modification time now.
using LiveSources = std::vector<std::pair<std::string, std::optional<SourceState>>>;

// The live sources of every row of `rows`, in the same order; all the library's files are
// examined in one pass, so each folder is walked once rather than once per file.
std::vector<LiveSources> live_sources(const std::vector<PhotoRow>& rows,
                                      const std::filesystem::path& root) {
  std::vector<std::vector<std::string>> paths_of;
  std::vector<std::string> all;
  for (const PhotoRow& row : rows) {
    std::vector<std::string> paths = source_paths(row);
    std::sort(paths.begin(), paths.end());  // byte order of UTF-8 is code-point order
    all.insert(all.end(), paths.begin(), paths.end());
    paths_of.push_back(std::move(paths));
  }
  // `states` is read back by position, one entry for each path in `all`. With two rows of 2 and 1
  // paths, the first takes states 0 and 1 and the second takes state 2, so both loops must visit
  // rows and paths in the same order.
  const std::vector<std::optional<SourceState>> states = examine_sources(root, all);
  std::vector<LiveSources> live(rows.size());
  size_t next = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    for (std::string& path : paths_of[i]) live[i].emplace_back(std::move(path), states[next++]);
  }
  return live;
}

Json digest_entry(const PhotoRow& row, const LiveSources& sources) {
  Json live = Json::array();
  for (const auto& [path, found] : sources) {
    // A file that cannot be examined is still listed, with nulls, so losing it changes the digest,
    // and its return with the old size and time brings the old entry back.
    live.push_back(found ? Json{path, found->size, found->mtime_ns} : Json{path, nullptr, nullptr});
  }
  // The user's focus label wins over the result's, and the result's is used only when the edits
  // hold none.
  Json focus = member_or_null(row.edits, "focus");
  if (focus.is_null()) focus = member_or_null(row.result, "focus");
  // `revision` covers what is not listed here: `Store::update` raises it on each write, so a
  // change to the caption alone still alters the digest.
  return Json{{"id", row.id},
              {"fingerprint", row.fingerprint},
              {"status", status_name(row.status)},
              {"revision", row.revision},
              {"focus", focus},
              {"quality", member_or_null(row.result, "quality")},
              {"live_sources", std::move(live)}};
}

// The stored row of the library decoded, or nullopt when it keeps no shortlist.
std::optional<OrderedJson> stored_shortlist(Connection& db, std::string_view library_id) {
  Statement row = db.query(
      "SELECT library_id, version, percentage, catalog_digest, shortlist, denominator, eligible, "
      "missing_quality, created, updated, coverage FROM perfect_shots WHERE library_id = ?",
      library_id);
  if (!row.step()) return std::nullopt;
  OrderedJson stored = OrderedJson::object();
  stored["library_id"] = row.text("library_id");
  stored["version"] = row.integer("version");
  stored["percentage"] = row.integer("percentage");
  stored["catalog_digest"] = row.text("catalog_digest");
  stored["shortlist"] = row.json("shortlist");
  stored["denominator"] = row.integer("denominator");
  stored["eligible"] = row.integer("eligible");
  stored["missing_quality"] = row.integer("missing_quality");
  stored["created"] = row.text("created");
  stored["updated"] = row.text("updated");
  stored["coverage"] = row.json("coverage");
  return stored;
}

// The snapshot answer of a stored row (or of none) whose validity is `valid`.
OrderedJson snapshot_of(std::optional<OrderedJson> stored, bool valid) {
  OrderedJson snapshot = OrderedJson::object();
  if (!stored) {
    snapshot["exists"] = false;
    snapshot["valid"] = false;
    snapshot["photo_ids"] = OrderedJson::array();
    return snapshot;
  }
  OrderedJson photo_ids = OrderedJson::array();
  // Ids are handed out only while the shortlist is valid. The stored `shortlist` member is copied
  // below in either case, so a caller that wants usable photos must read `photo_ids` or look at
  // `valid`.
  if (valid && (*stored)["shortlist"].is_array()) {
    for (const auto& item : (*stored)["shortlist"]) {
      if (item.is_object() && item.contains("photo_id")) photo_ids.push_back(item["photo_id"]);
    }
  }
  snapshot["exists"] = true;
  snapshot["valid"] = valid;
  snapshot["photo_ids"] = std::move(photo_ids);
  // Moves the values out of `stored`, so the ids have to be collected before this loop.
  for (auto& [member, value] : stored->items()) snapshot[member] = std::move(value);
  return snapshot;
}

}  // namespace

// The rows and the state of their files are read within the caller's catalog use, which lets
// `save_perfect_shots` compare and write in a single use.
std::string catalog_digest(Connection& db, std::string_view library_id) {
  const std::filesystem::path root = library_root(db, library_id);
  const std::vector<PhotoRow> rows = active_photos(db, library_id);
  const std::vector<LiveSources> live = live_sources(rows, root);
  Json entries = Json::array();
  for (size_t i = 0; i < rows.size(); ++i) entries.push_back(digest_entry(rows[i], live[i]));
  return vantrel::sha256_hex(vantrel::json_text(entries));
}

std::string catalog_digest(Store& store, std::string_view library_id) {
  return store.connection([&](Connection& db) { return catalog_digest(db, library_id); });
}

std::string ensure_catalog_sources_current(Store& store, std::string_view library_id) {
  return store.connection([&](Connection& db) {
    const std::filesystem::path root = library_root(db, library_id);
    const std::vector<PhotoRow> rows = active_photos(db, library_id);
    // The same examination serves the check and the digest, so each file is reached once.
    const std::vector<LiveSources> live = live_sources(rows, root);
    // These entries must match the ones `catalog_digest` builds, in content and order, because
    // `save_perfect_shots` compares the value returned here with that function's. Change the two
    // together.
    Json entries = Json::array();
    for (size_t i = 0; i < rows.size(); ++i) {
      const PhotoRow& row = rows[i];
      std::map<std::string, SourceState> scanned;
      if (row.photo.is_object() && row.photo.contains("stat_meta")) {
        for (const Json& entry : row.photo["stat_meta"]) {
          if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) continue;
          // A missing size becomes -1, which no file has, so an incomplete scan record counts as a
          // change instead of passing.
          scanned[entry["path"].get<std::string>()] = {entry.value("size", int64_t{-1}),
                                                       entry.value("mtime_ns", int64_t{-1})};
        }
      }
      for (const auto& [path, found] : live[i]) {
        auto recorded = scanned.find(path);
        // A path the scan did not record, a file that cannot be examined now and a differing size
        // or time all count as a change. The first two tests also guard the dereferences in the
        // third.
        if (recorded == scanned.end() || !found || *found != recorded->second) {
          throw ValidationError(SOURCES_CHANGED);
        }
      }
      entries.push_back(digest_entry(row, live[i]));
    }
    return vantrel::sha256_hex(vantrel::json_text(entries));
  });
}

OrderedJson save_perfect_shots(Store& store, std::string_view library_id,
                               const Shortlist& shortlist, std::string_view expected_digest) {
  // Taken once, so a first save stores the same time in `created` and `updated`.
  const std::string stamp = now();
  return store.connection([&](Connection& db) {
    // The digest is taken again rather than trusting the caller's, since reviews, edits or files
    // may have changed while the ranking ran. The throw comes before the write, so the earlier row
    // is left as it was.
    const std::string digest = catalog_digest(db, library_id);
    if (digest != expected_digest) throw ValidationError(CHANGED_WHILE_RANKING);
    // Read before the write because INSERT OR REPLACE drops the old row along with its `created`.
    // A shortlist first saved at T1 and saved again at T2 ends with `created` T1 and `updated` T2.
    const std::string created =
        db.text_scalar("SELECT created FROM perfect_shots WHERE library_id = ?", library_id)
            .value_or(stamp);
    db.run(
        "INSERT OR REPLACE INTO perfect_shots (library_id, version, percentage, catalog_digest, "
        "shortlist, denominator, eligible, missing_quality, created, updated, coverage) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        library_id, PERFECT_SHOT_VERSION, shortlist.percentage, digest, shortlist.items,
        shortlist.denominator, shortlist.eligible, shortlist.missing_quality, created, stamp,
        shortlist.coverage);
    // Valid by construction: the digest was taken in this very use.
    return snapshot_of(stored_shortlist(db, library_id), true);
  });
}

OrderedJson perfect_shot_snapshot(Store& store, std::string_view library_id) {
  std::optional<OrderedJson> stored =
      store.connection([&](Connection& db) { return stored_shortlist(db, library_id); });
  // The cheap tests come first: the digest, which examines every source file of the library, is
  // taken only for a stored row of the current version. With no row stored, an unknown library
  // therefore gets the "does not exist" answer instead of NotFoundError.
  const bool valid = stored && (*stored)["version"] == PERFECT_SHOT_VERSION &&
                     (*stored)["catalog_digest"] == catalog_digest(store, library_id);
  return snapshot_of(std::move(stored), valid);
}

std::string perfect_shot_token(Store& store, std::string_view library_id) {
  OrderedJson snapshot = perfect_shot_snapshot(store, library_id);
  if (snapshot["exists"] != true) return "";
  Json identity = Json::object();
  // Including `valid` makes the token change when the library moves away from the stored digest,
  // even though the row itself is untouched. Including `updated` sets a later save of the same
  // items apart from the earlier one.
  for (const char* member : {"version", "percentage", "catalog_digest", "shortlist", "denominator",
                             "eligible", "missing_quality", "updated", "valid"}) {
    identity[member] = Json(snapshot[member]);
  }
  return vantrel::sha256_hex(vantrel::json_text(identity));
}

OrderedJson clear_perfect_shots(Store& store, std::string_view library_id) {
  auto [photos, invalidated] = store.connection([&](Connection& db) {
    auto shortlist =
        db.text_scalar("SELECT shortlist FROM perfect_shots WHERE library_id = ?", library_id);
    // -1 marks "nothing stored" and is kept apart from 0, a stored shortlist without usable ids,
    // which is still deleted and reported as an event.
    if (!shortlist) return std::make_pair(int64_t{-1}, int64_t{0});
    std::set<std::string> ids;
    // Parsing with exceptions off gives a value that is not an array when the text is malformed,
    // so the ids stay empty and the row can still be cleared.
    Json items = Json::parse(*shortlist, nullptr, false);
    if (items.is_array()) {
      for (const Json& item : items) {
        if (item.is_object() && item.contains("photo_id") && item["photo_id"].is_string()) {
          ids.insert(item["photo_id"].get<std::string>());
        }
      }
    }
    int64_t plans = 0;
    const std::string outcome =
        vantrel::json_text(Json{{"status", "invalidated"},
                                {"reason", "The saved Perfect Shot shortlist was cleared."},
                                {"finished_at", now()}});
    // Plan ids are collected first and updated after the loop, because SQLite does not define
    // whether a running SELECT sees changes made to the table it is reading.
    std::vector<std::string> affected;
    Statement ready = db.query("SELECT id, plan FROM plans WHERE status = 'ready'");
    while (ready.step()) {
      Json plan = Json::parse(ready.text("plan"), nullptr, false);
      const Json versions = plan.is_object() ? plan.value("versions", Json::object()) : Json();
      if (!versions.is_object()) continue;
      // One shared photo is enough: for a shortlist of a and b, a plan with versions for b and c
      // is invalidated, while one with only c stays ready.
      if (std::any_of(ids.begin(), ids.end(),
                      [&](const std::string& id) { return versions.contains(id); })) {
        affected.push_back(ready.text("id"));
      }
    }
    for (const std::string& id : affected) {
      db.run("UPDATE plans SET status = 'invalidated', outcome = ? WHERE id = ?", outcome, id);
      ++plans;
    }
    db.run("DELETE FROM perfect_shots WHERE library_id = ?", library_id);
    return std::make_pair(static_cast<int64_t>(ids.size()), plans);
  });
  OrderedJson answer = OrderedJson::object();
  if (photos < 0) {
    answer["cleared"] = 0;
    answer["plans_invalidated"] = 0;
    return answer;
  }
  // Runs after the catalog use above has returned its counts; the early return keeps a clear that
  // found nothing out of the events.
  store.event("perfect_shots_cleared",
              {{"library_id", library_id}, {"photos", photos}, {"plans_invalidated", invalidated}});
  answer["cleared"] = photos;
  answer["plans_invalidated"] = invalidated;
  answer["message"] =
      "The Top quality shortlist was cleared. Saved reviews and quality scores were kept.";
  return answer;
}

}  // namespace companion
