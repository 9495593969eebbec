#include "companion/review/image_preparation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "companion/catalog/photo_signatures.h"
#include "companion/review/decode_budget.h"
#include "companion/review/previews.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"
#include "vantrel/difference_hash.h"

namespace companion {
namespace {

namespace fs = std::filesystem;
using testing_support::eventually;
using testing_support::fixtures;

size_t entries_in(const fs::path& folder) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(folder), {}));
}

// A library of 32 small photos whose names differ in case, so that the grid's order (by name,
// whatever the case) differs from the order of bytes.
class ImagePreparation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (fixtures().empty()) GTEST_SKIP() << "OMBRIEL_SHARED is not set; fixtures are needed";
    const std::string photo = testing_support::read_file(fixtures() / "photos" / "hopper.jpg");
    for (int n = 0; n < 32; ++n) {
      const std::string number = (n < 10 ? "0" : "") + std::to_string(n);
      names_.push_back((n % 2 ? "img_" : "IMG_") + number + ".jpg");
      testing_support::write_file(temp_ / "photos" / names_.back(), photo);
    }
    library_ = store_.add_folder(temp_ / "photos")["id"];
  }

  testing_support::TempFolder temp_;
  fs::path workspace_ = temp_ / "workspace";
  Store store_{workspace_};
  PhotoListing listing_{store_};
  PreviewLocks locks_;
  std::vector<std::string> names_;
  std::string library_;
};

TEST_F(ImagePreparation, PlanFollowsTheGridAndPreviewsTheFirstScreen) {
  const PreparationPlan plan = preparation_plan(listing_.rows(), library_);
  ASSERT_EQ(plan.images.size(), 32u + FIRST_SCREEN_PHOTOS);
  EXPECT_EQ(plan.screen, static_cast<size_t>(FIRST_SCREEN_PHOTOS));
  std::vector<std::string> thumbnails, previews;
  for (const auto& [row, large] : plan.images) {
    (large ? previews : thumbnails).push_back(row->relative_path);
  }
  std::vector<std::string> by_name = names_;  // already in order, whatever the case
  EXPECT_EQ(thumbnails, by_name);
  by_name.resize(FIRST_SCREEN_PHOTOS);
  EXPECT_EQ(previews, by_name);
  // The first screen's previews come right after its thumbnails.
  EXPECT_FALSE(plan.images[FIRST_SCREEN_PHOTOS - 1].second);
  EXPECT_TRUE(plan.images[FIRST_SCREEN_PHOTOS].second);
  const PreparationPlan none = preparation_plan(listing_.rows(), "no such library");
  EXPECT_TRUE(none.images.empty());
  EXPECT_EQ(none.screen, 0u);
}

TEST_F(ImagePreparation, GivesWayToAReviewThenFillsTheCacheOnce) {
  std::atomic<bool> reviewing{true};
  std::atomic<int> asked{0};
  ImagePreparer preparer(store_, listing_, locks_, [&] {
    ++asked;
    return reviewing.load();
  });
  preparer.prepare_library(library_);
  // Paused before the first image, and asked again while paused.
  ASSERT_TRUE(eventually([&] { return preparer.state()["paused"] == true && asked > 2; }));
  EXPECT_EQ(preparer.state()["done"], 0);
  EXPECT_EQ(preparer.state()["running"], true);
  EXPECT_EQ(entries_in(workspace_ / "thumbnails"), 0u);

  reviewing = false;
  ASSERT_TRUE(eventually([&] { return preparer.state()["running"] == false; }));
  const OrderedJson done = preparer.state();
  EXPECT_EQ(done["done"], 32 + FIRST_SCREEN_PHOTOS);
  EXPECT_EQ(done["total"], 32 + FIRST_SCREEN_PHOTOS);
  EXPECT_EQ(done["failed"], 0);
  EXPECT_EQ(done["paused"], false);
  EXPECT_EQ(entries_in(workspace_ / "thumbnails"), 32u);
  EXPECT_EQ(entries_in(workspace_ / "previews"), static_cast<size_t>(FIRST_SCREEN_PHOTOS));

  // A second plan finds everything cached and leaves the files as they are.
  const fs::path first = *fs::directory_iterator(workspace_ / "thumbnails");
  const auto written = fs::last_write_time(first);
  fs::last_write_time(first, written - std::chrono::hours(1));
  preparer.prepare_library(library_);
  ASSERT_TRUE(eventually([&] { return preparer.state()["running"] == false; }));
  EXPECT_EQ(fs::last_write_time(first), written - std::chrono::hours(1));

  preparer.stop();
  preparer.prepare_library(library_);  // ignored once stopped
  EXPECT_EQ(preparer.state()["running"], false);
}

