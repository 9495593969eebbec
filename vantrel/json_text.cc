#include "vantrel/json_text.h"

#include "vantrel/errors.h"

namespace vantrel {

std::string json_text(const Json& value) {
  if (!all_numbers_finite(value)) {
    throw ValidationError("A value could not be saved because it is not a finite number.");
  }
  // nlohmann's object is a std::map<std::string, ...>: byte order of UTF-8 is code-point order.
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::type_error&) {
    throw ValidationError("A value could not be saved because its text is not valid UTF-8.");
  }
}

}  // namespace vantrel
