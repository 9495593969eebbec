#include "companion/review/source_check.h"

#include <string>

#include "vantrel/errors.h"

namespace companion {

SourceHashes check_sources(const PhotoRow& row, std::string_view changed_message) {
  const auto record = row.photo.get<vantrel::InventoryRecord>();
  SourceHashes hashes = source_hashes(row.root, record);
  if (Json(hashes) != row.source_hashes) {
    throw vantrel::ValidationError(std::string(changed_message));
  }
  return hashes;
}

}  // namespace companion