// The difference hash of every cached thumbnail, by photo id.
std::unordered_map<std::string, uint64_t> thumbnail_hashes(const fs::path& workspace) {
  std::unordered_map<std::string, uint64_t> hashes;
  for (const fs::directory_entry& file : fs::directory_iterator(workspace / "thumbnails")) {
    hashes[file.path().stem()] = vantrel::difference_hash(testing_support::read_file(file.path()));
  }
  return hashes;
}

// While the workbench waits for an image it asked for, the first screen's thumbnails are made
// all the same (they are what it is about to ask for), but without their signatures, and the
// low-priority worker starts none of its own; it goes on once nothing is asked for any more,
// keeping every thumbnail's signature.
TEST_F(ImagePreparation, WhileTheWorkbenchAsksOnlyTheFirstScreenIsMade) {
  std::atomic<int> asked{0};
  ImagePreparer preparer(store_, listing_, locks_, [&] {
    ++asked;
    return false;
  });
  std::optional<ImagePreparer::Demand> demand(std::in_place, preparer);
  preparer.prepare_library(library_);
  ASSERT_TRUE(eventually([&] { return preparer.state()["done"] == FIRST_SCREEN_PHOTOS; }));
  EXPECT_EQ(preparer.state()["running"], true);
  // Every first-screen image asked whether to give way; the low-priority worker never did.
  EXPECT_EQ(asked, FIRST_SCREEN_PHOTOS);
  EXPECT_EQ(entries_in(workspace_ / "thumbnails"), static_cast<size_t>(FIRST_SCREEN_PHOTOS));
  EXPECT_EQ(entries_in(workspace_ / "previews"), 0u);
  EXPECT_TRUE(kept_signatures(store_, library_).empty());

  demand.reset();
  ASSERT_TRUE(eventually([&] { return preparer.state()["running"] == false; }));
  EXPECT_EQ(preparer.state()["done"], 32 + FIRST_SCREEN_PHOTOS);
  EXPECT_EQ(entries_in(workspace_ / "thumbnails"), 32u);
  EXPECT_EQ(entries_in(workspace_ / "previews"), static_cast<size_t>(FIRST_SCREEN_PHOTOS));
  ASSERT_TRUE(eventually([&] { return kept_signatures(store_, library_).size() == 32; }));
  EXPECT_EQ(kept_signatures(store_, library_), thumbnail_hashes(workspace_));
}

// A thumbnail a request made is served before its signature is kept: the low-priority worker
// keeps it once nothing is asked for.
TEST_F(ImagePreparation, ARequestsThumbnailIsSignedAfterItIsServed) {
  ImagePreparer preparer(store_, listing_, locks_, [] { return false; });
  const PhotoRow row = store_.photo(listing_.rows()->rows.back().row.id);
  std::optional<ImagePreparer::Demand> another(std::in_place, preparer);
  const std::string served = preparer.image(row, false);
  EXPECT_TRUE(kept_signatures(store_, library_).empty());

  another.reset();
  ASSERT_TRUE(eventually([&] { return !kept_signatures(store_, library_).empty(); }));
  EXPECT_EQ(
      kept_signatures(store_, library_),
      (std::unordered_map<std::string, uint64_t>{{row.id, vantrel::difference_hash(served)}}));
}

// An image refused for a full decode budget is neither done nor failed: the worker tries it
// again, and makes it once the budget has room.
TEST_F(ImagePreparation, RetriesAnImageWhileTheDecodeBudgetIsFull) {
  DecodeBudget& budget = decode_budget();
  std::optional<DecodeBudget::Grant> everything =
      budget.take(budget.capacity(), std::chrono::milliseconds(0));
  std::atomic<int> asked{0};
  ImagePreparer preparer(
      store_, listing_, locks_,
      [&] {
        ++asked;
        return false;
      },
      std::chrono::milliseconds(10));
  preparer.prepare_library(library_);
  // Asked again without going on: the first image met DecodeBusy more than once.
  ASSERT_TRUE(eventually([&] { return asked > 2; }));
  EXPECT_EQ(preparer.state()["done"], 0);
  EXPECT_EQ(preparer.state()["failed"], 0);
  EXPECT_EQ(entries_in(workspace_ / "thumbnails"), 0u);

  everything.reset();
  ASSERT_TRUE(eventually([&] { return preparer.state()["running"] == false; }));
  EXPECT_EQ(preparer.state()["done"], 32 + FIRST_SCREEN_PHOTOS);
  EXPECT_EQ(preparer.state()["failed"], 0);
  EXPECT_EQ(entries_in(workspace_ / "thumbnails"), 32u);
}

