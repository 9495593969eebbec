#include "companion/api/photo_images.h"

#include <mutex>

#include "companion/review/previews.h"

namespace companion {

Reply photo_image(App& app, const PhotoRow& row, bool large) {
  const ImagePreparer::Demand demand(app.preparer);
  const PreviewLocks::Hold hold(app.preview_locks, row.id);
  return Reply::bytes(preview(app.store, row, large), "image/jpeg");
}

}  // namespace companion
