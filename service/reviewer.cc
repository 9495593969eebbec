#include "service/reviewer.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <optional>

namespace service {
namespace {

std::string fixed(double value, int digits = 1) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

int clamp_score(double value) { return int(std::lround(std::clamp(value, 0.0, 100.0))); }

double clamp01(double value) { return std::clamp(value, 0.0, 1.0); }

// Blur as photographers read it: the radius of the blur spot, in native pixels.
std::string radius(double blur) { return fixed(2 * blur) + " px"; }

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

// One crop's evidence as the verdict reads it.
struct CropFocus {
  const FocusMeasure* measure = nullptr;
  double blur = 0;       // the edges' most blurred direction, widened by a smear beyond allowance
  bool moving = false;   // the blur is a movement's
  bool texture = false;  // a smear beyond allowance, left out as the content's own texture
  double length = 0;     // of the movement, pixels
  double angle = 0;      // of the most blur, degrees counter-clockwise from the x axis
};

// The part of a crop's smear beyond what its grain and noise account for, squared.
double smear_excess(const FocusMeasure& m) {
  double allowance = SMEAR_ALLOWANCE + SMEAR_NOISE_ALLOWANCE * m.noise;
  return std::max(0.0, m.smear * m.smear - allowance * allowance);
}

// Difference of two directions, degrees 0..90.
double angle_apart(double a, double b) {
  double apart = std::fmod(std::abs(a - b), 180.0);
  return std::min(apart, 180 - apart);
}

// A movement smears the whole frame alike, while directional texture (grass, ripples, lines)
// falls off in its own direction in each part of the frame, whatever its edges show: a crop's
// smear is taken for a movement only when its own step edges blur along it too, or another
// usable crop smears the same way.
bool smear_confirmed(const FocusMeasure& m, const std::vector<const FocusMeasure*>& others) {
  if (angle_apart(m.smear_angle, m.blur_angle) <= MOVEMENT_AGREEMENT) return true;
  return std::any_of(others.begin(), others.end(), [&](const FocusMeasure* other) {
    return other != &m && smear_excess(*other) > 0 &&
           angle_apart(m.smear_angle, other->smear_angle) <= MOVEMENT_AGREEMENT;
  });
}

// `others` are every usable crop's measures; `m` among them is skipped.
CropFocus crop_focus(const FocusMeasure& m, const std::vector<const FocusMeasure*>& others) {
  CropFocus crop{&m};
  double excess = smear_excess(m);
  if (excess > 0 && !smear_confirmed(m, others)) {
    excess = 0;
    crop.texture = true;
  }
  crop.blur = std::sqrt(m.blur * m.blur + excess);
  crop.moving = excess > 0 && m.smear_ratio < MOTION_RATIO;
  crop.length = std::sqrt(12 * std::max(0.0, crop.blur * crop.blur - m.least_blur * m.least_blur));
  crop.angle = crop.moving ? m.smear_angle : m.blur_angle;
  return crop;
}

// What the crops showed, and the verdict drawn from them.
struct Focus {
  FocusLimits limits;
  std::string label = "uncertain";
  std::string blur_type = "unclear";
  std::optional<CropFocus> subject;  // the sharpest usable crop
  int usable = 0;                    // crops with enough step edges
  int agreeing = 0;                  // usable crops whose own verdict is the same
  double confidence = 0.2;
};

std::string label_for(double blur, const FocusLimits& limits) {
  return blur <= limits.sharp ? "sharp" : blur <= limits.soft ? "slightly_soft" : "missed_focus";
}

bool usable(const FocusMeasure& crop) {
  return crop.subject_edges >= MINIMUM_EDGES && crop.directions >= MINIMUM_DIRECTIONS;
}

// How sure the verdict is, from what was measured: the distance of the blur from the nearest
// threshold, the number of step edges, the agreement of the crops and of the two scale pairs,
// the spread of edge directions, and the noise the edges were found in.
double confidence_of(const Focus& focus) {
  if (!focus.subject) return 0.2;
  const FocusMeasure& m = *focus.subject->measure;
  double blur = focus.subject->blur;
  const FocusLimits& limits = focus.limits;
  double nearest =
      std::abs(blur - limits.sharp) < std::abs(blur - limits.soft) ? limits.sharp : limits.soft;
  double margin = clamp01(std::abs(std::log(std::max(blur, 0.05) / nearest)) / std::log(1.6));
  double strength = 1 - std::exp(-m.subject_edges / 400.0);
  double agreement = focus.usable > 1 ? double(focus.agreeing - 1) / (focus.usable - 1) : 0.6;
  double coverage = clamp01(m.directions / 8.0);
  double measured =
      0.3 * margin + 0.2 * strength + 0.2 * agreement + 0.15 * m.scale_agreement + 0.15 * coverage;
  double quiet = 1 / (1 + std::pow(m.noise / 12, 2));
  return clamp01(0.1 + 0.9 * measured * quiet);
}

Focus judge_focus(const std::vector<FocusMeasure>& crops, const FocusLimits& limits) {
  Focus focus;
  focus.limits = limits;
  std::vector<const FocusMeasure*> evidence;
  for (const FocusMeasure& crop : crops) {
    if (usable(crop)) evidence.push_back(&crop);
  }
  std::vector<CropFocus> judged;
  for (const FocusMeasure* crop : evidence) judged.push_back(crop_focus(*crop, evidence));
  focus.usable = int(judged.size());
  if (judged.empty()) return focus;
  // The sharpest crop decides, among those whose evidence is not slight next to the others':
  // a handful of edges can read sharp by chance.
  int strongest = 0;
  for (const CropFocus& crop : judged) {
    strongest = std::max(strongest, crop.measure->subject_edges);
  }
  for (const CropFocus& crop : judged) {
    bool weighty = crop.measure->subject_edges >= SLIGHT_EVIDENCE * strongest;
    if (weighty && (!focus.subject || crop.blur < focus.subject->blur)) focus.subject = crop;
  }
  const CropFocus& subject = *focus.subject;
  focus.label = label_for(subject.blur, limits);
  for (const CropFocus& crop : judged) {
    focus.agreeing += label_for(crop.blur, limits) == focus.label;
  }
  const FocusMeasure& m = *subject.measure;
  double ratio = m.blur > 0 ? m.least_blur / m.blur : 1;
  focus.blur_type = focus.label == "sharp"                     ? "none"
                    : subject.moving                           ? "motion"
                    : subject.texture || ratio > DEFOCUS_RATIO ? "defocus"
                                                               : "mixed";
  focus.confidence = confidence_of(focus);
  return focus;
}

// A movement in words: within 15 degrees of an axis it is that axis's, else diagonal with its
// angle counter-clockwise from the horizontal.
std::string movement_words(const CropFocus& crop) {
  std::string length = " motion of about " + fixed(crop.length, 0) + " px";
  if (crop.angle < 15 || crop.angle > 165) return "horizontal" + length;
  if (crop.angle > 75 && crop.angle < 105) return "vertical" + length;
  return "diagonal" + length + " at " + fixed(crop.angle, 0) + " degrees";
}

std::string capitalised(std::string text) {
  if (!text.empty()) text[0] = char(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

std::string focus_reason(const Focus& focus, size_t crops) {
  std::string reason = "Local reference reviewer, classical measures only. ";
  if (!focus.subject) {
    return reason + "None of the " + std::to_string(crops) +
           " crops showed enough step edges in enough directions (" +
           std::to_string(MINIMUM_EDGES) + " edges in " + std::to_string(MINIMUM_DIRECTIONS) +
           " directions) to judge focus.";
  }
  const CropFocus& crop = *focus.subject;
  const FocusMeasure& m = *crop.measure;
  std::string evidence = std::to_string(m.subject_edges) + " step edges in " +
                         std::to_string(m.directions) + " directions";
  if (focus.label == "sharp") {
    reason += "Subject sharp: its sharpest part blurs " + radius(crop.blur) + " (sharp up to " +
              radius(focus.limits.sharp) + "), measured on " + evidence + ".";
  } else if (focus.blur_type == "motion") {
    reason += capitalised(movement_words(crop)) + ": the subject blurs " + radius(crop.blur) +
              " along the movement and " + radius(m.least_blur) + " across it, on " + evidence +
              ".";
  } else {
    std::string kind = focus.blur_type == "defocus" ? "Defocus" : "Blur";
    reason += kind + ": even the sharpest part blurs " + radius(crop.blur) + " (" +
              radius(m.least_blur) + " in its least blurred direction; sharp up to " +
              radius(focus.limits.sharp) + ", soft up to " + radius(focus.limits.soft) + "), on " +
              evidence + ".";
  }
  if (m.background > 0 && m.background > 1.5 * crop.blur + 0.3) {
    reason += " Background soft (" + radius(m.background) + "), as expected around a subject.";
  }
  reason += " " + std::to_string(focus.agreeing) + " of " + std::to_string(focus.usable) +
            " usable crops agree; noise " + fixed(m.noise) + " levels.";
  return reason;
}

// The Perfect Shot detail from what can be measured: light from exposure, clipping, contrast
// and noise; composition from where the detail sits; moment from the subject's sharpness.
Json quality(const Tone& frame, const Focus& focus) {
  double low_contrast = std::max(0.0, 0.12 - frame.contrast) * 300;
  double noise = focus.subject ? focus.subject->measure->noise : 0;
  int light = clamp_score(100 - 120 * std::abs(frame.mean - 0.5) - 150 * frame.clipped -
                          low_contrast - 2 * std::max(0.0, noise - 3));
  int composition = clamp_score(100 - 180 * thirds_distance(frame));
  int moment =
      focus.subject ? clamp_score(100 - 45 * std::max(0.0, focus.subject->blur - 0.5)) : 40;
  int score = (35 * composition + 25 * light + 40 * moment + 50) / 100;
  std::string reason = "Measured: mean level " + fixed(frame.mean, 2) + ", contrast " +
                       fixed(frame.contrast, 2) + ", " + fixed(frame.clipped * 100) +
                       "% clipped, noise " + fixed(noise) + "; detail centre " +
                       fixed(thirds_distance(frame), 2) + " from a thirds point; moment from " +
                       (focus.subject ? "subject blur " + radius(focus.subject->blur) + "."
                                      : "no measurable subject.");
  return {{"version", 1},
          {"score", score},
          {"composition", composition},
          {"light", light},
          {"moment", moment},
          {"confidence", std::round(focus.confidence * 1000) / 1000},
          {"eligible", focus.label == "sharp" && score >= 55},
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

std::string review_reason(const Focus& focus) {
  if (focus.label == "sharp") return "";
  if (!focus.subject) return "Check this frame yourself: too few step edges to judge focus.";
  if (focus.blur_type == "motion") {
    return "Check this frame yourself: the subject shows " + movement_words(*focus.subject) + ".";
  }
  return "Check this frame yourself: even the subject's sharpest part blurs " +
         radius(focus.subject->blur) + ".";
}

// A finished verdict from the overview and the crops' measures.
Json assessment(const Tone& frame, const FocusLimits& limits,
                const std::vector<FocusMeasure>& crops) {
  Focus focus = judge_focus(crops, limits);
  std::vector<std::string> keywords = tone_words(frame);
  keywords.push_back(focus.label == "sharp"           ? "sharp detail"
                     : focus.label == "slightly_soft" ? "soft detail"
                     : focus.label == "missed_focus"  ? "blurred detail"
                                                      : "focus not measurable");
  if (focus.blur_type == "motion") keywords.push_back("motion blur");
  std::string description = "Measured frame: " + keywords[0] + ", " + keywords[1] + "; " +
                            keywords[2] + ". Content was not recognised.";
  return {{"focus", focus.label},
          {"blur_type", focus.blur_type},
          {"reason", focus_reason(focus, crops.size())},
          {"description", description},
          {"review_reason", review_reason(focus)},
          {"keywords", keywords},
          {"subjects", Json::array()},
          {"quality", quality(frame, focus)},
          {"model", REVIEWER_MODEL},
          {"prompt_version", REVIEWER_VERSION}};
}

}  // namespace

FocusLimits focus_limits(int width, int height) {
  double sharp = std::clamp(SHARP_BLUR * std::max(width, height) / vantrel::OVERVIEW_EDGE,
                            SMALL_FRAME_SHARP_BLUR, SHARP_BLUR);
  return {sharp, sharp * SOFT_BLUR / SHARP_BLUR};
}

StageJudgement judge(const std::string& stage, const std::vector<GreyImage>& images) {
  const GreyImage& overview = images.front();
  Tone frame = tone(overview);
  FocusLimits limits = focus_limits(overview.width, overview.height);
  if (stage == "locate") {
    std::vector<RegionBox> boxes = detailed_regions(overview, 3, MINIMUM_EDGES / 4);
    if (boxes.empty()) return {assessment(frame, limits, {}), std::nullopt};
    Json regions = Json::array();
    for (const RegionBox& box : boxes) {
      regions.push_back({{"box", box}, {"label", "high-detail area"}});
    }
    return {{{"regions", regions},
             {"reason", "Cells of a 4 x 4 grid over the overview with the most step edges."}},
            "assess"};
  }
  std::vector<FocusMeasure> crops;
  for (size_t i = 1; i < images.size(); ++i) crops.push_back(focus_measure(images[i]));
  Json result = assessment(frame, limits, crops);
  bool clear = std::any_of(crops.begin(), crops.end(), usable);
  if (stage == "first" && !clear) return {result, "locate"};
  return {result, std::nullopt};
}

}  // namespace service