// The decode budget with all of its room but less than one decode taken, so that every decode
// asks the reclaimer for room: the first one is held there until let go, and counts how many
// asked.
class HeldDecode {
 public:
  // `first_gives_room`: whether the held decode frees the room when let go; else the next one to
  // ask does.
  explicit HeldDecode(bool first_gives_room) : first_gives_room_(first_gives_room) {
    rest_.emplace(
        budget_.take(budget_.capacity() - MIN_DECODE_BYTES + 1, std::chrono::milliseconds(0)));
    budget_.set_reclaim([this] {
      std::unique_lock lock(mutex_);
      if (++asked_ == 1) {
        changed_.notify_all();
        changed_.wait(lock, [&] { return let_go_; });
        if (!first_gives_room_) return false;
      }
      const bool gave_up = rest_.has_value();
      rest_.reset();
      return gave_up;
    });
  }
  ~HeldDecode() {
    let_go();
    budget_.set_reclaim({});
  }

  bool wait_for_first() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return asked_ > 0; });
  }
  void let_go() {
    std::scoped_lock lock(mutex_);
    let_go_ = true;
    changed_.notify_all();
  }
  int asked() {
    std::scoped_lock lock(mutex_);
    return asked_;
  }

 private:
  DecodeBudget& budget_ = decode_budget();
  const bool first_gives_room_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<DecodeBudget::Grant> rest_;
  int asked_ = 0;
  bool let_go_ = false;
};

// A request for the thumbnail a first-screen worker is making waits for that worker, at the
// same priority, and is served its file: the photo is decoded once.
TEST_F(ImagePreparation, ARequestWaitsForTheFirstScreenWorkersImage) {
  ImagePreparer preparer(
      store_, listing_, locks_, [] { return false; }, DECODE_WAIT, 1);
  // Declared after the preparer, so the worker is let go before it is joined.
  HeldDecode held(true);
  preparer.prepare_library(library_);
  ASSERT_TRUE(held.wait_for_first());
  const PhotoRow row =
      store_.photo(preparation_plan(listing_.rows(), library_).images.front().first->id);
  std::future<std::string> request =
      std::async(std::launch::async, [&] { return preparer.image(row, false); });
  const bool waited =
      request.wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout;
  held.let_go();
  EXPECT_TRUE(waited) << "the request was answered while the worker held its photo";
  const std::string served = request.get();
  EXPECT_EQ(held.asked(), 1) << "the request decoded the photo again";
  EXPECT_EQ(testing_support::read_file(workspace_ / "thumbnails" / (row.id + ".jpg")), served);
  ASSERT_TRUE(eventually([&] { return preparer.state()["running"] == false; }));
  EXPECT_EQ(preparer.state()["failed"], 0);
}

// A request for the image the low-priority worker is making does not wait for it: with the
// worker held inside that image (the first screen's thumbnails being cached, its first is the
// first large preview), the request's image is made and served, and the worker's copy, saved
// later, leaves the same bytes.
TEST_F(ImagePreparation, ARequestNeverWaitsForTheLowPriorityWorkersImage) {
  const PreparationPlan plan = preparation_plan(listing_.rows(), library_);
  for (size_t n = 0; n < plan.screen; ++n) preview(store_, store_.photo(plan.images[n].first->id));
  ImagePreparer preparer(store_, listing_, locks_, [] { return false; });
  HeldDecode held(false);
  preparer.prepare_library(library_);
  ASSERT_TRUE(held.wait_for_first());
  const PhotoRow row = store_.photo(plan.images[plan.screen].first->id);
  ASSERT_TRUE(plan.images[plan.screen].second);
  std::future<std::string> request =
      std::async(std::launch::async, [&] { return preparer.image(row, true); });
  const bool answered = eventually(
      [&] { return request.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  const OrderedJson meanwhile = preparer.state();
  held.let_go();  // before anything can leave the test waiting for the request
  ASSERT_TRUE(answered) << "the request waited for the worker's image";
  EXPECT_EQ(meanwhile["done"], FIRST_SCREEN_PHOTOS);  // the worker's image was still unfinished
  const std::string served = request.get();
  const fs::path cached = workspace_ / "previews" / (row.id + ".jpg");
  EXPECT_EQ(testing_support::read_file(cached), served);

  ASSERT_TRUE(eventually([&] { return preparer.state()["running"] == false; }));
  EXPECT_EQ(preparer.state()["done"], 32 + FIRST_SCREEN_PHOTOS);
  EXPECT_EQ(preparer.state()["failed"], 0);
  EXPECT_EQ(testing_support::read_file(cached), served);
  EXPECT_EQ(entries_in(workspace_ / "previews"), static_cast<size_t>(FIRST_SCREEN_PHOTOS));
}

}  // namespace
}  // namespace companion
