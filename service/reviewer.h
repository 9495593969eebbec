// The local reference reviewer: verdicts measured from the evidence with classical measures,
// never from recognised content. Pure functions; thread-safe.
#ifndef SERVICE_REVIEWER_H_
#define SERVICE_REVIEWER_H_

#include <optional>
#include <string>
#include <vector>

#include "service/measures.h"
#include "vantrel/json_text.h"
#include "vantrel/overview.h"

namespace service {

using vantrel::Json;

inline constexpr char REVIEWER_MODEL[] =
    "The Ombriel local reference reviewer (classical measures, no learned model)";
inline constexpr char REVIEWER_VERSION[] = "measures-3";

// Blur (the spot's standard deviation in native pixels, see FocusMeasure) up to which the
// subject counts as sharp, then as slightly soft; beyond, focus was missed. These hold for a
// frame whose overview is full-sized: vantrel::OVERVIEW_EDGE pixels on its long edge, the size
// the companion shrinks larger photos to. A smaller frame is sent whole and seen whole at its own
// size, where a blur of as many pixels is plainer to the eye: its limits shrink with its long
// edge, down to SMALL_FRAME_SHARP_BLUR (and the soft limit in proportion).
inline constexpr double SHARP_BLUR = 1.2;
inline constexpr double SOFT_BLUR = 1.7;
inline constexpr double SMALL_FRAME_SHARP_BLUR = 0.95;
// A crop needs this many step edges in its subject, in at least MINIMUM_DIRECTIONS directions,
// to be judged: fewer could hide blur in the directions it does not show.
inline constexpr int MINIMUM_EDGES = 40;
inline constexpr int MINIMUM_DIRECTIONS = 3;
// A crop with fewer subject edges than this share of the best-evidenced crop's does not decide.
inline constexpr double SLIGHT_EVIDENCE = 0.1;
// A smear (FocusMeasure::smear) up to SMEAR_ALLOWANCE, plus SMEAR_NOISE_ALLOWANCE per level of
// noise, is the content's own grain, not a movement: noise that the smear's noise floor leaves
// behind lifts the fine detail of the directions with least content most, which looks like a
// fall-off in the others. A movement also leaves the detail across it falling off less than
// MOTION_RATIO times as fast.
inline constexpr double SMEAR_ALLOWANCE = 0.8;
inline constexpr double SMEAR_NOISE_ALLOWANCE = 0.15;
inline constexpr double MOTION_RATIO = 0.75;
// A smear is a movement's only when the crop's step edges blur in a direction within this many
// degrees of it, or another crop smears within as many degrees: a camera's movement is the same
// everywhere in the frame, directional texture is not. A smear left out this way is texture,
// and the blur under it a lens's defocus.
inline constexpr double MOVEMENT_AGREEMENT = 45;
// Blur whose least direction stays above this share of its most is round: a lens's defocus.
inline constexpr double DEFOCUS_RATIO = 0.7;

// The blur limits of a frame whose overview is `width` x `height` pixels: the overview is the
// frame itself unless it is full-sized.
struct FocusLimits {
  double sharp = SHARP_BLUR;
  double soft = SOFT_BLUR;
};
FocusLimits focus_limits(int width, int height);

// The reviewer's answer to one stage: the `result` and the stage it asks for next, if any.
struct StageJudgement {
  Json result;
  std::optional<std::string> next_stage;
};

// Judges one stage from its decoded evidence (the overview first, then the crops):
// "first" and "assess" judge focus on the sharpest subject among the crops that show enough
// step edges ("first" asks for "locate" when none does); "locate" returns the overview's most
// detailed regions and asks for "assess", or finishes with an uncertain verdict when there are
// none.
StageJudgement judge(const std::string& stage, const std::vector<GreyImage>& images);

}  // namespace service

#endif  // SERVICE_REVIEWER_H_
