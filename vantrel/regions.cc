/*
 * Turns a photo into at most three labelled boxes by shrinking it, trying faces, then people, then
 * edge energy, and stopping at the first step that yields something. Detections are ranked in
 * detection pixels, scaled to photo pixels, fitted into the photo by bounded_window and converted
 * to thousandths by normalized_box. Ranking therefore takes the detection image's size, while the
 * region builders take the photo's size plus the scales measured on that same detection image. The
 * functions share constants but no mutable state.
 */
#include "vantrel/regions.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vips/vips8>

#include "vantrel/errors.h"
#include "vantrel/rounding.h"
#include "vantrel/vips_runtime.h"

#ifdef VANTREL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace vantrel {
namespace {

// The factors apply to a box already scaled to photo pixels, and the minimum is in photo pixels
// too. It decides the window width for faces narrower than about 181 pixels (280 / 1.55).
constexpr double FACE_WIDTH_FACTOR = 1.55;
constexpr double FACE_HEIGHT_FACTOR = 1.45;
constexpr double FACE_MIN_WINDOW = 280;
// The eyes sit a little above the middle of a face box.
constexpr double FACE_CENTRE_Y = 0.43;
constexpr double PERSON_WIDTH_FACTOR = 1.35;
constexpr double PERSON_HEIGHT_FACTOR = 0.48;
// The height minimum governs person boxes up to 800 photo pixels tall (384 / 0.48); the 768 cap
// takes over above 1600.
constexpr double PERSON_MIN_WIDTH = 320;
constexpr double PERSON_MIN_HEIGHT = 384;
// Head and upper body: the top quarter of a person box.
constexpr double PERSON_CENTRE_Y = 0.24;
constexpr double PATCH_FRACTION = 0.22;
constexpr int PATCH_MIN = 16;
constexpr double PATCH_Y_FRACTIONS[] = {0.32, 0.5, 0.68};
constexpr double PATCH_X_FRACTIONS[] = {0.28, 0.5, 0.72};
constexpr double CENTRE_WEIGHT = 0.35;
constexpr double SEPARATION = 0.35;
constexpr double DISTANCE_BONUS = 0.05;

constexpr char FALLBACK_METHOD[] = "local_saliency_fallback";

// The cast is undefined for NaN and for values outside int, so callers must pass finite,
// pixel-sized numbers.
int to_int(double value) { return static_cast<int>(round_half_even(value)); }

// How close a detection's centre is to the image centre: 1 at the centre, 0 at a corner.
double centrality(int x, int y, int box_width, int box_height, int width, int height) {
  const double distance =
      std::hypot(x + box_width / 2.0 - width / 2.0, y + box_height / 2.0 - height / 2.0);
  // The floor of 1 keeps the division sound for tiny images, and the outer max stops a centre
  // lying outside the image from going negative. In a 400 x 300 image the half diagonal is 250, so
  // a box centred 150 pixels from the middle gets 1 - 150 / 250 = 0.4.
  const double half_diagonal = std::max(1.0, std::hypot(width, height) / 2);
  return std::max(0.0, 1 - distance / half_diagonal);
}

// Sorts pairs of score and index, so each score is computed once and the detections move only at
// the end. Each index occurs once, which makes moving out of the vector sound; the stable sort
// keeps ties in input order.
template <typename Detection, typename Score>
std::vector<Detection> by_score(std::vector<Detection> detections, Score score) {
  std::vector<std::pair<double, size_t>> order;
  for (size_t i = 0; i < detections.size(); ++i) order.emplace_back(score(detections[i]), i);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Detection> ranked;
  for (const auto& [unused, index] : order) ranked.push_back(std::move(detections[index]));
  return ranked;
}

// A detection's box in photo pixels.
struct PhotoRect {
  double left = 0;
  double top = 0;
  double width = 0;
  double height = 0;
};

template <typename Detection>
PhotoRect in_photo(const Detection& detection, double scale_x, double scale_y) {
  return {detection.x * scale_x, detection.y * scale_y, detection.width * scale_x,
          detection.height * scale_y};
}

// The box keeps normalized_box's order, vertical before horizontal: ymin, xmin, ymax, xmax.
RegionEntry entry(std::string label, const PixelBox& window, int width, int height) {
  const std::array<int, 4> box = normalized_box(window, width, height);
  return {{static_cast<double>(box[0]), static_cast<double>(box[1]), static_cast<double>(box[2]),
           static_cast<double>(box[3])},
          std::move(label)};
}

// Correct only for a numerator of 0 or more and a positive denominator, which window edges inside
// a photo satisfy. For example, 5 over 4 gives 8 / 4 = 2.
int64_t ceil_div(int64_t numerator, int64_t denominator) {
  return (numerator + denominator - 1) / denominator;
}

// Makes [low, high] at least one thousandth wide, inside 0..1000.
void widen(int& low, int& high) {
  // Inward rounding can make the ends meet or cross. On a 6000 pixel side, a window from 1 to 5
  // gives low 1 and high 0, which becomes 1 to 2. At the far end, 1000 and 1000 cannot grow
  // upwards, so low drops to 999.
  if (high > low) return;
  high = std::min(1000, low + 1);
  if (high <= low) low = std::max(0, high - 1);
}

}  // namespace

