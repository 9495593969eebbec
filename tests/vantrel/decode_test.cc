#include "vantrel/decode.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <vips/vips8>

#include "tests/support/dng.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_photos.h"
#include "vantrel/digest.h"
#include "vantrel/errors.h"
#include "vantrel/jpeg.h"
#include "vantrel/overview.h"
#include "vantrel/vips_runtime.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using vips::VImage;

using testing_support::fixtures;

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave only the helper, and the test body would go on without its files.
#define REQUIRE_FIXTURES()                                                       \
  if (fixtures().empty()) {                                                      \
    GTEST_SKIP() << "OMBRIEL_SHARED is not set; the shared fixtures are needed"; \
  }

// Decodes `relative` under `root` as the inventory would hand it over.
RgbImage load(const fs::path& root, const std::string& relative,
              const std::optional<std::string>& ingest_error = std::nullopt) {
  // Only the path and the ingest error are filled in; without an ingest error the decode goes
  // ahead.
  InventoryRecord record;
  record.relative_path = relative;
  record.ingest_error = ingest_error;
  return load_image(root, record);
}

// Mean absolute difference per channel value of two images of the same size.
double mean_difference(const RgbImage& a, const RgbImage& b) {
  // The sides are compared apart from the pixel count because a missed quarter turn keeps the
  // count: 1800x1200 and 1200x1800 both hold 6,480,000 channel values.
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  // Images that cannot be compared count as the largest possible difference, so a caller's upper
  // bound fails too and the loop below cannot read past the shorter buffer.
  if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) return 255;
  double sum = 0;
  // The uint8_t operands are promoted to int before the subtraction, so 10 - 20 gives -10 and not
  // a wrapped 246.
  for (size_t i = 0; i < a.pixels.size(); ++i) sum += std::abs(a.pixels[i] - b.pixels[i]);
  return sum / a.pixels.size();
}

// Averages all channel values together. An empty image gives 0, which a lower bound in the caller
// then rejects.
double mean_value(const RgbImage& image) {
  double sum = 0;
  for (uint8_t v : image.pixels) sum += v;
  return image.pixels.empty() ? 0 : sum / image.pixels.size();
}

// Gives the text of the ImageLoadError that load throws. Any other exception passes through and
// fails the test, so these checks also pin down the error type.
std::string load_failure(const fs::path& root, const std::string& relative,
                         const std::optional<std::string>& ingest_error = std::nullopt) {
  try {
    load(root, relative, ingest_error);
  } catch (const ImageLoadError& error) {
    return error.what();
  }
  // Reached only when the decode succeeded; the text matches none of the expected messages, so an
  // unexpected success shows up clearly in the failure output.
  return "(decoded)";
}

// Base of the tests that make their own files. GoogleTest builds a new object for each test, so
// each one starts with its own folder and file names may repeat between tests.
class ScratchFolder : public ::testing::Test {
 protected:
  // The tests call libvips directly to build and save their inputs, before any decode has run, so
  // it must be started here.
  void SetUp() override { start_vips(); }

  void write(const std::string& name, const std::string& bytes) {
    testing_support::write_file(folder_ / name, bytes);
  }

  // A test card: gradients with a bright square near the top left.
  static RgbImage card(int width, int height) {
    // Three interleaved bytes per pixel without row padding, the layout that all index arithmetic
    // in these tests relies on. The product is computed in size_t to keep large cards from
    // overflowing int.
    RgbImage image{width, height, PixelBytes(static_cast<size_t>(width) * height * 3, 0)};
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        uint8_t* p = &image.pixels[(static_cast<size_t>(y) * width + x) * 3];
        // For a 96x64 card the square covers x 12 to 23 and y 8 to 15. Being off centre, it lands
        // elsewhere when the picture is turned or mirrored.
        const bool square = x >= width / 8 && x < width / 4 && y >= height / 8 && y < height / 4;
        p[0] = square ? 255 : static_cast<uint8_t>(x * 255 / width);
        p[1] = square ? 255 : static_cast<uint8_t>(y * 255 / height);
        p[2] = square ? 255 : static_cast<uint8_t>((x + y) * 127 / (width + height));
      }
    }
    return image;
  }

  // Must stay declared before root_, which is initialised from it; members are initialised in
  // declaration order.
  testing_support::TempFolder folder_;
  const fs::path& root_ = folder_.path();
};

