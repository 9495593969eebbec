// Thumbnail signatures: each photo's difference hash (see vantrel/difference_hash.h), kept in
// the `photo_signatures` table with the fingerprint of the sources its thumbnail was made from
// and the version of the hash that made it, so that ranking and grouping never decode
// thumbnails again. A signature counts only while that fingerprint is still the photo's own and
// that version the current one (vantrel::DIFFERENCE_HASH_VERSION): once a rescan finds the
// sources changed, or the hash changes, the kept signature is ignored until one is made anew.
#ifndef COMPANION_CATALOG_PHOTO_SIGNATURES_H_
#define COMPANION_CATALOG_PHOTO_SIGNATURES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace companion {

class Store;

// Keeps `signature`, made by the current difference hash, as the signature of photo
// `photo_id`'s thumbnail made from the sources with fingerprint `fingerprint`, replacing what the
// photo had. An unknown photo id keeps nothing. The write is not flushed to disk before this
// returns: a crash may lose it, never the catalog's consistency (the signature is then made again
// when it is needed). Own use; thread-safe. Throws DatabaseError.
void keep_signature(Store& store, std::string_view photo_id, std::string_view fingerprint,
                    uint64_t signature);

// The kept signatures of the library's active photos whose fingerprint is still the one the
// signature was made from and whose hash version is the current one, by photo id. One use;
// thread-safe. Throws DatabaseError.
std::unordered_map<std::string, uint64_t> kept_signatures(Store& store,
                                                          std::string_view library_id);

}  // namespace companion

#endif  // COMPANION_CATALOG_PHOTO_SIGNATURES_H_
