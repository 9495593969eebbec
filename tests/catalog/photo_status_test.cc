// The photo status machine: which operation may move a photo from which status to which.
#include "companion/catalog/photo_status.h"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

namespace companion {
namespace {

using enum PhotoStatus;
using Move = std::tuple<StatusChange, std::optional<PhotoStatus>, PhotoStatus>;

// Checks that status_name and status_named are inverses over PHOTO_STATUSES, and that text outside
// the seven names gives an empty optional rather than some default status.
TEST(PhotoStatus, NamesRoundTripAndUnknownNamesAreRefused) {
  std::set<std::string_view> names;
  for (PhotoStatus status : PHOTO_STATUSES) {
    names.insert(status_name(status));
    EXPECT_EQ(status_named(status_name(status)), status);
  }
  // Comparing whole sets catches a renamed status and also two statuses that share a name, since
  // the set would then hold fewer than seven entries.
  EXPECT_EQ(names, (std::set<std::string_view>{"ready", "queued", "working", "paused", "complete",
                                               "error", "unsupported"}));
  // Matching is exact: a capital letter or one trailing space is enough to be refused.
  for (const char* other : {"", "Ready", "done", "complete "}) {
    EXPECT_EQ(status_named(other), std::nullopt) << other;
  }
}

// Every allowed move, and nothing else: each (change, from, to) outside this set is refused.
TEST(PhotoStatus, EveryOperationMakesExactlyItsMoves) {
  // An empty "from" stands for a photo that has no row yet, which is why only kScanNew uses it.
  std::set<Move> allowed = {
      {StatusChange::kScanNew, std::nullopt, kReady},
      {StatusChange::kScanNew, std::nullopt, kUnsupported},
      {StatusChange::kCatalogOpen, kWorking, kQueued},
      {StatusChange::kEnqueue, kReady, kQueued},
      {StatusChange::kEnqueue, kPaused, kQueued},
      {StatusChange::kEnqueue, kError, kQueued},
      {StatusChange::kEnqueueMissingQuality, kReady, kQueued},
      {StatusChange::kEnqueueMissingQuality, kPaused, kQueued},
      {StatusChange::kEnqueueMissingQuality, kError, kQueued},
      {StatusChange::kEnqueueMissingQuality, kComplete, kQueued},
      {StatusChange::kClaim, kQueued, kWorking},
      {StatusChange::kRelease, kWorking, kQueued},
      {StatusChange::kRelease, kWorking, kPaused},
      {StatusChange::kCancel, kQueued, kPaused},
      {StatusChange::kSetAside, kQueued, kPaused},
      {StatusChange::kSetAside, kWorking, kPaused},
      {StatusChange::kSaveVerdict, kWorking, kComplete},
      {StatusChange::kReviewFailed, kWorking, kError},
      {StatusChange::kImport, kReady, kComplete},
      {StatusChange::kImport, kPaused, kComplete},
      {StatusChange::kImport, kError, kComplete},
      {StatusChange::kImport, kUnsupported, kComplete},
      {StatusChange::kSampleLibrary, kReady, kComplete},
  };
  // A scan reset is allowed from each status, ready and working included, so these 14 moves are
  // generated instead of listed. With the 23 above, the set holds 37.
  for (PhotoStatus from : PHOTO_STATUSES) {
    allowed.insert({StatusChange::kScanReset, from, kReady});
    allowed.insert({StatusChange::kScanReset, from, kUnsupported});
  }
  // This list is kept by hand. A StatusChange that is not in it has none of its moves tested.
  const StatusChange changes[] = {StatusChange::kScanNew,
                                  StatusChange::kScanReset,
                                  StatusChange::kCatalogOpen,
                                  StatusChange::kEnqueue,
                                  StatusChange::kEnqueueMissingQuality,
                                  StatusChange::kClaim,
                                  StatusChange::kRelease,
                                  StatusChange::kCancel,
                                  StatusChange::kSetAside,
                                  StatusChange::kSaveVerdict,
                                  StatusChange::kReviewFailed,
                                  StatusChange::kImport,
                                  StatusChange::kSampleLibrary};
  // The empty value goes in beside the seven statuses so that operations on a photo with no row
  // are tried too.
  std::vector<std::optional<PhotoStatus>> froms = {std::nullopt};
  froms.insert(froms.end(), PHOTO_STATUSES.begin(), PHOTO_STATUSES.end());
  for (StatusChange change : changes) {
    for (const auto& from : froms) {
      for (PhotoStatus to : PHOTO_STATUSES) {
        // The loops try 13 changes, 8 starting points and 7 targets, 728 combinations. Equality
        // checks both directions: the 37 allowed moves must pass and the other 691 must be
        // refused.
        EXPECT_EQ(change_allowed(change, from, to), allowed.contains({change, from, to}))
            << static_cast<int>(change) << " " << (from ? status_name(*from) : "(no row)") << " -> "
            << status_name(to);
      }
    }
  }
}

}  // namespace
}  // namespace companion
