#include "vantrel/jpeg_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <vips/vips8>

#include "tests/support/files.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_photos.h"
#include "vantrel/decode.h"
#include "vantrel/errors.h"
#include "vantrel/vips_runtime.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing_support::fixtures;
using vips::VImage;

// libjpeg decoding straight to RGB and libvips going through the same libjpeg agree to the
// last bit: same IDCT, same chroma upsampling; turning and grey replication move or copy
// values without changing them. Any difference is a fault.
constexpr int kTolerance = 0;

// An open descriptor, closed at the end of the scope.
struct OpenFile {
  explicit OpenFile(const fs::path& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// The photo as libvips alone decodes it: at 1/`shrink`, turned by its EXIF orientation when
// `turn`, converted to 8-bit RGB. Throws vips::VError when libvips refuses it.
RgbImage through_libvips(const fs::path& file, int shrink, bool turn = true) {
  VImage image = VImage::jpegload(
      file.c_str(), VImage::option()->set("shrink", shrink)->set("fail_on", VIPS_FAIL_ON_ERROR));
  if (turn) image = image.autorot();
  image = image.colourspace(VIPS_INTERPRETATION_sRGB);
  if (image.bands() > 3) image = image.extract_band(0, VImage::option()->set("n", 3));
  return rgb_pixels(image.cast(VIPS_FORMAT_UCHAR));
}

// Largest difference of one channel value between two images of the same size; 256 when the
// sizes differ.
int max_difference(const RgbImage& a, const RgbImage& b) {
  if (a.width != b.width || a.height != b.height || a.pixels.size() != b.pixels.size()) return 256;
  int most = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i)
    most = std::max(most, std::abs(a.pixels[i] - b.pixels[i]));
  return most;
}

// The photo as JpegReader decodes it at 1/`shrink`, turned by its EXIF orientation when `turn`.
struct Decoded {
  int width = 0;  // stored size, as the header gives it
  int height = 0;
  int orientation = 1;
  std::optional<RgbImage> image;
};

Decoded read_with_libjpeg(const fs::path& file, int shrink, bool turn = true) {
  OpenFile open(file);
  JpegReader reader(open.fd);
  if (!reader.usable()) return {};
  Decoded decoded{reader.width(), reader.height(), reader.exif_orientation(), std::nullopt};
  decoded.image = reader.decode(shrink, turn ? decoded.orientation : 1);
  return decoded;
}

// `image` turned to EXIF `orientation` by libvips.
RgbImage turned_by_libvips(const RgbImage& image, int orientation) {
  VImage view = vips_view(image).copy();
  view.set(VIPS_META_ORIENTATION, orientation);
  return rgb_pixels(view.autorot());
}

// The top left `width` x `height` pixels of `image`.
RgbImage top_left(const RgbImage& image, int width, int height) {
  RgbImage part{width, height, {}};
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = image.pixels.data() + static_cast<size_t>(y) * image.width * 3;
    part.pixels.insert(part.pixels.end(), row, row + static_cast<size_t>(width) * 3);
  }
  return part;
}

// The outcome of load_image for `relative` under `root`: the image, or the failure's message.
struct Outcome {
  std::optional<RgbImage> image;
  std::string failure;
};

Outcome load(const fs::path& root, const std::string& relative) {
  InventoryRecord record;
  record.relative_path = relative;
  try {
    return {load_image(root, record), ""};
  } catch (const ImageLoadError& error) {
    return {std::nullopt, error.what()};
  }
}

class JpegFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (fixtures().empty())
      GTEST_SKIP() << "OMBRIEL_SHARED is not set; the shared fixtures are needed";
    start_vips();
    // Real content at odd sizes, so that partial MCUs and rounded-up scaled sides are crossed.
    source_ = testing_support::resized(
        testing_support::read_photo(fixtures() / "photos" / "astronaut.png"), 1001, 667);
  }

  fs::path path(const std::string& name) const { return folder_.path() / name; }

  // `source_` saved as `name` with the given saver options.
  void save(const std::string& name, VImage image, vips::VOption* options) const {
    image.jpegsave(path(name).c_str(), options);
  }
  VImage source() const { return vips_view(source_).copy(); }

  testing_support::TempFolder folder_;
  RgbImage source_;
};

