// Reading loosely typed members of JSON objects sent by clients, and writing JSON answers that
// are guaranteed to be valid.
#ifndef COMPANION_CORE_JSON_MEMBER_H_
#define COMPANION_CORE_JSON_MEMBER_H_

#include <string>
#include <string_view>

#include "companion/core/errors.h"
#include "vantrel/json_text.h"

namespace companion {

using vantrel::Json;

// Compact JSON text of `value` (a Json or an ordered_json). Throws ValidationError "The answer
// holds a number that is not finite." or "The answer holds text that is not valid UTF-8." rather
// than ever producing text a client cannot parse.
template <typename Value>
std::string compact_json(const Value& value) {
  if (!vantrel::all_numbers_finite(value)) {
    throw ValidationError("The answer holds a number that is not finite.");
  }
  try {
    return value.dump(-1, ' ', false, Value::error_handler_t::strict);
  } catch (const typename Value::type_error&) {
    throw ValidationError("The answer holds text that is not valid UTF-8.");
  }
}

// The member `name` of `object` as text: a string as it is, absent or null as `fallback`, any
// other value as its compact JSON text (so 5 reads "5"). Throws compact_json's errors.
std::string member_text(const Json& object, std::string_view name, std::string_view fallback = "");

}  // namespace companion

#endif  // COMPANION_CORE_JSON_MEMBER_H_
