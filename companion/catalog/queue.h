// The review queue as catalog records: pricing a queue request before the user accepts it,
// proving that nothing changed between the quote and the start, queueing, and the conditional
// hand-over of queued photos to the review workers.
//
// A photo is queued by its status and carries the pricing it was accepted under and its
// service operation, so that an interrupted review resumes where it stopped without being paid
// for twice. Every operation that touches the catalog is one catalog use (Store::connection),
// and every state change is a single conditional update, so a photo is claimed by at most one
// worker and a release never overwrites a photo somebody else already moved on. All operations
// are thread-safe.
#ifndef COMPANION_CATALOG_QUEUE_H_
#define COMPANION_CATALOG_QUEUE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/catalog/photo_row.h"
#include "companion/catalog/store.h"
#include "companion/protocol/processing.h"

namespace companion {

// The longest error text a released photo keeps, in code points.
inline constexpr size_t QUEUE_ERROR_LIMIT = 900;

// The SHA-256 (64 lowercase hex digits) of the canonical JSON list, sorted by id, of each
// row's `id`, `status`, `active`, `revision`, `operation_id`, `stage`, `fingerprint` and
// pricing columns. Covers every row given, eligible or not. Pure.
std::string queue_snapshot(const std::vector<PhotoRow>& rows);

// Prices queueing `photos` (only their ids are read; each is re-read from the catalog in one
// use). A row is eligible when active and `ready`, `paused` or `error` (`complete` too with
// `missing_quality`); an eligible row with an operation id is resumed on its frozen terms
// unless `missing_quality`, every other eligible row is new at `accepted`. Returns the plan
// {snapshot, photos, new_photos, resumed_photos, credit_units, new_credit_units,
// resumed_credit_units, modes, skipped} in that order. Throws the ValidationErrors of `terms`
// and `saved_terms`, and NotFoundError "Photo was not found in this local library." for an id
// no longer in the catalog.
OrderedJson queue_plan(Store& store, const std::vector<PhotoRow>& photos,
                       const PricingTerms& accepted, bool missing_quality = false);

// Queues the eligible photos among `photos`, in the order given, provided the catalog rows
// still have `expected_snapshot` (all in one catalog use). New photos get a fresh operation at
// stage "first" with no receipt or replies and the `accepted` terms; resumed photos keep their
// operation, progress and frozen terms. Each queued row gets status `queued`, an empty error,
// `updated` = now and `revision` + 1. Returns the number queued. Throws ValidationError "These
// photos changed since the credit total was shown. Check the review choices again." when the
// snapshot differs (nothing is queued), and the errors of queue_plan.
int64_t enqueue(Store& store, const std::vector<PhotoRow>& photos, const PricingTerms& accepted,
                std::string_view expected_snapshot, bool missing_quality = false);

// The library's active `complete` photos whose result is null or has no valid quality record
// (validate_quality), in `photos` order. Own catalog use.
std::vector<PhotoRow> missing_quality_photos(Store& store, std::string_view library_id);

// Claims the active queued photo with the oldest `updated` (ties: smallest id): sets it
// `working` with `updated` = now, on condition it is still queued and active, and returns it
// read back with its library. Returns nullopt when nothing is queued or another claimant won.
// `revision` does not change.
std::optional<PhotoRow> claim_next(Store& store);

// Ends a claim without a verdict: when the photo is still `working`, sets it `paused` (when
// `paused`) or `queued` (then at the back of the queue), with `error` = the first
// QUEUE_ERROR_LIMIT code points of `error` and `updated` = now. Returns whether it was
// released. `revision` does not change.
struct ClaimRelease {
  bool paused = false;     // to `paused` rather than back to `queued`
  std::string_view error;  // the failure to keep on the photo, "" for none
};
bool release_claim(Store& store, std::string_view identifier, ClaimRelease release = {});

// Sets aside photos the review service never answered, so that the next quote prices them as
// new photos: each of `ids` still `queued` or `working` at stage "first" with no stage replies
// becomes `paused` without its operation or receipt, with `error` = the first QUEUE_ERROR_LIMIT
// code points of `reason`, `updated` = now and `revision` + 1. Other photos are left as they
// are. Returns the ids set aside, in the order given. One catalog use.
std::vector<std::string> set_aside_unanswered(Store& store, const std::vector<std::string>& ids,
                                              std::string_view reason);

// Pauses every queued photo (every library, active or not), `updated` = now; photos being
// worked on are left to their workers. Returns how many were paused. `revision` does not
// change.
int64_t cancel_pending(Store& store);

}  // namespace companion

#endif  // COMPANION_CATALOG_QUEUE_H_
