// The two local detectors region choice relies on: YuNet for faces and NanoDet for whole
// people, both run through OpenCV's deep-network module on the detection image (8-bit RGB,
// longest edge at most 1600 pixels) and both answering in that image's pixels.
//
// Neither a missing OpenCV nor a missing or altered model file is an error: the detector then
// returns no detections and a status saying why, and region choice moves on to its next method.
#ifndef VANTREL_DETECTORS_H_
#define VANTREL_DETECTORS_H_

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/image.h"

namespace vantrel {

// Detector statuses. The two "ran" statuses also hold when nothing was found.
inline constexpr std::string_view FACES_RAN = "opencv_yunet";
inline constexpr std::string_view PEOPLE_RAN = "opencv_nanodet_person";
inline constexpr std::string_view OPENCV_UNAVAILABLE = "opencv_unavailable";
// ("yunet_unavailable", for an OpenCV without a YuNet detector, is never reported: YuNet is
// decoded here on the dnn module, which every OpenCV this library builds against has.)
inline constexpr std::string_view YUNET_MODEL_MISSING = "yunet_model_missing";
inline constexpr std::string_view YUNET_MODEL_HASH_MISMATCH = "yunet_model_hash_mismatch";
inline constexpr std::string_view NANODET_MODEL_MISSING = "nanodet_model_missing";
inline constexpr std::string_view NANODET_MODEL_HASH_MISMATCH = "nanodet_model_hash_mismatch";

// Faces scoring below this are never reported.
inline constexpr float FACE_SCORE_THRESHOLD = 0.9f;
// People scoring below this are never reported.
inline constexpr float PERSON_SCORE_THRESHOLD = 0.5f;
// Of two person boxes overlapping by more intersection-over-union than this, only the
// higher-scoring one is kept.
inline constexpr float PERSON_NMS_THRESHOLD = 0.6f;
// The edge of NanoDet's square input.
inline constexpr int NANODET_INPUT_SIZE = 416;

// A face in detection-image pixels.
struct Face {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Face&) const = default;
};

// A person in detection-image pixels with its score in [0.5, 1].
struct Person {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  double score = 0;
  bool operator==(const Person&) const = default;
};

struct FaceDetection {
  std::vector<Face> faces;  // in the detector's order
  std::string status;
};

struct PersonDetection {
  std::vector<Person> people;  // highest score first, as suppression kept them
  std::string status;
};

// Finds faces in `rgb` with the YuNet model of models_folder(). Checks, in order: OpenCV present,
// model file present, model digest; the first failing check decides the status and nothing is
// detected. Throws what OpenCV throws (cv::Exception) when the model fails to load or run, and
// std::runtime_error when the model file cannot be read. Thread-safe: the network is built on
// first use and kept for the life of the process, built again once the model file changed;
// inferences on it take turns (see NetworkPool).
FaceDetection detect_faces(const RgbImage& rgb);

// Finds people in `rgb` with the NanoDet model of models_folder(), with the same order of checks
// and the same errors as detect_faces, and its network kept in the same way.
PersonDetection detect_people(const RgbImage& rgb);

// One face as YuNet reports it: box (x, y, width, height), five landmark points, and the score
// at index 14.
using FaceRow = std::array<float, 15>;

// Turns detector rows into faces: rows scoring below FACE_SCORE_THRESHOLD are skipped, the box
// is rounded half to even, and boxes without positive width and height are dropped. Keeps the
// row order.
std::vector<Face> faces_from_rows(const std::vector<FaceRow>& rows);

// Where an image of width x height sits inside a size x size letterbox: scaled to fit by
// min(size / width, size / height) with each side rounded half to even (at least 1), and
// centred with the odd pixel of padding on the right and bottom.
struct Letterbox {
  int top = 0;
  int left = 0;
  int new_height = 0;
  int new_width = 0;
  bool operator==(const Letterbox&) const = default;
};
Letterbox letterbox_geometry(int width, int height, int size = NANODET_INPUT_SIZE);

// The anchor centres of one NanoDet feature level, row-major over its floor(416 / stride)
// square cells.
struct AnchorLevel {
  int stride = 0;
  std::vector<std::array<float, 2>> centres;  // (x, y) in letterbox pixels
};

// The anchor table for strides 8, 16, 32 and 64, computed once. Thread-safe.
const std::vector<AnchorLevel>& nanodet_anchors();

#ifdef VANTREL_HAVE_OPENCV
// A person box found in the letterbox, before suppression and mapping back.
struct PersonCandidate {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  float score = 0;
};

// The letterboxed copy of `rgb` (size x size, RGB, black padding; shrunk or enlarged with area
// interpolation) and where the photo sits in it.
struct LetterboxedImage {
  RgbImage image;
  Letterbox geometry;
};
LetterboxedImage letterbox(const RgbImage& rgb, int size = NANODET_INPUT_SIZE);

// Suppresses overlapping candidates (intersection-over-union above PERSON_NMS_THRESHOLD, the
// higher score wins), maps the survivors from the letterbox `geometry` back to a detection image
// of `width` x `height`, and keeps those at least 12 pixels wide and 24 high. Returns them
// highest score first, rounded half to even.
std::vector<Person> people_from_candidates(const std::vector<PersonCandidate>& candidates,
                                           const Letterbox& geometry, int width, int height);
#endif

}  // namespace vantrel

#endif  // VANTREL_DETECTORS_H_