DetectionImage detection_image(const RgbImage& image) {
  const double scale =
      std::min(1.0, static_cast<double>(MAX_DETECTION_EDGE) / std::max(image.width, image.height));
  DetectionImage result;
  if (scale < 1) {
    // Without the floor of 1, a 10000 x 2 strip would get a height of 0, since 2 * 0.16 rounds to
    // 0.
    const int width = std::max(1, to_int(image.width * scale));
    const int height = std::max(1, to_int(image.height * scale));
    // Bilinear, after a box shrink by any large integer factor so that fine detail averages
    // rather than aliases.
    result.rgb = rgb_pixels(
        vips_view(image).resize(static_cast<double>(width) / image.width,
                                vips::VImage::option()
                                    ->set("vscale", static_cast<double>(height) / image.height)
                                    ->set("kernel", VIPS_KERNEL_LINEAR)));
  } else {
    result.rgb = image;
  }
  // Each side was rounded separately, so the scales can differ slightly and must be measured on
  // the result. A 4000 x 3001 photo becomes 1600 x 1200, giving 2.5 across and about 2.5008 down.
  result.scale_x = static_cast<double>(image.width) / result.rgb.width;
  result.scale_y = static_cast<double>(image.height) / result.rgb.height;
  return result;
}

// Position scales the area by 0.72 to 1, so a centred face can outrank one in the corner that is
// up to about 1.39 times larger. The cast to double precedes the multiplication, so a large area
// cannot overflow int.
std::vector<Face> rank_faces(std::vector<Face> faces, int width, int height) {
  return by_score(std::move(faces), [&](const Face& face) {
    return static_cast<double>(face.width) * face.height *
           (0.72 + 0.28 * centrality(face.x, face.y, face.width, face.height, width, height));
  });
}

// Here position counts for more than with faces: the factor falls to 0.62 at a corner, and
// detector confidence multiplies the area directly.
std::vector<Person> rank_people(std::vector<Person> people, int width, int height) {
  return by_score(std::move(people), [&](const Person& person) {
    return static_cast<double>(person.width) * person.height * person.score *
           (0.62 +
            0.38 * centrality(person.x, person.y, person.width, person.height, width, height));
  });
}

// Expects faces sorted by rank_faces, since it takes the first three and numbers them in that
// order. For a 200 x 200 face at (1000, 500) in a 6000 x 4000 photo, the window is 310 x 290
// around (1100, 586), that is [945, 441, 1255, 731].
FaceRegions face_regions(const std::vector<Face>& ranked, double scale_x, double scale_y, int width,
                         int height) {
  FaceRegions regions;
  for (size_t i = 0; i < ranked.size() && i < MAX_REGIONS; ++i) {
    const PhotoRect face = in_photo(ranked[i], scale_x, scale_y);
    const double desired_width = std::max(FACE_MIN_WINDOW, face.width * FACE_WIDTH_FACTOR);
    const double desired_height = std::max(FACE_MIN_WINDOW, face.height * FACE_HEIGHT_FACTOR);
    // Tests the size wished for, not the final window, so a window cut down merely because the
    // photo is small does not count as capped. One such face among the three sets the flag for the
    // whole result.
    if (desired_width > MAX_NATIVE_EDGE || desired_height > MAX_NATIVE_EDGE) regions.capped = true;
    const PixelBox window =
        bounded_window(face.left + 0.5 * face.width, face.top + FACE_CENTRE_Y * face.height,
                       desired_width, desired_height, width, height);
    regions.entries.push_back(
        entry("Face " + std::to_string(i + 1) + " detail", window, width, height));
  }
  return regions;
}