// The digit in a file name is its orientation case. All variants of a shape must come out in the
// size and position of the _1 file, whatever way their pixels are stored.
TEST(LoadImage, ExifOrientationGivesUprightPhotos) {
  REQUIRE_FIXTURES();
  const fs::path root = fixtures() / "orientation";
  for (const std::string shape : {"Landscape", "Portrait"}) {
    const RgbImage upright = load(root, shape + "_1.jpg");
    const bool landscape = shape == "Landscape";
    EXPECT_EQ(upright.width, landscape ? 1800 : 1200);
    EXPECT_EQ(upright.height, landscape ? 1200 : 1800);
    // Starts at 0, although EXIF defines only 1 to 8: that file must come out upright as well.
    for (int n = 0; n <= 8; ++n) {
      SCOPED_TRACE(shape + " " + std::to_string(n));
      const RgbImage image = load(root, shape + "_" + std::to_string(n) + ".jpg");
      // Each file shows its own digit; the rest of the frame must line up with the upright one.
      EXPECT_LT(mean_difference(image, upright), 6.0);
    }
  }
  const RgbImage hopper = load(fixtures() / "photos", "hopper.jpg");
  for (int n = 2; n <= 8; ++n) {
    for (const std::string extension : {".jpg", ".webp"}) {
      SCOPED_TRACE(std::to_string(n) + extension);
      const RgbImage image = load(root, "hopper_orientation_" + std::to_string(n) + extension);
      EXPECT_LT(mean_difference(image, hopper), 6.0);
    }
  }
}

TEST(LoadImage, EveryRasterFormatGivesTheSamePixels) {
  REQUIRE_FIXTURES();
  const fs::path root = fixtures() / "photos";
  // PNG is lossless, so it serves as the reference; the tolerance below leaves room for the lossy
  // formats.
  const RgbImage reference = load(root, "hopper.png");
  EXPECT_EQ(reference.width, 128);
  EXPECT_EQ(reference.height, 128);
  EXPECT_EQ(reference.pixels.size(), 128u * 128 * 3);
  for (const std::string name : {"hopper.jpg", "hopper.tif", "hopper.bmp", "hopper.webp"}) {
    SCOPED_TRACE(name);
    EXPECT_LT(mean_difference(load(root, name), reference), 4.0);
  }
  // A grey PNG comes back as RGB with equal channels.
  const RgbImage camera = load(root, "camera.png");
  ASSERT_EQ(camera.width, 512);
  for (size_t i = 0; i < camera.pixels.size(); i += 3) {
    ASSERT_EQ(camera.pixels[i], camera.pixels[i + 1]);
    ASSERT_EQ(camera.pixels[i], camera.pixels[i + 2]);
  }
}

TEST(LoadImage, DamagedFilesFailWithTheDecodeMessage) {
  REQUIRE_FIXTURES();
  const fs::path root = fixtures();
  const std::string tail =
      ". Check that the file is complete and its camera is supported. If necessary export a "
      "full-resolution JPEG or TIFF; no focus verdict was made.";
  for (const std::string name :
       {"corrupt/truncated_jpeg.jpg", "corrupt/truncated.jpg", "corrupt/truncated_image.png",
        "corrupt/broken.png", "corrupt/broken_data_stream.png", "corrupt/FujiFilm.raf",
        "corrupt/Nikon.nef", "corrupt/CanonRaw.cr3", "corrupt/Panasonic.rw2", "corrupt/DNG.dng",
        "corrupt/IMG_1361.dng"}) {
    // A refusal that depended on how libvips' threads met the damage would let the same file
    // through now and then, so each is tried several times.
    for (int attempt = 0; attempt < 5; ++attempt) {
      SCOPED_TRACE(name + " attempt " + std::to_string(attempt));
      const std::string message = load_failure(root, name);
      EXPECT_EQ(message.rfind("Cannot decode " + name + ": ", 0), 0u) << message;
      ASSERT_GE(message.size(), tail.size());
      EXPECT_EQ(message.substr(message.size() - tail.size()), tail) << message;
    }
  }
}

