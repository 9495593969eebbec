// Which photos the workbench's lists and bulk actions work on. Listing and bulk actions share
// one set of match rules (the contextual search), so an action acts on exactly the photos the
// user sees listed.
#ifndef COMPANION_SEARCH_SELECTION_H_
#define COMPANION_SEARCH_SELECTION_H_

#include <string>
#include <vector>

#include "companion/catalog/photo_row.h"
#include "companion/catalog/store.h"
#include "companion/search/search.h"

namespace companion {

// Every text filter of a listing or a selection is cut to this many characters.
inline constexpr size_t FILTER_CHARACTERS = 500;

// The ids of the photos on the valid Top quality shortlists of the libraries `library_ids`
// (repeats allowed): the photo ids of every valid stored shortlist. Thread-safe.
PhotoIds top_quality_ids(Store& store, const std::vector<std::string>& library_ids);

// top_quality_ids over the libraries of `rows`.
PhotoIds top_quality_ids(Store& store, const std::vector<PhotoRow>& rows);

// The photos a bulk action works on, from the request object `value`: with a non-null `ids`
// member, Store::select of `value` and `complete`; otherwise the active photos that the object
// `filter` (members library, text, focus, status, quality, flag and rating, each read as text and
// cut to 500 characters; absent or empty means no filter) matches, in listing order, and with
// `complete` only reviewed ones. Throws ValidationError "Invalid photo selection." for a filter
// that is not an object, "There are no matching photos for this action." when nothing is left,
// the search's and the marks' filter messages, and what Store::select throws. Thread-safe.
std::vector<PhotoRow> select(Store& store, const Json& value, bool complete = false);

}  // namespace companion

#endif  // COMPANION_SEARCH_SELECTION_H_
