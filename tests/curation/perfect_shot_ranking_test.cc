// The Perfect Shot ranking over real catalogs of real JPEG folders: the cap, eligibility, the
// spread over scenes and bursts, near-duplicates by thumbnail signature, and a save refused
// when a review completes while the ranking runs.
#include "companion/curation/perfect_shot_ranking.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "companion/catalog/perfect_shots.h"
#include "companion/catalog/photo_signatures.h"
#include "companion/review/image_preparation.h"
#include "companion/review/previews.h"
#include "companion/review/thumbnail_signature.h"
#include "companion/search/photo_listing.h"
#include "tests/support/catalog_rows.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/refusal.h"
#include "tests/support/temp_folder.h"
#include "vantrel/difference_hash.h"
#include "vantrel/jpeg.h"

namespace companion {
namespace {

namespace fs = std::filesystem;
using testing_support::eventually;
using testing_support::refusal;
using testing_support::TempFolder;

// A grey photo whose thumbnail's difference hash is `bits`: 9 by 8 blocks of 40 pixels, each row
// stepping down where a bit is 1 and up where it is 0.
std::string signature_photo(uint64_t bits, int variant = 0) {
  constexpr int BLOCK = 40;
  vantrel::RgbImage image{9 * BLOCK, 8 * BLOCK, {}};
  image.pixels.resize(size_t(image.width) * image.height * 3);
  for (int row = 0; row < 8; ++row) {
    int levels[9];
    levels[0] = 128;
    for (int column = 0; column < 8; ++column) {
      bool brighter = (bits >> (63 - (row * 8 + column))) & 1;
      levels[column + 1] = levels[column] + (brighter ? -14 : 14);
    }
    for (int y = row * BLOCK; y < (row + 1) * BLOCK; ++y) {
      for (int x = 0; x < image.width; ++x) {
        // `variant` changes a corner pixel only, so the bytes (and the content hash) differ.
        uint8_t level = uint8_t(levels[x / BLOCK] + (x == 0 && y == 0 ? variant : 0));
        for (int band = 0; band < 3; ++band)
          image.pixels[(size_t(y) * image.width + x) * 3 + band] = level;
      }
    }
  }
  return vantrel::jpeg(image, 95);
}

struct PhotoSpec {
  std::string path;
  double seconds;      // source modification time, after a fixed moment
  uint64_t signature;  // of its thumbnail
  int score = 50;      // quality score (50: not eligible)
  double confidence = 0.9;
  bool eligible = true;
  int variant = 0;
};

class PerfectShotRanking : public testing::Test {
 protected:
  PerfectShotRanking() : store(workspace.path()) {}

  // Writes the photos, scans the folder and completes every review.
  void make(const std::vector<PhotoSpec>& specs) {
    const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const PhotoSpec& spec : specs) {
      testing_support::write_file(photos / spec.path,
                                  signature_photo(spec.signature, spec.variant));
      fs::last_write_time(photos / spec.path,
                          base + std::chrono::duration_cast<fs::file_time_type::duration>(
                                     std::chrono::duration<double>(spec.seconds)));
    }
    library = store.add_folder(photos.path())["id"];
    for (const PhotoRow& row : store.photos(library)) {
      for (const PhotoSpec& spec : specs) {
        if (spec.path != row.relative_path) continue;
        ids[spec.path] = row.id;
        complete(row.id, spec.score, spec.confidence, spec.eligible);
      }
    }
  }

  void complete(const std::string& id, int score, double confidence = 0.9, bool eligible = true) {
    testing_support::complete_with_quality(store, id, score, confidence, eligible);
  }

  // Photo paths of the picks.
  std::vector<std::string> picked(const OrderedJson& answer) {
    std::vector<std::string> paths;
    for (const auto& pick : answer["picks"]) {
      paths.push_back(pick["source_identity"]["relative_path"]);
    }
    return paths;
  }

  size_t thumbnails() {
    return std::distance(fs::directory_iterator(workspace / "thumbnails"),
                         fs::directory_iterator());
  }

