/*
 * Compares a photo's files with the hashes saved in its catalog row and throws the caller's
 * message when they differ. One call hashes the whole set at once; the other two split the work,
 * so that the primary is hashed in the same read that decodes it and the remaining sources on
 * their own. The calls share no state: what they need comes in with the row.
 */
#include "companion/review/source_check.h"

#include <string>

#include "vantrel/digest.h"
#include "vantrel/errors.h"
#include "vantrel/file_read.h"

namespace companion {

SourceHashes check_sources(const PhotoRow& row, std::string_view changed_message) {
  const auto record = row.photo.get<vantrel::InventoryRecord>();
  SourceHashes hashes = source_hashes(row.root, record);
  // Comparing the whole set as JSON means a path present on one side only counts as a difference,
  // just as a changed hash does.
  if (Json(hashes) != row.source_hashes) {
    throw vantrel::ValidationError(std::string(changed_message));
  }
  return hashes;
}

vantrel::ReducedImage decode_checked_primary(const PhotoRow& row, int max_edge,
                                             const vantrel::DecodeAdmission& admit,
                                             std::string_view changed_message) {
  const auto record = row.photo.get<vantrel::InventoryRecord>();
  const FileHandle source = open_source(row.root, record.relative_path);
  const auto saved = row.source_hashes.find(record.relative_path);
  if (saved == row.source_hashes.end()) {
    throw vantrel::ValidationError(std::string(changed_message));
  }
  vantrel::Sha256 digest;
  vantrel::ReducedImage decoded;
  try {
    if (max_edge > 0) {
      decoded = vantrel::load_reduced(source.get(), record, max_edge, admit, &digest);
    } else {
      decoded.image = vantrel::load_image(source.get(), record, admit, &digest);
      decoded.full = {decoded.image.width, decoded.image.height};
    }
  } catch (const vantrel::ImageLoadError&) {
    // A file that no longer decodes may simply be another file now: that is the answer then.
    digest.restart();
    // The failed decode may have fed only part of the bytes, so the hash is taken anew from the
    // same open handle.
    vantrel::feed_file(source.get(), digest);
    if (*saved != digest.hex_digest()) throw vantrel::ValidationError(std::string(changed_message));
    // The bytes are the scanned ones, so the decode error itself is the answer.
    throw;
  }
  if (*saved != digest.hex_digest()) throw vantrel::ValidationError(std::string(changed_message));
  return decoded;
}

void check_other_sources(const PhotoRow& row, std::string_view changed_message) {
  const auto record = row.photo.get<vantrel::InventoryRecord>();
  for (const std::string& path : record.source_paths) {
    if (path == record.relative_path) continue;
    const auto saved = row.source_hashes.find(path);
    if (saved == row.source_hashes.end() || *saved != file_hash(row.root, path)) {
      throw vantrel::ValidationError(std::string(changed_message));
    }
  }
}

}  // namespace companion
