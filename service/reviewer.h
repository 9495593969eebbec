// The local reference reviewer: verdicts measured from the evidence with classical measures,
// never from recognised content. Pure functions; thread-safe.
#ifndef SERVICE_REVIEWER_H_
#define SERVICE_REVIEWER_H_

#include <optional>
#include <string>
#include <vector>

#include "service/measures.h"
#include "vantrel/json_text.h"

namespace service {

using vantrel::Json;

inline constexpr char REVIEWER_MODEL[] =
    "The Ombriel local reference reviewer (classical measures, no learned model)";
inline constexpr char REVIEWER_VERSION[] = "measures-1";

// Edge widths (pixels, at native resolution) up to which a crop counts as sharp, then soft.
inline constexpr double SHARP_EDGE_WIDTH = 4.0;
inline constexpr double SOFT_EDGE_WIDTH = 6.5;
// A crop with fewer strong edges shows no clear subject to judge.
inline constexpr int MINIMUM_EDGES = 40;

// The reviewer's answer to one stage: the `result` and the stage it asks for next, if any.
struct StageJudgement {
  Json result;
  std::optional<std::string> next_stage;
};

// Judges one stage from its decoded evidence (the overview first, then the crops):
// "first" and "assess" judge focus from the sharpest crop with enough edges ("first" asks for
// "locate" when no crop has enough); "locate" returns the overview's most detailed regions and
// asks for "assess", or finishes with an uncertain verdict when there are none.
StageJudgement judge(const std::string& stage, const std::vector<GreyImage>& images);

}  // namespace service

#endif  // SERVICE_REVIEWER_H_
