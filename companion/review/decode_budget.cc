/*
 * Counts granted bytes under one mutex and makes a decode wait while its share does not fit.
 * take() adds to the count and returns a Grant, whose destruction or replacement calls
 * give_back(), which subtracts the share and wakes the waiting takes to look again.
 */
#include "companion/review/decode_budget.h"

#include <algorithm>
#include <utility>

#include "companion/core/errors.h"

namespace companion {

DecodeBudget::Grant::Grant(Grant&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

DecodeBudget::Grant& DecodeBudget::Grant::operator=(Grant&& other) noexcept {
  // Without this check, assigning a grant to itself would give its share back yet keep it, and the
  // share would be subtracted twice.
  if (this != &other) {
    if (budget_) budget_->give_back(bytes_);
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

DecodeBudget::Grant::~Grant() {
  if (budget_) budget_->give_back(bytes_);
}

DecodeBudget::DecodeBudget(size_t capacity) : capacity_(capacity) {}

DecodeBudget::Grant DecodeBudget::take(size_t bytes,
                                       std::optional<std::chrono::milliseconds> wait) {
  // With a 512 MiB capacity, 1 MiB becomes 8 MiB and 600 MiB becomes 512 MiB, which fits once
  // nothing else is granted.
  bytes = std::min(std::max(bytes, MIN_DECODE_BYTES), capacity_);
  const auto deadline = std::chrono::steady_clock::now() + wait.value_or(std::chrono::hours(0));
  std::unique_lock hold(mutex_);
  // Destroyed before the lock is released, so the count drops under the mutex on return and on
  // DecodeBusy.
  struct Waiting {
    int& count;
    bool counted = false;
    ~Waiting() {
      if (counted) --count;
    }
  } waiting{waiting_};
  while (in_use_ + bytes > capacity_) {
    if (!waiting.counted) {
      ++waiting_;
      waiting.counted = true;
    }
    if (const std::function<bool()> reclaim = reclaim_) {
      // Letting go of a grant runs give_back(), which locks this same mutex.
      hold.unlock();
      const bool gave_up = reclaim();
      hold.lock();
      // A grant given back while the lock was let go notified no one: look again first.
      if (gave_up || in_use_ + bytes <= capacity_) continue;
    }
    if (!wait) {
      returned_.wait(hold);
    } else if (returned_.wait_until(hold, deadline) == std::cv_status::timeout &&
               in_use_ + bytes > capacity_) {
      throw DecodeBusy();
    }
  }
  in_use_ += bytes;
  peak_ = std::max(peak_, in_use_);
  return Grant(this, bytes);
}

void DecodeBudget::set_reclaim(std::function<bool()> reclaim) {
  std::scoped_lock hold(mutex_);
  reclaim_ = std::move(reclaim);
}

size_t DecodeBudget::in_use() const {
  std::scoped_lock hold(mutex_);
  return in_use_;
}

size_t DecodeBudget::peak() const {
  std::scoped_lock hold(mutex_);
  return peak_;
}

int DecodeBudget::waiting() const {
  std::scoped_lock hold(mutex_);
  return waiting_;
}

void DecodeBudget::give_back(size_t bytes) {
  {
    std::scoped_lock hold(mutex_);
    in_use_ -= bytes;
  }
  // Wakes every take because their sizes differ: one may still not fit where another does.
  returned_.notify_all();
}

DecodeBudget& decode_budget() {
  // Never destroyed: grants held by kept frames and detached request threads give back to it
  // while the process exits.
  static DecodeBudget* const budget = new DecodeBudget(DECODE_BUDGET_BYTES);
  return *budget;
}

vantrel::DecodeAdmission admission(DecodeBudget& budget, DecodeBudget::Grant& grant,
                                   std::optional<std::chrono::milliseconds> wait) {
  // The new share is taken before the assignment gives back what the grant held.
  return [&budget, &grant, wait](size_t bytes) { grant = budget.take(bytes, wait); };
}

}  // namespace companion