#ifdef VANTREL_HAVE_LIBRAW
TEST(LoadImage, RawThroughLibRaw) {
  REQUIRE_FIXTURES();
  const RgbImage chart = load(fixtures() / "raw", "colorchart.dng");
  EXPECT_EQ(chart.width, 1734);
  EXPECT_EQ(chart.height, 1156);
  const double mean = mean_value(chart);
  EXPECT_GT(mean, 40);
  EXPECT_LT(mean, 200);
}

// Where stored pixel (x, y) of a width x height frame lands after EXIF orientation `o`.
std::pair<int, int> oriented(int o, int x, int y, int width, int height) {
  // Orientations 5 to 8 swap the sides, so their results lie in a frame of height x width. With
  // 96x64 and orientation 6, stored (24, 32) lands at (31, 24).
  switch (o) {
    case 2:
      return {width - 1 - x, y};
    case 3:
      return {width - 1 - x, height - 1 - y};
    case 4:
      return {x, height - 1 - y};
    case 5:
      return {y, x};
    case 6:
      return {height - 1 - y, x};
    case 7:
      return {height - 1 - y, width - 1 - x};
    case 8:
      return {y, width - 1 - x};
    default:
      return {x, y};
  }
}

// The generated frame is red in its stored left half and blue in its right half. Finding each half
// where the orientation puts it checks the colour pattern and the turn together.
TEST_F(ScratchFolder, GeneratedDngsOfEveryDepthPatternAndOrientation) {
  struct Case {
    int bits;
    std::string cfa;
    int orientation;
  };
  // The eight cases use each orientation from 1 to 8 once and each of the four patterns at least
  // once; they are not every combination.
  const Case cases[] = {{16, "RGGB", 1}, {14, "BGGR", 6}, {12, "GRBG", 3}, {10, "GBRG", 8},
                        {12, "RGGB", 5}, {16, "GBRG", 2}, {14, "GRBG", 7}, {8, "RGGB", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits " + c.cfa + " orientation " +
                 std::to_string(c.orientation));
    // Unequal sides, so that a missing or needless quarter turn changes the size.
    const int width = 96, height = 64;
    write("frame.dng", testing_support::dng_bytes({width, height, c.bits, c.cfa, c.orientation}));
    const RgbImage image = load(root_, "frame.dng");
    const bool turned = c.orientation >= 5;
    ASSERT_EQ(image.width, turned ? height : width);
    ASSERT_EQ(image.height, turned ? width : height);
    // Mean red minus blue around where the middle of each stored half ended up.
    auto red_minus_blue = [&](int stored_x) {
      // Takes the middle of the stored half through the same turn the decoder should apply, then
      // averages the 9x9 patch around it; 81 below is that pixel count. Staying well inside the
      // half keeps the patch away from the colour border.
      const auto [cx, cy] = oriented(c.orientation, stored_x, height / 2, width, height);
      double sum = 0;
      for (int y = cy - 4; y <= cy + 4; ++y) {
        for (int x = cx - 4; x <= cx + 4; ++x) {
          const uint8_t* p = &image.pixels[(static_cast<size_t>(y) * image.width + x) * 3];
          sum += p[0] - p[2];
        }
      }
      return sum / 81;
    };
    EXPECT_GT(red_minus_blue(width / 4), 40);
    EXPECT_LT(red_minus_blue(3 * width / 4), -40);
  }
}

