// The answers of GET "/api/photo/{id}/preview" and "/api/photo/{id}/thumbnail".
#ifndef COMPANION_API_PHOTO_IMAGES_H_
#define COMPANION_API_PHOTO_IMAGES_H_

#include "companion/api/routes.h"
#include "companion/app/app.h"
#include "companion/catalog/photo_row.h"

namespace companion {

// The JPEG of `row`'s large preview (`large`) or thumbnail as an "image/jpeg" reply, served
// from the workspace cache or made on first use (see `preview`). Holds the photo's preview lock
// meanwhile, so one photo is prepared once however many requests ask for it, and holds back the
// background preparer (ImagePreparer::Demand), so a card on screen does not wait behind
// images nobody looks at yet. `row.id` must already be a valid photo id. Throws what `preview`
// throws.
Reply photo_image(App& app, const PhotoRow& row, bool large);

}  // namespace companion

#endif  // COMPANION_API_PHOTO_IMAGES_H_
