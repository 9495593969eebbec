#include "companion/api/photo_images.h"

#include <mutex>

#include "companion/review/previews.h"

namespace companion {

Reply photo_image(App& app, const PhotoRow& row, bool large) {
  std::scoped_lock hold(app.preview_locks.of(row.id));
  return Reply::bytes(preview(app.store, row, large), "image/jpeg");
}

}  // namespace companion
