#include "vantrel/rounding.h"

#include <cmath>

namespace vantrel {

double round_half_even(double value) {
  // nearbyint rounds in the current mode, which is round-to-nearest-even unless someone changed
  // it; it never raises the inexact exception, unlike rint.
  return std::nearbyint(value);
}

}  // namespace vantrel
