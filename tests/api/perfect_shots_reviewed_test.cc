// A Top quality shortlist from reviews the real local review service made: real fixture photos
// are scanned, quoted and reviewed through the real companion over loopback, then ranked.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/companion_process.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/pairing.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_folder.h"

namespace companion {
namespace {

namespace fs = std::filesystem;
using testing_support::Companion;
using testing_support::eventually;
using testing_support::ServiceProcess;
using testing_support::TempFolder;
using vantrel::Json;

// Real photos of people and places, ten of them so that a 10% cap lets one through.
const std::vector<std::string> PHOTOS = {
    "photos/astronaut.png",        "photos/camera.png",          "photos/basketball1.png",
    "photos/basketball2.png",      "photos/hopper.jpg",          "xmp/IMG_5910.jpg",
    "orientation/Landscape_1.jpg", "orientation/Portrait_1.jpg", "orientation/Landscape_6.jpg",
    "orientation/Portrait_6.jpg"};

// The test works out for itself which photos deserve the shortlist, from the stored reviews, and
// holds the ranking to that count. The steps depend on each other: pairing, folder, quote, queue,
// finished reviews, then ranking.
TEST(PerfectShotsFromReviews, SharpPhotosReviewedByTheServiceReachTheShortlist) {
  const fs::path fixtures = testing_support::fixtures();
  if (fixtures.empty()) GTEST_SKIP() << "OMBRIEL_SHARED does not point at the shared fixtures";
  TempFolder temp;
  const fs::path photos = temp / "photos";
  fs::create_directory(photos);
  for (const std::string& name : PHOTOS) {
    // The fixture subfolders are flattened here, so the file names in PHOTOS must stay distinct:
    // copy_file throws when its target already exists.
    fs::copy_file(fixtures / name, photos / fs::path(name).filename());
  }
  ServiceProcess service;
  // The service comes first because its origin is an argument here. Locals are destroyed in
  // reverse, so the companion goes before the service it calls and the folder it works in.
  Companion companion({"--service", service.origin()}, {{"OMBRIEL_DESKTOP_REVIEW_WORKERS", "2"}},
                      temp / "workspace");
  testing_support::pair_companion(companion, service);

  // EXPECT rather than ASSERT, since a fatal assertion returns void and cannot stand in a lambda
  // that returns the answer. After a failed status the body is still parsed and the test goes on.
  auto post = [&](const std::string& target, const Json& body) {
    auto answer = companion.post(target, body);
    EXPECT_EQ(answer.status, 200) << target << ": " << answer.body;
    return answer.json();
  };
  const std::string library = post("/api/folder", {{"path", photos.string()}})["id"];
  Json quote = post("/api/queue/quote", {{"filter", {{"library", library}}}});
  ASSERT_EQ(quote["photos"], PHOTOS.size());
  post("/api/queue", {{"quote_id", quote["quote_id"]}});
  // Queueing returns before the reviews are done, so the state is polled. The count falls back to
  // 0 while the state has no "complete" entry, and the 10 must follow the size of PHOTOS.
  ASSERT_TRUE(eventually(
      [&] { return companion.get("/api/state").json()["counts"].value("complete", 0) == 10; }, 300))
      << companion.get("/api/state").body;

  const std::string status_target = "/api/perfect-shots?library=" + library;
  Json status = companion.get(status_target).json();
  EXPECT_EQ(status["reviewed_unique"], 10);
  EXPECT_EQ(status["missing_quality"], 0) << "every review carries a measured quality";

  Json listing = companion.get("/api/photos?library=" + library + "&limit=60").json();
  // Counts the photos that meet all four conditions below; the ranking must report the same number
  // as "eligible". A threshold changed in the ranking has to be changed here too.
  int sharp_and_sure = 0;
  for (const Json& listed : listing["photos"]) {
    const Json photo = companion.get("/api/photo/" + listed["id"].get<std::string>()).json();
    const Json& quality = photo["result"]["quality"];
    std::printf("%-18s focus %-14s score %3d confidence %.3f eligible %d\n",
                photo["relative_path"].get<std::string>().c_str(),
                photo["result"]["focus"].get<std::string>().c_str(), quality["score"].get<int>(),
                quality["confidence"].get<double>(), quality["eligible"].get<bool>());
    sharp_and_sure += photo["result"]["focus"] == "sharp" && quality["eligible"] == true &&
                      quality["confidence"] >= 0.75 && quality["score"] >= 80;
  }

  Json ranked = post("/api/perfect-shots/select", {{"library", library}, {"percentage", 10}});
  EXPECT_EQ(ranked["denominator"], 10);
  EXPECT_EQ(ranked["cap"], 1);
  EXPECT_EQ(ranked["eligible"], sharp_and_sure);
  ASSERT_GE(sharp_and_sure, 1) << "no fixture photo was reviewed sharp, sure and good enough";
  // Ten reviews under a 10% cap leave room for 1 pick, however many are eligible. The fatal check
  // also guards the read of element 0 below.
  ASSERT_EQ(ranked["photo_ids"].size(), 1u) << ranked.dump();
  const std::string pick = ranked["photo_ids"][0];
  Json photo = companion.get("/api/photo/" + pick).json();
  // The best score among the sharp, sure frames (92 of 100 when this was written).
  EXPECT_EQ(photo["relative_path"], "camera.png");
  EXPECT_EQ(photo["top_quality"], true);
  EXPECT_EQ(photo["result"]["focus"], "sharp");
  EXPECT_GE(photo["result"]["quality"]["confidence"], 0.75);
  // Read again because the earlier status was taken before the ranking. The snapshot, the photo
  // itself and the top filter must all name the same pick.
  status = companion.get(status_target).json();
  EXPECT_EQ(status["snapshot"]["valid"], true);
  EXPECT_EQ(status["snapshot"]["photo_ids"], Json({pick}));
  Json top = companion.get("/api/photos?library=" + library + "&quality=top").json();
  ASSERT_EQ(top["photos"].size(), 1u);
  EXPECT_EQ(top["photos"][0]["id"], pick);
}

}  // namespace
}  // namespace companion