TEST_F(JpegFiles, DecodeAsLibvipsDoes) {
  save("baseline.jpg", source(), VImage::option()->set("Q", 90));
  save("full_chroma.jpg", source(),
       VImage::option()->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_OFF));
  save("progressive.jpg", source(), VImage::option()->set("interlace", true));
  save("restarts.jpg", source(), VImage::option()->set("restart_interval", 3));
  save("grey.jpg", source().colourspace(VIPS_INTERPRETATION_B_W), VImage::option());
  VImage turned = source();
  turned.set(VIPS_META_ORIENTATION, 6);
  save("turned.jpg", turned, VImage::option());
  VImage mirrored = source();
  mirrored.set(VIPS_META_ORIENTATION, 4);
  save("mirrored.jpg", mirrored, VImage::option()->set("interlace", true));
  // libvips converts these through a print profile; libjpeg leaves them to it.
  save("cmyk.jpg", source().colourspace(VIPS_INTERPRETATION_CMYK), VImage::option());

  struct Case {
    fs::path file;
    bool by_libjpeg;
  };
  std::vector<Case> cases = {{fixtures() / "photos" / "hopper.jpg", true},
                             {fixtures() / "xmp" / "IMG_5910.jpg", true}};
  for (const char* shape : {"Landscape", "Portrait"}) {
    for (int n = 0; n <= 8; ++n) {
      cases.push_back(
          {fixtures() / "orientation" / (std::string(shape) + "_" + std::to_string(n) + ".jpg"),
           true});
    }
  }
  for (int n = 2; n <= 8; ++n) {
    cases.push_back(
        {fixtures() / "orientation" / ("hopper_orientation_" + std::to_string(n) + ".jpg"), true});
  }
  for (const char* name : {"baseline.jpg", "full_chroma.jpg", "progressive.jpg", "restarts.jpg",
                           "grey.jpg", "turned.jpg", "mirrored.jpg"}) {
    cases.push_back({path(name), true});
  }
  cases.push_back({path("cmyk.jpg"), false});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    const Decoded full = read_with_libjpeg(c.file, 1);
    ASSERT_EQ(full.image.has_value(), c.by_libjpeg);
    if (full.image) {
      EXPECT_LE(max_difference(*full.image, through_libvips(c.file, 1)), kTolerance);
    }
    for (int shrink : {2, 8}) {
      if (!c.by_libjpeg) break;
      SCOPED_TRACE("shrink " + std::to_string(shrink));
      const Decoded stored = read_with_libjpeg(c.file, shrink, false);
      ASSERT_TRUE(stored.image);
      // libjpeg rounds a scaled side up, keeping the last partial block; libvips drops it.
      // The pixels both have agree.
      EXPECT_EQ(stored.image->width, (full.width + shrink - 1) / shrink);
      EXPECT_EQ(stored.image->height, (full.height + shrink - 1) / shrink);
      const RgbImage reference = through_libvips(c.file, shrink, false);
      EXPECT_LE(
          max_difference(top_left(*stored.image, reference.width, reference.height), reference),
          kTolerance);
      const Decoded turned = read_with_libjpeg(c.file, shrink);
      ASSERT_TRUE(turned.image);
      EXPECT_LE(max_difference(*turned.image, turned_by_libvips(*stored.image, full.orientation)),
                kTolerance);
    }
    // A RAW's embedded preview is read from memory the same way.
    const std::string bytes = testing_support::read_file(c.file);
    JpegReader in_memory(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ASSERT_EQ(in_memory.usable(), c.by_libjpeg);
    if (c.by_libjpeg) {
      const std::optional<RgbImage> decoded = in_memory.decode(1, in_memory.exif_orientation());
      ASSERT_TRUE(decoded);
      EXPECT_LE(max_difference(*decoded, *full.image), kTolerance);
    }
    // Whichever decoder takes the file, load_image gives libvips' pixels.
    const Outcome loaded = load(c.file.parent_path(), c.file.filename().string());
    ASSERT_TRUE(loaded.image) << loaded.failure;
    EXPECT_LE(max_difference(*loaded.image, through_libvips(c.file, 1)), kTolerance);
  }
}

