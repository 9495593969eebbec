#include "companion/review/review_process.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "companion/account/cloud.h"
#include "companion/catalog/evidence_regions.h"
#include "companion/catalog/queue.h"
#include "companion/core/errors.h"
#include "companion/protocol/assessment.h"
#include "companion/protocol/processing.h"
#include "companion/review/decode_budget.h"
#include "companion/review/previews.h"
#include "companion/review/source_check.h"
#include "vantrel/crops.h"
#include "vantrel/decode.h"
#include "vantrel/jpeg.h"
#include "vantrel/overview.h"
#include "vantrel/regions.h"

namespace companion {
namespace {

constexpr char CHANGED[] =
    "This photo changed since it was added. Rescan the folder before reviewing or organizing it.";

// The evidence of one stage, made inside a preparation slot.
struct Prepared {
  std::vector<Evidence> evidence;
  std::vector<vantrel::PixelBox> crop_boxes;  // where the crops in `evidence` were cut
  bool coverage_complete = true;
};

bool permitted(const std::string& stage, const Json& next) {
  if (next.is_null()) return stage == "first" || stage == "locate" || stage == "assess";
  return (stage == "first" && next == "locate") || (stage == "locate" && next == "assess");
}

// The regions of the saved "locate" reply that the assess stage looks at closely.
std::vector<vantrel::RegionEntry> located_regions(const Json& responses) {
  const Json* regions = nullptr;
  if (responses.contains("locate") && responses["locate"].is_object() &&
      responses["locate"].contains("result") && responses["locate"]["result"].is_object() &&
      responses["locate"]["result"].contains("regions")) {
    regions = &responses["locate"]["result"]["regions"];
  }
  if (!regions || !regions->is_array() || regions->empty() ||
      regions->size() > MAX_LOCATED_REGIONS) {
    throw ValidationError("The service could not locate a usable subject for a closer look.");
  }
  std::vector<vantrel::RegionEntry> entries;
  for (const Json& entry : *regions) entries.push_back(vantrel::region_entry(entry));
  return entries;
}

// A missed-focus verdict the crops could not fully back is left for the user to check.
void downgrade_for_coverage(Json& result) {
  result["service_focus"] = "missed_focus";
  result["focus"] = "uncertain";
  result["blur_type"] = "unclear";
  result["local_coverage_complete"] = false;
  result["reason"] =
      "The available native crops did not cover every subject region. Check this photo before "
      "rejecting it.";
  result["review_reason"] =
      "Local crop coverage was incomplete; the remote missed-focus suggestion needs your review.";
}

}  // namespace

void process(ReviewPool& pool, const PhotoRow& row, int worker) {
  Store& store = pool.store;
  const auto record = row.photo.get<vantrel::InventoryRecord>();
  Json responses = row.stage_responses.is_object() ? row.stage_responses : Json::object();
  std::string stage = row.stage;
  std::optional<std::string> continuation = row.continuation;
  std::optional<PricingTerms> terms;
  if (row.pricing_version != 0) terms = saved_terms(row);
  std::optional<std::string> overview;

  try {
    for (int step = 0; step < MAX_REVIEW_STAGES; ++step) {
      pool.set_current(worker, current_item(row, stage));
      Prepared prepared = pool.preparing([&] {
        const bool decoding = stage != "locate" || !overview;
        // A decode hashes the primary's bytes as it reads them and refuses any the scan did not
        // see, so only the other sources need hashing before it.
        if (decoding) {
          check_other_sources(row, CHANGED);
        } else {
          check_sources(row, CHANGED);
        }
        Prepared made;
        if (stage != "first" && stage != "assess" && stage != "locate") {
          throw ValidationError("This saved review has an unknown stage.");
        }
        std::vector<vantrel::RegionEntry> located;
        if (stage == "assess") located = located_regions(responses);
        std::vector<vantrel::NativeCrop> crops;
        if (decoding) {
          // The decoded photo lives only in this scope: a worker waiting on the service holds
          // nothing but JPEG bytes. A review has no one waiting on an answer, so it waits for
          // its share of the decode budget as long as it takes.
          DecodeBudget::Grant grant;
          const vantrel::RgbImage image =
              decode_checked_primary(row, 0, admission(decode_budget(), grant, std::nullopt),
                                     CHANGED)
                  .image;
          if (!overview) {
            const vantrel::RgbImage shrunk = vantrel::overview_image(
                image, vantrel::overview_size(image.width, image.height, PREVIEW_EDGE));
            overview = vantrel::jpeg(shrunk, vantrel::OVERVIEW_QUALITY);
            // Images prepared since the scan already show this photo (a rescan that finds it
            // changed deletes them): the grid keeps them, with the signature kept for them. A
            // new thumbnail is resized from the overview's pixels, not from the whole photo's.
            if (!preview_cached(store, row, false)) {
              const vantrel::Size small =
                  vantrel::overview_size(image.width, image.height, THUMBNAIL_EDGE);
              save_preview(store, row.id, vantrel::make_overview(shrunk, small), "thumbnails");
            }
            if (!preview_cached(store, row, true)) {
              save_preview(store, row.id, *overview, "previews");
            }
          }
          if (stage == "first") {
            crops = vantrel::native_crops(image, vantrel::choose_regions(image).subjects);
            if (crops.size() > MAX_FIRST_CROPS) crops.resize(MAX_FIRST_CROPS);
            if (crops.empty()) {
              throw ValidationError("No native detail could be prepared for this photo.");
            }
          } else if (stage == "assess") {
            crops = vantrel::native_crops(image, located);
            bool dropped = crops.size() > MAX_ASSESS_CROPS;
            if (dropped) crops.resize(MAX_ASSESS_CROPS);
            made.coverage_complete =
                !dropped && std::all_of(crops.begin(), crops.end(), [](const auto& crop) {
                  return crop.all_regions_covered && crop.coverage_complete;
                });
            if (crops.empty()) throw ValidationError("No native subject detail could be prepared.");
          }
        }
        made.evidence.push_back({"overview", *overview});
        if (stage != "locate") {
          for (const auto& crop : unique_native_evidence(crops)) {
            made.evidence.push_back({"crop", crop.bytes});
            made.crop_boxes.push_back(crop.box_pixels);
          }
        }
        check_sources(row, CHANGED);
        return made;
      });

      Json reply = pool.cloud.review(
          row.operation_id.value_or(""), stage, prepared.evidence, continuation,
          [&pool](double delay) { return pool.wait_for_retry(delay); }, terms);
      // The service looked at evidence of these bytes; they must still be the photo's.
      pool.holding_slot([&] { check_sources(row, CHANGED); });

      responses[stage] = reply;
      Json next = reply.contains("next_stage") ? reply["next_stage"] : Json();
      if (!permitted(stage, next)) {
        throw CloudError("The service returned an unexpected next review step.");
      }
      // Kept for the loupe, which outlines what the verdict was based on.
      if (!prepared.crop_boxes.empty()) {
        save_evidence_regions(store, row, stage, prepared.crop_boxes);
      }
      Json fields = {{"stage_responses", responses}, {"error", ""}};
      if (stage == "first") fields["first_result"] = validate_result(reply["result"]);
      if (next.is_null()) {
        Json result = validate_result(reply["result"]);
        if (stage == "assess" && !prepared.coverage_complete && result["focus"] == "missed_focus") {
          downgrade_for_coverage(result);
        }
        fields["result"] = result;
        fields["status"] = status_name(PhotoStatus::kComplete);
        fields["continuation"] = nullptr;
        if (!store.update(row.id, fields, PhotoStatus::kWorking))
          return;  // taken out of review meanwhile
        store.event("review_complete",
                    {{"photo_id", row.id}, {"operation_id", row.operation_id.value_or("")}});
        return;
      }
      if (!reply.contains("continuation") || !reply["continuation"].is_string() ||
          reply["continuation"].get_ref<const std::string&>().empty()) {
        throw CloudError("The service did not return the next-step receipt.");
      }
      fields["stage"] = next;
      fields["continuation"] = reply["continuation"];
      // Saved only while the photo is still this worker's: a rescan that found it changed
      // has reset it, and the reply belongs to bytes that are gone.
      if (!store.update(row.id, fields, PhotoStatus::kWorking)) return;
      stage = next.get<std::string>();
      continuation = reply["continuation"].get<std::string>();
    }
    throw CloudError("The review exceeded the expected number of steps.");
  } catch (const ReviewInterrupted&) {
    // Not a failure: the saved stage, receipt and replies stay for the next run.
    release_claim(store, row.id, {.paused = pool.cancel_requested(), .error = ""});
  }
}

}  // namespace companion
