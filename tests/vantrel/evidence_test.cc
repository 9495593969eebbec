/*
 * Pins down how a decoded RGB frame becomes JPEG evidence along two paths. One takes a size rule,
 * resamples the frame to it and encodes the result. The other takes JSON regions in 0..1000 to
 * pixel boxes, windows along both axes, a spread sample of tiles and encoded crops. Synthetic
 * frames give exact expected numbers, real photos come from a fixtures folder and their tests skip
 * without it, and bad input is checked by the exact text of its refusal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vips/vips8>

#include "tests/support/files.h"
#include "tests/support/jpeg_layout.h"
#include "tests/support/refusal.h"
#include "vantrel/crops.h"
#include "vantrel/decode.h"
#include "vantrel/errors.h"
#include "vantrel/jpeg.h"
#include "vantrel/overview.h"
#include "vantrel/vips_runtime.h"

namespace vantrel {
namespace {

using testing_support::refusal;

using testing_support::is_plain_baseline_444;
using testing_support::jpeg_layout;

// A frame with detail everywhere: every pixel differs from its neighbours.
RgbImage textured(int width, int height) {
  // The cast to size_t comes first, so the byte count is computed in the wider type instead of
  // int.
  RgbImage image{width, height, PixelBytes(static_cast<size_t>(width) * height * 3, 0)};
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    // The cast keeps bits 24 to 31 of the product, so consecutive bytes jump widely: i = 0, 1, 2
    // gives 0, 158, 60.
    image.pixels[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
  }
  return image;
}

// libvips reads the buffer in place, so `bytes` must outlive the pixel read. A temporary passed by
// the caller does, since it lives until the full expression ends.
RgbImage decoded(const std::string& bytes) {
  start_vips();
  return rgb_pixels(vips::VImage::new_from_buffer(bytes.data(), bytes.size(), ""));
}

TEST(OverviewSize, FollowsTheSizeRule) {
  struct Case {
    int width, height, edge, expected_width, expected_height;
  };
  // The long side goes down to the edge and the short side follows: 4000 * 1600 / 6000 = 1066.7
  // gives 1067. Smaller frames are not enlarged (1200 x 900), a side never reaches 0 (3 * 1600 /
  // 10000 = 0.48 gives 1), and the exact half in 3 * 2 / 4 = 1.5 goes down to 1.
  const Case cases[] = {
      {6000, 4000, 1600, 1600, 1067},
      {1000, 2000, 1600, 800, 1600},
      {1200, 900, 1600, 1200, 900},
      {6000, 4000, 480, 480, 320},
      {1600, 1600, 1600, 1600, 1600},
      {2000, 2000, 1600, 1600, 1600},
      {1, 10000, 1600, 1, 1600},
      {10000, 3, 1600, 1600, 1},
      {3, 4, 2, 1, 2},
      {4000, 6000, 480, 320, 480},
      {5000, 2001, 1600, 1600, 640},
  };
  for (const Case& c : cases) {
    const Size size = overview_size(c.width, c.height, c.edge);
    EXPECT_EQ(size.width, c.expected_width) << c.width << "x" << c.height << " @" << c.edge;
    EXPECT_EQ(size.height, c.expected_height) << c.width << "x" << c.height << " @" << c.edge;
  }
  EXPECT_EQ(refusal([] { overview_size(100, 100, 0); }), "max_edge must be positive");
}

TEST(MakeOverview, HasTheRuleSizeAndOnlyTheImage) {
  // Odd sides force rounding, 1601 x 3 brings the short side down to 3 * 480 / 1601 = 0.9 of a
  // pixel, and 700 x 500 is below the larger edge but above the smaller one.
  const std::pair<int, int> sizes[] = {{3001, 2000}, {1999, 3001}, {1601, 3}, {700, 500}};
  for (const auto& [width, height] : sizes) {
    const RgbImage image = textured(width, height);
    // Copied ahead of both edges, so the comparison after the inner loop shows that neither call
    // wrote into the caller's frame.
    const PixelBytes before = image.pixels;
    for (int edge : {1600, 480}) {
      SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + " @" +
                   std::to_string(edge));
      const auto layout = jpeg_layout(make_overview(image, edge));
      const Size expected = overview_size(width, height, edge);
      EXPECT_EQ(layout.width, expected.width);
      EXPECT_EQ(layout.height, expected.height);
      EXPECT_TRUE(is_plain_baseline_444(layout));
    }
    EXPECT_EQ(image.pixels, before);
  }
  EXPECT_EQ(refusal([] { make_overview(textured(10, 10), 0); }), "max_edge must be positive");
}

TEST(MakeOverview, KeepsTheLookOfThePhoto) {
  // Left half dark, right half bright: Lanczos keeps both halves and the edge between them.
  RgbImage image{2000, 1000, PixelBytes(2000 * 1000 * 3, 30)};
  for (int y = 0; y < 1000; ++y) {
    std::fill_n(image.pixels.begin() + (y * 2000 + 1000) * 3, 1000 * 3, 220);
  }
  const RgbImage small = decoded(make_overview(image, 480));
  ASSERT_EQ(small.width, 480);
  ASSERT_EQ(small.height, 240);
  // Reads the red channel only, which is enough because the three channels are equal in the
  // source. The row length 480 is the width asserted above.
  auto at = [&](int x, int y) { return small.pixels[(y * 480 + x) * 3]; };
  // The seam falls at x = 240 in the overview. Both samples lie 140 pixels from it, beyond the
  // ringing of the Lanczos kernel, so the tolerance only has to absorb JPEG loss.
  EXPECT_NEAR(at(100, 120), 30, 3);
  EXPECT_NEAR(at(380, 120), 220, 3);
}

// Averages over channel values, not pixels. `b` must hold at least as many values as `a`, since
// the loop indexes it without a check. An empty `a` gives 0.0 / 0, a NaN, which fails the
// EXPECT_LT of the callers.
double mean_difference(const RgbImage& a, const RgbImage& b) {
  double sum = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) sum += std::abs(a.pixels[i] - b.pixels[i]);
  return sum / a.pixels.size();
}

// A real photo of 1800 x 1200 pixels.
class OverviewOfAPhoto : public testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so the tests can use `photo`
    // without checking it.
    if (testing_support::fixtures().empty()) {
      GTEST_SKIP() << "OMBRIEL_SHARED is not set; the shared fixtures are needed";
    }
    InventoryRecord record;
    record.relative_path = "orientation/Landscape_1.jpg";
    photo = load_image(testing_support::fixtures(), record);
  }
  RgbImage photo;
};

TEST_F(OverviewOfAPhoto, IsOneLanczosResamplingOfTheFrameTheRightWayUp) {
  // The photo and the same photo turned: each axis is resampled on its own road, so a turn or a
  // swapped axis shows as a large difference from libvips' own Lanczos resampling.
  const RgbImage turned = rgb_pixels(vips_view(photo).rot(VIPS_ANGLE_D90));
  // `photo` is a non-const member, so &photo and &turned would have different pointer types and
  // the braced list below would not compile. The const reference makes both const RgbImage*.
  const RgbImage& upright = photo;
  for (const RgbImage* image : {&upright, &turned}) {
    // With a long side of 1800 these edges reduce by 1.125, 2.57 and 3.75.
    for (int edge : {1600, 700, 480}) {
      SCOPED_TRACE(std::to_string(image->width) + " wide @" + std::to_string(edge));
      // The rounded sides give each axis its own factor: at 700 the upright photo becomes 700 x
      // 467, so 1800 / 700 = 2.571 across and 1200 / 467 = 2.570 down. The reference has to use
      // both to land on the same size.
      const Size size = overview_size(image->width, image->height, edge);
      const RgbImage made = overview_image(*image, size);
      ASSERT_EQ(made.width, size.width);
      ASSERT_EQ(made.height, size.height);
      // Reductions under 4: no box step.
      const RgbImage expected = rgb_pixels(
          vips_view(*image).reduce(static_cast<double>(image->width) / size.width,
                                   static_cast<double>(image->height) / size.height,
                                   vips::VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3)));
      EXPECT_LT(mean_difference(made, expected), 0.5);
    }
  }
}

TEST_F(OverviewOfAPhoto, AThumbnailFromTheOverviewsPixelsLooksLikeOneFromTheFrame) {
  // Taken from the frame, not from the 1600 overview, so the rounding of the intermediate size
  // cannot carry into the thumbnail's size.
  const Size small = overview_size(photo.width, photo.height, 480);
  const RgbImage shrunk = overview_image(photo, overview_size(photo.width, photo.height, 1600));
  const std::string thumbnail = make_overview(shrunk, small);
  const RgbImage made = decoded(thumbnail);
  const RgbImage direct = decoded(make_overview(photo, 480));
  ASSERT_EQ(made.width, small.width);
  ASSERT_EQ(made.height, small.height);
  // Wider than the 0.5 above because one image was resampled twice and both went through JPEG
  // compression.
  EXPECT_LT(mean_difference(made, direct), 1.5);
  EXPECT_TRUE(is_plain_baseline_444(jpeg_layout(thumbnail)));
}

TEST(Jpeg, PlainBaselineEvenFromAPhotoWithMetadata) {
  if (testing_support::fixtures().empty()) {
    GTEST_SKIP() << "OMBRIEL_SHARED is not set; the shared fixtures are needed";
  }
  // This camera JPEG carries EXIF and XMP; none of it may reach the evidence.
  InventoryRecord record;
  record.relative_path = "xmp/IMG_5910.jpg";
  const RgbImage photo = load_image(testing_support::fixtures(), record);
  // One photo goes through the overview at its default edge, the thumbnail, the bare encoder and a
  // crop, so a setting that differs on one route shows up here.
  for (const std::string& bytes :
       {make_overview(photo), make_overview(photo, 480), jpeg(photo, 93),
        native_crops(photo, {RegionEntry{{100, 100, 900, 900}, "squirrel"}}).at(0).bytes}) {
    EXPECT_TRUE(is_plain_baseline_444(jpeg_layout(bytes)));
  }
  EXPECT_EQ(refusal([&] { jpeg(photo, 0); }), "JPEG quality must be within 1..100");
  EXPECT_EQ(refusal([&] { jpeg(RgbImage{}, 90); }), "Cannot encode an empty image");
}

TEST(RegionPixels, ConvertsAndRefusesBoxes) {
  struct Case {
    std::array<double, 4> box;
    PixelBox expected;
  };
  // Boxes come in as ymin, xmin, ymax, xmax and go out as left, top, right, bottom. Starts round
  // down and ends round up, so a sliver still covers a pixel: in the last row y runs from 999.9 to
  // 1000.2 and becomes 999..1001, while x runs from 1000.04 to 1000.08 and becomes 1000..1001.
  const Case cases[] = {
      {{0, 0, 500, 500}, {0, 0, 2000, 1500}},
      {{-50, 0, 1200, 1000}, {0, 0, 4000, 3000}},
      {{999.9, 999.9, 1000, 1000}, {3999, 2999, 4000, 3000}},
      {{1000, 1000, 2000, 2000}, {0, 0, 0, 0}},  // clamped to an empty box: refused below
      {{333.3, 250.01, 333.4, 250.02}, {1000, 999, 1001, 1001}},
  };
  for (const Case& c : cases) {
    // A right edge of 0 marks a case that must be refused; a box with positive width inside the
    // frame cannot have it.
    if (c.expected[2] == 0) {
      EXPECT_EQ(refusal([&] { region_pixels(c.box, 4000, 3000); }),
                "Crop box must have positive width and height");
      continue;
    }
    EXPECT_EQ(region_pixels(c.box, 4000, 3000), c.expected);
  }
  EXPECT_EQ(refusal([] {
              region_pixels({500, 500, 500, 600}, 4000, 3000);
            }),
            "Crop box must have positive width and height");
  // Infinity is refused, although the finite 1200 above is clamped to the frame.
  for (double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(refusal([&] {
                region_pixels({0, 0, bad, 100}, 4000, 3000);
              }),
              "Crop coordinates must be finite");
  }
}

TEST(RegionEntry, ReadsJsonEntries) {
  // Numbers may arrive as strings, even with a leading space. A missing label stays unset, which
  // native_crops later replaces with a numbered name.
  const RegionEntry entry =
      region_entry(Json::parse(R"({"box":["10", 20, 30.5, " 40"],"label":"a"})"));
  EXPECT_EQ(entry.box, (std::array<double, 4>{10, 20, 30.5, 40}));
  EXPECT_EQ(entry.label, "a");
  EXPECT_FALSE(region_entry(Json::parse(R"({"box":[0,0,1,1]})")).label);
  const std::string shape = "Each box must contain [ymin, xmin, ymax, xmax] in 0..1000";
  for (const char* text : {R"({"box":[0,0,500]})", R"({"box":[0,0,500,"wide"]})",
                           R"({"box":"0,0,1,1"})", R"({"label":"x"})", R"({"box":[0,0,1,null]})"}) {
    EXPECT_EQ(refusal([&] { region_entry(Json::parse(text)); }), shape) << text;
  }
  EXPECT_EQ(refusal([] {
              region_entry(Json::array({0, 0, 1, 1}));
            }),
            "Each region must be an object with a box");
  // The text "nan" parses as a number and passes here; region_pixels is the step that refuses it
  // as not finite.
  EXPECT_TRUE(std::isnan(region_entry(Json::parse(R"({"box":["nan",0,1,1]})")).box[0]));
}

TEST(AxisWindows, CentresShortSpansAndTilesLongOnes) {
  struct Case {
    int start, end, bound;
    std::vector<int> starts;
    int length;
  };
  // A span up to 768 gets one centred window, moved back inside the bound: 200..700 has centre
  // 450, so 450 - 384 = 66, while 5980..6000 would start at 5606 and is pulled back to 6000 - 768
  // = 5232. Longer spans put the first window at the start, the last one flush with the end and
  // the others evenly between: 100..1700 ends with 1700 - 768 = 932, and the middle start is 516.
  const Case cases[] = {
      {0, 40, 6000, {0}, 768},
      {200, 700, 4000, {66}, 768},
      {5980, 6000, 6000, {5232}, 768},
      {0, 600, 600, {0}, 600},
      {100, 1700, 6000, {100, 516, 932}, 768},
      {0, 2000, 4000, {0, 616, 1232}, 768},
      {0, 769, 4000, {0, 1}, 768},
      {0, 1537, 4000, {0, 384, 769}, 768},  // 384.5 rounds to even
      {0, 1539, 4000, {0, 386, 771}, 768},  // 385.5 rounds to even
  };
  for (const Case& c : cases) {
    std::vector<Span> expected;
    for (int s : c.starts) expected.push_back({s, s + c.length});
    EXPECT_EQ(axis_windows(c.start, c.end, c.bound), expected) << c.start << ".." << c.end;
  }
}

TEST(SpatialSample, SpreadsTheChosenTiles) {
  std::vector<PixelBox> grid;
  for (int y : {0, 616, 1232}) {
    for (int x : {0, 616, 1232}) grid.push_back({x, y, x + 768, y + 768});
  }
  // The order fits taking the tile farthest from those already chosen, with ties going to the
  // earlier one in the grid. After the top middle tile both bottom corners are equally far, and
  // the left one comes first.
  const std::vector<PixelBox> expected = {
      {616, 0, 1384, 768}, {0, 1232, 768, 2000}, {1232, 1232, 2000, 2000}, {0, 0, 768, 768}};
  EXPECT_EQ(spatial_sample(grid, 4), expected);
  // When the budget covers the whole grid, the tiles keep their grid order instead of the spread
  // order.
  EXPECT_EQ(spatial_sample(grid, 9), grid);
  EXPECT_EQ(spatial_sample(grid, 1), std::vector<PixelBox>{expected[0]});
}

TEST(NativeCrops, TilesBudgetsAndLabels) {
  const RgbImage wide = textured(6000, 4000);
  // A 40 x 40 pixel region at the top left: one full tile with context.
  auto crops = native_crops(wide, {RegionEntry{{0, 0, 10, 6.5}, std::nullopt}});
  ASSERT_EQ(crops.size(), 1u);
  EXPECT_EQ(crops[0].box_pixels, (PixelBox{0, 0, 768, 768}));
  // The region stays separate from the tile that shows it: 6.5 * 6 = 39 across and 10 * 4 = 40
  // down, inside a tile of 768 x 768.
  EXPECT_EQ(crops[0].region_box_pixels, (PixelBox{0, 0, 39, 40}));
  EXPECT_EQ(crops[0].potential_tiles, 1);
  EXPECT_TRUE(crops[0].coverage_complete);
  EXPECT_TRUE(crops[0].all_regions_covered);
  EXPECT_TRUE(crops[0].native_resolution);
  EXPECT_FALSE(crops[0].resized);
  EXPECT_EQ(crops[0].label, "region 1");

  // Pixel box [100, 200, 1700, 700]: one row of three tiles.
  crops = native_crops(wide, {RegionEntry{{50, 100.5 / 6, 175, 1699.5 / 6}, "runner"}});
  ASSERT_EQ(crops.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // The last tile must end at 1700, so it starts at 932 and the step is (932 - 100) / 2 = 416.
    // Down the other axis 200..700 is a short span, centred to start at 66.
    const int x = 100 + 416 * static_cast<int>(i);
    EXPECT_EQ(crops[i].box_pixels, (PixelBox{x, 66, x + 768, 834}));
    EXPECT_EQ(crops[i].tile_index, static_cast<int>(i));
    EXPECT_TRUE(crops[i].coverage_complete);
    EXPECT_EQ(crops[i].label, "runner");
  }

  // Three regions of nine candidates each on 4000 x 3000: the budget of eight runs out.
  const RgbImage photo = textured(4000, 3000);
  const std::string long_label(300, 'x');
  // 666.6 * 3 = 1999.8 rounds up to 2000 and 500 * 4 = 2000, so each axis has windows at 0, 616
  // and 1232, which makes nine candidates.
  const RegionEntry big{{0, 0, 666.6, 500}, std::nullopt};
  crops = native_crops(photo, {RegionEntry{big.box, long_label}, big, big});
  ASSERT_EQ(crops.size(), 8u);
  const std::vector<PixelBox> first_four = {
      {616, 0, 1384, 768}, {0, 1232, 768, 2000}, {1232, 1232, 2000, 2000}, {0, 0, 768, 768}};
  // The eight tiles are split four and four between the first two regions, and the third gets
  // none. Every crop carries that omission, so a single crop is enough to tell that coverage is
  // partial.
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(crops[i].box_pixels, first_four[i % 4]);
    EXPECT_EQ(crops[i].region_box_pixels, (PixelBox{0, 0, 2000, 2000}));
    EXPECT_EQ(crops[i].region_index, static_cast<int>(i / 4));
    EXPECT_EQ(crops[i].potential_tiles, 9);
    EXPECT_FALSE(crops[i].coverage_complete);
    EXPECT_EQ(crops[i].omitted_region_count, 1);
    EXPECT_FALSE(crops[i].all_regions_covered);
    EXPECT_TRUE(is_plain_baseline_444(jpeg_layout(crops[i].bytes)));
  }
  EXPECT_EQ(crops[0].label, std::string(120, 'x'));
  EXPECT_EQ(crops[4].label, "region 2");

  // A small image gives its whole frame for any region; labels are cut by characters.
  const RgbImage small = textured(600, 400);
  std::string accented;
  for (int i = 0; i < 130; ++i) accented += "é";
  crops = native_crops(small, {RegionEntry{{400, 400, 600, 600}, accented}});
  ASSERT_EQ(crops.size(), 1u);
  EXPECT_EQ(crops[0].box_pixels, (PixelBox{0, 0, 600, 400}));
  // "é" takes two bytes in UTF-8, so 120 characters are 240 bytes. A cut at 120 bytes would keep
  // only 60 of them.
  EXPECT_EQ(crops[0].label.size(), 240u);

  // No regions is a valid request with an empty result, not a refusal.
  EXPECT_TRUE(native_crops(small, {}).empty());
}

TEST(NativeCrops, CutsNativePixelsAndRefusesBeforeCutting) {
  // Smooth content survives JPEG closely, so a misplaced or resampled tile would show.
  RgbImage image{2000, 1500, PixelBytes(2000 * 1500 * 3, 0)};
  // The divisors keep both ramps within a byte: 1999 / 8 and 1499 / 6 are both 249.
  for (int y = 0; y < 1500; ++y) {
    for (int x = 0; x < 2000; ++x) {
      uint8_t* p = &image.pixels[(y * 2000 + x) * 3];
      p[0] = static_cast<uint8_t>(x / 8);
      p[1] = static_cast<uint8_t>(y / 6);
      p[2] = 128;
    }
  }
  const auto crops = native_crops(image, {RegionEntry{{400, 400, 600, 600}, std::nullopt}});
  ASSERT_EQ(crops.size(), 1u);
  // The region covers 800..1200 by 600..900, so the centred tile starts at x = 1000 - 384 = 616
  // and y = 750 - 384 = 366.
  const PixelBox box = crops[0].box_pixels;
  const RgbImage tile = decoded(crops[0].bytes);
  ASSERT_EQ(tile.width, 768);
  ASSERT_EQ(tile.height, 768);
  double difference = 0;
  for (int y = 0; y < 768; ++y) {
    for (int x = 0; x < 768; ++x) {
      for (int c = 0; c < 3; ++c) {
        difference += std::abs(tile.pixels[(y * 768 + x) * 3 + c] -
                               image.pixels[((box[1] + y) * 2000 + box[0] + x) * 3 + c]);
      }
    }
  }
  // Swapping the two offsets would shift the tile by 250 pixels each way, about 31 levels in red
  // and 42 in green, a mean near 24 and far over this limit.
  EXPECT_LT(difference / (768.0 * 768 * 3), 1.5);

  // The first region is valid and the second has no height. The whole call is refused, so a caller
  // never gets crops for only part of a bad request.
  EXPECT_EQ(refusal([&] {
              native_crops(image, {RegionEntry{{0, 0, 100, 100}, std::nullopt},
                                   RegionEntry{{0, 0, 0, 100}, std::nullopt}});
            }),
            "Crop box must have positive width and height");
  EXPECT_EQ(refusal([] {
              native_crops(RgbImage{}, {RegionEntry{{0, 0, 100, 100}, std::nullopt}});
            }),
            "Cannot crop an empty image");
}

}  // namespace
}  // namespace vantrel
