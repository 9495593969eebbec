// The local reviewer's focus verdicts on scenes made here: sharp-edged shapes over broad tonal
// ramps, blurred, smeared, darkened and made noisy the way cameras do, and sent as the companion
// sends evidence (an overview, never enlarged, and native crops, each a JPEG).
#include "service/reviewer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <opencv2/imgproc.hpp>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/jpeg.h"
#include "vantrel/overview.h"

namespace service {
namespace {

constexpr int WIDTH = 1536;
constexpr int HEIGHT = 1024;
constexpr int CROP = 512;

// Levels on a linear light scale, 0..1, so that blur and darkening mix light as a lens does.
using Scene = cv::Mat;

// Shapes with sharp edges in every direction, small print-like marks and thin lines, over wide
// tonal ramps (a shaded sky, a lit curve) that a sharp photo has as well.
Scene scene() {
  Scene light(HEIGHT, WIDTH, CV_32F);
  for (int y = 0; y < HEIGHT; ++y) {
    for (int x = 0; x < WIDTH; ++x) {
      light.at<float>(y, x) = float(0.15 + 0.35 * x / WIDTH + 0.2 * std::sin(y * 0.004));
    }
  }
  cv::RNG random(17);
  for (int i = 0; i < 260; ++i) {
    cv::Point centre(random.uniform(0, WIDTH), random.uniform(0, HEIGHT));
    double level = random.uniform(0.02, 0.9);
    int size = random.uniform(6, 60);
    switch (i % 4) {
      case 0:
        cv::circle(light, centre, size, level, -1, cv::LINE_AA);
        break;
      case 1:
        cv::ellipse(light, centre, cv::Size(size, size / 2 + 2), random.uniform(0, 180), 0, 360,
                    level, -1, cv::LINE_AA);
        break;
      case 2:
        cv::line(light, centre,
                 centre + cv::Point(random.uniform(-80, 80), random.uniform(-80, 80)), level,
                 random.uniform(1, 4), cv::LINE_AA);
        break;
      default:
        cv::putText(light, "Ab", centre, cv::FONT_HERSHEY_SIMPLEX, size / 25.0, level, 2,
                    cv::LINE_AA);
    }
  }
  return light;
}

// Lit, curved surfaces (petals, a facade, skin): sharp rims around shading that keeps rising
// towards each centre, so that a step's level goes on climbing long after the step itself.
Scene lit_surfaces() {
  Scene light(HEIGHT, WIDTH, CV_32F, cv::Scalar(0.03));
  cv::RNG random(23);
  for (int i = 0; i < 90; ++i) {
    cv::Point centre(random.uniform(0, WIDTH), random.uniform(0, HEIGHT));
    int radius = random.uniform(25, 90);
    double peak = random.uniform(0.5, 1.0);
    for (int y = std::max(0, centre.y - radius); y < std::min(HEIGHT, centre.y + radius); ++y) {
      for (int x = std::max(0, centre.x - radius); x < std::min(WIDTH, centre.x + radius); ++x) {
        double r = std::hypot(x - centre.x, y - centre.y) / radius;
        if (r < 1) light.at<float>(y, x) = float(peak * (1.15 - r));
      }
    }
  }
  return light;
}

Scene filtered(const Scene& light, const cv::Mat& kernel) {
  Scene out;
  cv::filter2D(light, out, -1, kernel, cv::Point(-1, -1), 0, cv::BORDER_REFLECT);
  return out;
}

// A lens that renders every edge a little soft, as many sharp photographs are.
Scene softened(const Scene& light, double sigma) {
  Scene out;
  cv::GaussianBlur(light, out, cv::Size(), sigma, sigma, cv::BORDER_REFLECT);
  return out;
}

// Half the contrast, as in haze.
Scene misty(const Scene& light) { return light * 0.5 + 0.2; }

// A lens's defocus: a uniform disc.
Scene defocused(const Scene& light, int radius) {
  cv::Mat disc(2 * radius + 1, 2 * radius + 1, CV_32F, cv::Scalar(0));
  cv::circle(disc, cv::Point(radius, radius), radius, 1, -1, cv::LINE_AA);
  return filtered(light, disc / cv::sum(disc)[0]);
}

// A straight movement of `length` pixels at `degrees` counter-clockwise from the x axis.
Scene moved(const Scene& light, int length, double degrees) {
  int half = length / 2 + 1;
  cv::Mat line(2 * half + 1, 2 * half + 1, CV_32F, cv::Scalar(0));
  double dx = std::cos(degrees * std::numbers::pi / 180) * length / 2;
  double dy = -std::sin(degrees * std::numbers::pi / 180) * length / 2;
  cv::line(line, cv::Point2d(half - dx, half - dy), cv::Point2d(half + dx, half + dy), 1, 1,
           cv::LINE_AA);
  return filtered(light, line / cv::sum(line)[0]);
}

// Fine ripples over the scene, their crests turned differently around each of three places:
// a surface's own texture, like water or sand, that falls off fast in one direction.
Scene rippled(const Scene& light) {
  const cv::Point places[] = {{768, 512}, {300, 300}, {1200, 700}};
  const double across[] = {20, 100, 150};  // degrees, image axes (y down)
  Scene out = light.clone();
  for (int y = 0; y < HEIGHT; ++y) {
    for (int x = 0; x < WIDTH; ++x) {
      size_t nearest = 0;
      for (size_t i = 1; i < 3; ++i) {
        if (std::hypot(x - places[i].x, y - places[i].y) <
            std::hypot(x - places[nearest].x, y - places[nearest].y)) {
          nearest = i;
        }
      }
      double t = across[nearest] * std::numbers::pi / 180;
      double u = x * std::cos(t) + y * std::sin(t);
      out.at<float>(y, x) *= float(1 + 0.3 * std::sin(2 * std::numbers::pi * u / 12));
    }
  }
  return out;
}

// The sharp scene kept only inside an ellipse around `centre`, the rest behind a strong blur.
Scene shallow(const Scene& light, cv::Point centre) {
  cv::Mat mask(light.size(), CV_32F, cv::Scalar(0));
  cv::ellipse(mask, centre, cv::Size(110, 140), 0, 0, 360, 1, -1);
  cv::GaussianBlur(mask, mask, cv::Size(), 12);
  Scene far = defocused(light, 9);
  return light.mul(mask) + far.mul(1 - mask);
}

// The scene shrunk to a small frame of `width` pixels, as a photo made smaller for a screen.
Scene shrunk(const Scene& light, int width) {
  Scene out;
  cv::resize(light, out, cv::Size(width, width * light.rows / light.cols), 0, 0, cv::INTER_AREA);
  return out;
}

// The encoded levels, 0..255, with `noise` levels of sensor noise, its grain coarsened a little
// as a camera's noise reduction leaves it.
cv::Mat encoded(const Scene& light, double noise = 0) {
  cv::Mat levels(light.size(), CV_32F);
  for (int y = 0; y < light.rows; ++y) {
    for (int x = 0; x < light.cols; ++x) {
      double v = std::clamp(double(light.at<float>(y, x)), 0.0, 1.0);
      levels.at<float>(y, x) =
          float(255 * (v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055));
    }
  }
  if (noise > 0) {
    cv::Mat grain(light.size(), CV_32F);
    cv::RNG(5).fill(grain, cv::RNG::NORMAL, 0, 1);
    cv::GaussianBlur(grain, grain, cv::Size(), 0.7);
    cv::Scalar mean, deviation;
    cv::meanStdDev(grain, mean, deviation);
    levels += grain * (noise / deviation[0]);
  }
  cv::Mat bytes;
  levels.convertTo(bytes, CV_8U);
  return bytes;
}

GreyImage sent(const cv::Mat& levels) {
  vantrel::RgbImage rgb{levels.cols, levels.rows, {}};
  for (uint8_t level : cv::Mat_<uint8_t>(levels.clone())) {
    rgb.pixels.insert(rgb.pixels.end(), 3, level);
  }
  return decode_grey(vantrel::jpeg(rgb, 90));
}

// The overview as the companion makes it: never enlarged, so a frame under its size is sent
// whole.
cv::Mat overview_of(const cv::Mat& levels) {
  vantrel::Size size = vantrel::overview_size(levels.cols, levels.rows, vantrel::OVERVIEW_EDGE);
  cv::Mat overview;
  cv::resize(levels, overview, cv::Size(size.width, size.height), 0, 0, cv::INTER_AREA);
  return overview;
}

// A native crop around `at`, moved inside the frame (all of a frame smaller than a crop).
GreyImage crop_at(const cv::Mat& levels, cv::Point at) {
  int width = std::min(CROP, levels.cols), height = std::min(CROP, levels.rows);
  cv::Rect window(std::clamp(at.x - width / 2, 0, levels.cols - width),
                  std::clamp(at.y - height / 2, 0, levels.rows - height), width, height);
  return sent(levels(window));
}

// The verdict the companion would receive for `levels`: the first stage with the overview and
// crops around `places` (the subject first), then, when the reviewer asks, the regions it
// locates on the overview and crops of them.
Json reviewed(const cv::Mat& levels,
              const std::vector<cv::Point>& places = {{768, 512}, {300, 300}, {1200, 700}}) {
  GreyImage overview = sent(overview_of(levels));
  std::vector<GreyImage> images{overview};
  for (cv::Point at : places) images.push_back(crop_at(levels, at));
  StageJudgement judged = judge("first", images);
  if (judged.next_stage != "locate") return judged.result;
  judged = judge("locate", {overview});
  if (judged.next_stage != "assess") return judged.result;
  images = {overview};
  for (const Json& region : judged.result["regions"]) {
    auto box = region["box"].get<std::array<int, 4>>();
    images.push_back(crop_at(
        levels, {(box[1] + box[3]) * levels.cols / 2000, (box[0] + box[2]) * levels.rows / 2000}));
  }
  judged = judge("assess", images);
  EXPECT_FALSE(judged.next_stage.has_value());
  return judged.result;
}

struct Case {
  const char* name;
  std::function<Json()> review;
  std::function<void(const Json& result)> expect;
};

void expect_sharp(const Json& result) {
  EXPECT_EQ(result["focus"], "sharp") << result["reason"];
  EXPECT_EQ(result["blur_type"], "none");
}

void expect_missed(const Json& result) {
  EXPECT_TRUE(result["focus"] == "missed_focus" || result["focus"] == "slightly_soft")
      << result["reason"];
}

void expect_motion(const Json& result, const std::string& direction) {
  expect_missed(result);
  EXPECT_EQ(result["blur_type"], "motion");
  std::string reason = result["reason"];
  EXPECT_NE(reason.find(direction + " motion of about "), std::string::npos);
}

TEST(LocalReviewer, JudgesFocusOnTheSubjectsEdgesWhateverTheLightNoiseAndDirection) {
  const Scene light = scene();
  const Case cases[] = {
      // Broad ramps around sharp edges are tone, not blur.
      {"sharp with tonal ramps", [&] { return reviewed(encoded(light)); }, expect_sharp},
      {"sharp lit surfaces", [&] { return reviewed(encoded(lit_surfaces())); }, expect_sharp},
      {"defocused lit surfaces", [&] { return reviewed(encoded(defocused(lit_surfaces(), 4))); },
       expect_missed},
      // Noise breaks edges into sharp-looking grain; a defocused frame stays defocused.
      {"defocused under high-ISO noise",
       [&] { return reviewed(encoded(defocused(light, 4) * 0.5, 9)); }, expect_missed},
      {"sharp under high-ISO noise", [&] { return reviewed(encoded(light * 0.5, 9)); },
       expect_sharp},
      // Around a sharp subject the background may blur as much as it likes.
      {"shallow depth of field",
       [&] {
         return reviewed(encoded(shallow(light, {768, 512})));
       },
       [](const Json& result) {
         expect_sharp(result);
         EXPECT_NE(result["reason"].get<std::string>().find("Background soft"), std::string::npos);
       }},
      // Movement in any direction, told from defocus, with its direction and length.
      {"diagonal motion", [&] { return reviewed(encoded(moved(light, 16, 45))); },
       [](const Json& result) { expect_motion(result, "Diagonal"); }},
      {"other diagonal motion", [&] { return reviewed(encoded(moved(light, 16, 135))); },
       [](const Json& result) { expect_motion(result, "Diagonal"); }},
      {"vertical motion", [&] { return reviewed(encoded(moved(light, 16, 90))); },
       [](const Json& result) { expect_motion(result, "Vertical"); }},
      // A soft lens is not a missed focus.
      {"sharp through a soft lens", [&] { return reviewed(encoded(softened(light, 0.8))); },
       expect_sharp},
      {"defocus", [&] { return reviewed(encoded(defocused(light, 4))); },
       [](const Json& result) {
         expect_missed(result);
         EXPECT_EQ(result["blur_type"], "defocus");
       }},
      // A frame seen whole at a small size shows a softness that passes in a full-sized one.
      {"small sharp frame", [&] { return reviewed(encoded(shrunk(light, 640))); }, expect_sharp},
      {"small soft frame", [&] { return reviewed(encoded(softened(shrunk(light, 640), 1.0))); },
       expect_missed},
      // Dark frames keep their own edges: neither sharpened nor blurred by a fixed threshold.
      {"sharp, 3 EV darker", [&] { return reviewed(encoded(light * 0.125)); }, expect_sharp},
      {"defocused, 3 EV darker", [&] { return reviewed(encoded(defocused(light, 4) * 0.125)); },
       expect_missed},
      {"sharp, misty and 3 EV darker", [&] { return reviewed(encoded(misty(light) * 0.125)); },
       expect_sharp},
      {"defocused, misty and 3 EV darker",
       [&] { return reviewed(encoded(misty(defocused(light, 4)) * 0.125)); }, expect_missed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.expect(c.review());
  }
}

TEST(LocalReviewer, FullSizedOverviewsOfAnyShapeKeepTheFullLimits) {
  for (auto [width, height] : {std::pair{1600, 1067}, {1600, 900}, {1067, 1600}, {1600, 400}}) {
    FocusLimits limits = focus_limits(width, height);
    EXPECT_DOUBLE_EQ(limits.sharp, SHARP_BLUR) << width << " x " << height;
    EXPECT_DOUBLE_EQ(limits.soft, SOFT_BLUR) << width << " x " << height;
  }
  FocusLimits small = focus_limits(640, 427);
  EXPECT_DOUBLE_EQ(small.sharp, SMALL_FRAME_SHARP_BLUR);
  EXPECT_DOUBLE_EQ(small.soft / small.sharp, SOFT_BLUR / SHARP_BLUR);
  EXPECT_LT(focus_limits(1400, 933).sharp, SHARP_BLUR);
  EXPECT_GT(focus_limits(1400, 933).sharp, SMALL_FRAME_SHARP_BLUR);
}

TEST(LocalReviewer, DirectionalTextureIsNotAMovement) {
  // One crop of a sharp rippled surface: its fine detail falls off fast across one direction,
  // as under a movement, while its step edges blur in no such direction.
  const Scene ripples = rippled(scene());
  expect_sharp(reviewed(encoded(ripples), {{300, 300}}));
  // The same surface moved: the edges blur along the smear.
  Json moving = reviewed(encoded(moved(ripples, 16, 45)), {{300, 300}});
  expect_missed(moving);
  EXPECT_EQ(moving["blur_type"], "motion") << moving["reason"];
}

TEST(LocalReviewer, ALongSmearOverStripesIsNeverSharp) {
  // Vertical stripes whose period the movement spans exactly vanish; the horizontal bars keep
  // their sharp edges. No edge is left across the movement to measure, which must not read as
  // no blur.
  Scene light(HEIGHT, WIDTH, CV_32F, cv::Scalar(0.2));
  for (int x = 0; x < WIDTH; x += 12) {
    cv::rectangle(light, cv::Rect(x, 0, 6, HEIGHT), 0.7, -1);
  }
  for (int y = 40; y < HEIGHT; y += 90) cv::rectangle(light, cv::Rect(0, y, WIDTH, 30), 0.05, -1);
  Json result = reviewed(encoded(moved(light, 24, 0)));
  EXPECT_NE(result["focus"], "sharp") << result.dump();
}

TEST(LocalReviewer, ConfidenceAndMomentAreMeasured) {
  const Scene light = scene();
  Json sharp = reviewed(encoded(light))["quality"];
  Json soft = reviewed(encoded(defocused(light, 2)))["quality"];
  Json noisy = reviewed(encoded(light * 0.5, 9))["quality"];
  // A clean sharp frame can reach a Top quality shortlist; noise makes the evidence weaker.
  EXPECT_GE(sharp["confidence"].get<double>(), 0.75) << sharp.dump();
  EXPECT_LT(noisy["confidence"].get<double>(), sharp["confidence"].get<double>());
  EXPECT_GT(sharp["moment"].get<int>(), soft["moment"].get<int>());
  EXPECT_EQ(sharp["eligible"], sharp["score"].get<int>() >= 55);
  // The quality reason stays within what the companion accepts.
  EXPECT_LE(sharp["reason"].get<std::string>().size(), 240u);
  EXPECT_LE(soft["reason"].get<std::string>().size(), 240u);
}

}  // namespace
}  // namespace service
