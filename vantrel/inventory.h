// The read-only photo inventory: which files of a folder are photos, how a camera's RAW and
// its JPEG twin join into one photo, and the aggregate digest over a photo's sources.
#ifndef VANTREL_INVENTORY_H_
#define VANTREL_INVENTORY_H_

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/json_text.h"

namespace vantrel {
namespace detail {

template <size_t... N>
constexpr auto join_sets(const std::array<std::string_view, N>&... sets) {
  std::array<std::string_view, (N + ...)> joined{};
  size_t at = 0;
  ((std::copy(sets.begin(), sets.end(), joined.begin() + at), at += N), ...);
  return joined;
}

}  // namespace detail

// Extension sets, case-folded, each with its leading dot.
inline constexpr std::array<std::string_view, 3> JPEG_EXTENSIONS = {".jpe", ".jpg", ".jpeg"};
inline constexpr auto RASTER_EXTENSIONS = detail::join_sets(
    JPEG_EXTENSIONS, std::array<std::string_view, 5>{".bmp", ".png", ".tif", ".tiff", ".webp"});
inline constexpr std::array<std::string_view, 31> RAW_EXTENSIONS = {
    ".3fr", ".arw", ".bay", ".cr2", ".cr3", ".crw", ".dcr", ".dng", ".erf", ".fff", ".gpr",
    ".iiq", ".k25", ".kdc", ".mdc", ".mef", ".mos", ".mrw", ".nef", ".nrw", ".orf", ".pef",
    ".ptx", ".raf", ".raw", ".rw2", ".rwl", ".sr2", ".srf", ".srw", ".x3f"};
// RAW-like containers that are listed and paired but never decoded.
inline constexpr std::array<std::string_view, 7> UNSUPPORTED_RAW_EXTENSIONS = {
    ".ari", ".cap", ".eip", ".r3d", ".rwz", ".braw", ".cine"};
// HEIF-family containers that are listed but never decoded.
inline constexpr std::array<std::string_view, 4> UNSUPPORTED_IMAGE_EXTENSIONS = {".hif", ".avif",
                                                                                 ".heic", ".heif"};
inline constexpr auto ALL_IMAGE_EXTENSIONS = detail::join_sets(
    RASTER_EXTENSIONS, RAW_EXTENSIONS, UNSUPPORTED_RAW_EXTENSIONS, UNSUPPORTED_IMAGE_EXTENSIONS);

// True when the case-folded extension `extension` is a member of `set`.
template <size_t N>
constexpr bool extension_in(const std::array<std::string_view, N>& set,
                            std::string_view extension) {
  for (std::string_view member : set) {
    if (member == extension) return true;
  }
  return false;
}

// A file name's stem and extension: the extension runs from the last "." to the end and is
// empty when the name has no "." after its first character or ends with one. Thread-safe.
struct NameParts {
  std::string_view stem;
  std::string_view extension;  // as spelled, with its dot
};
NameParts split_name(std::string_view name);

// The case-folded extension of `name` ("" when it has none or it is not valid UTF-8).
std::string folded_extension(std::string_view name);

// The source family of a case-folded extension: JPEG, RAW and unsupported-RAW extensions
// share one family, so a RAW and its JPEG can meet; every other extension is its own family.
std::string_view source_family(std::string_view extension);

// One source file of a photo as the inventory saw it.
struct SourceStat {
  std::string path;  // relative, "/"-separated
  int64_t size = 0;
  int64_t mtime_ns = 0;

  bool operator==(const SourceStat&) const = default;
};

// One photo as the inventory finds it; stored in the catalog as canonical JSON.
struct InventoryRecord {
  std::string id;                           // SHA-256 of source_paths' JSON text
  std::string relative_path;                // the primary source
  std::vector<std::string> source_paths;    // ordered by (case-folded path, path)
  std::optional<std::string> preview_path;  // first JPEG when a RAW and a JPEG are paired
  std::vector<SourceStat> stat_meta;        // one per source, same order
  std::string format;                       // primary's extension, upper-case, no dot
  bool paired = false;
  std::string ingest_status;                // "ready" or "unsupported"
  std::optional<std::string> ingest_error;  // only when unsupported

  bool operator==(const InventoryRecord&) const = default;
};

// JSON form with the members named as above (`ingest_error` only when present); from_json
// throws ValidationError for a value without that shape.
void to_json(Json& json, const InventoryRecord& record);
void from_json(const Json& json, InventoryRecord& record);

// Folder levels below a photo folder that a walk descends; deeper trees are refused.
inline constexpr size_t MAX_FOLDER_DEPTH = 128;

// Lists the photos under the folder `root`, sorted by (case-folded relative_path,
// relative_path). Reads directory listings and file metadata only; never follows a link, skips
// names starting with "." and anything that is not a regular file with an image extension.
// Throws ValidationError for a missing root, "Photo folder is not a directory: {root}", or a
// photo name that is not valid UTF-8, or "This photo folder is nested more than 128 levels
// deep, which is not supported: {relative}" past MAX_FOLDER_DEPTH; ImageLoadError "Cannot read part
// of the photo folder: {path}: {reason}" when any folder cannot be listed (no partial list), or the
// containment messages of inside_root when a source changes between listing and reading its
// metadata. Thread-safe.
std::vector<InventoryRecord> inventory(const std::filesystem::path& root);

// The aggregate SHA-256 over every byte of every source of `record`, each length-prefixed, as
// 64 lowercase hex digits. Throws ImageLoadError for a source that fails inside_root or "Source
// changed while it was being read: {relative}. Rescan before processing."; read errors are
// ValidationErrors with the system's message. Thread-safe.
std::string content_fingerprint(const std::filesystem::path& root, const InventoryRecord& record);

}  // namespace vantrel

#endif  // VANTREL_INVENTORY_H_
