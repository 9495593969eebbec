// Merging a validated assessment into a sidecar's XMP bytes without losing anything unrelated:
// other keywords, ratings, captions, development settings and other namespaces survive, and the
// app's own keywords and fields are replaced rather than piled up on every run. Works on bytes
// only and never touches the file system. Every operation is a pure function of its inputs and
// may run on any thread. Every refusal throws MetadataError (a ValidationError) and produces no
// bytes.
#ifndef VANTREL_XMP_MERGE_H_
#define VANTREL_XMP_MERGE_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/json_text.h"

namespace vantrel {

// Display words and sidecar colours of the focus labels and blur types.
inline const std::map<std::string, std::string, std::less<>> FOCUS_LABELS = {
    {"sharp", "Sharp"},
    {"slightly_soft", "Slightly soft"},
    {"missed_focus", "Missed focus"},
    {"uncertain", "Needs review"}};
inline const std::map<std::string, std::string, std::less<>> FOCUS_COLORS = {
    {"sharp", "Green"},
    {"slightly_soft", "Yellow"},
    {"missed_focus", "Red"},
    {"uncertain", "Yellow"}};
inline const std::map<std::string, std::string, std::less<>> BLUR_LABELS = {
    {"none", "No blur detected"},
    {"defocus", "Defocus blur"},
    {"motion", "Motion blur"},
    {"mixed", "Mixed blur"},
    {"unclear", "Blur unclear"}};

// `standard` writes flat and hierarchical keywords and never touches `xmp:Label`;
// `capture_one` leaves the app's flat keywords out and sets `xmp:Label` to the focus colour.
inline constexpr std::string_view STANDARD_PROFILE = "standard";
inline constexpr std::string_view CAPTURE_ONE_PROFILE = "capture_one";
// `preserve` never changes an existing `xmp:Label` for a focus colour; `replace` may. Neither
// governs the photographer's own marks below.
inline constexpr std::string_view PRESERVE_LABEL = "preserve";
inline constexpr std::string_view REPLACE_LABEL = "replace";

// The photographer's own culling marks travel in the result's optional member "marks":
// {"rating": -1 (a reject) to 5, "label": one of MARK_LABELS}, each optional. A rating replaces
// `xmp:Rating`; without one `xmp:Rating` is left as it is. A label replaces `xmp:Label` under
// either policy and wins over the focus colour: an explicit mark outranks a computed colour.
inline const std::vector<std::string> MARK_LABELS = {"Red", "Yellow", "Green", "Blue", "Purple"};

// The colour label of `result`'s marks, if it has one. Throws MetadataError "Marks must hold a
// rating from -1 to 5 and a supported color label" for marks of another shape. Pure.
std::optional<std::string> marked_label(const Json& result);

// The labels an assessment is tagged with, in order: focus, blur, "Reviewed by you" and
// "Decision: {Keep|Review|Reject}" with an override, "Needs review" for a review reason without
// an override (never twice for an uncertain focus), then "Content: {keyword}" per keyword
// (white space collapsed, "|" as "/", empty and case-insensitive repeats skipped). Throws the
// assessment checks' MetadataErrors ("A validated assessment object is required", "Skipped or
// failed assessments cannot receive focus tags", "A valid focus and blur_type assessment is
// required", "Assessment is missing {key}", "Assessment subjects must be a list", "Override
// must contain a keep, review, or reject decision", "Assessment keywords must be a list of
// strings", "Assessment contains a character XML cannot represent"), and ValidationError for
// a number that is not finite.
std::vector<std::string> assessment_labels(const Json& result);

// `original` (absent: a new document) with `result` merged in: the app's `dc:subject` items
// (standard) or none of them (capture_one), its `lr:hierarchicalSubject` items, the colour
// label (capture_one, under `label_policy`), the marks' rating and label and the app's own
// fields, each replacing what an earlier merge wrote. Merging the same result into its own output
// returns identical bytes. Throws "Export profile must be standard or capture_one", "Label policy
// must be preserve or replace", assessment_labels' errors, XmpDocument::parse's errors, "Existing
// {key}:{local} uses an unsupported scalar representation", "Existing {key}:{local} is not a
// supported keyword array", "Existing xmp:{Label|Rating} is not a supported text value",
// marked_label's error and "Merged XMP failed XML validation: {detail}".
std::string merge_sidecar_bytes(std::optional<std::string_view> original, const Json& result,
                                std::string_view profile = STANDARD_PROFILE,
                                std::string_view label_policy = PRESERVE_LABEL);

// Re-formats a sidecar an earlier export wrote, without regenerating its fields: under
// capture_one the app's flat keywords are taken out and the colour label set for `focus`
// (returning `original` unchanged when neither changed anything); under standard the bytes are
// only checked. `focus` absent or "unassessed" returns `original` unchanged. Throws the profile
// and policy errors, "Existing XMP must be bytes" for an absent `original`, "A valid focus is
// required for a color label", and parse and label errors as merge_sidecar_bytes.
std::string reformat_sidecar_bytes(std::optional<std::string_view> original,
                                   std::optional<std::string_view> focus,
                                   std::string_view profile = CAPTURE_ONE_PROFILE,
                                   std::string_view label_policy = PRESERVE_LABEL);

// `original` without the app's fields and keyword items, for when the photo's source bytes
// changed; the input bytes when nothing was there. Labels, ratings and everything else stay,
// and a second call changes nothing. Throws XmpDocument::parse's errors.
std::string invalidated_sidecar_bytes(std::string_view original);

}  // namespace vantrel

#endif  // VANTREL_XMP_MERGE_H_
