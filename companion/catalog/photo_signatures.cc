#include "companion/catalog/photo_signatures.h"

#include <bit>

#include "companion/catalog/store.h"
#include "vantrel/difference_hash.h"

namespace companion {

// SQLite integers are signed, so the 64 bits are kept as their two's-complement reading.
void keep_signature(Store& store, std::string_view photo_id, std::string_view fingerprint,
                    uint64_t signature) {
  // A signature can be taken again from its thumbnail, and a thumbnail the grid waits for is
  // answered only after this write: a flush to a busy disk would hold it up by up to 100 ms.
  store.connection(
      [&](Connection& db) {
        db.run(
            "INSERT OR REPLACE INTO photo_signatures "
            "(photo_id, fingerprint, signature, hash_version) "
            "SELECT id, ?, ?, ? FROM photos WHERE id = ?",
            fingerprint, std::bit_cast<int64_t>(signature), vantrel::DIFFERENCE_HASH_VERSION,
            photo_id);
      },
      Store::Flush::kDeferred);
}

std::unordered_map<std::string, uint64_t> kept_signatures(Store& store,
                                                          std::string_view library_id) {
  return store.connection([&](Connection& db) {
    Statement rows = db.query(
        "SELECT photo_signatures.photo_id, photo_signatures.signature FROM photo_signatures "
        "JOIN photos ON photos.id = photo_signatures.photo_id "
        "AND photos.fingerprint = photo_signatures.fingerprint "
        "WHERE photos.library_id = ? AND photos.active = 1 AND photo_signatures.hash_version = ?",
        library_id, vantrel::DIFFERENCE_HASH_VERSION);
    std::unordered_map<std::string, uint64_t> signatures;
    while (rows.step()) {
      signatures.emplace(rows.text(0), std::bit_cast<uint64_t>(rows.integer(1)));
    }
    return signatures;
  });
}

}  // namespace companion
