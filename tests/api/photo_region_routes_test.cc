// The loupe's routes over real loopback HTTP against the real companion: the frame's size and the
// native-resolution windows cut from it, checked pixel by pixel against the source decoded here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vips/vips8>

#include "tests/support/companion_process.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_photos.h"
#include "vantrel/vips_runtime.h"

namespace companion {
namespace {

using testing_support::Companion;
using testing_support::HttpResponse;
using testing_support::TempFolder;
using vantrel::Json;
using vantrel::RgbImage;

constexpr int WIDTH = 3000;
constexpr int HEIGHT = 2000;
// Mean difference per channel a JPEG of quality 93 stays within on this pattern; a window one
// pixel off is far beyond it.
constexpr double JPEG_TOLERANCE = 6;

// A large frame with detail down to the pixel: a fixture photo enlarged, under a fine checker.
RgbImage detailed_frame() {
  RgbImage frame = testing_support::resized(
      testing_support::read_photo(testing_support::fixtures() / "photos" / "camera.png"), WIDTH,
      HEIGHT);
  for (int y = 0; y < HEIGHT; ++y) {
    for (int x = 0; x < WIDTH; ++x) {
      if (((x / 2) + (y / 2)) % 2 == 0) continue;
      for (int channel = 0; channel < 3; ++channel) {
        uint8_t& value = frame.pixels[(static_cast<size_t>(y) * WIDTH + x) * 3 + channel];
        value = value > 127 ? value - 60 : value + 60;
      }
    }
  }
  return frame;
}

// Mean absolute difference per channel between `shown` and the window of `source` at (x, y).
double difference(const RgbImage& shown, const RgbImage& source, int x, int y) {
  double total = 0;
  for (int row = 0; row < shown.height; ++row) {
    for (int column = 0; column < shown.width * 3; ++column) {
      total += std::abs(
          int{shown.pixels[static_cast<size_t>(row) * shown.width * 3 + column]} -
          int{source.pixels[(static_cast<size_t>(y + row) * source.width + x) * 3 + column]});
    }
  }
  return total / (static_cast<double>(shown.width) * shown.height * 3);
}

RgbImage decoded(const std::string& jpeg) {
  vantrel::start_vips();
  return vantrel::rgb_pixels(vips::VImage::new_from_buffer(jpeg.data(), jpeg.size(), ""));
}

class PhotoRegionRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing_support::fixtures().empty()) GTEST_SKIP() << "fixtures missing";
    source_ = temp_.path() / "Shoot" / "frame.png";
    std::filesystem::create_directories(source_.parent_path());
    const RgbImage frame = detailed_frame();
    vantrel::vips_view(frame).pngsave(source_.c_str());
    // The pixels as the file holds them, decoded here from the saved file.
    source_pixels_ = testing_support::read_photo(source_);
    const HttpResponse scanned = companion_.post("/api/folder", {{"path", source_.parent_path()}});
    ASSERT_EQ(scanned.status, 200) << scanned.body;
    const auto listed = companion_.get("/api/photos").json();
    ASSERT_EQ(listed["photos"].size(), 1u);
    id_ = listed["photos"][0]["id"];
  }

  TempFolder temp_;
  Companion companion_;
  std::filesystem::path source_;
  RgbImage source_pixels_;
  std::string id_;
};

TEST_F(PhotoRegionRoutes, AnswersNativePixelsOfTheWindowFittedIntoTheFrame) {
  const HttpResponse frame = companion_.get("/api/photo/" + id_ + "/frame");
  ASSERT_EQ(frame.status, 200) << frame.body;
  EXPECT_EQ(frame.json(), Json({{"width", WIDTH}, {"height", HEIGHT}, {"regions", Json::array()}}));

  struct Case {
    const char* query;
    int x, y, width, height;  // the window answered
  };
  const Case cases[] = {
      {"x=1000&y=700&w=640&h=480", 1000, 700, 640, 480},
      {"x=2900&y=1950&w=400&h=300", 2600, 1700, 400, 300},      // past the far edges
      {"x=-50&y=-9000&w=300&h=200", 0, 0, 300, 200},            // before the near edges
      {"x=10&y=20&w=99999&h=64", 10, 20, 2560, 64},             // wider than any window
      {"x=5&y=5&w=64&h=99999999999999999999", 5, 0, 64, 2000},  // beyond 64 bits, then the frame
  };
  for (const Case& c : cases) {
    const HttpResponse answer = companion_.get("/api/photo/" + id_ + "/region?" + c.query);
    ASSERT_EQ(answer.status, 200) << c.query << ": " << answer.body;
    EXPECT_EQ(answer.header("Content-Type"), "image/jpeg") << c.query;
    const RgbImage shown = decoded(answer.body);
    ASSERT_EQ(shown.width, c.width) << c.query;
    ASSERT_EQ(shown.height, c.height) << c.query;
    EXPECT_LT(difference(shown, source_pixels_, c.x, c.y), JPEG_TOLERANCE) << c.query;
    // Not resampled and not off by one: the neighbouring window differs plainly.
    const int beside = c.x + c.width < WIDTH ? c.x + 1 : c.x - 1;
    EXPECT_GT(difference(shown, source_pixels_, beside, c.y), 4 * JPEG_TOLERANCE) << c.query;
  }
}

TEST_F(PhotoRegionRoutes, RefusesBadWindowsAndUnknownPhotos) {
  struct Case {
    std::string target;
    int status;
    std::string error;
  };
  const std::string region = "/api/photo/" + id_ + "/region";
  const Case cases[] = {
      {region, 400, "x, y, w and h are required whole numbers."},
      {region + "?x=1&y=2&w=3", 400, "x, y, w and h are required whole numbers."},
      {region + "?x=1&y=2&w=3&h=", 400, "x, y, w and h are required whole numbers."},
      {region + "?x=1.5&y=2&w=3&h=4", 400, "x must be a whole number."},
      {region + "?x=1&y=two&w=3&h=4", 400, "y must be a whole number."},
      {region + "?x=1&y=2&w=0&h=4", 400, "w and h must be at least 1."},
      {region + "?x=1&y=2&w=3&h=-4", 400, "w and h must be at least 1."},
      {"/api/photo/" + std::string(64, 'a') + "/region?x=0&y=0&w=8&h=8", 404,
       "Photo was not found in this local library."},
      {"/api/photo/" + std::string(64, 'a') + "/frame", 404,
       "Photo was not found in this local library."},
      {"/api/photo/not-an-id/region?x=0&y=0&w=8&h=8", 404, "Photo was not found."},
      {"/api/photo/" + id_ + "/region/more?x=0&y=0&w=8&h=8", 404,
       "That local endpoint does not exist."},
  };
  for (const Case& c : cases) {
    const HttpResponse answer = companion_.get(c.target);
    EXPECT_EQ(answer.status, c.status) << c.target << ": " << answer.body;
    EXPECT_EQ(answer.error(), c.error) << c.target;
  }
}

TEST_F(PhotoRegionRoutes, RefusesAFrameWhoseBytesChangedSinceTheScan) {
  testing_support::write_file(source_, testing_support::read_file(source_) + "changed");
  const HttpResponse answer = companion_.get("/api/photo/" + id_ + "/region?x=0&y=0&w=8&h=8");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.error(), "This photo changed. Rescan its folder to see it at full size.");
}

}  // namespace
}  // namespace companion
