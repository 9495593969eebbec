// Thumbnail signatures: each photo's difference hash (see vantrel/difference_hash.h), kept in
// the `photo_signatures` table with the fingerprint of the sources its thumbnail was made from,
// so that ranking and grouping never decode thumbnails again. A signature counts only while
// that fingerprint is still the photo's own: once a rescan finds the sources changed, the kept
// signature is ignored until one is made from the new thumbnail.
#ifndef COMPANION_CATALOG_PHOTO_SIGNATURES_H_
#define COMPANION_CATALOG_PHOTO_SIGNATURES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace companion {

class Store;

// Keeps `signature` as the signature of photo `photo_id`'s thumbnail made from the sources with
// fingerprint `fingerprint`, replacing what the photo had. An unknown photo id keeps nothing.
// Own use; thread-safe. Throws DatabaseError.
void keep_signature(Store& store, std::string_view photo_id, std::string_view fingerprint,
                    uint64_t signature);

// The kept signatures of the library's active photos whose fingerprint is still the one the
// signature was made from, by photo id. One use; thread-safe. Throws DatabaseError.
std::unordered_map<std::string, uint64_t> kept_signatures(Store& store,
                                                          std::string_view library_id);

}  // namespace companion

#endif  // COMPANION_CATALOG_PHOTO_SIGNATURES_H_
