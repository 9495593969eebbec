/*
 * Keeps the sidecars beside the photos in step with the verdicts in the catalog.
 * write_sidecars_in_place checks the whole request, then hashes and writes photo by photo, and
 * stores the source fingerprint of each photo it wrote in sidecar_writes.
 * invalidate_changed_sidecars later compares those stored fingerprints with the current ones and
 * clears the sidecars of photos that differ. That table is the link between the two: a photo
 * without a row there is not considered for clearing.
 */
#include "companion/transfer/in_place_sidecars.h"

#include <algorithm>

#include "companion/core/clock.h"
#include "companion/core/errors.h"
#include "companion/files/files.h"
#include "companion/transfer/export.h"
#include "vantrel/sidecar_files.h"
#include "vantrel/xmp_merge.h"

namespace companion {
namespace {

namespace fs = std::filesystem;

// The outcomes of one photo as the workbench shows them: each names its photo.
void add_outcomes(OrderedJson& into, const std::vector<vantrel::SidecarOutcome>& outcomes,
                  const std::string& photo_id, const std::string& relative_path) {
  for (const vantrel::SidecarOutcome& outcome : outcomes) {
    // Goes through text to turn the outcome's Json form into OrderedJson, the type of the list it
    // joins.
    OrderedJson entry = OrderedJson::parse(Json(outcome).dump());
    entry["photo_id"] = photo_id;
    entry["relative_path"] = relative_path;
    into.push_back(std::move(entry));
  }
}

// True when the photo's sources hash to the checksums the catalog saved for it; a source that
// cannot be read counts as changed.
bool sources_unchanged(const PhotoRow& row) {
  try {
    return Json(source_hashes(row.root, row.photo.get<vantrel::InventoryRecord>())) ==
           row.source_hashes;
  } catch (const std::exception&) {
    // Covers a photo record that cannot be converted as well as a failed read; either way the
    // caller reports the photo and goes on with the next.
    return false;
  }
}

}  // namespace

fs::path sidecar_backup_folder(const Store& store, std::string_view library_id) {
  // Writing and clearing both take their folder from here, so one library's backups are kept under
  // one root.
  return store.root() / "sidecar-backups" / std::string(library_id);
}

OrderedJson write_sidecars_in_place(Store& store, const std::vector<PhotoRow>& photos,
                                    std::string_view profile, std::string_view label_policy) {
  // The empty test must come first, because photos.front() is read below. This and the next three
  // checks finish before any sidecar is touched, so a refused request leaves no partial work and
  // no event.
  if (photos.empty() || std::any_of(photos.begin(), photos.end(), [](const PhotoRow& row) {
        return row.status != PhotoStatus::kComplete;
      })) {
    throw ValidationError("Choose reviewed photos to write sidecars for.");
  }
  const std::string& library_id = photos.front().library_id;
  if (std::any_of(photos.begin(), photos.end(),
                  [&](const PhotoRow& row) { return row.library_id != library_id; })) {
    throw ValidationError("Choose one source photo folder at a time for writing sidecars.");
  }
  if (profile != vantrel::STANDARD_PROFILE && profile != vantrel::CAPTURE_ONE_PROFILE) {
    throw ValidationError("Choose the Capture One or Standard sidecar profile.");
  }
  if (label_policy != vantrel::PRESERVE_LABEL && label_policy != vantrel::REPLACE_LABEL) {
    throw ValidationError("Choose to preserve or replace existing color labels.");
  }
  const fs::path backups = sidecar_backup_folder(store, library_id);
  OrderedJson outcomes = OrderedJson::array();
  int64_t written = 0;
  for (const PhotoRow& row : photos) {
    // Hashed inside the loop, right before this photo's own write, rather than for the whole list
    // up front; that keeps the time in which a source could change short.
    if (!sources_unchanged(row)) {
      add_outcomes(outcomes,
                   {{.error = "Photo changed since review. Rescan first: " + row.relative_path}},
                   row.id, row.relative_path);
      continue;
    }
    const std::vector<vantrel::SidecarOutcome> results = vantrel::write_sidecars(
        row.root, row.photo, effective_for_xmp(row), backups, profile, label_policy);
    add_outcomes(outcomes, results, row.id, row.relative_path);
    // One written sidecar is enough for the photo to count. With two sidecars, one written and one
    // failed, written rises by 1 and the photo is recorded; with no results at all, none_of is
    // true and the photo is passed over.
    if (std::none_of(results.begin(), results.end(),
                     [](const vantrel::SidecarOutcome& outcome) { return outcome.wrote; })) {
      continue;
    }
    ++written;
    // Remembered with the fingerprint of the sources the verdict belongs to, so a rescan that
    // sees other bytes knows the sidecar now describes a different photo.
    store.connection([&](Connection& db) {
      // A photo has at most one row, so writing it again replaces the fingerprint, outcomes and
      // time of the previous write.
      db.run(
          "INSERT INTO sidecar_writes (photo_id, fingerprint, outcomes, written) "
          "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (photo_id) DO UPDATE SET fingerprint = ?2, "
          "outcomes = ?3, written = ?4",
          row.id, row.fingerprint, Json(results), now());
    });
  }
  // "photos" is the number requested and "written" the number with at least one sidecar written,
  // so the two differ when photos were refused or failed.
  store.event("sidecars_written", Json{{"library_id", library_id},
                                       {"photos", photos.size()},
                                       {"written", written},
                                       {"backup_folder", backups.string()}});
  return OrderedJson{{"outcomes", std::move(outcomes)}, {"backup_folder", backups.string()}};
}

OrderedJson invalidate_changed_sidecars(Store& store, std::string_view library_id) {
  // The rows are collected in full before the loop below starts, since that loop deletes from the
  // table this query reads.
  const std::vector<PhotoRow> due = store.connection([&](Connection& db) {
    std::vector<PhotoRow> rows;
    // The join drops photos that have no recorded write. A photo written at fingerprint A is due
    // once the catalog holds B, and is no longer due if it returns to A before being cleared.
    Statement changed = db.query(std::string(PHOTO_SELECT) +
                                     " JOIN sidecar_writes ON sidecar_writes.photo_id = photos.id "
                                     "WHERE photos.library_id = ? AND photos.active = 1 "
                                     "AND sidecar_writes.fingerprint != photos.fingerprint "
                                     "ORDER BY photos.relative_path COLLATE NOCASE, photos.id",
                                 library_id);
    while (changed.step()) rows.push_back(unpack(changed));
    return rows;
  });
  OrderedJson outcomes = OrderedJson::array();
  if (due.empty()) return outcomes;
  const fs::path backups = sidecar_backup_folder(store, library_id);
  for (const PhotoRow& row : due) {
    const std::vector<vantrel::SidecarOutcome> results =
        vantrel::invalidate_sidecars(row.root, row.photo, backups);
    add_outcomes(outcomes, results, row.id, row.relative_path);
    // Any error keeps the row. Its fingerprint still differs, so the next call selects the photo
    // again, including the sidecars that went well this time.
    if (std::any_of(results.begin(), results.end(),
                    [](const vantrel::SidecarOutcome& outcome) { return outcome.error; })) {
      continue;
    }
    // Reached also when there were no results, as any_of is false for an empty list. Without its
    // row, the photo is left alone until it is written again.
    store.connection(
        [&](Connection& db) { db.run("DELETE FROM sidecar_writes WHERE photo_id = ?", row.id); });
  }
  // Counts the photos that were due, including those whose sidecars failed.
  store.event("sidecars_invalidated", Json{{"library_id", library_id},
                                           {"photos", due.size()},
                                           {"backup_folder", backups.string()}});
  return outcomes;
}

}  // namespace companion
