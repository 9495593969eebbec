/*
 * Reads a member leniently: find also yields end() for a value that is not an object, so that
 * gives the fallback too.
 */
#include "companion/core/json_member.h"

namespace companion {

std::string member_text(const Json& object, std::string_view name, std::string_view fallback) {
  auto found = object.find(name);
  if (found == object.end() || found->is_null()) return std::string(fallback);
  if (found->is_string()) return found->get<std::string>();
  return compact_json(*found);
}

}  // namespace companion
