// Systems whose trash this build cannot reach yet: originals never leave their folder here.
#include <string>

#include "companion/platform/system_trash.h"
#include "vantrel/errors.h"

namespace companion {

bool system_trash_available() { return false; }

std::optional<std::filesystem::path> send_to_trash(const std::filesystem::path&) {
  throw vantrel::ValidationError(std::string(TRASH_UNAVAILABLE));
}

}  // namespace companion
