// Culling marks: the photographer's own pick or reject flag, 0-5 star rating and colour label,
// kept in the `photo_marks` table beside the photos (a photo without a row there has no marks).
// They belong to the person, not to the review, so a review or a rescan never changes them.
#ifndef COMPANION_CATALOG_MARKS_H_
#define COMPANION_CATALOG_MARKS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/json_text.h"

namespace companion {

class Store;

// One photo's marks; the defaults are "no mark".
struct PhotoMarks {
  std::string flag = "none";   // pick, reject or none
  int64_t rating = 0;          // 0-5 stars
  std::string label = "none";  // red, yellow, green, blue, purple or none
};

// {"flag", "rating", "label"}. Pure.
vantrel::Json to_json(const PhotoMarks& marks);

// Sets the marks named in `request` (members `flag`, `rating` and `label`, each optional, at
// least one present) on every photo in `request["ids"]` (1 to 20,000 photo ids; repeats count
// once) in one catalog use, leaving the marks it does not name as they were. Returns how many
// photos were marked. Throws ValidationError "Select at least one photo.", "Choose a flag, a
// rating or a label.", "flag must be pick, reject or none.", "rating must be a whole number from
// 0 to 5." or "label must be red, yellow, green, blue, purple or none."; NotFoundError "Photo
// was not found in this local library." for an unknown id (then nothing is written).
int64_t set_marks(Store& store, const vantrel::Json& request);

// Which marks a listing keeps: a flag (empty for any) and a least rating (0 for any).
struct MarksFilter {
  std::string flag;
  int64_t least_rating = 0;
};

// The filter from the listing's `flag` and `rating` texts (empty for no filter). Throws
// ValidationError "flag must be pick, reject or none." or "rating must be a whole number from 0
// to 5.". Pure.
MarksFilter marks_filter(std::string_view flag, std::string_view rating);

// True when `marks` pass `filter`. Pure.
bool passes(const MarksFilter& filter, const PhotoMarks& marks);

}  // namespace companion

#endif  // COMPANION_CATALOG_MARKS_H_
