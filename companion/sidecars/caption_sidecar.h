// The XMP sidecar copy an export writes for one photo: the app's merge (vantrel/xmp_merge.h)
// plus what photo editors read when they import a sidecar: plain keywords, the caption, the
// colour label chosen for the focus verdict and the Perfect Shot fields.
#ifndef COMPANION_SIDECARS_CAPTION_SIDECAR_H_
#define COMPANION_SIDECARS_CAPTION_SIDECAR_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/json_text.h"

namespace companion {

using vantrel::Json;

// Focus label -> colour label name, for all four focus labels.
using FocusColors = std::map<std::string, std::string, std::less<>>;

// The colours an export may write ("None" writes no label at all).
inline const std::vector<std::string> COLORS = {"Red",  "Orange", "Yellow", "Green",
                                                "Blue", "Purple", "Pink",   "None"};

// The export's default colour per focus label.
inline const FocusColors DEFAULT_COLORS = {{"sharp", "Green"},
                                           {"slightly_soft", "Yellow"},
                                           {"missed_focus", "Red"},
                                           {"uncertain", "Yellow"}};

// DEFAULT_COLORS with `given` (an object focus label -> colour, or null/absent) laid over it.
// Throws ValidationError "Choose a supported color for each focus label." for another key, a
// colour outside COLORS or a `given` that is not an object.
FocusColors export_colors(const Json& given);

// The bytes of one sidecar copy made from `original` (absent: a new packet) for the assessment
// `result` (as effective_for_xmp makes it; `top_quality` true adds the Perfect Shot fields).
// Merges with `profile` and label policy `replace`, then: under `standard` adds the plain
// keywords that are missing (case-insensitively), sets `xmp:Label` to the label of the
// result's marks or else the colour of `focus` (none for "None") and replaces only the x-default
// caption with `description`. Throws "Choose a supported color for each focus label." for `colors`
// missing a label or holding a colour outside COLORS, the merge's MetadataErrors, and
// ValidationError "This sidecar uses an unsupported scalar keyword format.", "This sidecar uses an
// unsupported keyword format." or "This sidecar uses an unsupported caption format.". Thread-safe.
std::string caption_sidecar(std::optional<std::string_view> original, const Json& result,
                            std::string_view profile, const FocusColors& colors);

}  // namespace companion

#endif  // COMPANION_SIDECARS_CAPTION_SIDECAR_H_
