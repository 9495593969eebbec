// The Perfect Shot routes over real loopback HTTP against the real companion, on a catalog of a
// real folder whose review results are written straight into the catalog: ranking, the Top
// quality marks it gives, the groups the grid stacks by, the stale state after an edit, and
// clearing.
#include <gtest/gtest.h>

#include <string>

#include "companion/catalog/store.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/companion_process.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_photos.h"
#include "vantrel/jpeg.h"

namespace companion {
namespace {

using testing_support::Companion;
using testing_support::TempFolder;

TEST(PerfectShotRoutes, RankMarkGoStaleAndClear) {
  TempFolder temp;
  const auto workspace = temp / "workspace";
  const auto photos = temp / "photos";
  std::string library;
  std::string best;
  {
    Store store(workspace);
    for (int i = 0; i < 10; ++i) {
      testing_support::write_file(photos / ("p" + std::to_string(i) + ".jpg"),
                                  vantrel::jpeg(testing_support::uniform(
                                      64, 48, uint8_t(20 * i), 90, uint8_t(200 - 15 * i))));
    }
    library = store.add_folder(photos)["id"];
    for (const PhotoRow& row : store.photos(library)) {
      const int score = row.relative_path == "p3.jpg" ? 92 : 50;
      if (score == 92) best = row.id;
      testing_support::complete_with_quality(store, row.id, score);
    }
  }
  Companion companion({}, {}, workspace);
  const std::string status_target = "/api/perfect-shots?library=" + library;

  Json status = companion.get(status_target).json();
  EXPECT_EQ(status["reviewed_unique"], 10);
  EXPECT_EQ(status["snapshot"]["exists"], false);

  auto refused =
      companion.post("/api/perfect-shots/select", {{"library", library}, {"percentage", "10"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.error(), "Choose a 5% or 10% Perfect Shot cap.");
  auto unknown =
      companion.post("/api/perfect-shots/select", {{"library", "nope"}, {"percentage", 10}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.error(), "Photo folder was not found.");

  auto ranked =
      companion.post("/api/perfect-shots/select", {{"library", library}, {"percentage", 10}});
  ASSERT_EQ(ranked.status, 200) << ranked.body;
  EXPECT_EQ(ranked.json()["photo_ids"], Json({best}));
  EXPECT_EQ(ranked.json()["message"],
            "Selected 1 of up to 1 Top quality photos from 10 unique completed reviews.");
  EXPECT_EQ(companion.get("/api/photo/" + best).json()["top_quality"], true);
  status = companion.get(status_target).json();
  EXPECT_EQ(status["snapshot"]["valid"], true);
  EXPECT_EQ(status["snapshot"]["count"], 1);

  // The grid's stacks: ten frames written a moment apart are one burst, the pick's own.
  Json groups = companion.get("/api/photo-groups?library=" + library).json();
  ASSERT_EQ(groups["scenes"].size(), 1u) << groups.dump();
  EXPECT_EQ(groups["scenes"][0]["id"], ranked.json()["picks"][0]["group_id"]);
  EXPECT_EQ(groups["scenes"][0]["bursts"][0]["id"], ranked.json()["picks"][0]["burst_id"]);
  EXPECT_EQ(groups["scenes"][0]["bursts"][0]["photo_ids"].size(), 10u);
  auto no_groups = companion.get("/api/photo-groups?library=nope");
  EXPECT_EQ(no_groups.status, 404);
  EXPECT_EQ(no_groups.error(), "Photo folder was not found.");

  // An edit makes the shortlist stale: its picks are still shown, none counts as Top quality.
  ASSERT_EQ(companion.post("/api/edit", {{"id", best}, {"focus", "slightly_soft"}}).status, 200);
  status = companion.get(status_target).json();
  EXPECT_EQ(status["snapshot"]["valid"], false);
  EXPECT_EQ(status["snapshot"]["count"], 0);
  EXPECT_EQ(status["snapshot"]["picks"].size(), 1u);
  EXPECT_EQ(companion.get("/api/photo/" + best).json()["top_quality"], false);

  Json cleared = companion.post("/api/perfect-shots/clear", {{"library", library}}).json();
  EXPECT_EQ(cleared["cleared"], 1);
  EXPECT_EQ(cleared["message"],
            "The Top quality shortlist was cleared. Saved reviews and quality scores were kept.");
  EXPECT_EQ(companion.get(status_target).json()["snapshot"]["exists"], false);
}

}  // namespace
}  // namespace companion
