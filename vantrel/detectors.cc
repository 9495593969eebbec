/*
 * Finds faces and people in an RGB image with two neural networks and reports them as whole-pixel
 * boxes. Both entry points check the model file and its digest, prepare a blob, borrow a network
 * from their detector's pool just for the forward pass, then decode the outputs. Faces need no
 * mapping back because that input is only padded on the right and bottom; people are found in a
 * square letterbox and mapped back through its geometry. The letterbox geometry, the anchor table
 * and faces_from_rows do not depend on OpenCV.
 */
#include "vantrel/detectors.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "vantrel/rounding.h"

#ifdef VANTREL_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <utility>

#include "vantrel/models.h"
#include "vantrel/network_pool.h"
#endif

namespace vantrel {
namespace {

constexpr int NANODET_STRIDES[] = {8, 16, 32, 64};

#ifdef VANTREL_HAVE_OPENCV

constexpr int YUNET_STRIDES[] = {8, 16, 32};
constexpr int YUNET_ALIGNMENT = 32;
constexpr float FACE_NMS_THRESHOLD = 0.3f;
constexpr int FACE_TOP_K = 5000;
// Bins 0 to 7 count strides, so at stride 8 a box side lies at most 56 pixels from its anchor
// centre.
constexpr int DISTRIBUTION_BINS = 8;
constexpr int MIN_PERSON_WIDTH = 12;
constexpr int MIN_PERSON_HEIGHT = 24;
// Per channel, in the R, G, B order of the letterboxed detection image.
const cv::Scalar NANODET_MEAN(103.53, 116.28, 123.675);
const cv::Scalar NANODET_STD(57.375, 57.12, 58.395);

// How many networks of each detector may exist at once. OpenCV already spreads one inference
// over every core, so a second network would mostly take turns on the same cores while keeping
// its own buffers (about 90 MiB for YuNet on a 1600 x 1088 image).
constexpr int NETWORKS_PER_DETECTOR = 1;

// Never destroyed, see NetworkPool.
NetworkPool& face_networks() {
  static NetworkPool* pool = new NetworkPool(NETWORKS_PER_DETECTOR);
  return *pool;
}

// With a pool of its own, a person inference does not compete with a face inference for the one
// network each pool allows.
NetworkPool& person_networks() {
  static NetworkPool* pool = new NetworkPool(NETWORKS_PER_DETECTOR);
  return *pool;
}

// Wraps the pixels without copying, so `rgb` must outlive the result. The const_cast is there for
// cv::Mat's constructor; only letterbox writes through such a view, into a buffer it owns.
cv::Mat view_of(const RgbImage& rgb) {
  return cv::Mat(rgb.height, rgb.width, CV_8UC3, const_cast<uint8_t*>(rgb.pixels.data()));
}

// A network output seen as `rows` rows of `columns` floats, with the batch dimension dropped.
struct OutputRows {
  // Points into the cv::Mat it was taken from and is valid only as long as that data.
  const float* data = nullptr;
  int rows = 0;
  int columns = 0;
};

// Takes the last two dimensions, so both 2704 x 32 and 1 x 2704 x 32 become 2704 rows of 32
// columns. The data must be continuous because the decoders index it as one flat array.
OutputRows rows_of(const cv::Mat& output) {
  if (output.type() != CV_32F || !output.isContinuous() || output.dims < 2 || output.dims > 3 ||
      (output.dims == 3 && output.size[0] != 1)) {
    throw std::runtime_error("A detector model returned an output of an unexpected shape.");
  }
  const int rows = output.size[output.dims - 2];
  const int columns = output.size[output.dims - 1];
  return {output.ptr<float>(), rows, columns};
}

// The row count must match exactly: the decoders walk one row per cell or anchor through a raw
// pointer and make no further bounds check.
OutputRows expect_rows(const cv::Mat& output, int rows, int columns) {
  OutputRows view = rows_of(output);
  if (view.rows != rows || view.columns < columns) {
    throw std::runtime_error("A detector model returned an output of an unexpected shape.");
  }
  return view;
}

// Runs YuNet on the plain dnn module and decodes its per-stride outputs into rows of the
// FaceDetectorYN layout. OpenCV's own FaceDetectorYN cannot run the 2023 model before 4.8,
// and the model only accepts inputs whose sides are multiples of 32.
std::vector<FaceRow> run_yunet(const RgbImage& rgb, const std::filesystem::path& model) {
  // Rounds up to the next multiple: 1000 gives 1031 / 32 * 32 = 1024, and 1024 stays 1024.
  const int padded_width = (rgb.width + YUNET_ALIGNMENT - 1) / YUNET_ALIGNMENT * YUNET_ALIGNMENT;
  const int padded_height = (rgb.height + YUNET_ALIGNMENT - 1) / YUNET_ALIGNMENT * YUNET_ALIGNMENT;
  cv::Mat bgr;
  cv::cvtColor(view_of(rgb), bgr, cv::COLOR_RGB2BGR);
  // With no padding on the top or left, decoded coordinates are already those of the unpadded
  // image.
  cv::copyMakeBorder(bgr, bgr, 0, padded_height - rgb.height, 0, padded_width - rgb.width,
                     cv::BORDER_CONSTANT, cv::Scalar::all(0));

  // The defaults apply no scaling, mean or channel swap, so the network sees BGR values from 0 to
  // 255.
  const cv::Mat blob = cv::dnn::blobFromImage(bgr);
  bgr.release();  // not needed while the network runs
  std::vector<std::string> names;
  // The order fixes where each output lands: all strides of one kind, then the next kind. The
  // decoder finds kps_16 at 3 * LEVELS + 1 = 10.
  for (const char* kind : {"cls", "obj", "bbox", "kps"}) {
    for (int stride : YUNET_STRIDES)
      names.push_back(std::string(kind) + "_" + std::to_string(stride));
  }
  // forward copies the outputs out of the network, so it goes back before they are decoded.
  std::vector<cv::Mat> outputs;
  {
    NetworkPool::Lease lease = face_networks().borrow(model);
    lease.net().setInput(blob);
    lease.net().forward(outputs, names);
  }

  constexpr size_t LEVELS = std::size(YUNET_STRIDES);
  std::vector<FaceRow> rows;
  std::vector<cv::Rect2d> boxes;
  std::vector<float> scores;
  for (size_t level = 0; level < LEVELS; ++level) {
    const int stride = YUNET_STRIDES[level];
    const int columns = padded_width / stride;
    // One prediction per cell: a 1600 x 1088 input has 200 * 136 = 27200 cells at stride 8.
    const int cells = columns * (padded_height / stride);
    const float* cls = expect_rows(outputs[level], cells, 1).data;
    const float* obj = expect_rows(outputs[LEVELS + level], cells, 1).data;
    const float* bbox = expect_rows(outputs[2 * LEVELS + level], cells, 4).data;
    const float* kps = expect_rows(outputs[3 * LEVELS + level], cells, 10).data;
    for (int cell = 0; cell < cells; ++cell) {
      // The geometric mean of the two scores: 0.9 and 0.81 give about 0.854, which is below the
      // threshold. Clamping first keeps a negative product out of the square root.
      const float score =
          std::sqrt(std::clamp(cls[cell], 0.f, 1.f) * std::clamp(obj[cell], 0.f, 1.f));
      if (score < FACE_SCORE_THRESHOLD) continue;
      // Cells run row by row: with 50 columns, cell 120 is row 2, column 20.
      const int row = cell / columns;
      const int column = cell % columns;
      const float* b = bbox + 4 * cell;
      // Centre offsets are in cells and sizes are logarithms of cells. At stride 16, column 20
      // with b[0] = 0.5 and b[2] = 0 gives centre 328, width 16 and a left edge of 320.
      const float centre_x = (column + b[0]) * stride;
      const float centre_y = (row + b[1]) * stride;
      const float width = std::exp(b[2]) * stride;
      const float height = std::exp(b[3]) * stride;
      FaceRow face{};
      face[0] = centre_x - width / 2;
      face[1] = centre_y - height / 2;
      face[2] = width;
      face[3] = height;
      for (int point = 0; point < 5; ++point) {
        // The five points fill indices 4 to 13 as x, y pairs, ending just before the score at 14.
        face[4 + 2 * point] = (kps[10 * cell + 2 * point] + column) * stride;
        face[5 + 2 * point] = (kps[10 * cell + 2 * point + 1] + row) * stride;
      }
      face[14] = score;
      rows.push_back(face);
      // boxes and scores grow in step with rows, so an index from the suppression below also
      // selects the right row.
      boxes.emplace_back(face[0], face[1], face[2], face[3]);
      scores.push_back(score);
    }
  }
  std::vector<int> kept;
  // All strides are suppressed together, so a face found on two levels is reported once. The 1.f
  // keeps the overlap threshold constant, and at most FACE_TOP_K of the best-scoring boxes are
  // considered.
  cv::dnn::NMSBoxes(boxes, scores, FACE_SCORE_THRESHOLD, FACE_NMS_THRESHOLD, kept, 1.f, FACE_TOP_K);
  std::vector<FaceRow> result;
  result.reserve(kept.size());
  for (int index : kept) result.push_back(rows[index]);
  return result;
}

// Expected distance, in bins, from a softmax over one side's distribution.
float expected_bin(const float* logits) {
  // Subtracting the largest logit makes the largest exponential exactly 1, so finite logits cannot
  // overflow and the total cannot be zero. Eight equal logits give 28 / 8 = 3.5.
  const float largest = *std::max_element(logits, logits + DISTRIBUTION_BINS);
  float total = 0;
  float weighted = 0;
  for (int bin = 0; bin < DISTRIBUTION_BINS; ++bin) {
    const float probability = std::exp(logits[bin] - largest);
    total += probability;
    weighted += probability * bin;
  }
  return weighted / total;
}

// Decodes NanoDet's (class scores, box distribution) output pairs into person boxes in the
// letterbox, stride by stride and within a stride in anchor order. Each pair is matched to
// its stride by its anchor count, so a model with or without the coarsest level decodes alike.
std::vector<PersonCandidate> decode_nanodet(const std::vector<cv::Mat>& outputs) {
  if (outputs.empty() || outputs.size() % 2 != 0) {
    throw std::runtime_error("The person model returned an unexpected number of outputs.");
  }
  const float size = NANODET_INPUT_SIZE;
  std::vector<PersonCandidate> candidates;
  for (const AnchorLevel& level : nanodet_anchors()) {
    const int anchors = static_cast<int>(level.centres.size());
    for (size_t pair = 0; pair < outputs.size(); pair += 2) {
      const OutputRows classes = rows_of(outputs[pair]);
      // The levels have 2704, 676, 169 and 36 anchors, all different, so a count names one stride.
      // A pair that fits no level is skipped.
      if (classes.rows != anchors) continue;
      const float* distributions =
          expect_rows(outputs[pair + 1], anchors, 4 * DISTRIBUTION_BINS).data;
      for (int anchor = 0; anchor < anchors; ++anchor) {
        // Only column 0, the person class, is read; multiplying by the column count steps over the
        // other classes.
        const float score = classes.data[static_cast<size_t>(anchor) * classes.columns];
        if (score < PERSON_SCORE_THRESHOLD) continue;
        // Each anchor has four runs of eight logits, in the order left, top, right, bottom.
        const float* sides = distributions + static_cast<size_t>(anchor) * 4 * DISTRIBUTION_BINS;
        const auto [centre_x, centre_y] = level.centres[anchor];
        // At stride 8, a centre of 99.5 and an expected bin of 3.5 put the left edge at 99.5 - 28
        // = 71.5. Clamping keeps both edges in the letterbox, on their own side of the centre, so
        // the width is not negative.
        const float x1 = std::clamp(centre_x - expected_bin(sides) * level.stride, 0.f, size);
        const float y1 = std::clamp(
            centre_y - expected_bin(sides + DISTRIBUTION_BINS) * level.stride, 0.f, size);
        const float x2 = std::clamp(
            centre_x + expected_bin(sides + 2 * DISTRIBUTION_BINS) * level.stride, 0.f, size);
        const float y2 = std::clamp(
            centre_y + expected_bin(sides + 3 * DISTRIBUTION_BINS) * level.stride, 0.f, size);
        candidates.push_back({x1, y1, x2 - x1, y2 - y1, score});
      }
    }
  }
  return candidates;
}

#endif  // VANTREL_HAVE_OPENCV

}  // namespace

std::vector<Face> faces_from_rows(const std::vector<FaceRow>& rows) {
  std::vector<Face> faces;
  for (const FaceRow& row : rows) {
    // Written as a negated >= so that a NaN score is dropped as well.
    if (!(row[14] >= FACE_SCORE_THRESHOLD)) continue;
    const Face face{
        static_cast<int>(round_half_even(row[0])), static_cast<int>(round_half_even(row[1])),
        static_cast<int>(round_half_even(row[2])), static_cast<int>(round_half_even(row[3]))};
    // Tested after rounding: a width of 0.5 becomes 0 and drops the face. The corner is not
    // clipped, so x and y may be negative.
    if (face.width > 0 && face.height > 0) faces.push_back(face);
  }
  return faces;
}

Letterbox letterbox_geometry(int width, int height, int size) {
  const double scale =
      std::min(static_cast<double>(size) / width, static_cast<double>(size) / height);
  Letterbox box;
  // The minimum of 1 keeps very thin images resizable: 4000 x 2 scales to a height of 0.208, which
  // would round to 0.
  box.new_width = std::max(1, static_cast<int>(round_half_even(width * scale)));
  box.new_height = std::max(1, static_cast<int>(round_half_even(height * scale)));
  // For 1600 x 1066 in 416 the scale is 0.26 and the photo 416 x 277, so left is 0, top is 69 and
  // 70 rows remain below.
  box.left = (size - box.new_width) / 2;
  box.top = (size - box.new_height) / 2;
  return box;
}

const std::vector<AnchorLevel>& nanodet_anchors() {
  static const std::vector<AnchorLevel> table = [] {
    std::vector<AnchorLevel> levels;
    for (int stride : NANODET_STRIDES) {
      AnchorLevel level{stride, {}};
      // Integer division drops a partial cell: 416 / 64 gives 6, leaving the last 32 pixels of
      // each axis without a centre.
      const int side = NANODET_INPUT_SIZE / stride;
      // The middle of the cell's pixel indices: 0 to 7 at stride 8 give 3.5.
      const float offset = (stride - 1) / 2.f;
      for (int row = 0; row < side; ++row) {
        for (int column = 0; column < side; ++column) {
          level.centres.push_back({static_cast<float>(column * stride) + offset,
                                   static_cast<float>(row * stride) + offset});
        }
      }
      levels.push_back(std::move(level));
    }
    return levels;
  }();
  return table;
}

#ifdef VANTREL_HAVE_OPENCV

LetterboxedImage letterbox(const RgbImage& rgb, int size) {
  const Letterbox geometry = letterbox_geometry(rgb.width, rgb.height, size);
  cv::Mat resized;
  cv::resize(view_of(rgb), resized, cv::Size(geometry.new_width, geometry.new_height), 0, 0,
             cv::INTER_AREA);
  RgbImage boxed{size, size, PixelBytes(static_cast<size_t>(size) * size * 3, 0)};
  // The view already has the size and type copyMakeBorder produces, so OpenCV writes into boxed
  // instead of allocating. The four margins must therefore add up to exactly `size` on each axis.
  cv::Mat target = view_of(boxed);
  cv::copyMakeBorder(resized, target, geometry.top, size - geometry.new_height - geometry.top,
                     geometry.left, size - geometry.new_width - geometry.left, cv::BORDER_CONSTANT,
                     cv::Scalar::all(0));
  return {std::move(boxed), geometry};
}

std::vector<Person> people_from_candidates(const std::vector<PersonCandidate>& candidates,
                                           const Letterbox& geometry, int width, int height) {
  if (candidates.empty()) return {};
  std::vector<cv::Rect2d> boxes;
  std::vector<float> scores;
  for (const PersonCandidate& candidate : candidates) {
    boxes.emplace_back(candidate.x, candidate.y, candidate.width, candidate.height);
    scores.push_back(candidate.score);
  }
  std::vector<int> kept;
  // kept holds indices in falling score order, which the result inherits.
  cv::dnn::NMSBoxes(boxes, scores, PERSON_SCORE_THRESHOLD, PERSON_NMS_THRESHOLD, kept);

  // Each axis has its own scale because the sides were rounded separately: for 1600 x 1066 they
  // are 1600 / 416 = 3.846 and 1066 / 277 = 3.848.
  const double scale_x = static_cast<double>(width) / geometry.new_width;
  const double scale_y = static_cast<double>(height) / geometry.new_height;
  std::vector<Person> people;
  for (int index : kept) {
    const PersonCandidate& box = candidates[index];
    // Removes the padding, scales up and clips to the image. With top 69, a box starting at y 60
    // lies partly in the padding and starts at 0.
    const double x1 = std::max(0.0, (box.x - geometry.left) * scale_x);
    const double y1 = std::max(0.0, (box.y - geometry.top) * scale_y);
    const double x2 = std::min<double>(width, (box.x + box.width - geometry.left) * scale_x);
    const double y2 = std::min<double>(height, (box.y + box.height - geometry.top) * scale_y);
    // Measured after clipping but before rounding, so a width of 11.9 is dropped although it would
    // round to 12.
    if (x2 - x1 < MIN_PERSON_WIDTH || y2 - y1 < MIN_PERSON_HEIGHT) continue;
    // The size is rounded by itself, so the far edge can shift by a pixel: 10.4 to 30.6 gives x 10
    // and width 20, ending at 30, not 31.
    people.push_back({static_cast<int>(round_half_even(x1)), static_cast<int>(round_half_even(y1)),
                      static_cast<int>(round_half_even(x2 - x1)),
                      static_cast<int>(round_half_even(y2 - y1)), box.score});
  }
  return people;
}

FaceDetection detect_faces(const RgbImage& rgb) {
  const std::filesystem::path model = models_folder() / YUNET_MODEL;
  if (!std::filesystem::is_regular_file(model)) return {{}, std::string(YUNET_MODEL_MISSING)};
  // The digest is checked before the pool is asked for a network, so a mismatching file is not
  // passed to it.
  if (!model_matches(model, YUNET_SHA256)) return {{}, std::string(YUNET_MODEL_HASH_MISMATCH)};
  return {faces_from_rows(run_yunet(rgb, model)), std::string(FACES_RAN)};
}

PersonDetection detect_people(const RgbImage& rgb) {
  const std::filesystem::path model = models_folder() / NANODET_MODEL;
  if (!std::filesystem::is_regular_file(model)) return {{}, std::string(NANODET_MODEL_MISSING)};
  if (!model_matches(model, NANODET_SHA256)) {
    return {{}, std::string(NANODET_MODEL_HASH_MISMATCH)};
  }
  const LetterboxedImage boxed = letterbox(rgb);
  cv::Mat input;
  // Converted to float first, because 8-bit subtraction would cut every value below the mean to 0.
  view_of(boxed.image).convertTo(input, CV_32FC3);
  cv::subtract(input, NANODET_MEAN, input);
  cv::divide(input, NANODET_STD, input);
  const cv::Mat blob = cv::dnn::blobFromImage(input);

  std::vector<cv::Mat> outputs;
  {
    NetworkPool::Lease lease = person_networks().borrow(model);
    lease.net().setInput(blob);
    // decode_nanodet relies on this order alternating between class scores and box distributions.
    lease.net().forward(outputs, lease.net().getUnconnectedOutLayersNames());
  }
  return {people_from_candidates(decode_nanodet(outputs), boxed.geometry, rgb.width, rgb.height),
          std::string(PEOPLE_RAN)};
}

#else  // !VANTREL_HAVE_OPENCV

// Answers without looking for a model, so this status wins even when the model file is missing
// too.
FaceDetection detect_faces(const RgbImage&) { return {{}, std::string(OPENCV_UNAVAILABLE)}; }

PersonDetection detect_people(const RgbImage&) { return {{}, std::string(OPENCV_UNAVAILABLE)}; }

#endif  // VANTREL_HAVE_OPENCV

}  // namespace vantrel
