/*
 * Saves the boxes of review stages for a planted photo and reads them back, following one photo
 * through a first look, a closer look, a fresh review and a change of bytes. Each save builds on
 * the state left by the one before, so the order of the calls matters.
 */
#include "companion/catalog/evidence_regions.h"

#include <gtest/gtest.h>

#include <string>

#include "companion/catalog/store.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/temp_folder.h"

namespace companion {
namespace {

const std::string LIBRARY = "0123456789abcdef01234567";
const std::string ONE(64, '1');

// Turns the regions into [stage, boxes] pairs in the order returned, so a comparison checks the
// stage order as well.
Json listed(const std::vector<EvidenceRegions>& regions) {
  Json all = Json::array();
  for (const EvidenceRegions& stage : regions) all.push_back({stage.stage, stage.boxes});
  return all;
}

// A new review starts from nothing, its closer look adds to its first, and regions of other bytes
// than the photo's are never shown.
TEST(EvidenceRegions, FollowTheReviewAndTheBytes) {
  testing_support::TempFolder workspace;
  Store store(workspace.path());
  testing_support::plant_library(store, LIBRARY);
  testing_support::plant_photo(store, ONE, LIBRARY);
  const PhotoRow row = store.photo(ONE);
  EXPECT_EQ(listed(evidence_regions(store, row)), Json::array());

  save_evidence_regions(store, row, "first", {{0, 0, 768, 768}, {100, 50, 868, 818}});
  save_evidence_regions(store, row, "assess", {{10, 20, 30, 40}});
  EXPECT_EQ(listed(evidence_regions(store, row)),
            Json::parse(R"([["first", [[0, 0, 768, 768], [100, 50, 868, 818]]],
                            ["assess", [[10, 20, 30, 40]]]])"));

  // Saving "first" again is what begins a new review: its single box replaces both earlier ones
  // and the "assess" box.
  save_evidence_regions(store, row, "first", {{1, 2, 3, 4}});
  EXPECT_EQ(listed(evidence_regions(store, row)), Json::parse(R"([["first", [[1, 2, 3, 4]]]])"));

  // Only this copy of the row changes. The saved regions stay, so the empty answer comes from
  // comparing fingerprints on reading.
  PhotoRow rescanned = row;
  rescanned.fingerprint = "other bytes";
  EXPECT_EQ(listed(evidence_regions(store, rescanned)), Json::array());
}

}  // namespace
}  // namespace companion
