#include "companion/review/decode_budget.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <vips/vips8>

#include "companion/core/errors.h"
#include "tests/support/eventually.h"
#include "tests/support/refusal.h"
#include "tests/support/temp_folder.h"
#include "vantrel/decode.h"
#include "vantrel/vips_runtime.h"

namespace companion {
namespace {

using testing_support::eventually;

// A 2000 x 2000 PNG: 12,000,000 bytes once decoded.
constexpr size_t FRAME_BYTES = size_t{2000} * 2000 * 3;

class DecodeBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vantrel::start_vips();
    (vips::VImage::black(2000, 2000, vips::VImage::option()->set("bands", 3)) + 90)
        .cast(VIPS_FORMAT_UCHAR)
        .pngsave((folder_ / "large.png").c_str());
  }

  // Decodes the PNG within `budget`, then holds the frame and its grant until `release` is
  // set; `decoded` is set once it holds them.
  void decode_and_hold(DecodeBudget& budget, std::shared_future<void> release,
                       std::atomic<bool>& decoded) {
    vantrel::InventoryRecord record;
    record.relative_path = "large.png";
    const int fd = ::open((folder_ / "large.png").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    DecodeBudget::Grant grant;
    const vantrel::RgbImage frame =
        vantrel::load_image(fd, record, admission(budget, grant, std::nullopt));
    ::close(fd);
    EXPECT_EQ(grant.bytes(), frame.pixels.size());
    decoded = true;
    release.wait();
  }

  testing_support::TempFolder folder_;
};

TEST_F(DecodeBudgetTest, ConcurrentDecodesStayWithinTheBudget) {
  // Room for two of these frames, not three.
  DecodeBudget budget(FRAME_BYTES * 5 / 2);
  std::promise<void> release_first, release_rest;
  std::atomic<bool> first{false}, second{false}, third{false};
  std::shared_future<void> rest = release_rest.get_future().share();
  std::jthread a([&] { decode_and_hold(budget, release_first.get_future().share(), first); });
  std::jthread b([&] { decode_and_hold(budget, rest, second); });
  std::jthread c;
  // However the test ends, a failed assertion included, the holders are let go before their
  // threads are joined.
  struct LetGo {
    std::promise<void>* releases[2];
    ~LetGo() {
      for (std::promise<void>* release : releases) {
        try {
          release->set_value();
        } catch (const std::future_error&) {  // let go already
        }
      }
    }
  } let_go{{&release_first, &release_rest}};
  ASSERT_TRUE(eventually([&] { return first && second; }));
  c = std::jthread([&] { decode_and_hold(budget, rest, third); });

  // The third decode waits for room instead of decoding alongside the two held frames.
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
  EXPECT_FALSE(third);
  EXPECT_EQ(budget.in_use(), 2 * FRAME_BYTES);
  release_first.set_value();
  ASSERT_TRUE(eventually([&] { return third.load(); }));
  release_rest.set_value();
  for (std::jthread* t : {&a, &b, &c}) t->join();
  EXPECT_EQ(budget.peak(), 2 * FRAME_BYTES);
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST_F(DecodeBudgetTest, FullBudgetAnswersBusyAfterItsWait) {
  DecodeBudget budget(FRAME_BYTES * 3 / 2);
  DecodeBudget::Grant held = budget.take(FRAME_BYTES, std::nullopt);
  vantrel::InventoryRecord record;
  record.relative_path = "large.png";
  const int fd = ::open((folder_ / "large.png").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  DecodeBudget::Grant grant;
  EXPECT_EQ(testing_support::refusal<DecodeBusy>([&] {
              vantrel::load_image(fd, record,
                                  admission(budget, grant, std::chrono::milliseconds(0)));
            }),
            "Too many large photos are being opened at once. Try again in a moment.");
  ::close(fd);
  EXPECT_EQ(budget.waiting(), 0);
  EXPECT_EQ(budget.in_use(), FRAME_BYTES);

  // A decode larger than the whole budget runs alone once the budget is free.
  held = {};
  EXPECT_EQ(budget.take(budget.capacity() * 4, std::chrono::milliseconds(0)).bytes(),
            budget.capacity());
  // The least a decode takes covers its decoder's buffers.
  EXPECT_EQ(budget.take(1, std::chrono::milliseconds(0)).bytes(), MIN_DECODE_BYTES);
}

TEST_F(DecodeBudgetTest, KeptGrantsAreLetGoWhenADecodeNeedsRoom) {
  DecodeBudget budget(FRAME_BYTES * 2);
  std::vector<DecodeBudget::Grant> kept;
  kept.push_back(budget.take(FRAME_BYTES, std::nullopt));
  kept.push_back(budget.take(FRAME_BYTES, std::nullopt));
  budget.set_reclaim([&] {
    if (kept.empty()) return false;
    kept.erase(kept.begin());
    return true;
  });
  const DecodeBudget::Grant taken = budget.take(FRAME_BYTES, std::chrono::milliseconds(0));
  EXPECT_EQ(kept.size(), 1u);  // only as much as was needed
  EXPECT_EQ(budget.in_use(), 2 * FRAME_BYTES);
}

// A grant given back while the reclaimer runs (the budget's lock let go) is seen at once,
// though its notice came before the take waited for one.
TEST_F(DecodeBudgetTest, SeesAGrantGivenBackWhileReclaiming) {
  DecodeBudget budget(FRAME_BYTES);
  std::optional<DecodeBudget::Grant> other(std::in_place, budget.take(FRAME_BYTES, std::nullopt));
  budget.set_reclaim([&] {
    other.reset();  // its holder finishes meanwhile
    return false;   // and nothing kept could be given up
  });
  std::future<size_t> taken = std::async(
      std::launch::async, [&] { return budget.take(FRAME_BYTES, std::nullopt).bytes(); });
  const bool went_on = eventually(
      [&] { return taken.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  // A take that missed the notice waits for the next one; this gives it, so the test ends.
  if (!went_on) budget.take(1, std::chrono::milliseconds(0));
  EXPECT_TRUE(went_on);
  EXPECT_EQ(taken.get(), FRAME_BYTES);
}

}  // namespace
}  // namespace companion
