// Region choice on 24-megapixel photos, whole and stage by stage: the shrink to the detection
// image, face detection, person detection and the edge-energy fallback.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "tests/support/files.h"
#include "tests/support/test_photos.h"
#include "vantrel/detectors.h"
#include "vantrel/regions.h"

namespace {

namespace fs = std::filesystem;
using vantrel::RgbImage;

// The landscape frame holds 6000 x 4000 = 24 million pixels. person_photo swaps the two sides, so
// an upright photo costs the same number of pixels.
constexpr int WIDTH = 6000;
constexpr int HEIGHT = 4000;

// An empty path from the test support selects the shared fixtures beside the source tree instead.
fs::path fixtures() {
  const fs::path shared = testing_support::fixtures();
  return shared.empty() ? fs::path(OMBRIEL_SOURCE_DIR) / ".." / "shared" / "fixtures" : shared;
}

// A 6000 x 4000 frame with a portrait filling its middle 4000 x 4000.
const RgbImage& face_photo() {
  // Built on the first call and kept until the process ends. Callers fetch it before their timing
  // loop, so reading and resizing stay out of the measured time.
  static const RgbImage photo = [] {
    const RgbImage portrait = testing_support::resized(
        testing_support::read_photo(fixtures() / "photos/astronaut.png"), HEIGHT, HEIGHT);
    RgbImage frame = testing_support::uniform(WIDTH, HEIGHT, 90, 90, 90);
    // (6000 - 4000) / 2 = 1000 grey columns remain on each side of the portrait.
    const int left = (WIDTH - HEIGHT) / 2;
    for (int y = 0; y < HEIGHT; ++y) {
      // Pixels are packed, three bytes each, without row padding: row y of the portrait starts at
      // y * 4000 * 3 and lands in the frame at (y * 6000 + 1000) * 3.
      std::copy_n(&portrait.pixels[size_t(y) * HEIGHT * 3], size_t(HEIGHT) * 3,
                  &frame.pixels[(size_t(y) * WIDTH + left) * 3]);
    }
    return frame;
  }();
  return photo;
}

// An upright 4000 x 6000 frame of a person seen from behind.
const RgbImage& person_photo() {
  static const RgbImage photo = testing_support::resized(
      testing_support::read_photo(fixtures() / "orientation/Portrait_1.jpg"), HEIGHT, WIDTH);
  return photo;
}

const RgbImage& scene_photo() {
  static const RgbImage photo = testing_support::resized(
      testing_support::read_photo(fixtures() / "orientation/Landscape_1.jpg"), WIDTH, HEIGHT);
  return photo;
}

// The numbering must match KINDS; a value other than 0 or 1 gives the scene.
const RgbImage& photo_for(int which) {
  switch (which) {
    case 0:
      return face_photo();
    case 1:
      return person_photo();
    default:
      return scene_photo();
  }
}

// Indexed directly by the benchmark argument, so DenseRange must stay within 0 to 2.
const char* const KINDS[] = {"face", "person", "neither"};

void BM_ChooseRegions(benchmark::State& state) {
  const RgbImage& photo = photo_for(static_cast<int>(state.range(0)));
  state.SetLabel(KINDS[state.range(0)]);
  std::string method;
  for (auto _ : state) {
    vantrel::RegionChoice choice = vantrel::choose_regions(photo);
    method = choice.method;
    benchmark::DoNotOptimize(choice);
  }
  // Replaces the label set before the loop with one that also names the method of the last
  // iteration, which shows the path that was timed.
  state.SetLabel(std::string(KINDS[state.range(0)]) + " -> " + method);
}
// Real time is reported because the default, the main thread's processor time, leaves out work
// done on other threads.
BENCHMARK(BM_ChooseRegions)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DetectionImage(benchmark::State& state) {
  const RgbImage& photo = scene_photo();
  for (auto _ : state) benchmark::DoNotOptimize(vantrel::detection_image(photo));
}
BENCHMARK(BM_DetectionImage)->Unit(benchmark::kMillisecond)->UseRealTime();

// The shrink happens before the loop, so detection alone is timed. The counter shows whether that
// time belongs to an image with a hit.
void BM_DetectFaces(benchmark::State& state) {
  const RgbImage detection = vantrel::detection_image(face_photo()).rgb;
  size_t found = 0;
  for (auto _ : state) found = vantrel::detect_faces(detection).faces.size();
  state.counters["faces"] = static_cast<double>(found);
}
BENCHMARK(BM_DetectFaces)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DetectPeople(benchmark::State& state) {
  const RgbImage detection = vantrel::detection_image(person_photo()).rgb;
  size_t found = 0;
  for (auto _ : state) found = vantrel::detect_people(detection).people.size();
  state.counters["people"] = static_cast<double>(found);
}
BENCHMARK(BM_DetectPeople)->Unit(benchmark::kMillisecond)->UseRealTime();

// WIDTH and HEIGHT must stay the size of scene_photo, since they accompany the scales of its
// detection image.
void BM_SaliencyRegions(benchmark::State& state) {
  const vantrel::DetectionImage detection = vantrel::detection_image(scene_photo());
  for (auto _ : state) {
    benchmark::DoNotOptimize(vantrel::saliency_regions(detection.rgb, detection.scale_x,
                                                       detection.scale_y, WIDTH, HEIGHT));
  }
}
BENCHMARK(BM_SaliencyRegions)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainEdgeEnergy(benchmark::State& state) {
  const RgbImage detection = vantrel::detection_image(scene_photo()).rgb;
  for (auto _ : state) benchmark::DoNotOptimize(vantrel::plain_edge_energy(detection));
}
BENCHMARK(BM_PlainEdgeEnergy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