std::vector<RegionEntry> person_regions(const std::vector<Person>& ranked, double scale_x,
                                        double scale_y, int width, int height) {
  std::vector<RegionEntry> entries;
  for (size_t i = 0; i < ranked.size() && i < MAX_REGIONS; ++i) {
    const PhotoRect person = in_photo(ranked[i], scale_x, scale_y);
    // The centre at 0.24 and the height of 0.48 belong together: with neither minimum nor cap in
    // force, the window starts at the top of the person box. For a 500 pixel box the minimum of
    // 384 applies, so it starts 72 pixels above (120 - 192), if the photo has room.
    const PixelBox window = bounded_window(
        person.left + 0.5 * person.width, person.top + PERSON_CENTRE_Y * person.height,
        std::max(PERSON_MIN_WIDTH, person.width * PERSON_WIDTH_FACTOR),
        std::max(PERSON_MIN_HEIGHT, person.height * PERSON_HEIGHT_FACTOR), width, height);
    entries.push_back(
        entry("Person " + std::to_string(i + 1) + " head and upper body (identity unconfirmed)",
              window, width, height));
  }
  return entries;
}

std::vector<float> plain_edge_energy(const RgbImage& rgb) {
  const size_t columns = rgb.width;
  const size_t rows = rgb.height;
  std::vector<double> luma(columns * rows);
  for (size_t i = 0; i < luma.size(); ++i) {
    const uint8_t* pixel = &rgb.pixels[3 * i];
    luma[i] = 0.299 * pixel[0] + 0.587 * pixel[1] + 0.114 * pixel[2];
  }
  std::vector<float> energy(luma.size());
  for (size_t y = 0; y < rows; ++y) {
    for (size_t x = 0; x < columns; ++x) {
      const size_t i = y * columns + x;
      // The guards also protect the index: i and columns are unsigned, so i - columns would wrap
      // in the first row. An edge is charged to the pixel after it; a first row of luma 10, 10, 50
      // yields 0, 0, 40.
      const double vertical = y > 0 ? std::abs(luma[i] - luma[i - columns]) : 0;
      const double horizontal = x > 0 ? std::abs(luma[i] - luma[i - 1]) : 0;
      energy[i] = static_cast<float>(vertical + horizontal);
    }
  }
  return energy;
}

std::vector<float> edge_energy(const RgbImage& rgb) {
#ifdef VANTREL_HAVE_OPENCV
  // The Mat borrows the pixel buffer without copying. Its constructor wants a non-const pointer,
  // but the buffer is only read here, so the const_cast changes nothing.
  const cv::Mat view(rgb.height, rgb.width, CV_8UC3, const_cast<uint8_t*>(rgb.pixels.data()));
  cv::Mat grey;
  cv::Mat laplacian;
  cv::cvtColor(view, grey, cv::COLOR_RGB2GRAY);
  // A float result keeps negative responses for the abs() below; an 8-bit one would clip them to
  // 0.
  cv::Laplacian(grey, laplacian, CV_32F);
  laplacian = cv::abs(laplacian);
  return std::vector<float>(laplacian.begin<float>(), laplacian.end<float>());
#else
  return plain_edge_energy(rgb);
#endif
}

