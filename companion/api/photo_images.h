// The answers of GET "/api/photo/{id}/preview" and "/api/photo/{id}/thumbnail".
#ifndef COMPANION_API_PHOTO_IMAGES_H_
#define COMPANION_API_PHOTO_IMAGES_H_

#include "companion/api/routes.h"
#include "companion/app/app.h"
#include "companion/catalog/photo_row.h"

namespace companion {

// The JPEG of `row`'s large preview (`large`) or thumbnail as an "image/jpeg" reply, served
// from the workspace cache or made on first use, on the request's thread
// (ImagePreparer::image): one photo is prepared once however many requests ask for it, and a
// card on screen waits neither behind images nobody looks at yet nor for the background
// preparer's image of its own photo. `row.id` must already be a valid photo id. Throws what
// `preview` throws.
Reply photo_image(App& app, const PhotoRow& row, bool large);

}  // namespace companion

#endif  // COMPANION_API_PHOTO_IMAGES_H_
