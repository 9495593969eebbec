// The answers of GET "/api/photo/{id}/preview" and "/api/photo/{id}/thumbnail".
#ifndef COMPANION_API_PHOTO_IMAGES_H_
#define COMPANION_API_PHOTO_IMAGES_H_

#include "companion/app/app.h"
#include "companion/catalog/photo_row.h"
#include "companion/api/routes.h"

namespace companion {

// The JPEG of `row`'s large preview (`large`) or thumbnail as an "image/jpeg" reply, served
// from the workspace cache or made on first use (see `preview`). Holds the preview lock of the
// id's first hexadecimal digit meanwhile, so one photo is prepared once however many requests
// ask for it. `row.id` must already be a valid photo id. Throws what `preview` throws.
Reply photo_image(App& app, const PhotoRow& row, bool large);

}  // namespace companion

#endif  // COMPANION_API_PHOTO_IMAGES_H_
