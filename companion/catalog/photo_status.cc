/*
 * Holds the status rules in one table and answers questions about it; nothing here changes a
 * photo. statuses_before, statuses_after and change_allowed all read that table, while status_name
 * and status_named convert between the enumerators and their stored text.
 */
#include "companion/catalog/photo_status.h"

#include <algorithm>
#include <map>

namespace companion {
namespace {

using enum PhotoStatus;

struct Rule {
  std::vector<PhotoStatus> before;
  std::vector<PhotoStatus> after;
};

const std::map<StatusChange, Rule>& rules() {
  // Built on first use and never deleted, so the vector references handed out by statuses_before
  // and statuses_after stay valid until the process ends.
  static const auto* table = new std::map<StatusChange, Rule>{
      {StatusChange::kScanNew, {{}, {kReady, kUnsupported}}},
      {StatusChange::kScanReset,
       {{PHOTO_STATUSES.begin(), PHOTO_STATUSES.end()}, {kReady, kUnsupported}}},
      {StatusChange::kCatalogOpen, {{kWorking}, {kQueued}}},
      {StatusChange::kEnqueue, {{kReady, kPaused, kError}, {kQueued}}},
      {StatusChange::kEnqueueMissingQuality, {{kReady, kPaused, kComplete, kError}, {kQueued}}},
      {StatusChange::kClaim, {{kQueued}, {kWorking}}},
      {StatusChange::kRelease, {{kWorking}, {kQueued, kPaused}}},
      {StatusChange::kCancel, {{kQueued}, {kPaused}}},
      {StatusChange::kSetAside, {{kQueued, kWorking}, {kPaused}}},
      {StatusChange::kSaveVerdict, {{kWorking}, {kComplete}}},
      {StatusChange::kReviewFailed, {{kWorking}, {kError}}},
      {StatusChange::kImport, {{kReady, kPaused, kError, kUnsupported}, {kComplete}}},
      {StatusChange::kSampleLibrary, {{kReady}, {kComplete}}},
  };
  return *table;
}

bool holds(const std::vector<PhotoStatus>& statuses, PhotoStatus status) {
  return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
}

}  // namespace

std::string_view status_name(PhotoStatus status) {
  switch (status) {
    case kReady:
      return "ready";
    case kQueued:
      return "queued";
    case kWorking:
      return "working";
    case kPaused:
      return "paused";
    case kComplete:
      return "complete";
    case kError:
      return "error";
    case kUnsupported:
      return "unsupported";
  }
  return "ready";  // unreachable: every enumerator is named above
}

std::optional<PhotoStatus> status_named(std::string_view name) {
  // Searching by way of status_name keeps both directions in step, but a new status must also be
  // added to PHOTO_STATUSES or its stored name will not be read back.
  for (PhotoStatus status : PHOTO_STATUSES) {
    if (status_name(status) == name) return status;
  }
  return std::nullopt;
}

const std::vector<PhotoStatus>& statuses_before(StatusChange change) {
  // at() throws std::out_of_range for a StatusChange without a table row, so each new operation
  // needs its rule.
  return rules().at(change).before;
}

const std::vector<PhotoStatus>& statuses_after(StatusChange change) {
  return rules().at(change).after;
}

bool change_allowed(StatusChange change, std::optional<PhotoStatus> from, PhotoStatus to) {
  const Rule& rule = rules().at(change);
  // A missing row is accepted for kScanNew alone. With an existing row, kScanNew fails because its
  // `before` list is empty: (kClaim, kQueued, kWorking) is allowed, (kScanNew, kReady, kReady) is
  // not.
  bool from_ok = from ? holds(rule.before, *from) : change == StatusChange::kScanNew;
  return from_ok && holds(rule.after, to);
}

}  // namespace companion
