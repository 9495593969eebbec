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

}  // namespace
}  // namespace companion
