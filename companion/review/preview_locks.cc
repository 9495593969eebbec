/*
 * Blocks each holder on one shared condition variable until its photo id is free for its kind,
 * then keeps the id in a set until destruction.
 */
#include "companion/review/preview_locks.h"

namespace companion {

PreviewLocks::Hold::Hold(PreviewLocks& locks, std::string_view id, Holder holder)
    : locks_(locks), id_(id), holder_(holder) {
  std::unique_lock hold(locks_.mutex_);
  locks_.released_.wait(hold, [&] {
    return !locks_.requests_.contains(id_) &&
           (holder_ == Holder::kRequest || !locks_.background_.contains(id_));
  });
  holders().insert(id_);
}

PreviewLocks::Hold::~Hold() {
  {
    std::scoped_lock hold(locks_.mutex_);
    holders().erase(id_);
  }
  // Waiters for different ids share this variable, so waking just one could pick the wrong one.
  locks_.released_.notify_all();
}

std::set<std::string, std::less<>>& PreviewLocks::Hold::holders() const {
  return holder_ == Holder::kRequest ? locks_.requests_ : locks_.background_;
}

}  // namespace companion
