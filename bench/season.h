// A season of reviewed photos for the benchmarks: weddings, rides, street work, dogs and
// portraits, with captions, keywords and verdicts that vary from photo to photo.
#ifndef BENCH_SEASON_H_
#define BENCH_SEASON_H_

#include <cstdio>
#include <string>

#include "vantrel/json_text.h"

namespace companion {

// The id of photo `i`: 64 hexadecimal digits.
inline std::string season_id(int i) {
  char id[65];
  std::snprintf(id, sizeof id, "%064x", i);
  return id;
}

// Where photo `i` sits in its library: 250 photos to a shoot.
inline std::string season_path(int i) {
  return "2024/Shoot " + std::to_string(i / 250) + "/IMG_" + std::to_string(i) + ".CR3";
}

// The review result of photo `i`.
inline vantrel::Json season_result(int i) {
  static const char* captions[] = {"Bride and groom under the oak at golden hour",
                                   "Cyclist leaning into a wet corner, spray behind the wheel",
                                   "Street café at night, neon on the window",
                                   "Dog mid-jump catching a frisbee on the beach",
                                   "Portrait by the window, soft rim light on the hair"};
  static const char* keywords[][3] = {{"wedding", "couple", "Golden Hour"},
                                      {"Bicycle", "race", "rain"},
                                      {"street", "night", "Café"},
                                      {"dog", "beach", "action"},
                                      {"portrait", "Rim-Light", "indoor"}};
  static const char* focus[] = {"sharp", "slightly_soft", "missed_focus", "uncertain"};
  const int kind = i % 5;
  return {{"focus", focus[i % 4]},
          {"reason", "The eyes are crisp and the lashes resolve clearly."},
          {"blur_type", i % 3 ? "none" : "motion"},
          {"review_reason", "subject is small in the frame"},
          {"description", captions[kind]},
          {"keywords", {keywords[kind][0], keywords[kind][1], keywords[kind][2]}},
          {"subjects", {{{"label", "person"}, {"reason", "main subject, centre"}}}},
          {"quality", {{"score", 0.5}, {"reason", "strong expression and clean background"}}}};
}

}  // namespace companion

#endif  // BENCH_SEASON_H_
