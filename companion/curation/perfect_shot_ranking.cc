/*
 * Chooses a library's best reviewed photos under a percentage cap and saves the choice as a
 * shortlist. rank() reduces the completed reviews to one row per capture, filters and sorts them,
 * groups them into scenes and bursts, and then picks in turns across the scenes while skipping
 * near duplicates. The scenes point into the reduced rows, and the lookup map and pick lists point
 * into the sorted candidates, so neither vector may be reordered or resized once grouping starts.
 * local_status() ranks nothing: it reports the saved shortlist beside counts taken from the
 * current reviews.
 */
#include "companion/curation/perfect_shot_ranking.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>

#include "companion/catalog/perfect_shots.h"
#include "companion/catalog/photo_signatures.h"
#include "companion/catalog/photo_status.h"
#include "companion/core/errors.h"
#include "companion/curation/grouping.h"
#include "companion/protocol/assessment.h"
#include "companion/review/thumbnail_signature.h"
#include "vantrel/digest.h"
#include "vantrel/text.h"

namespace companion {
namespace {

const char* const GROUPING_NOTE =
    "Groups use relative paths, perceptual hashes when available, and source file modification "
    "times saved during scan. File modification time can reflect copying or export and is not an "
    "exposure timestamp.";

// A photo's quality detail when it passes validation.
std::optional<Json> valid_quality(const PhotoRow& row) {
  // The presence test must come first, because reading an absent member of a const JSON object
  // with [] is undefined.
  if (!row.result.is_object() || !row.result.contains("quality") ||
      row.result["quality"].is_null()) {
    return std::nullopt;
  }
  try {
    return validate_quality(row.result["quality"]);
  } catch (const ValidationError&) {
    // A quality detail that fails validation is treated like an absent one, so callers count both
    // as missing.
    return std::nullopt;
  }
}

// Returns the row's distinct content hashes in sorted order. The paths are dropped, so two files
// with the same bytes give one entry, and the order of the stored object has no influence.
std::vector<std::string> content_hashes(const PhotoRow& row) {
  std::set<std::string> hashes;
  if (row.source_hashes.is_object()) {
    for (const auto& [path, hash] : row.source_hashes.items()) {
      if (hash.is_string()) hashes.insert(hash.get<std::string>());
    }
  }
  return {hashes.begin(), hashes.end()};
}

// Finds the root of a union-find set; a root is its own parent. Each step also points the visited
// entry at its grandparent, which shortens later walks. With the chain 3 to 2 to 1 to 0, a search
// from 3 visits 1 and then 0, and leaves 3 pointing at 1.
size_t find_set(std::vector<size_t>& parent, size_t at) {
  while (parent[at] != at) {
    parent[at] = parent[parent[at]];
    at = parent[at];
  }
  return at;
}

// (score, confidence, id), the order in which a capture's representative is chosen.
std::tuple<int64_t, double, const std::string&> representative_key(const PhotoRow& row,
                                                                   const std::optional<Json>& q) {
  // The -1 values place a row without a valid quality below one with a non-negative score. The
  // tuple refers to the row's id rather than copying it, so the row must outlive the key.
  if (!q) return {-1, -1.0, row.id};
  return {(*q)["score"].get<int64_t>(), (*q)["confidence"].get<double>(), row.id};
}

// A row that passed the quality thresholds. The row pointer leads into rank()'s deduplicated rows,
// rank is the position after sorting (0 is best), and the signature stays empty when the cap is 0
// or none could be made.
struct Candidate {
  const PhotoRow* row;
  Json quality;
  std::string folded_path;
  size_t rank = 0;
  Signature signature;
};

// Numbers are negated so that the higher one sorts first: scores 90 and 85 compare as -90 and -85,
// and 90 wins. Path and id then settle ties in ascending order, which keeps the result repeatable
// although std::sort is not stable.
bool ranks_before(const Candidate& a, const Candidate& b) {
  auto key = [](const Candidate& c) {
    return std::make_tuple(
        -c.quality["score"].get<int64_t>(), -c.quality["confidence"].get<double>(),
        -c.quality["moment"].get<int64_t>(), -c.quality["composition"].get<int64_t>(),
        std::cref(c.folded_path), std::cref(c.row->id));
  };
  return key(a) < key(b);
}

// Interleaves lists by depth: the first of every list, then the second of every list that has
// one, and so on.
std::vector<Candidate*> interleave(std::vector<std::vector<Candidate*>> lists) {
  // Lists with the better first element go first. Each list must be non-empty, because front() is
  // read here. For ranks [0,1,4], [2] and [3,5] the result is 0, 2, 3, 1, 5, 4.
  std::sort(lists.begin(), lists.end(),
            [](const auto& a, const auto& b) { return a.front()->rank < b.front()->rank; });
  std::vector<Candidate*> order;
  for (size_t depth = 0;; ++depth) {
    size_t taken = 0;
    for (const auto& list : lists) {
      if (depth < list.size()) {
        order.push_back(list[depth]);
        ++taken;
      }
    }
    // A depth that no list reaches means that all are used up; with no lists at all this returns
    // at once.
    if (taken == 0) return order;
  }
}

// Orders the candidates by interleaving twice: the bursts within each scene, then the scenes. One
// long burst or scene therefore cannot take several turns before the others have had their first.
std::vector<Candidate*> candidate_order(
    const std::vector<Scene>& scenes,
    const std::unordered_map<std::string, Candidate*>& candidate_of) {
  std::vector<std::vector<Candidate*>> scene_orders;
  for (const Scene& scene : scenes) {
    std::vector<std::vector<Candidate*>> bursts;
    for (const BurstSummary& burst : scene.bursts) {
      std::vector<Candidate*> members;
      for (const std::string& id : burst.photo_ids) {
        // Scenes hold all the deduplicated photos, so those that are not candidates are passed
        // over here.
        if (auto found = candidate_of.find(id); found != candidate_of.end()) {
          members.push_back(found->second);
        }
      }
      // Empty lists are dropped at both levels because interleave reads the first element of each.
      if (members.empty()) continue;
      std::sort(members.begin(), members.end(),
                [](const Candidate* a, const Candidate* b) { return a->rank < b->rank; });
      bursts.push_back(std::move(members));
    }
    if (!bursts.empty()) scene_orders.push_back(interleave(std::move(bursts)));
  }
  // Each scene's list now starts with its best-ranked candidate, since its bursts were sorted by
  // their best member; the scenes are compared by that candidate.
  return interleave(std::move(scene_orders));
}

// Sixteen zero-padded hex digits, with a 17th character for the terminator: 255 gives
// "00000000000000ff". A missing signature gives empty text.
std::string signature_text(Signature signature) {
  if (!signature) return "";
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(*signature));
  return text;
}

// The signature of a candidate's thumbnail for one that has none kept (computed and kept now),
// or none when the thumbnail cannot be read or made for a reason that concerns the file (it
// changed, vanished or is a link). A photo that no longer decodes ends the ranking
// (ImageLoadError passes on).
Signature signature_of(Store& store, PreviewLocks& locks, const PhotoRow& row) {
  try {
    // Held until the function returns, so it covers the whole computation of the signature.
    const PreviewLocks::Hold hold(locks, row.id);
    return perceptual_signature(store, row);
  } catch (const ValidationError&) {
    // The photo remains a candidate without a signature; it just takes no part in the
    // near-duplicate comparison.
    return std::nullopt;
  } catch (const std::filesystem::filesystem_error&) {
    return std::nullopt;
  }
}

OrderedJson alternative_of(const Candidate& candidate) {
  return OrderedJson{{"photo_id", candidate.row->id},
                     {"score", candidate.quality["score"]},
                     {"confidence", candidate.quality["confidence"]},
                     {"reason", candidate.quality["reason"]},
                     {"relative_path", candidate.row->relative_path}};
}

// Describes the files behind a pick. An absent source_paths becomes an empty array and hashes that
// are not an object become an empty one, so the four members are present either way.
OrderedJson source_identity(const PhotoRow& row) {
  Json paths = row.photo.is_object() && row.photo.contains("source_paths")
                   ? row.photo["source_paths"]
                   : Json::array();
  return OrderedJson{
      {"capture_key", capture_key(row)},
      {"relative_path", row.relative_path},
      {"source_paths", paths},
      {"source_sha256", row.source_hashes.is_object() ? row.source_hashes : Json::object()}};
}

std::string cap_message(int64_t denominator, int64_t percentage, int64_t cap, size_t count) {
  // The cap is rounded down, so it is 0 below 20 photos at 5% and below 10 photos at 10%.
  if (cap == 0) {
    return "This shoot has " + std::to_string(denominator) + " unique reviewed photo" +
           (denominator == 1 ? "" : "s") + ". At " + std::to_string(percentage) +
           "%, the strict cap is 0, so no photo can be marked Top quality yet.";
  }
  return "Selected " + std::to_string(count) + " of up to " + std::to_string(cap) +
         " Top quality photos from " + std::to_string(denominator) + " unique completed reviews.";
}

int64_t missing_quality_count(const std::vector<PhotoRow>& unique) {
  return std::count_if(unique.begin(), unique.end(),
                       [](const PhotoRow& row) { return !valid_quality(row); });
}

}  // namespace