  TempFolder workspace;
  TempFolder photos;
  Store store;
  PreviewLocks locks;
  std::string library;
  std::map<std::string, std::string> ids;
};

// Filler photos: reviewed, not eligible, far apart in time and look.
std::vector<PhotoSpec> filler(int count) {
  std::mt19937_64 random(7);
  std::vector<PhotoSpec> specs;
  for (int i = 0; i < count; ++i) {
    specs.push_back({"filler/f" + std::to_string(i) + ".jpg", 1000.0 * i, random()});
  }
  return specs;
}

TEST_F(PerfectShotRanking, TheStrictCapRoundsDown) {
  std::vector<PhotoSpec> specs = filler(18);
  specs.push_back({"best.jpg", 0, 0x0123456789abcdef, 95});
  make(specs);
  OrderedJson at5 = rank(store, locks, library, 5);
  EXPECT_EQ(at5["cap"], 0);
  EXPECT_EQ(at5["count"], 0);
  EXPECT_EQ(at5["eligible"], 1);
  EXPECT_EQ(at5["message"],
            "This shoot has 19 unique reviewed photos. At 5%, the strict cap is 0, so no photo can "
            "be marked Top quality yet.");
  EXPECT_EQ(thumbnails(), 0u) << "no signature is computed when nothing can be picked";
  EXPECT_EQ(perfect_shot_snapshot(store, library)["exists"], true);

  OrderedJson at10 = rank(store, locks, library, 10);
  EXPECT_EQ(at10["cap"], 1);
  EXPECT_EQ(at10["photo_ids"], OrderedJson({ids["best.jpg"]}));
  EXPECT_EQ(at10["message"],
            "Selected 1 of up to 1 Top quality photos from 19 unique completed reviews.");
  const OrderedJson& pick = at10["picks"][0];
  EXPECT_EQ(pick["signature"], "0123456789abcdef") << "the thumbnail's hash is the drawn one";
  EXPECT_EQ(pick["selection_reason"], "Best remaining eligible frame in visual group " +
                                          pick["group_id"].get<std::string>() +
                                          "; quality 95/100 with sharp main-subject focus.");
  EXPECT_EQ(pick["source_identity"]["capture_key"].get<std::string>().size(), 64u);

  for (const Json& wrong : {Json(7), Json(5.0), Json("5"), Json(true), Json()}) {
    EXPECT_EQ(refusal([&] { rank(store, locks, library, wrong); }),
              "Choose a 5% or 10% Perfect Shot cap.")
        << wrong.dump();
  }
}

TEST_F(PerfectShotRanking, OneMessageForOnePhoto) {
  make({{"only.jpg", 0, 1, 90}});
  EXPECT_EQ(rank(store, locks, library, 10)["message"],
            "This shoot has 1 unique reviewed photo. At 10%, the strict cap is 0, so no photo can "
            "be marked Top quality yet.");
}

TEST_F(PerfectShotRanking, ACopyInTwoFoldersCountsOnceAndTheBetterCopyRepresentsIt) {
  std::vector<PhotoSpec> specs = filler(8);
  specs.push_back({"one/same.jpg", 0, 42, 85});
  specs.push_back({"two/same.jpg", 0, 42, 91});
  make(specs);
  std::vector<PhotoRow> unique = unique_completed(store, library);
  EXPECT_EQ(unique.size(), 9u);
  EXPECT_EQ(std::count_if(unique.begin(), unique.end(),
                          [](const PhotoRow& row) { return row.relative_path == "two/same.jpg"; }),
            1);
  OrderedJson answer = rank(store, locks, library, 10);
  EXPECT_EQ(answer["denominator"], 9);
  EXPECT_EQ(answer["eligible"], 1);
  EXPECT_EQ(local_status(store, library)["reviewed_unique"], 9);
}

TEST_F(PerfectShotRanking, EligibilityAtItsBounds) {
  std::vector<PhotoSpec> specs = filler(6);
  specs.push_back({"edge.jpg", 0, 0x1111, 80, 0.75});
  specs.push_back({"low_confidence.jpg", 0, 0x2222, 99, 0.74});
  specs.push_back({"low_score.jpg", 0, 0x3333, 79, 0.99});
  specs.push_back({"not_eligible.jpg", 0, 0x4444, 99, 0.99, false});
  specs.push_back({"edited_soft.jpg", 0, 0x5555, 99, 0.99});
  make(specs);
  store.edit(ids["edited_soft.jpg"], {{"focus", "slightly_soft"}});
  store.update(ids["filler/f0.jpg"], {{"result", {{"focus", "sharp"}}}});  // no quality detail
  OrderedJson answer = rank(store, locks, library, 10);
  EXPECT_EQ(answer["eligible"], 1);
  EXPECT_EQ(answer["missing_quality"], 1);
  EXPECT_EQ(picked(answer), std::vector<std::string>{"edge.jpg"});
}

TEST_F(PerfectShotRanking, PicksSpreadOverScenesThenBursts) {
  // Scene a: a burst (a1, a2, 1 s apart) holding the two best, and a second burst (a3, 10 s
  // later and 8 bits from a2, so the same scene). Scene b, an hour later: a weaker candidate.
  std::vector<PhotoSpec> specs = filler(26);
  specs.push_back({"a/a1.jpg", 0, 0x00000000ffffffff, 99});
  specs.push_back({"a/a2.jpg", 1, 0x0000ffff0000ffff, 98});
  specs.push_back({"a/a3.jpg", 11, 0x0000ffff0000ff00, 85});
  specs.push_back({"b/b1.jpg", 3600, 0x0f0f0f0f0f0f0f0f, 81});
  make(specs);

  EXPECT_EQ(picked(rank(store, locks, library, 5)), std::vector<std::string>{"a/a1.jpg"});
  OrderedJson answer = rank(store, locks, library, 10);
  EXPECT_EQ(answer["cap"], 3);
  // The best of each scene first, not the two best overall; then scene a's other burst before
  // the better frame of the burst already picked.
  EXPECT_EQ(picked(answer), (std::vector<std::string>{"a/a1.jpg", "b/b1.jpg", "a/a3.jpg"}));
  EXPECT_EQ(answer["coverage"]["visual_groups_total"], 28) << "26 fillers and two scenes";
  EXPECT_EQ(answer["coverage"]["visual_groups_with_eligible"], 2);
  EXPECT_EQ(answer["coverage"]["visual_groups_selected"], 2);
  EXPECT_EQ(answer["coverage"]["file_sequences_with_eligible"], 3);
  EXPECT_EQ(answer["coverage"]["file_sequences_selected"], 3);
  const OrderedJson& first = answer["picks"][0];
  const OrderedJson& third = answer["picks"][2];
  EXPECT_EQ(first["coverage"].dump(),
            R"({"scene_eligible":3,"burst_eligible":2,"scene_selected_before":0,)"
            R"("burst_selected_before":0})");
  EXPECT_EQ(third["coverage"]["scene_selected_before"], 1);
  EXPECT_EQ(third["coverage"]["burst_selected_before"], 0);
  EXPECT_EQ(first["group_id"], third["group_id"]);
  EXPECT_NE(first["burst_id"], third["burst_id"]);
  // Alternatives name no pick: of a1's scene only a2 is left.
  ASSERT_EQ(first["alternatives"].size(), 1u);
  EXPECT_EQ(first["alternatives"][0]["relative_path"], "a/a2.jpg");
  EXPECT_EQ(answer["photo_ids"].size(), 3u);
}

class NearDuplicates : public PerfectShotRanking, public testing::WithParamInterface<int> {};

TEST_P(NearDuplicates, AreSkippedWithinSixBits) {
  const int bits = GetParam();
  std::vector<PhotoSpec> specs = filler(17);
  // Three scenes (three folders), tried in the order of their best frames.
  specs.push_back({"x/one.jpg", 0, 0, 95});
  specs.push_back({"y/two.jpg", 0, (uint64_t(1) << bits) - 1, 90});
  specs.push_back({"z/three.jpg", 0, 0xfffff00000000000, 85});
  make(specs);
  OrderedJson answer = rank(store, locks, library, 10);
  EXPECT_EQ(answer["cap"], 2);
  EXPECT_EQ(answer["coverage"]["near_duplicates_skipped"], bits <= 6 ? 1 : 0);
  EXPECT_EQ(picked(answer), bits <= 6 ? (std::vector<std::string>{"x/one.jpg", "z/three.jpg"})
                                      : (std::vector<std::string>{"x/one.jpg", "y/two.jpg"}));
}

INSTANTIATE_TEST_SUITE_P(PerfectShotRanking, NearDuplicates, testing::Values(6, 7));

TEST_F(PerfectShotRanking, AReviewCompletingDuringTheRankingKeepsTheSavedShortlist) {
  make(filler(10));
  // Two candidates whose preview locks differ, so the ranking can be held between them.
  std::vector<std::string> all;
  for (const auto& [path, id] : ids) all.push_back(id);
  const std::string first = all[0];
  std::string second;
  for (const std::string& id : all) {
    if (id[0] != first[0]) second = id;
  }
  ASSERT_FALSE(second.empty());
  complete(first, 95);
  complete(second, 90);
  const OrderedJson before = rank(store, locks, library, 10);
  ASSERT_EQ(before["photo_ids"], OrderedJson({first}));
  const OrderedJson saved = perfect_shot_snapshot(store, library);
  // Without thumbnails or kept signatures, the ranking takes each candidate's preview lock.
  for (const auto& entry : fs::directory_iterator(workspace / "thumbnails")) fs::remove(entry);
  store.connection([](Connection& db) { db.run("DELETE FROM photo_signatures"); });

  std::optional<PreviewLocks::Hold> hold(std::in_place, locks, second);
  auto ranking = std::async(std::launch::async, [&] { return rank(store, locks, library, 10); });
  // The first candidate's thumbnail is made after the digest was taken; then the ranking waits.
  EXPECT_TRUE(eventually([&] { return fs::exists(workspace / "thumbnails" / (first + ".jpg")); }));
  const std::string other = all[1] == second ? all[2] : all[1];
  complete(other, 60);
  hold.reset();
  EXPECT_EQ(refusal([&] { ranking.get(); }),
            "This folder changed while Perfect Shots were being ranked. Run it again with the "
            "current reviews.");
  OrderedJson after = perfect_shot_snapshot(store, library);
  EXPECT_EQ(after["updated"], saved["updated"]);
  EXPECT_EQ(after["shortlist"], saved["shortlist"]);
  EXPECT_EQ(after["valid"], false);
}

TEST_F(PerfectShotRanking, AnUnreadableThumbnailLeavesThePickWithoutSignature) {
  std::vector<PhotoSpec> specs = filler(9);
  specs.push_back({"best.jpg", 0, 0x0123456789abcdef, 95});
  make(specs);
  testing_support::write_file(workspace / "thumbnails" / (ids["best.jpg"] + ".jpg"), "not a jpeg");
  OrderedJson answer = rank(store, locks, library, 10);
  EXPECT_EQ(picked(answer), std::vector<std::string>{"best.jpg"});
  EXPECT_EQ(answer["picks"][0]["signature"], "");
}

// A thumbnail is decoded for its signature once per version of the photo's sources: after the
// image preparer made it, or by the first ranking that needs it; a rescan that finds the photo
// changed makes the kept signature count no more.
TEST_F(PerfectShotRanking, SignaturesAreKeptForTheSourcesTheyWereMadeFrom) {
  std::vector<PhotoSpec> specs = filler(9);
  specs.push_back({"best.jpg", 0, 0x0123456789abcdef, 95});
  make(specs);
  const std::string best = ids["best.jpg"];
  const std::string some_filler = ids["filler/f3.jpg"];
  EXPECT_TRUE(kept_signatures(store, library).empty());
  {
    PhotoListing listing(store);
    ImagePreparer preparer(store, listing, locks, [] { return false; });
    preparer.image(store.photo(some_filler), false);
    ASSERT_TRUE(eventually([&] { return kept_signatures(store, library).count(some_filler) == 1; }))
        << "kept when prepared";
  }

  EXPECT_EQ(rank(store, locks, library, 10)["picks"][0]["signature"], "0123456789abcdef");
  EXPECT_EQ(kept_signatures(store, library).at(best), 0x0123456789abcdefu) << "kept when ranked";
  // The kept signature serves, not the cached file.
  testing_support::write_file(workspace / "thumbnails" / (best + ".jpg"), "not a jpeg");
  EXPECT_EQ(rank(store, locks, library, 10)["picks"][0]["signature"], "0123456789abcdef");

  testing_support::write_file(photos / "best.jpg", signature_photo(0xfedcba9876543210));
  store.add_folder(photos.path());
  EXPECT_EQ(kept_signatures(store, library).count(best), 0u) << "not for the changed sources";
  complete(best, 95);
  EXPECT_EQ(rank(store, locks, library, 10)["picks"][0]["signature"], "fedcba9876543210");
}

TEST_F(PerfectShotRanking, ASignatureMadeByAnotherHashVersionIsMadeAgain) {
  std::vector<PhotoSpec> specs = filler(9);
  specs.push_back({"best.jpg", 0, 0x0123456789abcdef, 95});
  make(specs);
  rank(store, locks, library, 10);
  const std::string best = ids["best.jpg"];
  // As an earlier hash would have kept it: other bits under another version.
  store.connection([&](Connection& db) {
    db.run("UPDATE photo_signatures SET signature = 42, hash_version = ? WHERE photo_id = ?",
           vantrel::DIFFERENCE_HASH_VERSION - 1, best);
  });
  EXPECT_EQ(kept_signatures(store, library).count(best), 0u);
  EXPECT_EQ(rank(store, locks, library, 10)["picks"][0]["signature"], "0123456789abcdef");
  EXPECT_EQ(kept_signatures(store, library).at(best), 0x0123456789abcdefu);
}

TEST_F(PerfectShotRanking, LocalStatusWithoutAShortlist) {
  make({{"a.jpg", 0, 1, 90}});
  EXPECT_EQ(local_status(store, library).dump(),
            R"({"library_id":")" + library +
                R"(","reviewed_unique":1,"missing_quality":0,"snapshot":{"exists":false,)"
                R"("valid":false,"version":null,"percentage":null,"count":0,"photo_ids":[],)"
                R"("picks":[],"coverage":{},"updated":""}})");
}

}  // namespace
}  // namespace companion
