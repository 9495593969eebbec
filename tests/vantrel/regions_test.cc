/*
 * Checks the arithmetic that turns detections on a shrunken photo into regions of the full one. A
 * detected box is scaled to photo pixels, grown into a window that is capped and kept inside the
 * photo, then expressed in thousandths of the photo's sides. The tests take these steps separately
 * first, then through the face, person and saliency functions, which return labelled entries.
 * Ranking, edge energy and the refusal of empty images are covered too. The tests share no state,
 * so their order does not matter.
 */
#include "vantrel/regions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/support/test_photos.h"
#include "vantrel/errors.h"
#include "vantrel/rounding.h"

namespace vantrel {
namespace {

using testing_support::uniform;

// The casts drop any fraction, so comparisons through this helper see whole thousandths only.
std::array<int, 4> box_of(const RegionEntry& entry) {
  return {static_cast<int>(entry.box[0]), static_cast<int>(entry.box[1]),
          static_cast<int>(entry.box[2]), static_cast<int>(entry.box[3])};
}

TEST(RoundHalfEven, TiesGoToTheEvenNeighbour) {
  const std::pair<double, double> cases[] = {
      {0.5, 0},       {1.5, 2},       {2.5, 2},       {-0.5, 0},       {-1.5, -2},
      {2842.5, 2842}, {2843.5, 2844}, {2.4999999, 2}, {1066.75, 1067}, {7, 7},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(round_half_even(value), expected) << value;
  }
}

TEST(DetectionImage, ShrinksOnlyPhotosLargerThanTheDetectionEdge) {
  struct Case {
    int width, height, columns, rows;
  };
  // The longer side decides the factor: 6000 / 1600 = 3.75, and 4000 / 3.75 = 1066.67 gives 1067
  // rows. The 30000 x 20 strip shrinks by 18.75, which leaves a single row.
  const Case cases[] = {
      {6000, 4000, 1600, 1067}, {4000, 6000, 1067, 1600}, {1200, 900, 1200, 900},
      {1600, 1600, 1600, 1600}, {30000, 20, 1600, 1},     {1, 1, 1, 1},
  };
  for (const Case& c : cases) {
    const DetectionImage detection = detection_image(uniform(c.width, c.height, 90, 120, 150));
    EXPECT_EQ(detection.rgb.width, c.columns) << c.width << "x" << c.height;
    EXPECT_EQ(detection.rgb.height, c.rows) << c.width << "x" << c.height;
    ASSERT_EQ(detection.rgb.pixels.size(), size_t(c.columns) * c.rows * 3);
    // Each axis has its own scale because the sides are rounded to whole pixels: 6000 / 1600 is
    // 3.75 but 4000 / 1067 is about 3.7488. Using one for both would shift boxes.
    EXPECT_DOUBLE_EQ(detection.scale_x, double(c.width) / c.columns);
    EXPECT_DOUBLE_EQ(detection.scale_y, double(c.height) / c.rows);
    // A bilinear shrink of one colour stays that colour.
    EXPECT_EQ(detection.rgb.pixels[0], 90);
    // The last byte is the blue of the last pixel, so the two checks cover both ends of the
    // buffer.
    EXPECT_EQ(detection.rgb.pixels[detection.rgb.pixels.size() - 1], 150);
  }
}

TEST(BoundedWindow, StaysInsideThePhotoAndUnderTheNativeEdge) {
  struct Case {
    double x, y, width, height;
    int photo_width, photo_height;
    PixelBox expected;
  };
  // x and y are the window's centre. In the first case the right side is the rounded left plus the
  // width, 2842 + 465 = 3307; rounding 3307.5 by itself would give 3308. The second is cut from
  // 2000 to 768 wide. Windows that cross a border are shifted inside at full size, as 5990 becomes
  // 5700 to 6000, and shrink only when the photo is smaller than they are.
  const Case cases[] = {
      // 2842.5 rounds down to the even 2842.
      {3075, 1660.730, 465, 543.58, 6000, 4000, {2842, 1389, 3307, 1933}},
      {3000, 2000, 2000, 100, 6000, 4000, {2616, 1950, 3384, 2050}},
      {10, 10, 300, 300, 6000, 4000, {0, 0, 300, 300}},
      {5990, 3990, 300, 300, 6000, 4000, {5700, 3700, 6000, 4000}},
      {300, 200, 768, 768, 600, 400, {0, 0, 600, 400}},
      {0.2, 0.2, 0.3, 0.3, 1, 1, {0, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bounded_window(c.x, c.y, c.width, c.height, c.photo_width, c.photo_height),
              c.expected)
        << c.x << "," << c.y;
  }
}

TEST(NormalizedBox, RoundsInwardAndKeepsAtLeastOneThousandth) {
  struct Case {
    PixelBox window;
    int width, height;
    std::array<int, 4> expected;
  };
  // The result is ordered top, left, bottom, right, while the window starts with its left side.
  // Starts round up and ends round down: 1389 / 4 = 347.25 gives 348, and 1933 / 4 = 483.25 gives
  // 483. An empty span is widened at its end, 501 to 502, or at its start when it already touches
  // 1000.
  const Case cases[] = {
      {{2842, 1389, 3307, 1933}, 6000, 4000, {348, 474, 483, 551}},
      {{1296, 896, 2064, 1664}, 6000, 4000, {224, 216, 416, 344}},
      {{0, 0, 600, 400}, 600, 400, {0, 0, 1000, 1000}},
      // Windows thinner than a thousandth round to nothing and are widened.
      {{0, 0, 1, 1}, 6000, 4000, {0, 0, 1, 1}},
      {{5999, 3999, 6000, 4000}, 6000, 4000, {999, 999, 1000, 1000}},
      {{3001, 2001, 3002, 2002}, 6000, 4000, {501, 501, 502, 502}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalized_box(c.window, c.width, c.height), c.expected) << c.window[0];
  }
}

TEST(FaceRegions, MapsFacesToEyeCentredWindows) {
  const double scale_y = 4000.0 / 1067;
  // Centre x is (780 + 40) * 3.75 = 3075 and centre y is (400 + 43) * scale_y = 1660.73, 43% down
  // the face. The window is 1.55 face widths by 1.45 face heights, 465 x 543.58, the first case of
  // BoundedWindow.
  const FaceRegions one = face_regions({{780, 400, 80, 100}}, 3.75, scale_y, 6000, 4000);
  ASSERT_EQ(one.entries.size(), 1u);
  EXPECT_EQ(box_of(one.entries[0]), (std::array<int, 4>{348, 474, 483, 551}));
  EXPECT_EQ(one.entries[0].label, "Face 1 detail");
  EXPECT_FALSE(one.capped);

  // 160 detection pixels at 3.75 is a face 600 photo pixels wide: its window is capped at 768.
  const FaceRegions close = face_regions({{100, 100, 160, 100}}, 3.75, scale_y, 6000, 4000);
  EXPECT_TRUE(close.capped);
  const std::array<int, 4> box = box_of(close.entries[0]);
  // 930 is the 600 pixel face width times 1.55, before the cap.
  const PixelBox window = bounded_window(375 + 300, 100 * scale_y + 0.43 * 100 * scale_y, 930,
                                         100 * scale_y * 1.45, 6000, 4000);
  EXPECT_EQ(window[2] - window[0], 768);
  EXPECT_EQ(box, normalized_box(window, 6000, 4000));

  // At most three faces become entries, numbered from 1.
  const FaceRegions four =
      face_regions({{10, 10, 20, 20}, {100, 10, 20, 20}, {200, 10, 20, 20}, {300, 10, 20, 20}}, 1,
                   1, 1600, 1000);
  ASSERT_EQ(four.entries.size(), 3u);
  EXPECT_EQ(four.entries[2].label, "Face 3 detail");
}

TEST(PersonRegions, TargetsHeadAndUpperBody) {
  // The person spans photo rows 750 to 2999, but the expected box covers only about rows 908 to
  // 1672, centred across the body.
  const std::vector<RegionEntry> entries =
      person_regions({{700, 200, 150, 600, 0.9}}, 3.75, 4000.0 / 1067, 6000, 4000);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(box_of(entries[0]), (std::array<int, 4>{227, 422, 418, 547}));
  EXPECT_EQ(entries[0].label, "Person 1 head and upper body (identity unconfirmed)");
}

TEST(Ranking, PrefersLargeCentralDetections) {
  // A centred 90 x 90 face outranks a 100 x 100 face in the corner.
  const std::vector<Face> corner_first = {{0, 0, 100, 100}, {755, 488, 90, 90}};
  EXPECT_EQ(rank_faces(corner_first, 1600, 1067),
            (std::vector<Face>{{755, 488, 90, 90}, {0, 0, 100, 100}}));
  // Equal scores keep the detector's order.
  const std::vector<Face> mirrored = {{0, 0, 50, 50}, {1550, 1017, 50, 50}, {1550, 0, 50, 50}};
  EXPECT_EQ(rank_faces(mirrored, 1600, 1067), mirrored);

  // A person's score weighs in; so does the centre.
  const std::vector<Person> people = {
      {0, 0, 100, 200, 0.6}, {0, 0, 100, 200, 0.9}, {750, 433, 100, 200, 0.6}};
  // The central person wins with 0.6 against 0.9 in the corner; the two corner boxes are
  // identical, so only their scores order them.
  const std::vector<Person> ranked = rank_people(people, 1600, 1067);
  EXPECT_EQ(ranked[0], people[2]);
  EXPECT_EQ(ranked[1], people[1]);
  EXPECT_EQ(ranked[2], people[0]);
}

TEST(EdgeEnergy, PlainArithmeticSumsUpAndLeftDifferences) {
  // Grey values 0, 10, 40 on the first row and 5, 5, 5 on the second.
  RgbImage image{3, 2, {0, 0, 0, 10, 10, 10, 40, 40, 40, 5, 5, 5, 5, 5, 5, 5, 5, 5}};
  const std::vector<float> energy = plain_edge_energy(image);
  // A pixel without an upper or left neighbour gets nothing for that side. The last one is |5 -
  // 40| = 35 from above plus 0 from the left.
  const std::vector<float> expected = {0, 10, 30, 5, 5 + 0, 35 + 0};
  ASSERT_EQ(energy.size(), expected.size());
  for (size_t i = 0; i < energy.size(); ++i) EXPECT_NEAR(energy[i], expected[i], 1e-4) << i;

  // Luma weights 0.299, 0.587, 0.114: pure red next to pure blue.
  RgbImage colours{2, 1, {255, 0, 0, 0, 0, 255}};
  EXPECT_NEAR(plain_edge_energy(colours)[1], (0.299 - 0.114) * 255, 1e-3);
}

TEST(EdgeEnergy, UniformImagesHaveNone) {
  const RgbImage grey = uniform(40, 30, 128, 128, 128);
  for (const std::vector<float>& energy : {plain_edge_energy(grey), edge_energy(grey)}) {
    ASSERT_EQ(energy.size(), 40u * 30u);
    for (float value : energy) ASSERT_EQ(value, 0.f);
  }
}

// Fills a square of `side` pixels around (x_fraction, y_fraction) with a fine checkerboard.
void texture(RgbImage& image, double x_fraction, double y_fraction, int side) {
  // The square is not clipped, so callers must keep it inside the image. An odd `side` would fill
  // one pixel less each way.
  const int centre_x = static_cast<int>(image.width * x_fraction);
  const int centre_y = static_cast<int>(image.height * y_fraction);
  for (int y = centre_y - side / 2; y < centre_y + side / 2; ++y) {
    for (int x = centre_x - side / 2; x < centre_x + side / 2; ++x) {
      const uint8_t value = (x + y) % 2 ? 255 : 0;
      std::fill_n(&image.pixels[(size_t(y) * image.width + x) * 3], 3, value);
    }
  }
}

TEST(SaliencyRegions, PicksTheDetailedPatchThenASeparatedOne) {
  RgbImage detection = uniform(1600, 1000, 128, 128, 128);
  // The patch centre (1152, 680) doubles to (2304, 1360) in the photo. The next patch lies 180
  // rows higher, 360 in the photo, well within the 768 pixel window.
  texture(detection, 0.72, 0.68, 120);
  // Detailed enough to come second, but too close to the first: passed over.
  texture(detection, 0.72, 0.5, 80);
  const std::vector<RegionEntry> entries = saliency_regions(detection, 2, 2, 3200, 2000);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(box_of(entries[0]),
            normalized_box(bounded_window(2304, 1360, 768, 768, 3200, 2000), 3200, 2000));
  EXPECT_EQ(entries[0].label, "Scene detail 1 (subject unconfirmed)");
  // With no other detail, the farthest patch wins by its distance bonus.
  EXPECT_EQ(box_of(entries[1]),
            normalized_box(bounded_window(896, 640, 768, 768, 3200, 2000), 3200, 2000));
  EXPECT_EQ(entries[1].label, "Scene detail 2 (subject unconfirmed)");
}

TEST(SaliencyRegions, SmallPhotosGiveTheWholeFrame) {
  const RgbImage small = uniform(700, 500, 30, 30, 30);
  // Both sides are under 768, so a window around any centre grows to the full photo.
  for (const RegionEntry& entry : saliency_regions(small, 1, 1, 700, 500)) {
    EXPECT_EQ(box_of(entry), (std::array<int, 4>{0, 0, 1000, 1000}));
  }
}

TEST(ChooseRegions, RefusesAnEmptyImage) {
  // One zero side is enough to make an image empty.
  for (const RgbImage& empty : {RgbImage{}, RgbImage{0, 10, {}}, RgbImage{10, 0, {}}}) {
    try {
      choose_regions(empty);
      ADD_FAILURE() << "accepted an empty image";
    } catch (const ValidationError& error) {
      EXPECT_STREQ(error.what(), "choose_regions cannot inspect an empty image");
    }
  }
  // This image has a size but only 10 of the 300 bytes it needs, which is reported as a different
  // error from emptiness.
  EXPECT_THROW(choose_regions(RgbImage{10, 10, PixelBytes(10, 0)}), std::invalid_argument);
}

}  // namespace
}  // namespace vantrel
