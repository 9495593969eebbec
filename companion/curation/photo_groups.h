// The scenes and bursts of one library's photos as the workbench stacks them in its grid.
#ifndef COMPANION_CURATION_PHOTO_GROUPS_H_
#define COMPANION_CURATION_PHOTO_GROUPS_H_

#include <string_view>

#include "companion/catalog/store.h"

namespace companion {

// {library_id, scenes: [{id, photo_ids, bursts: [{id, kind, photo_ids}]}]} for the library's
// active photos in any status, grouped by group_rows with the thumbnail signatures kept for
// their current sources (none is computed here). Throws NotFoundError "Photo folder was not
// found." for an unknown library. Reads only; thread-safe.
OrderedJson photo_groups(Store& store, std::string_view library_id);

}  // namespace companion

#endif  // COMPANION_CURATION_PHOTO_GROUPS_H_