// Scores nine patches on a 3 x 3 grid by mean edge energy, takes the best, then looks for a second
// one far enough away. It needs a non-empty detection image. The nine candidates guarantee that a
// second region exists, so two entries are returned even for a featureless photo.
std::vector<RegionEntry> saliency_regions(const RgbImage& detection, double scale_x, double scale_y,
                                          int width, int height) {
  const int columns = detection.width;
  const int rows = detection.height;
  const std::vector<float> energy = edge_energy(detection);
  const int patch_width = std::max(PATCH_MIN, to_int(columns * PATCH_FRACTION));
  const int patch_height = std::max(PATCH_MIN, to_int(rows * PATCH_FRACTION));

  struct Candidate {
    double x = 0;
    double y = 0;
    double score = 0;
  };
  std::vector<Candidate> candidates;
  for (double y_fraction : PATCH_Y_FRACTIONS) {
    for (double x_fraction : PATCH_X_FRACTIONS) {
      const Candidate centre{columns * x_fraction, rows * y_fraction, 0};
      const int left = std::max(0, to_int(centre.x - patch_width / 2.0));
      const int right = std::min(columns, left + patch_width);
      const int top = std::max(0, to_int(centre.y - patch_height / 2.0));
      const int bottom = std::min(rows, top + patch_height);
      double total = 0;
      for (int y = top; y < bottom; ++y) {
        const float* row = energy.data() + static_cast<size_t>(y) * columns;
        // The double start value makes accumulate add in double although the energies are floats.
        total = std::accumulate(row + left, row + right, total);
      }
      // Divides by the clipped area, so patches cut off by the edge of a small image are not
      // penalised. The area cannot be 0, because the centres lie inside the image and a patch is
      // at least 16 pixels wide and high.
      const double mean = total / (static_cast<double>(right - left) * (bottom - top));
      // Corner patches sit about 0.284 from the middle, so they keep roughly 90 % of their mean (1
      // - 0.35 * 0.284).
      const double weight = 1 - CENTRE_WEIGHT * std::hypot(x_fraction - 0.5, y_fraction - 0.5);
      candidates.push_back({centre.x, centre.y, mean * weight});
    }
  }
  // Ties keep grid order. On a flat image all scores are 0, so the top left patch comes first and
  // the distance bonus then picks the bottom right one.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });

  // This reference and the pointer `second` point into `candidates`, so the vector must not be
  // changed from here on.
  const Candidate& first = candidates.front();
  auto distance = [&](const Candidate& c) { return std::hypot(c.x - first.x, c.y - first.y); };
  const double separation = SEPARATION * std::min(columns, rows);
  // The separation rule is dropped when nothing meets it. At 1600 x 1200 it asks for 420 pixels,
  // while a diagonal grid step is about 413, so if the middle patch wins, all eight others stay
  // eligible and `second` still gets set.
  const bool any_separated =
      std::any_of(candidates.begin() + 1, candidates.end(),
                  [&](const Candidate& c) { return distance(c) >= separation; });
  const Candidate* second = nullptr;
  double best = 0;
  for (auto c = candidates.begin() + 1; c != candidates.end(); ++c) {
    if (any_separated && distance(*c) < separation) continue;
    // The bonus is in energy units per detection pixel: 400 pixels of distance add 20. It is not
    // scaled to the energy, so its influence depends on which edge_energy variant was built.
    const double value = c->score + DISTANCE_BONUS * distance(*c);
    if (second == nullptr || value > best) {
      second = &*c;
      best = value;
    }
  }

  std::vector<RegionEntry> entries;
  for (const Candidate* chosen : {&first, second}) {
    const PixelBox window = bounded_window(chosen->x * scale_x, chosen->y * scale_y,
                                           MAX_NATIVE_EDGE, MAX_NATIVE_EDGE, width, height);
    entries.push_back(
        entry("Scene detail " + std::to_string(entries.size() + 1) + " (subject unconfirmed)",
              window, width, height));
  }
  return entries;
}

PixelBox bounded_window(double centre_x, double centre_y, double requested_width,
                        double requested_height, int width, int height) {
  // Width and height must be at least 1. The window is then no larger than the photo, which keeps
  // the upper bounds of the clamps below from going negative.
  const int window_width = std::max(1, std::min({to_int(requested_width), MAX_NATIVE_EDGE, width}));
  const int window_height =
      std::max(1, std::min({to_int(requested_height), MAX_NATIVE_EDGE, height}));
  // Near an edge the window is shifted, not shrunk: 768 wide around x = 100 would start at -284
  // and becomes 0 to 768.
  const int left = std::clamp(to_int(centre_x - window_width / 2.0), 0, width - window_width);
  const int top = std::clamp(to_int(centre_y - window_height / 2.0), 0, height - window_height);
  return {left, top, left + window_width, top + window_height};
}

std::array<int, 4> normalized_box(const PixelBox& window, int width, int height) {
  // The near edges round up and the far edges down. In a 6000 pixel wide photo, 945 to 1255
  // becomes 158 to 209 (from 157.5 and 209.2). The 64-bit product avoids int overflow for very
  // large coordinates.
  int xmin = static_cast<int>(ceil_div(int64_t{window[0]} * 1000, width));
  int ymin = static_cast<int>(ceil_div(int64_t{window[1]} * 1000, height));
  int xmax = static_cast<int>(int64_t{window[2]} * 1000 / width);
  int ymax = static_cast<int>(int64_t{window[3]} * 1000 / height);
  widen(xmin, xmax);
  widen(ymin, ymax);
  return {ymin, xmin, ymax, xmax};
}

