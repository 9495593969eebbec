/*
 * Lends networks under one mutex; count_ covers lent and free ones, free_ holds only the latter.
 * borrow takes a free network of the wanted version, or reserves a place in count_ and builds one
 * unlocked, or sleeps on returned_. Ending a Lease calls give_back, which refills free_ or
 * releases the place, then wakes one waiter.
 */
#include "vantrel/network_pool.h"

#ifdef VANTREL_HAVE_OPENCV

#include <algorithm>
#include <exception>
#include <utility>

namespace vantrel {

struct NetworkPool::Lease::Kept {
  std::string model;
  ModelFileVersion version;
  cv::dnn::Net net;
};

// A lease taken during unwinding may start at 1, so ending at 1 still returns the network; only a
// higher count drops it.
NetworkPool::Lease::Lease(NetworkPool* pool, std::unique_ptr<Kept> kept)
    : pool_(pool), kept_(std::move(kept)), exceptions_at_start_(std::uncaught_exceptions()) {}

NetworkPool::Lease::Lease(Lease&& other) noexcept
    : pool_(other.pool_),
      kept_(std::move(other.kept_)),
      exceptions_at_start_(other.exceptions_at_start_) {}

NetworkPool::Lease::~Lease() {
  // A moved-from lease has a null kept_ and gives nothing back.
  if (kept_) pool_->give_back(std::move(kept_), std::uncaught_exceptions() <= exceptions_at_start_);
}

cv::dnn::Net& NetworkPool::Lease::net() { return kept_->net; }

NetworkPool::NetworkPool(int most) : most_(std::max(1, most)) {}

NetworkPool::~NetworkPool() = default;

NetworkPool::Lease NetworkPool::borrow(const std::filesystem::path& model) {
  auto kept = std::make_unique<Lease::Kept>();
  kept->model = model.string();
  kept->version = model_file_version(model);
  {
    std::unique_lock lock(mutex_);
    for (;;) {
      const size_t before = free_.size();
      std::erase_if(free_, [&](const std::unique_ptr<Lease::Kept>& other) {
        return other->model != kept->model || other->version != kept->version;
      });
      // Lent networks stay counted: with count_ at 3 and one of two free networks stale, 2 remain.
      count_ -= static_cast<int>(before - free_.size());
      if (!free_.empty()) {
        std::unique_ptr<Lease::Kept> reused = std::move(free_.back());
        free_.pop_back();
        return Lease(this, std::move(reused));
      }
      if (count_ < most_) break;
      returned_.wait(lock);
    }
    ++count_;  // counted before it is built, so that waiting threads do not build one too
  }
  try {
    kept->net = cv::dnn::readNet(kept->model);
  } catch (...) {
    // Releases the reserved place and wakes a waiter; otherwise each failed load would shrink the
    // pool for good.
    give_back(nullptr, false);
    throw;
  }
  return Lease(this, std::move(kept));
}

int NetworkPool::networks() const {
  std::lock_guard lock(mutex_);
  return count_;
}

void NetworkPool::give_back(std::unique_ptr<Lease::Kept> kept, bool usable) {
  {
    std::lock_guard lock(mutex_);
    if (usable) {
      free_.push_back(std::move(kept));
    } else {
      --count_;
    }
  }
  // A dropped network's buffers are freed here, outside the lock.
  returned_.notify_one();
}

}  // namespace vantrel

#endif  // VANTREL_HAVE_OPENCV
