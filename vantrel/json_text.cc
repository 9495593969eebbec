#include "vantrel/json_text.h"

#include <cmath>

#include "vantrel/errors.h"

namespace vantrel {
namespace {

void refuse_non_finite(const Json& value) {
  if (value.is_number_float()) {
    if (!std::isfinite(value.get<double>())) {
      throw ValidationError("A value could not be saved because it is not a finite number.");
    }
  } else if (value.is_structured()) {
    for (const auto& item : value) refuse_non_finite(item);
  }
}

}  // namespace

std::string json_text(const Json& value) {
  refuse_non_finite(value);
  // nlohmann's object is a std::map<std::string, ...>: byte order of UTF-8 is code-point order.
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::type_error&) {
    throw ValidationError("A value could not be saved because its text is not valid UTF-8.");
  }
}

}  // namespace vantrel
