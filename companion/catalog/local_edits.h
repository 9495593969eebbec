// The user's correction of one photo's review (`LocalEdits`): focus label, caption and keywords,
// with the time of the edit. Stored as canonical JSON in a photo's `edits` column and laid over
// the service's result to form the photo's `effective` view.
#ifndef COMPANION_CATALOG_LOCAL_EDITS_H_
#define COMPANION_CATALOG_LOCAL_EDITS_H_

#include "vantrel/json_text.h"

namespace companion {

using vantrel::Json;

inline constexpr size_t MAX_CAPTION_CHARACTERS = 2000;
inline constexpr size_t MAX_EDITED_KEYWORDS = 100;
inline constexpr size_t MAX_KEYWORD_CHARACTERS = 100;

// The LocalEdits record {"focus", "description", "keywords", "edited_at"} for the request
// object `values` (other members ignored). `description` and `keywords` default to empty;
// limits count code points of the values as given. The caption is trimmed; keywords lose
// blank entries, have each run of white space made one space and are trimmed, then exact
// repeats are dropped, first occurrence kept. Throws ValidationError "Choose a focus label.",
// "Keep the caption under 2,000 characters." or "Use up to 100 keywords, each under 100
// characters.". Thread-safe.
Json validated_edits(const Json& values);

}  // namespace companion

#endif  // COMPANION_CATALOG_LOCAL_EDITS_H_