TEST_F(JpegFiles, DamagedJpegsFailAsLibvipsFails) {
  save("baseline.jpg", source(), VImage::option()->set("Q", 90));
  save("progressive.jpg", source(), VImage::option()->set("interlace", true));
  const std::string baseline = testing_support::read_file(path("baseline.jpg"));
  const std::string progressive = testing_support::read_file(path("progressive.jpg"));
  testing_support::write_file(path("half.jpg"), baseline.substr(0, baseline.size() / 2));
  testing_support::write_file(path("half_progressive.jpg"),
                              progressive.substr(0, progressive.size() * 6 / 10));
  testing_support::write_file(path("header_only.jpg"), baseline.substr(0, 700));
  std::string scrambled = baseline;
  for (size_t i = scrambled.size() / 3; i < scrambled.size() / 3 + 64; ++i) scrambled[i] = '\x5a';
  testing_support::write_file(path("scrambled.jpg"), scrambled);
  testing_support::write_file(
      path("marker_in_data.jpg"),
      baseline.substr(0, baseline.size() / 2) + "\xff\xd9" + baseline.substr(baseline.size() / 2));
  for (const char* name : {"truncated.jpg", "truncated_jpeg.jpg"}) {
    fs::copy_file(fixtures() / "corrupt" / name, path(name));
  }

  for (const char* name : {"half.jpg", "half_progressive.jpg", "header_only.jpg", "scrambled.jpg",
                           "marker_in_data.jpg", "truncated.jpg", "truncated_jpeg.jpg"}) {
    SCOPED_TRACE(name);
    // libjpeg would fill the missing part with grey; such a frame must never come back.
    EXPECT_FALSE(read_with_libjpeg(path(name), 1).image);
    const std::string bytes = testing_support::read_file(path(name));
    JpegReader in_memory(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    EXPECT_FALSE(in_memory.usable() && in_memory.decode(1, 1));
    std::optional<std::string> refusal;
    try {
      through_libvips(path(name), 1);
    } catch (const vips::VError& error) {
      refusal = error.what();
      vips_error_clear();
    }
    const Outcome loaded = load(folder_.path(), name);
    ASSERT_EQ(loaded.image.has_value(), !refusal) << loaded.failure;
    if (refusal) {
      EXPECT_EQ(loaded.failure.rfind(std::string("Cannot decode ") + name + ": VipsError: ", 0), 0u)
          << loaded.failure;
    }
  }
}

// Some cameras and copy tools drop the final end marker. All of the frame is there, so it decodes
// whole, and the same way each time: libvips alone would refuse or accept such a file depending
// on when its reading thread meets the end of the file.
TEST_F(JpegFiles, OnlyTheEndMarkerMissingDecodesWhole) {
  save("baseline.jpg", source(), VImage::option()->set("Q", 90));
  save("restarts.jpg", source(), VImage::option()->set("restart_interval", 3));
  save(
      "turned.jpg",
      [&] {
        VImage turned = source();
        turned.set(VIPS_META_ORIENTATION, 6);
        return turned;
      }(),
      VImage::option());
  for (const char* name : {"baseline.jpg", "restarts.jpg", "turned.jpg"}) {
    SCOPED_TRACE(name);
    const std::string whole = testing_support::read_file(path(name));
    ASSERT_EQ(whole.substr(whole.size() - 2), "\xff\xd9");
    const std::string cut = "cut_" + std::string(name);
    testing_support::write_file(path(cut), whole.substr(0, whole.size() - 2));
    const Outcome expected = load(folder_.path(), name);
    ASSERT_TRUE(expected.image) << expected.failure;
    for (int attempt = 0; attempt < 3; ++attempt) {
      const Outcome loaded = load(folder_.path(), cut);
      ASSERT_TRUE(loaded.image) << loaded.failure;
      EXPECT_EQ(max_difference(*loaded.image, *expected.image), 0);
    }
    const std::string bytes = testing_support::read_file(path(cut));
    JpegReader in_memory(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ASSERT_TRUE(in_memory.usable());
    const std::optional<RgbImage> decoded = in_memory.decode(1, in_memory.exif_orientation());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(max_difference(*decoded, *expected.image), 0);
  }
  // A frame of several scans cannot tell a lost scan from a lost marker: libjpeg leaves it.
  save("progressive.jpg", source(), VImage::option()->set("interlace", true));
  const std::string progressive = testing_support::read_file(path("progressive.jpg"));
  testing_support::write_file(path("cut_progressive.jpg"),
                              progressive.substr(0, progressive.size() - 2));
  EXPECT_FALSE(read_with_libjpeg(path("cut_progressive.jpg"), 1).image);
}

TEST_F(JpegFiles, ReadTheOpenFileFromItsFirstByte) {
  save("photo.jpg", source(), VImage::option());
  save("other.jpg", source().crop(0, 0, 300, 200), VImage::option());
  OpenFile open(path("photo.jpg"));
  ASSERT_EQ(::lseek(open.fd, 0, SEEK_END) > 0, true);
  // The name now leads to another photo; the descriptor still holds the one that was checked.
  fs::rename(path("other.jpg"), path("photo.jpg"));
  InventoryRecord record;
  record.relative_path = "photo.jpg";
  const RgbImage image = load_image(open.fd, record);
  EXPECT_EQ(image.width, 1001);
  EXPECT_EQ(image.height, 667);
}

TEST_F(JpegFiles, SizeLimitIsReadFromTheHeader) {
  save("small.jpg", source().crop(0, 0, 64, 48), VImage::option());
  std::string bytes = testing_support::read_file(path("small.jpg"));
  // The frame header (SOF0: length, precision, height, width) claims 10,000 x 7,000 pixels.
  const size_t frame = bytes.find("\xff\xc0");
  ASSERT_NE(frame, std::string::npos);
  bytes.replace(frame + 5, 4, std::string("\x1b\x58\x27\x10", 4));
  testing_support::write_file(path("huge.jpg"), bytes);
  EXPECT_EQ(load(folder_.path(), "huge.jpg").failure,
            "This service currently supports photos up to 65 megapixels.");
}

}  // namespace
}  // namespace vantrel
