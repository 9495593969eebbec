/*
 * Builds the text of operating-system errors: the system's wording, then what failed.
 */
#include "vantrel/errors.h"

#include <system_error>

namespace vantrel {

std::string os_message(int error) { return std::generic_category().message(error); }

ValidationError os_error(int error, const std::string& what) {
  return ValidationError(os_message(error) + ": " + what);
}

}  // namespace vantrel
