// Perfect Shot records: each library's latest Top quality shortlist, stored with the digest of
// the library state it was ranked from, so that it stops counting the moment anything it
// depended on changes (a review step, an edit, an import, a rescan, or a source file whose size
// or modification time changed on disk). The ranking that makes a shortlist lives elsewhere;
// this only stores it and reads back its photo ids.
//
// Every operation is one or two catalog uses and thread-safe. Ranking and clearing run under
// the local API's file lock, so they never overlap each other, exports, imports or
// organization.
#ifndef COMPANION_CATALOG_PERFECT_SHOTS_H_
#define COMPANION_CATALOG_PERFECT_SHOTS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "companion/catalog/store.h"

namespace companion {

inline constexpr int64_t PERFECT_SHOT_VERSION = 1;

// The SHA-256 (64 lowercase hex digits) of the canonical JSON of one entry per active photo of
// the library, in catalog order: {id, fingerprint, status, revision, focus (the edited focus,
// else the result's, else null), quality (the result's, else null), live_sources ([path, size,
// mtime_ns] per source path in code-point order, examined now through the guarded file access;
// nulls for a file that cannot be reached or examined)}. Any write to an active photo, a photo
// turning active or inactive, or a source file's size or time changing changes it. Throws
// NotFoundError "Photo folder was not found." for an unknown library. Own use.
std::string catalog_digest(Store& store, std::string_view library_id);

// The same, inside the catalog use `db` belongs to.
std::string catalog_digest(Connection& db, std::string_view library_id);

// Returns the library's catalog digest when every source of every active photo of the library
// still has the size and modification time the last scan recorded; each source is examined
// once for both. Throws NotFoundError "Photo folder was not found." and ValidationError "This
// photo folder changed. Rescan it before finding Perfect Shots." (also when a source cannot be
// reached). Own use.
std::string ensure_catalog_sources_current(Store& store, std::string_view library_id);

// What a ranking hands over to be stored.
struct Shortlist {
  int64_t percentage = 0;
  Json items = Json::array();  // each an object with at least `photo_id`
  int64_t denominator = 0;
  int64_t eligible = 0;
  int64_t missing_quality = 0;
  Json coverage = Json::object();
};

// Stores `shortlist` as the library's shortlist, in one catalog use with a check that the
// catalog digest still equals `expected_digest` (the digest the ranking started from); the row
// keeps its first `created`, and `updated` is now. Returns the snapshot (as
// perfect_shot_snapshot) of the row as saved, valid.
// Throws NotFoundError "Photo folder was not found." and ValidationError "This folder changed
// while Perfect Shots were being ranked. Run it again with the current reviews.", in which case
// the previous shortlist stays as it was.
OrderedJson save_perfect_shots(Store& store, std::string_view library_id,
                               const Shortlist& shortlist, std::string_view expected_digest);

// {exists, valid, photo_ids} and, when a shortlist is stored, the stored row: library_id,
// version, percentage, catalog_digest, shortlist, denominator, eligible, missing_quality,
// created, updated, coverage. `valid` is true when the version is current and the stored digest
// equals the library's digest now; `photo_ids` lists the items' photo ids only then. Two uses.
OrderedJson perfect_shot_snapshot(Store& store, std::string_view library_id);

// The identity of the library's shortlist as organization plans and exports record it: "" when
// none is stored, else the SHA-256 of the canonical JSON of the snapshot's version, percentage,
// catalog_digest, shortlist, denominator, eligible, missing_quality, updated and valid.
std::string perfect_shot_token(Store& store, std::string_view library_id);

// Removes the library's shortlist and invalidates every `ready` organization plan (of any
// library) whose photo versions name one of its photos; writes the event
// `perfect_shots_cleared`. Returns {cleared (distinct photos), plans_invalidated, message}, or
// {cleared 0, plans_invalidated 0} with no event when nothing was stored. No photo changes.
OrderedJson clear_perfect_shots(Store& store, std::string_view library_id);

}  // namespace companion

#endif  // COMPANION_CATALOG_PERFECT_SHOTS_H_
