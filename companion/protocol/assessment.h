// The validation that turns a review service's `result` into the system's Assessment, with its
// optional Perfect Shot detail. Used for every review answer and for imported results. Pure
// functions; thread-safe.
#ifndef COMPANION_PROTOCOL_ASSESSMENT_H_
#define COMPANION_PROTOCOL_ASSESSMENT_H_

#include "vantrel/json_text.h"

namespace companion {

using vantrel::Json;

inline constexpr size_t MAX_KEYWORDS = 50;
inline constexpr size_t MAX_KEYWORD_LENGTH = 100;  // code points
inline constexpr size_t MAX_QUALITY_REASON = 240;  // code points

// Returns a checked copy of `result` (an object; never changed): `focus` and `blur_type` must be
// known values; `reason` (at most 6,000 code points), `description` and `review_reason` (4,000
// each) become text, empty when missing or empty-like; `keywords` is a list of at most 50 texts
// of at most 100 code points (empty when absent); `quality` goes through validate_quality when
// present and not null; `assessed_at` (now) and `subjects` ([]) are added when absent; every
// other member passes through. Throws ValidationError with a fixed message that never quotes the
// offending value.
Json validate_result(const Json& result);

// Returns a checked copy of a Perfect Shot detail: `version` the integer 1; `score`,
// `composition`, `light`, `moment` integers in 0..100 with `score` = floor((35 composition +
// 25 light + 40 moment + 50) / 100); `confidence` a finite number in 0..1 (stored as a real);
// `eligible` a boolean; `reason` text of at most 240 code points with a non-blank character
// (stored trimmed). Other members pass through. Throws ValidationError.
Json validate_quality(const Json& quality);

}  // namespace companion

#endif  // COMPANION_PROTOCOL_ASSESSMENT_H_