// Digests the sorted hash list, so rows with the same set of content hashes get the same key
// wherever their files lie.
std::string capture_key(const PhotoRow& row) {
  return vantrel::sha256_hex(vantrel::json_text(Json(content_hashes(row))));
}

// Merges completed rows that share at least one content hash, and keeps one row per merged set.
// Sharing is transitive: rows with hashes {a}, {a, b} and {b} form one set although the first and
// last have nothing in common. A row without hashes stays on its own.
std::vector<PhotoRow> unique_completed(Store& store, std::string_view library_id) {
  std::vector<PhotoRow> rows = store.photos(library_id, status_name(PhotoStatus::kComplete));
  std::vector<size_t> parent(rows.size());
  std::unordered_map<std::string, size_t> owner;
  for (size_t i = 0; i < rows.size(); ++i) {
    parent[i] = i;
    for (const std::string& hash : content_hashes(rows[i])) {
      // The map remembers the first row seen with each hash. That row's index is never above i, so
      // its parent entry is already set when the two sets are joined.
      auto [found, inserted] = owner.emplace(hash, i);
      if (!inserted) parent[find_set(parent, i)] = find_set(parent, found->second);
    }
  }
  // Validated once per row here, because the comparisons below may need the same row's quality
  // several times.
  std::vector<std::optional<Json>> quality(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) quality[i] = valid_quality(rows[i]);
  // Each set's best member, listed in the order of the set's first row.
  std::map<size_t, size_t> best_of_set;
  std::vector<size_t> set_order;
  for (size_t i = 0; i < rows.size(); ++i) {
    size_t set = find_set(parent, i);
    // The emplace succeeds only for a set's first row, which also fixes the set's place in the
    // output. A later row replaces the representative only with a greater key: at equal scores,
    // confidence 0.9 displaces 0.7, and at a full tie the greater id wins.
    auto [best, first] = best_of_set.emplace(set, i);
    if (first) {
      set_order.push_back(set);
    } else if (representative_key(rows[best->second], quality[best->second]) <
               representative_key(rows[i], quality[i])) {
      best->second = i;
    }
  }
  std::vector<PhotoRow> unique;
  unique.reserve(set_order.size());
  // Each set is listed once, so no row is moved from twice.
  for (size_t set : set_order) unique.push_back(std::move(rows[best_of_set[set]]));
  return unique;
}

