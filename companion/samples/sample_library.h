// The sample library: eight drawn illustrations in two folders, each carrying an example review,
// so that the workbench can be toured without an account, a network or any credit.
#ifndef COMPANION_SAMPLES_SAMPLE_LIBRARY_H_
#define COMPANION_SAMPLES_SAMPLE_LIBRARY_H_

#include <filesystem>
#include <string>
#include <vector>

#include "companion/catalog/store.h"

namespace companion {

// One illustration of the sample library.
struct SampleExample {
  std::string relative_path;  // "Ride day/01-red-jacket.jpg"
  std::string focus;          // sharp, slightly_soft, missed_focus or uncertain
  std::string caption;
  std::vector<std::string> keywords;
  int red = 0, green = 0, blue = 0;  // the base colour of its sky
};

// The examples in creation order.
const std::vector<SampleExample>& sample_examples();

// Draws `example` as a 1200 x 800 JPEG of quality 91 at `root` / its relative path, creating its
// subfolder. The scene is blurred as its focus label says and the "SAMPLE IMAGE - ILLUSTRATION"
// label is drawn after the blur, so it stays crisp. Throws vips::VError when drawing or saving
// fails. Thread-safe.
void draw_sample(const SampleExample& example, const std::filesystem::path& root);

// Fills an empty catalog with the sample library: draws the examples into a new private folder
// of the system's temporary location (named "Ombriel sample photos " and a random suffix),
// registers it through the ordinary scan, writes each photo's example result as `result` and
// `first_result` with status `complete`, and writes the event `sample_library_created`. Does
// nothing when the catalog already has a library. Failures propagate (drawn files stay, the
// catalog keeps what the scan committed). Call before anything else uses the catalog.
void create_demo(Store& store);

}  // namespace companion

#endif  // COMPANION_SAMPLES_SAMPLE_LIBRARY_H_