// A thumbnail made from a reduced decode keeps the size of one made from the full decode and
// looks like it: JPEG DCT scaling, a RAW's embedded preview in another orientation, and the full
// decode where no preview serves.
TEST_F(ScratchFolder, ReducedDecodeGivesTheThumbnailOfTheFullDecode) {
  REQUIRE_FIXTURES();
  testing_support::write_file(
      root_ / "orientation" / "Landscape_6.jpg",
      testing_support::read_file(fixtures() / "orientation" / "Landscape_6.jpg"));
  testing_support::write_file(root_ / "colorchart.dng",
                              testing_support::read_file(fixtures() / "raw" / "colorchart.dng"));
  // Neither side is a multiple of 8, so a decode at one eighth has to round, to 501x334, and its
  // aspect ratio is no longer exactly that of the full frame.
  vips_view(card(4001, 2667))
      .jpegsave((root_ / "card.jpg").c_str(), VImage::option()->set("Q", 92));
  // The camera's preview is the developed frame as stored, at 80% of its size.
  const int width = 1200, height = 800;
  write("upright.dng", testing_support::dng_bytes({width, height}));
  const RgbImage developed = load(root_, "upright.dng");
  // The preview is made from the upright frame and then stored in a file with orientation 6, so
  // the preview has to be turned just like the sensor data. Its long edge of 960 is enough for a
  // 480 thumbnail.
  const std::string preview = jpeg(testing_support::resized(developed, 960, 640), 92);
  write("turned.dng", testing_support::dng_bytes({.width = width,
                                                  .height = height,
                                                  .orientation = 6,
                                                  .preview_jpeg = preview,
                                                  .preview_width = 960,
                                                  .preview_height = 640}));
  // With a long edge of 240 this preview is smaller than the 480 asked for. Using it would mean
  // enlarging it, so the full decode is expected.
  const std::string small = jpeg(testing_support::resized(developed, 240, 160), 92);
  write("small_preview.dng", testing_support::dng_bytes({.width = width,
                                                         .height = height,
                                                         .preview_jpeg = small,
                                                         .preview_width = 240,
                                                         .preview_height = 160}));
  struct Case {
    std::string name;
    bool full_decode;  // whether nothing smaller than the full frame can serve
  };
  const Case cases[] = {{"orientation/Landscape_6.jpg", false},
                        {"card.jpg", false},
                        {"turned.dng", false},
                        {"colorchart.dng", true},
                        {"small_preview.dng", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InventoryRecord record;
    record.relative_path = c.name;
    const RgbImage full = load_image(root_, record);
    const int fd = ::open((root_ / c.name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The caller keeps ownership of the descriptor and closes it. The result carries the reduced
    // pixels and, apart from them, the size of the full frame.
    const ReducedImage reduced = load_reduced(fd, record, 480);
    ::close(fd);
    EXPECT_EQ(reduced.full.width, full.width);
    EXPECT_EQ(reduced.full.height, full.height);
    // The pixel count tells which way was taken: it equals that of the full frame exactly when
    // nothing smaller could serve.
    EXPECT_EQ(reduced.image.pixels.size() == full.pixels.size(), c.full_decode);

    const std::string expected = make_overview(full, 480);
    // The target size is computed from the full frame and not from the reduced image, whose
    // rounded sides could give a thumbnail of another size.
    const std::string made =
        make_overview(reduced.image, overview_size(full.width, full.height, 480));
    // Different source pixels give different encoded bytes, so the two thumbnails are decoded
    // again and compared as pictures.
    const RgbImage expected_pixels = rgb_pixels(VImage::new_from_buffer(expected, ""));
    const RgbImage made_pixels = rgb_pixels(VImage::new_from_buffer(made, ""));
    EXPECT_LT(mean_difference(made_pixels, expected_pixels), 4.0);
    // After a full decode both thumbnails come from the same pixels and the same size, so here
    // even the encoded bytes must agree.
    if (c.full_decode) EXPECT_EQ(made, expected);
  }
}

#else
// Built only without LibRaw: an intact RAW must then fail with a message that names the missing
// decoder.
TEST(LoadImage, RawWithoutLibRawSaysWhatIsMissing) {
  REQUIRE_FIXTURES();
  const std::string message = load_failure(fixtures() / "raw", "colorchart.dng");
  EXPECT_NE(message.find("RAW decoding needs the LibRaw-based decoder"), std::string::npos);
}
#endif

TEST_F(ScratchFolder, UnsupportedAndUnknownExtensions) {
  write("clip.R3D", "x");
  write("photo.heic", "x");
  write("notes.txt", "x");
  write("name.", "x");
  // An ingest error in the record is passed on word for word, without the file name or any prefix.
  EXPECT_EQ(load_failure(root_, "clip.R3D", "R3D message."), "R3D message.");
  // A known photo format that is not supported and an extension that is not a photo's at all get
  // different messages.
  EXPECT_EQ(load_failure(root_, "photo.heic"), "Unsupported photo format: .heic");
  EXPECT_EQ(load_failure(root_, "notes.txt"), "Unsupported photo extension: .txt");
  // std::filesystem reports the extension of this name as a single dot; the message is expected to
  // show nothing after the colon.
  EXPECT_EQ(load_failure(root_, "name."), "Unsupported photo extension: ");
  EXPECT_EQ(load_failure(root_, "missing.jpg"),
            "Source is missing or outside the photo folder: missing.jpg");
  // The target exists in the same folder and the link has an accepted extension, so the link
  // itself is the only ground for the refusal.
  fs::create_symlink(root_ / "clip.R3D", root_ / "link.jpg");
  EXPECT_EQ(load_failure(root_, "link.jpg"), "Refusing a symlink source: link.jpg");
}

// Both names have an accepted extension, so the refusal must come from the file type, and with its
// own message instead of a decode failure.
TEST_F(ScratchFolder, OnlyRegularFilesAreRead) {
  // A FIFO would block the decoder for good; a folder has no bytes to decode.
  ASSERT_EQ(::mkfifo((root_ / "pipe.jpg").c_str(), 0600), 0);
  fs::create_directory(root_ / "folder.png");
  for (const std::string name : {"pipe.jpg", "folder.png"}) {
    EXPECT_EQ(load_failure(root_, name), "Not a regular file: " + name);
  }
}

// These names pass the extension check and are regular files, so the failure has to come from the
// decoding and carry its message prefix.
TEST_F(ScratchFolder, BadInputNeverYieldsAnImage) {
  write("empty.jpg", "");
  write("text.cr2", "This is a text file, not a camera RAW file.\n");
  write("text.tif", "II*\0 not really a TIFF");
  // libvips can choose a loader by content and may read an SVG as a picture; under a .jpg name it
  // must still be refused.
  write("page.jpg", "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'/>");
  for (const std::string name : {"empty.jpg", "text.cr2", "text.tif", "page.jpg"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(load_failure(root_, name).rfind("Cannot decode " + name + ": ", 0), 0u)
        << load_failure(root_, name);
  }
}

// A little-endian grey TIFF header of the given size whose pixel data is missing.
std::string tiff_header(uint32_t width, uint32_t height) {
  // The length is given because the literal contains zero bytes, at which the string would
  // otherwise end. The last four bytes say that the directory starts at offset 8.
  std::string out("II*\0\x08\0\0\0", 8);
  auto u16 = [&](uint16_t v) { out.append({char(v & 0xFF), char(v >> 8)}); };
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
  };
  // One 12-byte directory entry with a count of 1. Writing a short as 32 bits works because
  // little-endian order puts its two bytes first, where a reader looks for them.
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
    u16(tag);
    u16(type);
    u32(1);
    u32(value);
  };
  // Must equal the number of entry calls below, which follow in ascending tag order as TIFF
  // requires.
  u16(9);
  entry(256, 4, width);
  entry(257, 4, height);
  entry(258, 3, 8);
  entry(259, 3, 1);
  entry(262, 3, 1);
  entry(273, 4, 200);
  entry(277, 3, 1);
  entry(278, 4, height);
  entry(279, 4, width * height);
  u32(0);
  // Header and directory take 8 + 2 + 9 * 12 + 4 = 122 bytes; the padding brings the data to
  // offset 200, the value given in entry 273.
  out.resize(200, '\0');
  // Only 4096 bytes follow, far fewer than the width * height bytes the directory declares, so a
  // decode that gets past the size check runs out of data.
  out.append(4096, '\x80');
  return out;
}

TEST_F(ScratchFolder, SizeLimitIsReadFromTheHeader) {
  // The three sizes are 70,000,000, 65,000,000 and 65,008,125 pixels: one clearly above the limit,
  // one exactly on it and one a single row beyond. All three lack their data, so getting the limit
  // message shows that the size was checked first.
  write("huge.tif", tiff_header(10000, 7000));
  write("limit.tif", tiff_header(8125, 8000));
  write("over.tif", tiff_header(8125, 8001));
  const std::string limit = "This service currently supports photos up to 65 megapixels.";
  EXPECT_EQ(load_failure(root_, "huge.tif"), limit);
  EXPECT_EQ(load_failure(root_, "over.tif"), limit);
  // Exactly 65,000,000 pixels pass the check and then fail on the missing data.
  EXPECT_EQ(load_failure(root_, "limit.tif").rfind("Cannot decode limit.tif: ", 0), 0u);
}

TEST_F(ScratchFolder, ColourModelsBecomeRgb) {
  const RgbImage reference = card(96, 64);
  const VImage source = vips_view(reference);
  // Palette with transparency: expanded, alpha dropped.
  source.bandjoin(VImage::black(96, 64) + 128)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
      .pngsave((root_ / "palette.png").c_str(), VImage::option()->set("palette", true));
  source.colourspace(VIPS_INTERPRETATION_B_W).jpegsave((root_ / "grey.jpg").c_str());
  source.colourspace(VIPS_INTERPRETATION_CMYK)
      .jpegsave((root_ / "cmyk.jpg").c_str(), VImage::option()->set("Q", 95));
  // A factor of 257 spreads 8 bits exactly over 16, since 255 * 257 = 65535 and both bytes of each
  // result are equal. Reducing to 8 bits gives the old value back, hence the tight tolerance of
  // 1.0 below. linear yields floats, so the result is cast again.
  source.cast(VIPS_FORMAT_USHORT)
      .linear(std::vector<double>{257}, std::vector<double>{0})
      .cast(VIPS_FORMAT_USHORT)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16))
      .tiffsave((root_ / "deep.tiff").c_str());

  // The alpha of 128 must be dropped and not blended: over black, a value of 200 would come out
  // near 100, far outside a tolerance that only has to cover the palette's rounding.
  const RgbImage palette = load(root_, "palette.png");
  EXPECT_LT(mean_difference(palette, reference), 6.0);
  const RgbImage grey = load(root_, "grey.jpg");
  ASSERT_EQ(grey.width, 96);
  for (size_t i = 0; i < grey.pixels.size(); i += 3) {
    ASSERT_EQ(grey.pixels[i], grey.pixels[i + 2]);
  }
  // The round trip through a print profile loses some saturation, never the picture.
  EXPECT_LT(mean_difference(load(root_, "cmyk.jpg"), reference), 24.0);
  EXPECT_LT(mean_difference(load(root_, "deep.tiff"), reference), 1.0);
}