OrderedJson rank(Store& store, PreviewLocks& locks, std::string_view library_id,
                 const Json& percentage_value) {
  // The type is tested before the value is read, so text or null is refused with this message; 5.0
  // is refused too, being a floating-point number.
  if (!percentage_value.is_number_integer() ||
      (percentage_value.get<int64_t>() != 5 && percentage_value.get<int64_t>() != 10)) {
    throw ValidationError("Choose a 5% or 10% Perfect Shot cap.");
  }
  const int64_t percentage = percentage_value.get<int64_t>();
  // Taken before the rows are read and passed on when saving; a digest taken afterwards could
  // describe a different catalog state from the one ranked.
  const std::string expected_digest = ensure_catalog_sources_current(store, library_id);

  const std::vector<PhotoRow> unique = unique_completed(store, library_id);
  const int64_t denominator = static_cast<int64_t>(unique.size());
  // Integer division rounds down: 39 photos at 5% allow 1 pick, 40 allow 2. The denominator
  // includes photos that have no valid quality or fail the thresholds.
  const int64_t cap = denominator * percentage / 100;

  int64_t missing_quality = 0;
  std::vector<Candidate> candidates;
  for (const PhotoRow& row : unique) {
    std::optional<Json> quality = valid_quality(row);
    if (!quality) {
      ++missing_quality;
      continue;
    }
    // An absent focus reads as null and so fails. Photos refused here have a valid quality and are
    // not counted as missing it.
    if (row.effective.value("focus", Json()) != "sharp" || (*quality)["eligible"] != true ||
        (*quality)["confidence"].get<double>() < LOWEST_ELIGIBLE_CONFIDENCE ||
        (*quality)["score"].get<int64_t>() < LOWEST_ELIGIBLE_SCORE) {
      continue;
    }
    candidates.push_back({&row, std::move(*quality), vantrel::case_fold(row.relative_path)});
  }
  std::sort(candidates.begin(), candidates.end(), ranks_before);
  // With a cap of 0 nothing can be picked, so signatures are neither loaded nor computed, and the
  // grouping below has to do without them.
  const std::unordered_map<std::string, uint64_t> kept =
      cap >= 1 ? kept_signatures(store, library_id) : std::unordered_map<std::string, uint64_t>();
  Signatures signatures;
  std::unordered_map<std::string, Candidate*> candidate_of;
  for (size_t i = 0; i < candidates.size(); ++i) {
    Candidate& candidate = candidates[i];
    candidate.rank = i;
    // The address stays valid only because the vector has reached its final size and order;
    // sorting it later would leave the map pointing at other photos.
    candidate_of[candidate.row->id] = &candidate;
    if (cap >= 1) {
      auto found = kept.find(candidate.row->id);
      // A kept signature is preferred; only candidates without one go through the thumbnail.
      candidate.signature =
          found != kept.end() ? found->second : signature_of(store, locks, *candidate.row);
      signatures[candidate.row->id] = candidate.signature;
    }
  }

  // Groups all deduplicated photos, not just the candidates, so the scene total includes scenes
  // with nothing eligible. Only candidates contribute signatures.
  const std::vector<Scene> scenes = group_rows(unique, signatures);
  const auto index = group_index(scenes);
  std::map<std::string, int64_t> eligible_in_scene;
  std::map<std::string, int64_t> eligible_in_burst;
  for (const Candidate& candidate : candidates) {
    const GroupEntry& entry = index.at(candidate.row->id);
    ++eligible_in_scene[entry.scene_id];
    ++eligible_in_burst[entry.burst_id];
  }

  std::vector<Candidate*> picked;
  std::vector<uint64_t> picked_signatures;
  int64_t near_duplicates = 0;
  for (Candidate* candidate : candidate_order(scenes, candidate_of)) {
    // Tested before the duplicate check, so near_duplicates counts only the frames skipped before
    // the cap was filled.
    if (static_cast<int64_t>(picked.size()) >= cap) break;
    // Compares with the picks from all scenes, not just the candidate's own. The distance can be
    // dereferenced because both signatures exist: the candidate's is tested first, and the list
    // holds only real ones.
    bool near_duplicate =
        candidate->signature &&
        std::any_of(picked_signatures.begin(), picked_signatures.end(), [&](uint64_t other) {
          return *signature_distance(candidate->signature, other) <= NEAR_DUPLICATE_DISTANCE;
        });
    if (near_duplicate) {
      ++near_duplicates;
      // A skipped frame uses up no place under the cap, and it can still appear among the
      // alternatives of a pick from its scene.
      continue;
    }
    picked.push_back(candidate);
    if (candidate->signature) picked_signatures.push_back(*candidate->signature);
  }

  std::set<std::string> picked_ids;
  for (const Candidate* pick : picked) picked_ids.insert(pick->row->id);
  std::map<std::string, int64_t> picks_in_scene;
  std::map<std::string, int64_t> picks_in_burst;
  OrderedJson picks = OrderedJson::array();
  for (const Candidate* pick : picked) {
    const GroupEntry& entry = index.at(pick->row->id);
    OrderedJson alternatives = OrderedJson::array();
    // Because the candidates are sorted, the scan can stop at the limit and still have the best
    // unpicked ones of this scene.
    for (const Candidate& other : candidates) {  // already in rank order
      if (alternatives.size() == ALTERNATIVES_PER_PICK) break;
      if (picked_ids.count(other.row->id) == 0 &&
          index.at(other.row->id).scene_id == entry.scene_id) {
        alternatives.push_back(alternative_of(other));
      }
    }
    const int64_t score = pick->quality["score"].get<int64_t>();
    // The selected_before counts are read and then incremented: the first pick of a scene reports
    // 0, the second 1. The increments also create the map entries whose number is reported below
    // as the groups selected.
    picks.push_back(OrderedJson{
        {"photo_id", pick->row->id},
        {"score", score},
        {"confidence", pick->quality["confidence"]},
        {"reason", pick->quality["reason"]},
        {"signature", signature_text(pick->signature)},
        {"group_id", entry.scene_id},
        {"group_kind", "visual_group"},
        {"burst_id", entry.burst_id},
        {"sequence_id", entry.burst_id},
        {"selection_reason", "Best remaining eligible frame in visual group " + entry.scene_id +
                                 "; quality " + std::to_string(score) +
                                 "/100 with sharp main-subject focus."},
        {"alternatives", std::move(alternatives)},
        {"coverage", OrderedJson{{"scene_eligible", eligible_in_scene[entry.scene_id]},
                                 {"burst_eligible", eligible_in_burst[entry.burst_id]},
                                 {"scene_selected_before", picks_in_scene[entry.scene_id]++},
                                 {"burst_selected_before", picks_in_burst[entry.burst_id]++}}},
        {"source_identity", source_identity(*pick->row)}});
  }

  // Each map has one entry per scene or burst that was counted, so its size is the number of
  // distinct groups.
  OrderedJson coverage{{"visual_groups_total", scenes.size()},
                       {"visual_groups_with_eligible", eligible_in_scene.size()},
                       {"visual_groups_selected", picks_in_scene.size()},
                       {"file_sequences_with_eligible", eligible_in_burst.size()},
                       {"file_sequences_selected", picks_in_burst.size()},
                       {"near_duplicates_skipped", near_duplicates},
                       {"timestamp_basis", "source_file_mtime_proxy"},
                       {"capture_time_verified", false},
                       {"grouping_note", GROUPING_NOTE}};

  Shortlist shortlist;
  shortlist.percentage = percentage;
  // Copied, not moved, since the answer at the end still needs the picks. Json sorts members by
  // name, while the answer keeps the order written above.
  shortlist.items = Json(picks);
  shortlist.denominator = denominator;
  shortlist.eligible = static_cast<int64_t>(candidates.size());
  shortlist.missing_quality = missing_quality;
  shortlist.coverage = Json(coverage);
  OrderedJson saved = save_perfect_shots(store, library_id, shortlist, expected_digest);

  // Recorded only after the save has returned, so a save that throws leaves no event.
  store.event("perfect_shots_ranked", Json{{"library_id", library_id},
                                           {"version", PERFECT_SHOT_VERSION},
                                           {"percentage", percentage},
                                           {"denominator", denominator},
                                           {"cap", cap},
                                           {"selected", picked.size()},
                                           {"eligible", candidates.size()},
                                           {"missing_quality", missing_quality},
                                           {"visual_groups_selected", picks_in_scene.size()}});

  // The picks and coverage are moved out here, which must remain their last use.
  return OrderedJson{{"version", PERFECT_SHOT_VERSION},
                     {"library_id", library_id},
                     {"percentage", percentage},
                     {"denominator", denominator},
                     {"cap", cap},
                     {"eligible", candidates.size()},
                     {"missing_quality", missing_quality},
                     {"count", picked.size()},
                     {"photo_ids", saved["photo_ids"]},
                     {"picks", std::move(picks)},
                     {"coverage", std::move(coverage)},
                     {"message", cap_message(denominator, percentage, cap, picked.size())}};
}