RegionChoice choose_regions(const RgbImage& image) {
  if (image.width <= 0 || image.height <= 0 || image.pixels.empty()) {
    throw ValidationError("choose_regions cannot inspect an empty image");
  }
  // The later steps read the buffer by width and height alone, so a shorter one would be read past
  // its end. The cast makes the product size_t before it can overflow int.
  if (image.pixels.size() != static_cast<size_t>(image.width) * image.height * 3) {
    throw std::invalid_argument("choose_regions needs exactly width x height x 3 pixel bytes");
  }
  const DetectionImage detection = detection_image(image);
  const int columns = detection.rgb.width;
  const int rows = detection.rgb.height;

  // A single face is enough to skip person detection entirely, however many people are in the
  // photo.
  const FaceDetection found_faces = detect_faces(detection.rgb);
  if (!found_faces.faces.empty()) {
    // Counts all detections, not just the regions kept, so that a count above MAX_REGIONS reveals
    // that some were left out.
    const int count = static_cast<int>(found_faces.faces.size());
    const FaceRegions regions =
        face_regions(rank_faces(found_faces.faces, columns, rows), detection.scale_x,
                     detection.scale_y, image.width, image.height);
    RegionChoice choice;
    choice.subjects = regions.entries;
    choice.scene = "Faces detected locally in the overview.";
    // Both conditions have a matching sentence appended to review_reason below; a new cause of
    // uncertainty needs its own there too.
    choice.subject_uncertain = count > MAX_REGIONS || regions.capped;
    choice.review_reason =
        "Use the overview to confirm that each detected face is an intended subject before "
        "judging focus.";
    if (count > MAX_REGIONS) {
      choice.review_reason += " " + std::to_string(count) +
                              " faces were detected; native detail covers only the three most "
                              "prominent faces.";
    }
    if (regions.capped) {
      choice.review_reason +=
          " At least one close face exceeds 768 pixels; its crop covers central eye detail rather "
          "than the full face.";
    }
    choice.method = found_faces.status;
    choice.face_count = count;
    return choice;
  }

  const PersonDetection found_people = detect_people(detection.rgb);
  if (!found_people.people.empty()) {
    const int count = static_cast<int>(found_people.people.size());
    RegionChoice choice;
    choice.subjects =
        person_regions(rank_people(found_people.people, columns, rows), detection.scale_x,
                       detection.scale_y, image.width, image.height);
    choice.scene = "People detected locally; crops target helmet/head and upper body.";
    choice.subject_uncertain = true;
    choice.review_reason =
        "Person boxes do not establish face identity. Use the overview to confirm each crop "
        "belongs to an intended rider, then judge the helmet/head and upper body at native "
        "detail.";
    if (count > MAX_REGIONS) {
      choice.review_reason += " " + std::to_string(count) +
                              " people were detected; native detail covers only the three most "
                              "prominent people.";
    }
    choice.method = found_people.status;
    choice.person_count = count;
    return choice;
  }

  // Only a status other than the normal "ran" value is reported. Two statuses a and b give "
  // Detector status: a, b.", with a leading space because the note follows a finished sentence;
  // with none, the note stays empty.
  std::vector<std::string> statuses;
  if (found_faces.status != FACES_RAN) statuses.push_back(found_faces.status);
  if (found_people.status != PEOPLE_RAN) statuses.push_back(found_people.status);
  std::string note;
  for (const std::string& status : statuses) {
    note += (note.empty() ? " Detector status: " : ", ") + status;
  }
  if (!note.empty()) note += ".";

  RegionChoice choice;
  choice.subjects = saliency_regions(detection.rgb, detection.scale_x, detection.scale_y,
                                     image.width, image.height);
  choice.scene =
      "No face or person was confirmed locally; two separated central scene details were "
      "selected.";
  choice.subject_uncertain = true;
  choice.review_reason =
      "Fallback regions may contain sharp background detail. Use the overview to identify the "
      "intended subject and only use a native crop when it clearly matches that subject; "
      "otherwise return uncertain." +
      note;
  choice.method = FALLBACK_METHOD;
  return choice;
}

}  // namespace vantrel
