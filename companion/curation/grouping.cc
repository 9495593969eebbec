/*
 * Turns catalog rows into scenes made of bursts: group_rows derives a Frame per row, sorts the
 * frames, cuts the sorted list into bursts, then the bursts into scenes. Each cut compares
 * neighbours only, so the sort order decides which photos can meet. Frames and bursts are working
 * data that borrow from the input rows, while the returned scenes hold copied ids and pointers to
 * the rows. group_index points into those scenes, so the rows must outlive the scenes and the
 * scenes the index.
 */
#include "companion/curation/grouping.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string_view>
#include <tuple>

#include "vantrel/digest.h"
#include "vantrel/text.h"

namespace companion {
namespace {

// The PATH distances apply where timestamps are missing and numbering has to stand in for them;
// both are stricter than the 18 bits allowed between bursts that are close in time.
constexpr int BURST_PATH_DISTANCE = 8;
constexpr double SCENE_TIME_ONLY_GAP_SECONDS = 15.0;
constexpr int SCENE_PATH_DISTANCE = 10;
constexpr int BURST_NUMBERING_STEP = 3;
constexpr int SCENE_NUMBERING_STEP = 2;
constexpr const char* MTIME_PROXY = "source_file_mtime_proxy";
constexpr const char* CATALOG_ORDER = "catalog_order";

// What grouping derives from one row, computed once.
struct Frame {
  const PhotoRow* row;
  std::optional<int64_t> timestamp;
  std::string folder;         // as stored
  std::string folded_folder;  // case-folded
  std::string folded_path;
  std::string prefix;  // case-folded file stem without its trailing digits
  // The trailing digits' value; numbers too long for 128 bits count as having none, since
  // such names are never a camera's frame counter.
  std::optional<__int128> number;
  Signature signature;
};

// Leading zeros are dropped before the length check, so "0042" gives 42 and "000" gives 0. 38
// digits is the limit because 10^38 - 1 still fits a signed 128-bit value, while some 39-digit
// numbers do not.
std::optional<__int128> decimal_value(std::string_view digits) {
  size_t first = digits.find_first_not_of('0');
  if (first == std::string_view::npos) return 0;
  if (digits.size() - first > 38) return std::nullopt;
  __int128 value = 0;
  for (char digit : digits.substr(first)) value = value * 10 + (digit - '0');
  return value;
}

// "Trip/IMG_0042.JPG" gives folder "Trip", prefix "img_" and number 42. A path without a slash
// keeps the folder ".", so all such files count as one folder.
Frame frame_of(const PhotoRow& row, const Signatures& signatures) {
  Frame frame{&row, timestamp_ns(row), ".", "", "", "", std::nullopt, std::nullopt};
  std::string_view path = row.relative_path;
  size_t slash = path.rfind('/');
  std::string_view name = path;
  if (slash != std::string_view::npos) {
    frame.folder = std::string(path.substr(0, slash));
    name = path.substr(slash + 1);
  }
  frame.folded_folder = vantrel::case_fold(frame.folder);
  frame.folded_path = vantrel::case_fold(path);
  // A leading run of dots belongs to the stem (".hidden" has no extension).
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && name.find_first_not_of('.') < dot) {
    name = name.substr(0, dot);
  }
  std::string stem = vantrel::case_fold(name);
  size_t digits = stem.size();
  while (digits > 0 && stem[digits - 1] >= '0' && stem[digits - 1] <= '9') --digits;
  frame.prefix = stem.substr(0, digits);
  if (digits < stem.size()) frame.number = decimal_value(std::string_view(stem).substr(digits));
  if (auto found = signatures.find(row.id); found != signatures.end()) {
    frame.signature = found->second;
  }
  return frame;
}

// Untimed frames follow the timed ones of their folder and sort by path as text, so "img_10" comes
// before "img_9". The id settles equal paths, which keeps the result independent of input order.
bool frame_before(const Frame& a, const Frame& b) {
  if (a.folded_folder != b.folded_folder) return a.folded_folder < b.folded_folder;
  if (a.timestamp.has_value() != b.timestamp.has_value()) return a.timestamp.has_value();
  if (a.timestamp != b.timestamp) return *a.timestamp < *b.timestamp;
  return std::tie(a.folded_path, a.row->id) < std::tie(b.folded_path, b.row->id);
}

std::optional<double> gap_seconds(std::optional<int64_t> a, std::optional<int64_t> b) {
  if (!a || !b) return std::nullopt;
  return std::fabs(static_cast<double>(*a - *b)) / 1e9;
}

// Equal numbers are not adjacent: "img_7.jpg" and "img_7.png" differ by 0. Taking the smaller from
// the larger keeps the difference positive whichever frame comes first.
bool path_adjacent(const Frame& a, const Frame& b, int step) {
  if (a.folded_folder != b.folded_folder || a.prefix != b.prefix || !a.number || !b.number) {
    return false;
  }
  __int128 difference = *a.number > *b.number ? *a.number - *b.number : *b.number - *a.number;
  return difference >= 1 && difference <= step;
}

bool within(std::optional<int> distance, int limit) { return distance && *distance <= limit; }

using Burst = std::vector<const Frame*>;

// A timed frame must be near both the previous frame and the first one: with a frame every 3 s,
// those at 0 to 18 s form one burst and the one at 21 s starts the next. Numbering counts only
// when a timestamp is missing, and then both signatures are required.
bool joins_burst(const Burst& burst, const Frame& frame) {
  const Frame& prior = *burst.back();
  std::optional<double> gap = gap_seconds(prior.timestamp, frame.timestamp);
  std::optional<double> span = gap_seconds(burst.front()->timestamp, frame.timestamp);
  bool timed = prior.folded_folder == frame.folded_folder && gap && span &&
               *gap <= BURST_GAP_SECONDS && *span <= BURST_SPAN_SECONDS;
  bool numbered = !gap && path_adjacent(prior, frame, BURST_NUMBERING_STEP) &&
                  within(signature_distance(prior.signature, frame.signature), BURST_PATH_DISTANCE);
  return timed || numbered;
}

std::optional<int64_t> start_of(const Burst& burst) {
  std::optional<int64_t> start;
  for (const Frame* frame : burst) {
    if (frame->timestamp && (!start || *frame->timestamp < *start)) start = frame->timestamp;
  }
  return start;
}

std::optional<int64_t> end_of(const Burst& burst) {
  std::optional<int64_t> end;
  for (const Frame* frame : burst) {
    if (frame->timestamp && (!end || *frame->timestamp > *end)) end = frame->timestamp;
  }
  return end;
}

// Whether the later burst `b` shares a scene with the earlier burst `a`.
bool share_scene(const Burst& a, const Burst& b) {
  const Frame& last = *a.back();
  const Frame& first = *b.front();
  if (last.folded_folder != first.folded_folder) return false;
  std::optional<double> gap = gap_seconds(end_of(a), start_of(b));
  std::optional<int> visual = signature_distance(last.signature, first.signature);
  // A signature overrules the short time limit. At a gap of 40 s, a distance of 12 joins and 25
  // splits, and without signatures the bursts split because 40 exceeds 15. A known gap above 90 s
  // splits them however alike they look.
  if (gap && *gap <= SCENE_GAP_SECONDS) {
    return visual ? *visual <= SCENE_VISUAL_DISTANCE : *gap <= SCENE_TIME_ONLY_GAP_SECONDS;
  }
  return !gap && path_adjacent(last, first, SCENE_NUMBERING_STEP) &&
         within(visual, SCENE_PATH_DISTANCE);
}

// The NUL between ids keeps lists such as {"ab", "c"} and {"a", "bc"} from hashing alike. The
// order of the ids counts, and adding or removing a member changes the id.
std::string stable_id(std::string_view prefix, const std::vector<std::string>& ids) {
  std::string joined;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) joined.push_back('\0');
    joined += ids[i];
  }
  return std::string(prefix) + "-" + vantrel::sha256_hex(joined).substr(0, 16);
}