OrderedJson local_status(Store& store, std::string_view library_id) {
  const std::vector<PhotoRow> unique = unique_completed(store, library_id);
  OrderedJson saved = perfect_shot_snapshot(store, library_id);
  // The shortlist's own members are read only when one exists; otherwise nulls and empty values
  // stand in, so the snapshot has the same members in both cases.
  const bool exists = saved["exists"] == true;
  OrderedJson snapshot{{"exists", exists},
                       {"valid", saved["valid"]},
                       {"version", exists ? saved["version"] : OrderedJson()},
                       {"percentage", exists ? saved["percentage"] : OrderedJson()},
                       {"count", saved["photo_ids"].size()},
                       {"photo_ids", saved["photo_ids"]},
                       {"picks", exists ? saved["shortlist"] : OrderedJson::array()},
                       {"coverage", exists ? saved["coverage"] : OrderedJson::object()},
                       {"updated", exists ? saved["updated"] : OrderedJson("")}};
  // These two counts come from the reviews as they are now, so they can differ from those behind
  // the saved snapshot.
  return OrderedJson{{"library_id", library_id},
                     {"reviewed_unique", unique.size()},
                     {"missing_quality", missing_quality_count(unique)},
                     {"snapshot", std::move(snapshot)}};
}

}  // namespace companion
