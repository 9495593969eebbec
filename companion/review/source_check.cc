#include "companion/review/source_check.h"

#include <string>

#include "vantrel/digest.h"
#include "vantrel/errors.h"
#include "vantrel/file_read.h"

namespace companion {

SourceHashes check_sources(const PhotoRow& row, std::string_view changed_message) {
  const auto record = row.photo.get<vantrel::InventoryRecord>();
  SourceHashes hashes = source_hashes(row.root, record);
  if (Json(hashes) != row.source_hashes) {
    throw vantrel::ValidationError(std::string(changed_message));
  }
  return hashes;
}

FileHandle open_checked_primary(const PhotoRow& row, std::string_view changed_message) {
  const auto record = row.photo.get<vantrel::InventoryRecord>();
  FileHandle source = open_source(row.root, record.relative_path);
  vantrel::Sha256 digest;
  vantrel::feed_file(source.get(), digest);
  const auto saved = row.source_hashes.find(record.relative_path);
  if (saved == row.source_hashes.end() || *saved != digest.hex_digest()) {
    throw vantrel::ValidationError(std::string(changed_message));
  }
  return source;
}

}  // namespace companion
