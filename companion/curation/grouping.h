// Scene and burst grouping: sorts catalog photos into bursts (frames shot in quick succession,
// or consecutively numbered files that look alike) and scenes (runs of bursts in one folder that
// are close in time or look alike). Deterministic; reads no photo file, only each photo's
// relative path, the source modification times saved at scan time (a proxy for capture time,
// never a statement about it) and, when the caller has them, thumbnail signatures.
//
// Pure functions over their arguments; thread-safe.
#ifndef COMPANION_CURATION_GROUPING_H_
#define COMPANION_CURATION_GROUPING_H_

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "companion/catalog/photo_row.h"

namespace companion {

inline constexpr double BURST_GAP_SECONDS = 3.0;
inline constexpr double BURST_SPAN_SECONDS = 18.0;
inline constexpr double SCENE_GAP_SECONDS = 90.0;
inline constexpr int SCENE_VISUAL_DISTANCE = 18;

// A 64-bit difference-hash signature of a photo's thumbnail; nullopt when none could be made.
using Signature = std::optional<uint64_t>;
// Signatures by photo id; a photo absent from the map has no signature.
using Signatures = std::unordered_map<std::string, Signature>;

// A burst as its scene summarises it.
struct BurstSummary {
  std::string id;    // "burst-" + 16 hex digits of its members' stable id
  std::string kind;  // "file_sequence" with two or more members, else "single"
  std::vector<std::string> photo_ids;
  std::string timestamp_basis;  // "source_file_mtime_proxy" or "catalog_order"
};

struct Scene {
  std::string id;  // "scene-" + 16 hex digits
  std::string kind = "visual_group";
  std::vector<std::string> photo_ids;  // the bursts' members, burst after burst
  // The member rows in the same order; they point into the rows given to group_rows and are
  // valid only while those live. Never sent through the local API.
  std::vector<const PhotoRow*> rows;
  std::string parent;  // the first burst's folder, with its case as stored
  std::vector<BurstSummary> bursts;
  std::string timestamp_basis;
  std::string grouping_method =
      "relative_path, source_file_mtime_proxy, and perceptual_hash_when_available";
  bool capture_time_verified = false;
};

// Where one photo sits.
struct GroupEntry {
  std::string scene_id;
  std::string burst_id;
  const Scene* scene = nullptr;         // points into the groups given to group_index
  const BurstSummary* burst = nullptr;  // likewise
};

// The scenes of `rows` in scene order. Rows are ordered by folder (case-folded), timestamp
// (untimed last), case-folded relative path and id, so the input order never matters. Throws
// ValidationError when a relative path is not valid UTF-8.
std::vector<Scene> group_rows(const std::vector<PhotoRow>& rows, const Signatures& signatures = {});

// Every photo of every burst of `groups`, by photo id. The entries point into `groups`.
std::unordered_map<std::string, GroupEntry> group_index(const std::vector<Scene>& groups);

// The number of bits in which two signatures differ; nullopt when either is missing.
std::optional<int> signature_distance(Signature left, Signature right);

// The smallest non-negative integer `mtime_ns` among the objects of the row's
// `photo.stat_meta`; nullopt when there is none.
std::optional<int64_t> timestamp_ns(const PhotoRow& row);

}  // namespace companion

#endif  // COMPANION_CURATION_GROUPING_H_
