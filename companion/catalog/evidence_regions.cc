/*
 * Keeps the crop rectangles of a photo's review, one table row per photo and stage. Saving stamps
 * the row with the photo's fingerprint and reading asks for that same fingerprint, so boxes saved
 * for other bytes are passed over.
 */
#include "companion/catalog/evidence_regions.h"

#include "companion/catalog/store.h"
#include "companion/core/clock.h"

namespace companion {

void save_evidence_regions(Store& store, const PhotoRow& row, std::string_view stage,
                           const std::vector<vantrel::PixelBox>& boxes) {
  Json listed = Json::array();
  for (const vantrel::PixelBox& box : boxes) listed.push_back(box);
  store.connection([&](Connection& db) {
    // Cleared in the same catalog use as the insert below; saving "assess" skips this and leaves
    // the "first" row standing.
    if (stage == "first") db.run("DELETE FROM evidence_regions WHERE photo_id = ?", row.id);
    db.run(
        "INSERT INTO evidence_regions (photo_id, stage, fingerprint, boxes, prepared) "
        "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (photo_id, stage) DO UPDATE SET "
        "fingerprint = ?3, boxes = ?4, prepared = ?5",
        row.id, std::string(stage), row.fingerprint, listed, now());
  });
}

std::vector<EvidenceRegions> evidence_regions(Store& store, const PhotoRow& row) {
  return store.connection([&](Connection& db) {
    std::vector<EvidenceRegions> found;
    // The comparison `stage = 'assess'` yields 0 or 1, which puts "first" ahead of "assess";
    // alphabetical order alone would reverse them.
    Statement rows = db.query(
        "SELECT stage, boxes FROM evidence_regions WHERE photo_id = ? AND fingerprint = ? "
        "ORDER BY stage = 'assess', stage",
        row.id, row.fingerprint);
    while (rows.step()) {
      found.push_back(
          {rows.text("stage"), rows.json("boxes").get<std::vector<vantrel::PixelBox>>()});
    }
    return found;
  });
}

}  // namespace companion
