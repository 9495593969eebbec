// Rounding to the nearest integer with ties going to the even neighbour, the rounding every
// geometric computation of region choice and detection uses, so that a value such as 2842.5
// lands on the same pixel on every platform.
#ifndef VANTREL_ROUNDING_H_
#define VANTREL_ROUNDING_H_

namespace vantrel {

// Returns `value` rounded half to even (2.5 -> 2, 3.5 -> 4, -0.5 -> -0). Infinities and NaN are
// returned unchanged. Thread-safe; assumes the default floating-point rounding mode.
double round_half_even(double value);

}  // namespace vantrel

#endif  // VANTREL_ROUNDING_H_
