/*
 * Passes the preparer's image bytes on, labelled as JPEG.
 */
#include "companion/api/photo_images.h"

namespace companion {

Reply photo_image(App& app, const PhotoRow& row, bool large) {
  return Reply::bytes(app.preparer.image(row, large), "image/jpeg");
}

}  // namespace companion
