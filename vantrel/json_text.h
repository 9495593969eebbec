// Canonical JSON text: the one form in which every JSON column, event detail and hashed
// record is written.
#ifndef VANTREL_JSON_TEXT_H_
#define VANTREL_JSON_TEXT_H_

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

namespace vantrel {

using Json = nlohmann::json;

// Returns `value` as JSON with object keys sorted by code point at every depth, no whitespace,
// non-ASCII written as itself, only '"', '\\' and control characters escaped, and numbers in
// their shortest round-tripping form (floating-point always with a '.' or exponent).
// Throws ValidationError for NaN or infinite numbers and for text that is not valid UTF-8.
std::string json_text(const Json& value);

// The truth of a JSON value as the service's dynamic clients read it: null, false, zero, empty
// text, an empty list and an empty object are false; everything else is true.
inline bool truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return !value.empty();
}

// True when every number inside `value`, at any depth, is finite. Works on every nlohmann JSON
// flavour (the ordered one too), because nlohmann silently writes NaN as null.
template <class AnyJson>
bool all_numbers_finite(const AnyJson& value) {
  if (value.is_number_float()) return std::isfinite(value.template get<double>());
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (!all_numbers_finite(item)) return false;
    }
  }
  return true;
}

}  // namespace vantrel

#endif  // VANTREL_JSON_TEXT_H_
