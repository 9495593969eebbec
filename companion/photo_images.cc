/*
 * Serves a photo's JPEG preview under a lock picked by the id's first hex digit, so 'b' takes lock
 * 11.
 */
#include "companion/photo_images.h"

#include <mutex>

#include "companion/previews.h"

namespace companion {

Reply photo_image(App& app, const PhotoRow& row, bool large) {
  const char digit = row.id.at(0);
  const size_t lock = digit <= '9' ? digit - '0' : digit - 'a' + 10;
  std::scoped_lock hold(app.preview_locks.at(lock));
  return Reply::bytes(preview(app.store, row, large), "image/jpeg");
}

}  // namespace companion
