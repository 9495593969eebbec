// Region choice: where the first review stage looks at native resolution. Decided locally,
// without any service call: the most prominent faces when the face detector finds any,
// otherwise the head and upper body of the most prominent people, otherwise two separated,
// central patches of fine detail found by edge energy. The choice never decides focus; it says
// when it may have missed the intended subject, in words addressed to the reviewing model.
//
// Every rounding here is half to even.
#ifndef VANTREL_REGIONS_H_
#define VANTREL_REGIONS_H_

#include <array>
#include <string>
#include <vector>

#include "vantrel/detectors.h"
#include "vantrel/image.h"

namespace vantrel {

// Longest edge of the image the detectors and the energy map work on.
inline constexpr int MAX_DETECTION_EDGE = 1600;
// Largest edge, per axis, of any region's window in photo pixels.
inline constexpr int MAX_NATIVE_EDGE = 768;
// Regions per choice at most.
inline constexpr int MAX_REGIONS = 3;

// A window in photo pixels: [left, top, right, bottom], right and bottom exclusive.
using PixelBox = std::array<int, 4>;

// The photo shrunk for detection, and photo pixels per detection pixel along each axis.
struct DetectionImage {
  RgbImage rgb;
  double scale_x = 1;
  double scale_y = 1;
};

struct RegionChoice {
  std::vector<RegionEntry> subjects;  // 1 to 3, most prominent first
  std::string scene;                  // one sentence on how the regions were found
  bool subject_uncertain = false;     // the regions may not cover the intended subject fully
  std::string review_reason;          // sentences for the reviewing model
  std::string method;  // the detector status that found them, or "local_saliency_fallback"
  int face_count = 0;
  int person_count = 0;
};

// Chooses at most three regions of `image` (a decoded photo). Throws ValidationError
// "choose_regions cannot inspect an empty image" for a photo without pixels; a missing OpenCV
// or model file only changes the method and the wording; model load or inference failures
// propagate (see detectors.h). Thread-safe; keeps no state of its own.
RegionChoice choose_regions(const RgbImage& image);

// Returns `image` shrunk with a bilinear filter so that its longest edge is at most
// MAX_DETECTION_EDGE (never enlarged), with the scales measured on the actual result.
// Throws ImageLoadError when the image library cannot start and vips::VError when it fails.
DetectionImage detection_image(const RgbImage& image);

// Orders detections on a `width` x `height` detection image by prominence, highest first:
// area, weighted towards the centre (and, for people, by score). Equal scores keep the
// detector's order.
std::vector<Face> rank_faces(std::vector<Face> faces, int width, int height);
std::vector<Person> rank_people(std::vector<Person> people, int width, int height);

// Region entries for the first three ranked faces of a detection image with the given scales,
// on a photo of `width` x `height`; `capped` is true when some face needed a window larger than
// MAX_NATIVE_EDGE, so that its crop holds only the eyes and the middle of the face.
struct FaceRegions {
  std::vector<RegionEntry> entries;
  bool capped = false;
};
FaceRegions face_regions(const std::vector<Face>& ranked, double scale_x, double scale_y, int width,
                         int height);

// Region entries on the head and upper body of the first three ranked people.
std::vector<RegionEntry> person_regions(const std::vector<Person>& ranked, double scale_x,
                                        double scale_y, int width, int height);

// The two fallback regions: the central patch of `detection` with the most edge energy, and a
// well separated second one.
std::vector<RegionEntry> saliency_regions(const RgbImage& detection, double scale_x, double scale_y,
                                          int width, int height);

// Edge energy per pixel of `rgb`, row-major: with OpenCV, |Laplacian| of the grey image;
// without it, plain_edge_energy.
std::vector<float> edge_energy(const RgbImage& rgb);

// Edge energy by plain arithmetic: |difference to the pixel above| + |difference to the pixel
// on the left| of the luma 0.299 R + 0.587 G + 0.114 B, with the missing neighbours of the
// first row and column counting as no difference.
std::vector<float> plain_edge_energy(const RgbImage& rgb);

// A window of the requested size (rounded, at least 1, at most MAX_NATIVE_EDGE and the photo's
// size) centred on (centre_x, centre_y) as far as the photo's edges allow.
PixelBox bounded_window(double centre_x, double centre_y, double requested_width,
                        double requested_height, int width, int height);

// The region box [ymin, xmin, ymax, xmax] in thousandths of a `width` x `height` photo for
// `window`, rounded inward so that it never reaches beyond the window, and at least one
// thousandth wide and high.
std::array<int, 4> normalized_box(const PixelBox& window, int width, int height);

}  // namespace vantrel

#endif  // VANTREL_REGIONS_H_