BurstSummary summary_of(const Burst& burst) {
  BurstSummary summary;
  for (const Frame* frame : burst) summary.photo_ids.push_back(frame->row->id);
  summary.id = stable_id("burst", summary.photo_ids);
  summary.kind = burst.size() >= 2 ? "file_sequence" : "single";
  summary.timestamp_basis = start_of(burst) ? MTIME_PROXY : CATALOG_ORDER;
  return summary;
}

// Needs at least one burst, and each burst at least one frame. A single timed burst is enough to
// mark the whole scene as based on modification times.
Scene scene_of(const std::vector<Burst>& bursts) {
  Scene scene;
  scene.parent = bursts.front().front()->folder;
  scene.timestamp_basis = CATALOG_ORDER;
  for (const Burst& burst : bursts) {
    for (const Frame* frame : burst) {
      scene.photo_ids.push_back(frame->row->id);
      scene.rows.push_back(frame->row);
    }
    scene.bursts.push_back(summary_of(burst));
    if (start_of(burst)) scene.timestamp_basis = MTIME_PROXY;
  }
  scene.id = stable_id("scene", scene.photo_ids);
  return scene;
}

}  // namespace

std::optional<int64_t> timestamp_ns(const PhotoRow& row) {
  if (!row.photo.is_object()) return std::nullopt;
  auto stat_meta = row.photo.find("stat_meta");
  if (stat_meta == row.photo.end() || !stat_meta->is_array()) return std::nullopt;
  std::optional<int64_t> smallest;
  for (const Json& entry : *stat_meta) {
    if (!entry.is_object()) continue;
    auto mtime = entry.find("mtime_ns");
    if (mtime == entry.end()) continue;
    int64_t value;
    // The unsigned case is tested first because is_number_integer also holds for unsigned values;
    // one above the int64_t maximum is skipped here instead of wrapping to a negative.
    if (mtime->is_number_unsigned()) {
      if (mtime->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) continue;
      value = static_cast<int64_t>(mtime->get<uint64_t>());
    } else if (mtime->is_number_integer()) {
      value = mtime->get<int64_t>();
    } else {
      continue;
    }
    if (value >= 0 && (!smallest || value < *smallest)) smallest = value;
  }
  return smallest;
}

