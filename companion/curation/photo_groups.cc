/*
 * Checks that the library exists, gathers its kept signatures by photo id, then passes them with
 * the library's photo rows to group_rows and writes the resulting scenes, each with its bursts
 * nested inside, as JSON.
 */
#include "companion/curation/photo_groups.h"

#include <algorithm>

#include "companion/catalog/photo_signatures.h"
#include "companion/core/errors.h"
#include "companion/curation/grouping.h"

namespace companion {

OrderedJson photo_groups(Store& store, std::string_view library_id) {
  const OrderedJson libraries = store.libraries();
  // Without this check, an unknown id could pass for a library with no photos.
  if (std::none_of(libraries.begin(), libraries.end(),
                   [&](const OrderedJson& library) { return library["id"] == library_id; })) {
    throw NotFoundError("Photo folder was not found.");
  }
  Signatures signatures;
  // A photo with no kept signature gets no entry here, yet its row still goes to group_rows.
  for (const auto& [id, signature] : kept_signatures(store, library_id)) {
    signatures[id] = signature;
  }
  OrderedJson scenes = OrderedJson::array();
  for (const Scene& scene : group_rows(store.photos(library_id), signatures)) {
    OrderedJson bursts = OrderedJson::array();
    for (const BurstSummary& burst : scene.bursts) {
      bursts.push_back({{"id", burst.id}, {"kind", burst.kind}, {"photo_ids", burst.photo_ids}});
    }
    scenes.push_back(
        {{"id", scene.id}, {"photo_ids", scene.photo_ids}, {"bursts", std::move(bursts)}});
  }
  return OrderedJson{{"library_id", library_id}, {"scenes", std::move(scenes)}};
}

}  // namespace companion
