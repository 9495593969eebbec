#include "service/reviewer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace service {
namespace {

std::string fixed(double value, int digits = 1) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

int clamp_score(double value) { return int(std::lround(std::clamp(value, 0.0, 100.0))); }

// Distance from the detail centre to the nearest rule-of-thirds point, in frame units.
double thirds_distance(const Tone& frame) {
  double best = 2;
  for (double x : {1.0 / 3, 2.0 / 3}) {
    for (double y : {1.0 / 3, 2.0 / 3}) {
      best = std::min(best, std::hypot(frame.detail_x - x, frame.detail_y - y));
    }
  }
  return best;
}

// The Perfect Shot detail from what can be measured: light from exposure, clipping and
// contrast; composition from where the detail sits; moment from the subject's sharpness.
Json quality(const Tone& frame, const std::string& focus) {
  double low_contrast = std::max(0.0, 0.12 - frame.contrast) * 300;
  int light =
      clamp_score(100 - 120 * std::abs(frame.mean - 0.5) - 150 * frame.clipped - low_contrast);
  int composition = clamp_score(100 - 180 * thirds_distance(frame));
  int moment = focus == "sharp"           ? 80
               : focus == "slightly_soft" ? 55
               : focus == "missed_focus"  ? 25
                                          : 40;
  int score = (35 * composition + 25 * light + 40 * moment + 50) / 100;
  std::string reason = "Measured: mean level " + fixed(frame.mean, 2) + ", contrast " +
                       fixed(frame.contrast, 2) + ", " + fixed(frame.clipped * 100) +
                       "% clipped; detail centre " + fixed(thirds_distance(frame), 2) +
                       " from a thirds point; moment from subject sharpness.";
  return {{"version", 1},
          {"score", score},
          {"composition", composition},
          {"light", light},
          {"moment", moment},
          {"confidence", 0.4},
          {"eligible", focus == "sharp" && score >= 55},
          {"reason", reason}};
}

std::vector<std::string> tone_words(const Tone& frame) {
  std::vector<std::string> words;
  words.push_back(frame.mean < 0.3 ? "dark" : frame.mean > 0.7 ? "bright" : "balanced exposure");
  words.push_back(frame.contrast < 0.12   ? "low contrast"
                  : frame.contrast > 0.28 ? "high contrast"
                                          : "moderate contrast");
  return words;
}

// The smaller share of a frame's strong edges that runs in one direction, 0..0.5.
double minority_share(const Sharpness& measured) {
  if (measured.edges == 0) return 0;
  double rows = double(measured.row_edges) / measured.edges;
  return std::min(rows, 1 - rows);
}

// Whether `crop` lost its edges in one direction while the overview has plenty in both: a
// smear long enough to flatten edges altogether, which no width can show.
bool smeared_flat(const Sharpness& crop, const Sharpness& overview) {
  return minority_share(overview) >= 0.25 && minority_share(crop) < 0.05;
}

// The width a crop is judged by: motion widens edges across one direction only, so the wider
// direction decides, never the mean that the untouched direction would pull down.
double judged_width(const Sharpness& crop) {
  return std::max(crop.across_rows, crop.across_columns);
}

// A finished verdict from the overview and the crops' measures.
Json assessment(const Tone& frame, const Sharpness& overview, const std::vector<Sharpness>& crops) {
  std::vector<const Sharpness*> usable, smeared;
  for (const auto& crop : crops) {
    if (crop.edges < MINIMUM_EDGES) continue;
    (smeared_flat(crop, overview) ? smeared : usable).push_back(&crop);
  }
  std::string focus = "uncertain", blur = "unclear";
  std::string reason = "Local reference reviewer, classical measures only. ";
  if (usable.empty() && smeared.empty()) {
    reason += "No crop showed enough strong edges (" + std::to_string(MINIMUM_EDGES) +
              " needed) to judge focus.";
  } else if (usable.empty()) {
    const Sharpness& crop = *smeared.front();
    focus = "missed_focus";
    blur = "motion";
    reason +=
        "Every usable crop lost its edges in one direction: " + fixed(100 * minority_share(crop)) +
        "% of " + std::to_string(crop.edges) + " strong edges run the other way, against " +
        fixed(100 * minority_share(overview)) +
        "% in the overview, the mark of a long movement smear.";
  } else {
    const Sharpness& best = **std::min_element(
        usable.begin(), usable.end(),
        [](const Sharpness* a, const Sharpness* b) { return judged_width(*a) < judged_width(*b); });
    double width = judged_width(best);
    focus = width <= SHARP_EDGE_WIDTH  ? "sharp"
            : width <= SOFT_EDGE_WIDTH ? "slightly_soft"
                                       : "missed_focus";
    double wide = std::max(best.across_rows, best.across_columns);
    double narrow = std::max(0.5, std::min(best.across_rows, best.across_columns));
    double anisotropy = wide / narrow;
    blur = focus == "sharp"     ? "none"
           : anisotropy >= 1.6  ? "motion"
           : anisotropy <= 1.25 ? "defocus"
                                : "mixed";
    reason += "Sharpest of " + std::to_string(usable.size()) + " usable crops: edge width " +
              fixed(width) + " px in its wider direction over " + std::to_string(best.edges) +
              " edges (sharp up to " + fixed(SHARP_EDGE_WIDTH) + ", soft up to " +
              fixed(SOFT_EDGE_WIDTH) + "), Laplacian deviation " + fixed(best.laplacian_deviation) +
              " against " + fixed(overview.laplacian_deviation) +
              " in the overview. Edge widths along rows " + fixed(best.across_rows) +
              " px and columns " + fixed(best.across_columns) + " px (ratio " +
              fixed(anisotropy, 2) + ") give the blur type.";
  }
  std::vector<std::string> keywords = tone_words(frame);
  keywords.push_back(focus == "sharp"           ? "sharp detail"
                     : focus == "slightly_soft" ? "soft detail"
                     : focus == "missed_focus"  ? "blurred detail"
                                                : "focus not measurable");
  std::string description = "Measured frame: " + keywords[0] + ", " + keywords[1] + "; " +
                            keywords[2] + ". Content was not recognised.";
  std::string review_reason =
      focus == "sharp" ? ""
                       : "Check this frame yourself: the measured edges are " +
                             std::string(focus == "uncertain" ? "too few to judge." : "wide.");
  return {{"focus", focus},
          {"blur_type", blur},
          {"reason", reason},
          {"description", description},
          {"review_reason", review_reason},
          {"keywords", keywords},
          {"subjects", Json::array()},
          {"quality", quality(frame, focus)},
          {"model", REVIEWER_MODEL},
          {"prompt_version", REVIEWER_VERSION}};
}

}  // namespace

StageJudgement judge(const std::string& stage, const std::vector<GreyImage>& images) {
  const GreyImage& overview = images.front();
  Tone frame = tone(overview);
  Sharpness overall = sharpness(overview);
  if (stage == "locate") {
    std::vector<RegionBox> boxes = detailed_regions(overview, 3, MINIMUM_EDGES / 4);
    if (boxes.empty()) return {assessment(frame, overall, {}), std::nullopt};
    Json regions = Json::array();
    for (const RegionBox& box : boxes) {
      regions.push_back({{"box", box}, {"label", "high-detail area"}});
    }
    return {{{"regions", regions},
             {"reason", "Cells of a 4 x 4 grid over the overview with the most strong edges."}},
            "assess"};
  }
  std::vector<Sharpness> crops;
  for (size_t i = 1; i < images.size(); ++i) crops.push_back(sharpness(images[i]));
  Json result = assessment(frame, overall, crops);
  bool clear = std::any_of(crops.begin(), crops.end(),
                           [](const Sharpness& crop) { return crop.edges >= MINIMUM_EDGES; });
  if (stage == "first" && !clear) return {result, "locate"};
  return {result, std::nullopt};
}

}  // namespace service
