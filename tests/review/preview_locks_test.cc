#include "companion/review/preview_locks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "tests/support/eventually.h"

namespace companion {
namespace {

using testing_support::eventually;

bool ready(const std::future<void>& done) {
  return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// One photo is prepared by one holder at a time; any other photo, even one whose id begins
// alike, is never held up behind it.
TEST(PreviewLocks, OnePhotoAtATimeOthersAlongside) {
  PreviewLocks locks;
  const std::string photo(64, 'a');
  const std::string alike = std::string(63, 'a') + "b";
  std::optional<PreviewLocks::Hold> held(std::in_place, locks, photo);

  std::future<void> other =
      std::async(std::launch::async, [&] { PreviewLocks::Hold hold(locks, alike); });
  EXPECT_TRUE(eventually([&] { return ready(other); }));

  std::future<void> same =
      std::async(std::launch::async, [&] { PreviewLocks::Hold hold(locks, photo); });
  // Still waiting once a second holder of another photo has come and gone after it.
  std::future<void> later =
      std::async(std::launch::async, [&] { PreviewLocks::Hold hold(locks, alike); });
  ASSERT_TRUE(eventually([&] { return ready(later); }));
  EXPECT_FALSE(ready(same));
  held.reset();
  EXPECT_TRUE(eventually([&] { return ready(same); }));
}

// Nobody waits for the background preparer: a request for the photo it holds goes ahead, while
// a second request still waits for the first, and another background holder waits for both.
TEST(PreviewLocks, RequestsGoAheadOfTheBackgroundPreparer) {
  using Holder = PreviewLocks::Holder;
  PreviewLocks locks;
  const std::string photo(64, 'a');
  std::optional<PreviewLocks::Hold> background(std::in_place, locks, photo, Holder::kBackground);

  std::optional<PreviewLocks::Hold> request;
  std::future<void> first =
      std::async(std::launch::async, [&] { request.emplace(locks, photo, Holder::kRequest); });
  ASSERT_TRUE(eventually([&] { return ready(first); }));

  std::future<void> second =
      std::async(std::launch::async, [&] { PreviewLocks::Hold hold(locks, photo); });
  std::future<void> next_background = std::async(
      std::launch::async, [&] { PreviewLocks::Hold hold(locks, photo, Holder::kBackground); });
  // Still waiting once a holder of another photo has come and gone after them.
  std::future<void> later = std::async(std::launch::async, [&] {
    PreviewLocks::Hold hold(locks, std::string(64, 'b'), Holder::kBackground);
  });
  ASSERT_TRUE(eventually([&] { return ready(later); }));
  EXPECT_FALSE(ready(second));
  EXPECT_FALSE(ready(next_background));

  request.reset();
  EXPECT_TRUE(eventually([&] { return ready(second); }));
  EXPECT_FALSE(ready(next_background));  // the first background holder is still there
  background.reset();
  EXPECT_TRUE(eventually([&] { return ready(next_background); }));
}

}  // namespace
}  // namespace companion