// The admission is asked once, before the pixels are decoded, for what the decode will hold; what
// it throws is the caller's, not a decode failure.
TEST_F(ScratchFolder, AdmissionIsAskedForWhatTheDecodeHolds) {
  vips_view(card(1200, 800)).pngsave((root_ / "card.png").c_str());
  vips_view(card(4001, 2667))
      .jpegsave((root_ / "card.jpg").c_str(), VImage::option()->set("Q", 92));
  // One decode and the exact number of bytes it must ask for; the plain raster cases count three
  // bytes per pixel of the decoded size.
  struct Case {
    std::string name;
    int max_edge;  // 0: load_image
    size_t bytes;
  };
  std::vector<Case> cases = {
      {"card.png", 0, 1200 * 800 * 3},
      {"card.png", 480, 1200 * 800 * 3},  // nothing but a JPEG decodes smaller
      {"card.jpg", 0, size_t{4001} * 2667 * 3},
      {"card.jpg", 480, 501 * 334 * 3},  // 1/8 of each side, rounded up
  };
#ifdef VANTREL_HAVE_LIBRAW
  write("upright.dng", testing_support::dng_bytes({1200, 800}));
  // The file size is part of the sum. The pixels add 960,000 * 13 = 12,480,000 bytes.
  const size_t dng_size = fs::file_size(root_ / "upright.dng");
  // The file, the 16-bit sensor data, LibRaw's four 16-bit channels and the 8-bit result.
  cases.push_back({"upright.dng", 0, dng_size + 1200 * 800 * (2 + 8 + 3)});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.max_edge));
    InventoryRecord record;
    record.relative_path = c.name;
    const int fd = ::open((root_ / c.name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<size_t> asked;
    const DecodeAdmission note = [&](size_t bytes) { asked.push_back(bytes); };
    if (c.max_edge == 0) {
      load_image(fd, record, note);
    } else {
      load_reduced(fd, record, c.max_edge, note);
    }
    // Comparing the whole list checks the amount and also that the question was asked exactly
    // once.
    EXPECT_EQ(asked, std::vector<size_t>{c.bytes});

    // A type of its own, unrelated to ImageLoadError, so the check passes only if the exception
    // arrives unchanged.
    struct Refused {};
    // Uses the descriptor that the decode above has already read from, so the decoder cannot count
    // on finding it at offset 0.
    EXPECT_THROW(load_image(fd, record, [](size_t) { throw Refused{}; }), Refused);
    ::close(fd);
  }
}