std::optional<int> signature_distance(Signature left, Signature right) {
  if (!left || !right) return std::nullopt;
  return std::popcount(*left ^ *right);
}

std::vector<Scene> group_rows(const std::vector<PhotoRow>& rows, const Signatures& signatures) {
  std::vector<Frame> frames;
  frames.reserve(rows.size());
  for (const PhotoRow& row : rows) frames.push_back(frame_of(row, signatures));
  std::sort(frames.begin(), frames.end(), frame_before);

  std::vector<Burst> bursts;
  for (const Frame& frame : frames) {
    if (bursts.empty() || !joins_burst(bursts.back(), frame)) bursts.emplace_back();
    // Bursts keep pointers into frames, so the vector must not be sorted or resized from here on.
    bursts.back().push_back(&frame);
  }

  std::vector<Scene> scenes;
  std::vector<Burst> current;
  for (const Burst& burst : bursts) {
    // Only the latest burst is compared, so a scene can run on in steps: bursts 60 s apart that
    // look alike stay together even when the first and last are many minutes apart.
    if (!current.empty() && !share_scene(current.back(), burst)) {
      scenes.push_back(scene_of(current));
      current.clear();
    }
    current.push_back(burst);
  }
  if (!current.empty()) scenes.push_back(scene_of(current));
  return scenes;
}

std::unordered_map<std::string, GroupEntry> group_index(const std::vector<Scene>& groups) {
  std::unordered_map<std::string, GroupEntry> index;
  for (const Scene& scene : groups) {
    for (const BurstSummary& burst : scene.bursts) {
      for (const std::string& id : burst.photo_ids) {
        index[id] = GroupEntry{scene.id, burst.id, &scene, &burst};
      }
    }
  }
  return index;
}

}  // namespace companion
