#include "companion/review/preview_locks.h"

namespace companion {

PreviewLocks::Hold::Hold(PreviewLocks& locks, std::string_view id) : locks_(locks), id_(id) {
  std::unique_lock hold(locks_.mutex_);
  locks_.released_.wait(hold, [&] { return !locks_.held_.contains(id_); });
  locks_.held_.insert(id_);
}

PreviewLocks::Hold::~Hold() {
  {
    std::scoped_lock hold(locks_.mutex_);
    locks_.held_.erase(id_);
  }
  locks_.released_.notify_all();
}

}  // namespace companion
