/*
 * Moves photos through the review queue in two steps: queue_plan prices a request and returns a
 * snapshot hash, and enqueue re-reads the same photos and writes only if that hash still matches.
 * Both rely on entries() to decide who is eligible, who resumes and at what price, so quote and
 * start follow the same rules. Afterwards claim_next takes photos one at a time, and
 * release_claim, set_aside_unanswered and cancel_pending move them back or pause them. The
 * `updated` column doubles as the queue position, so each write to it on a queued photo affects
 * the order.
 */
#include "companion/catalog/queue.h"

#include <algorithm>

#include "companion/core/clock.h"
#include "companion/core/errors.h"
#include "companion/protocol/assessment.h"
#include "companion/protocol/encoding.h"
#include "vantrel/digest.h"
#include "vantrel/text.h"

namespace companion {
namespace {

// How one re-read row takes part in a queue request.
struct Entry {
  PhotoRow row;
  // While this is false, `terms` keeps its default value and must not be counted or written.
  bool eligible = false;
  bool resumed = false;
  PricingTerms terms;
};

PricingTerms validated(const PricingTerms& accepted) {
  return terms(accepted.processing_mode, accepted.credit_quote_units, accepted.pricing_version);
}

bool eligible(const PhotoRow& row, bool missing_quality) {
  const auto& before = statuses_before(missing_quality ? StatusChange::kEnqueueMissingQuality
                                                       : StatusChange::kEnqueue);
  return row.active == 1 && std::find(before.begin(), before.end(), row.status) != before.end();
}

// Re-reads every listed photo in the given order and decides how each would be queued.
std::vector<Entry> entries(Connection& db, const std::vector<PhotoRow>& photos,
                           const PricingTerms& accepted, bool missing_quality) {
  std::vector<Entry> list;
  list.reserve(photos.size());
  // One prepared statement serves every photo; it has to be reset before the next id is bound.
  Statement read = db.query(std::string(PHOTO_SELECT) + " WHERE photos.id = ?");
  for (const PhotoRow& photo : photos) {
    read.reset();
    read.bind(1, photo.id);
    // One missing id fails the whole request instead of being skipped, so a quote never silently
    // covers fewer photos than were asked for.
    if (!read.step()) throw NotFoundError("Photo was not found in this local library.");
    Entry entry;
    entry.row = unpack(read);
    entry.eligible = eligible(entry.row, missing_quality);
    // An operation id marks work already begun under agreed terms. With `missing_quality` the
    // photo starts over, so even a row with an operation id is priced at `accepted`.
    entry.resumed = entry.eligible && entry.row.operation_id && !missing_quality;
    if (entry.eligible) entry.terms = entry.resumed ? saved_terms(entry.row) : accepted;
    list.push_back(std::move(entry));
  }
  return list;
}

std::vector<PhotoRow> rows_of(const std::vector<Entry>& list) {
  std::vector<PhotoRow> rows;
  rows.reserve(list.size());
  for (const Entry& entry : list) rows.push_back(entry.row);
  return rows;
}

}  // namespace

std::string queue_snapshot(const std::vector<PhotoRow>& rows) {
  std::vector<const PhotoRow*> sorted;
  sorted.reserve(rows.size());
  // Pointers are sorted rather than rows, which avoids copying them; sorting makes the hash
  // independent of the order in which photos were listed.
  for (const PhotoRow& row : rows) sorted.push_back(&row);
  // Byte order of UTF-8 is code-point order.
  std::sort(sorted.begin(), sorted.end(),
            [](const PhotoRow* a, const PhotoRow* b) { return a->id < b->id; });
  Json list = Json::array();
  for (const PhotoRow* row : sorted) {
    list.push_back({{"id", row->id},
                    {"status", status_name(row->status)},
                    {"active", row->active},
                    {"revision", row->revision},
                    {"operation_id", row->operation_id ? Json(*row->operation_id) : Json()},
                    {"stage", row->stage},
                    {"fingerprint", row->fingerprint},
                    {"processing_mode", row->processing_mode},
                    {"credit_quote_units", row->credit_quote_units},
                    {"pricing_version", row->pricing_version}});
  }
  return vantrel::sha256_hex(vantrel::json_text(list));
}

OrderedJson queue_plan(Store& store, const std::vector<PhotoRow>& photos,
                       const PricingTerms& accepted, bool missing_quality) {
  // Terms are checked before the catalog is used, so bad ones fail without reading a row.
  PricingTerms chosen = validated(accepted);
  std::vector<Entry> list = store.connection(
      [&](Connection& db) { return entries(db, photos, chosen, missing_quality); });

  // Two ready photos without an operation at an accepted 2 units, one paused photo resumed at a
  // frozen 2 units and one complete photo give photos 3, new_credit_units 4, resumed_credit_units
  // 2, credit_units 6 and skipped 1.
  int64_t fresh = 0, resumed = 0, fresh_units = 0, resumed_units = 0, skipped = 0;
  OrderedJson modes = OrderedJson::object();
  for (const Entry& entry : list) {
    if (!entry.eligible) {
      ++skipped;
      continue;
    }
    (entry.resumed ? resumed : fresh) += 1;
    (entry.resumed ? resumed_units : fresh_units) += entry.terms.credit_quote_units;
    const std::string& mode = entry.terms.processing_mode;
    modes[mode] = modes.value(mode, int64_t{0}) + 1;
  }
  OrderedJson plan = OrderedJson::object();
  // Skipped rows are hashed too, so a change to one of them also makes the quote stale.
  plan["snapshot"] = queue_snapshot(rows_of(list));
  plan["photos"] = fresh + resumed;
  plan["new_photos"] = fresh;
  plan["resumed_photos"] = resumed;
  plan["credit_units"] = fresh_units + resumed_units;
  plan["new_credit_units"] = fresh_units;
  plan["resumed_credit_units"] = resumed_units;
  plan["modes"] = std::move(modes);
  plan["skipped"] = skipped;
  return plan;
}

int64_t enqueue(Store& store, const std::vector<PhotoRow>& photos, const PricingTerms& accepted,
                std::string_view expected_snapshot, bool missing_quality) {
  PricingTerms chosen = validated(accepted);
  return store.connection([&](Connection& db) {
    std::vector<Entry> list = entries(db, photos, chosen, missing_quality);
    // Comparing in the same catalog use as the updates, and before the first of them, means a
    // mismatch leaves every row untouched.
    if (queue_snapshot(rows_of(list)) != expected_snapshot) {
      throw ValidationError(
          "These photos changed since the credit total was shown. Check the review choices "
          "again.");
    }
    int64_t queued = 0;
    for (const Entry& entry : list) {
      if (!entry.eligible) continue;
      const PricingTerms& frozen = entry.terms;
      if (entry.resumed) {
        // Stage, continuation and stage replies are left out of this update on purpose: they are
        // the progress the resumed operation continues from.
        db.run(
            "UPDATE photos SET status = ?, operation_id = ?, processing_mode = ?, "
            "credit_quote_units = ?, pricing_version = ?, error = '', updated = ?, "
            "revision = revision + 1 WHERE id = ?",
            status_name(PhotoStatus::kQueued), *entry.row.operation_id, frozen.processing_mode,
            frozen.credit_quote_units, frozen.pricing_version, now(), entry.row.id);
      } else {
        // The new operation id must come with cleared progress, or replies from an earlier
        // operation would be taken as belonging to this one. An existing `result` and `edits` stay
        // on the row.
        db.run(
            "UPDATE photos SET status = ?, operation_id = ?, processing_mode = ?, "
            "credit_quote_units = ?, pricing_version = ?, error = '', updated = ?, "
            "revision = revision + 1, stage = 'first', continuation = NULL, "
            "stage_responses = '{}' WHERE id = ?",
            status_name(PhotoStatus::kQueued), random_uuid_hex(), frozen.processing_mode,
            frozen.credit_quote_units, frozen.pricing_version, now(), entry.row.id);
      }
      ++queued;
    }
    return queued;
  });
}

std::vector<PhotoRow> missing_quality_photos(Store& store, std::string_view library_id) {
  std::vector<PhotoRow> rows = store.photos(library_id, status_name(PhotoStatus::kComplete));
  // True drops the row from the list, so photos with a valid quality record go and the rest stay.
  // The key is tested before the lookup because a const object cannot create a missing member.
  std::erase_if(rows, [](const PhotoRow& row) {
    if (!row.result.is_object() || !row.result.contains("quality")) return false;
    try {
      validate_quality(row.result["quality"]);
      return true;
    } catch (const ValidationError&) {
      return false;
    }
  });
  return rows;
}

std::optional<PhotoRow> claim_next(Store& store) {
  return store.connection([](Connection& db) -> std::optional<PhotoRow> {
    const std::string_view queued = status_name(PhotoStatus::kQueued);
    Statement oldest = db.query(
        "SELECT id FROM photos WHERE status = ? AND active = 1 ORDER BY updated, id LIMIT 1",
        queued);
    if (!oldest.step()) return std::nullopt;
    std::string id = oldest.text("id");
    // The update repeats the conditions of the select, and a changed-row count of 1 is the proof
    // that this caller holds the claim.
    int64_t claimed = db.run(
        "UPDATE photos SET status = ?, updated = ? WHERE id = ? AND status = ? AND active = 1",
        status_name(PhotoStatus::kWorking), now(), id, queued);
    // Nullopt here means the claim was lost, not that the queue is empty.
    if (claimed != 1) return std::nullopt;
    // Reading after the update returns the row with its `working` status and new `updated` time.
    Statement row = db.query(std::string(PHOTO_SELECT) + " WHERE photos.id = ?", id);
    if (!row.step()) return std::nullopt;
    return unpack(row);
  });
}

bool release_claim(Store& store, std::string_view identifier, ClaimRelease release) {
  std::string kept = vantrel::first_code_points(release.error, QUEUE_ERROR_LIMIT);
  return store.connection([&](Connection& db) {
    // The operation, stage and replies are kept, so a later claim or enqueue can continue them. If
    // set_aside_unanswered has already paused the photo, nothing matches, its reason is preserved
    // and the result is false.
    return db.run(
               "UPDATE photos SET status = ?, error = ?, updated = ? WHERE id = ? AND status = ?",
               status_name(release.paused ? PhotoStatus::kPaused : PhotoStatus::kQueued), kept,
               now(), identifier, status_name(PhotoStatus::kWorking)) == 1;
  });
}

std::vector<std::string> set_aside_unanswered(Store& store, const std::vector<std::string>& ids,
                                              std::string_view reason) {
  std::string kept = vantrel::first_code_points(reason, QUEUE_ERROR_LIMIT);
  return store.connection([&](Connection& db) {
    std::vector<std::string> set_aside;
    for (const std::string& id : ids) {
      // Clearing the operation id is what makes entries() treat the photo as new next time. The
      // tests on 'first' and '{}' match the exact text enqueue writes for a fresh photo, so the
      // two statements must change together. An id listed twice is reported once, since the first
      // update leaves it paused.
      if (db.run("UPDATE photos SET status = ?, operation_id = NULL, continuation = NULL, "
                 "error = ?, updated = ?, revision = revision + 1 WHERE id = ? AND status IN "
                 "(?, ?) AND stage = 'first' AND stage_responses = '{}'",
                 status_name(PhotoStatus::kPaused), kept, now(), id,
                 status_name(PhotoStatus::kQueued), status_name(PhotoStatus::kWorking)) == 1) {
        set_aside.push_back(id);
      }
    }
    return set_aside;
  });
}

int64_t cancel_pending(Store& store) {
  return store.connection([](Connection& db) {
    // The operation and progress survive, so enqueue resumes these photos on their frozen terms.
    // Older snapshots stop matching even without a new revision, because status is part of the
    // hash.
    return db.run("UPDATE photos SET status = ?, updated = ? WHERE status = ?",
                  status_name(PhotoStatus::kPaused), now(), status_name(PhotoStatus::kQueued));
  });
}

}  // namespace companion