// The digest of a decode holds every byte of the file, once, whichever decoder read it: bytes
// libjpeg skips or never reaches count as much as the ones it decodes, and a JPEG that libjpeg
// hands over to libvips is hashed from the start again. The pixels are those of a decode
// without a digest.
TEST_F(ScratchFolder, DigestCoversTheWholeFileEachDecoderRead) {
  REQUIRE_FIXTURES();
  vips_view(card(1200, 800))
      .jpegsave((root_ / "plain.jpg").c_str(), VImage::option()->set("Q", 92));
  const std::string plain = testing_support::read_file(root_ / "plain.jpg");
  // A camera's second image after the first one's end.
  write("trailing.jpg", plain + std::string(200'000, '\x5a'));
  // Application segments larger than the reader's buffer, which libjpeg skips unread.
  std::string segments;
  // The segment length 0xfffe is 65534 and includes its own two bytes, which leaves 65532 for the
  // payload. With the marker each segment takes 65536 bytes.
  for (int i = 0; i < 3; ++i)
    segments += std::string("\xff\xe9\xff\xfe", 4) + std::string(65532, 'q');
  // The segments go right after the two-byte start marker, before everything else in the file.
  write("segments.jpg", plain.substr(0, 2) + segments + plain.substr(2));
  // libjpeg offers no conversion from CMYK to RGB, which makes this the JPEG for the hand-over to
  // libvips.
  vips_view(card(640, 480))
      .colourspace(VIPS_INTERPRETATION_CMYK)
      .jpegsave((root_ / "cmyk.jpg").c_str());
  fs::copy_file(fixtures() / "photos" / "hopper.png", root_ / "hopper.png");
  fs::copy_file(fixtures() / "photos" / "hopper.bmp", root_ / "hopper.bmp");
  std::vector<std::string> names = {"plain.jpg", "trailing.jpg", "segments.jpg",
                                    "cmyk.jpg",  "hopper.png",   "hopper.bmp"};
#ifdef VANTREL_HAVE_LIBRAW
  write("upright.dng", testing_support::dng_bytes({1200, 800}));
  names.push_back("upright.dng");
#endif
  for (const std::string& name : names) {
    for (int max_edge : {0, 480}) {
      SCOPED_TRACE(name + " " + std::to_string(max_edge));
      InventoryRecord record;
      record.relative_path = name;
      const int fd = ::open((root_ / name).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      Sha256 digest;
      // The digest is deliberately not fresh: a decode that failed to reset it would hash these
      // bytes in front of the file.
      digest.update("left over from an earlier use");
      // The empty admission shows that a digest can be requested without a memory check.
      const RgbImage hashed = max_edge == 0 ? load_image(fd, record, {}, &digest)
                                            : load_reduced(fd, record, max_edge, {}, &digest).image;
      // The expected value comes from the complete file read separately, so bytes skipped, missed
      // or hashed twice would all change the result.
      EXPECT_EQ(digest.hex_digest(), sha256_hex(testing_support::read_file(root_ / name)));
      // Decodes again through the same descriptor without a digest; the pixels must then be
      // identical and not just close, since hashing may not influence the decode.
      const RgbImage unhashed =
          max_edge == 0 ? load_image(fd, record) : load_reduced(fd, record, max_edge).image;
      EXPECT_EQ(hashed.width, unhashed.width);
      EXPECT_EQ(hashed.height, unhashed.height);
      EXPECT_TRUE(hashed.pixels == unhashed.pixels);
      ::close(fd);
    }
  }
}

}  // namespace
}  // namespace vantrel
