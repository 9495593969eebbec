// The photo routes: the photo page with its contextual search, one photo by its path, the
// user's corrections and culling marks.
#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "companion/api/photo_images.h"
#include "companion/api/public_photo.h"
#include "companion/api/routes.h"
#include "companion/app/app.h"
#include "companion/catalog/evidence_regions.h"
#include "companion/catalog/marks.h"
#include "companion/core/errors.h"
#include "companion/core/parsing.h"
#include "companion/review/native_frame.h"
#include "companion/search/photo_listing.h"
#include "companion/search/search.h"
#include "companion/search/selection.h"
#include "vantrel/text.h"

namespace companion {
namespace {

constexpr int64_t DEFAULT_LIMIT = 60;
constexpr int64_t MAX_LIMIT = 100;

// The whole-number GET parameter `name` (surrounding whitespace and a sign allowed, values
// beyond 64 bits saturated), or `fallback` when absent. Throws ValidationError
// "{name} must be a whole number." for anything else.
int64_t integer_param(const Request& request, std::string_view name, int64_t fallback) {
  std::string text = request.param(name);
  if (text.empty()) return fallback;
  std::optional<int64_t> value = parse_integer(text);
  if (!value) throw ValidationError(std::string(name) + " must be a whole number.");
  return *value;
}

// The frame's size and the regions the review looked at closely, for the loupe.
Reply photo_frame(App& app, const PhotoRow& row) {
  const std::shared_ptr<const vantrel::RgbImage> frame = native_frame(row);
  OrderedJson regions = OrderedJson::array();
  for (const EvidenceRegions& stage : evidence_regions(app.store, row)) {
    for (const vantrel::PixelBox& box : stage.boxes) {
      regions.push_back({{"stage", stage.stage}, {"box", box}});
    }
  }
  return OrderedJson{
      {"width", frame->width}, {"height", frame->height}, {"regions", std::move(regions)}};
}

// A native-resolution window of the frame at x, y (its top-left corner) of w by h pixels, each
// a required whole number; see clamp_window for how it is fitted into the frame.
Reply photo_region(const PhotoRow& row, const Request& request) {
  auto required = [&](std::string_view name) {
    if (trim_blanks(request.param(name)).empty()) {
      throw ValidationError("x, y, w and h are required whole numbers.");
    }
    return integer_param(request, name, 0);
  };
  const FrameWindow requested{required("x"), required("y"), required("w"), required("h")};
  const std::shared_ptr<const vantrel::RgbImage> frame = native_frame(row);
  return Reply::bytes(window_jpeg(*frame, clamp_window(requested, frame->width, frame->height)),
                      "image/jpeg");
}

bool is_identifier(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Reply photo_page(App& app, const Request& request) {
  auto filter = [&](std::string_view name) {
    return vantrel::first_characters(request.param(name), FILTER_CHARACTERS);
  };
  const std::string library = filter("library"), text = filter("text"), focus = filter("focus"),
                    status = filter("status"), quality = filter("quality");
  const int64_t offset = std::max<int64_t>(0, integer_param(request, "offset", 0));
  const int64_t limit =
      std::clamp<int64_t>(integer_param(request, "limit", DEFAULT_LIMIT), 1, MAX_LIMIT);
  const MarksFilter marked = marks_filter(filter("flag"), filter("rating"));
  const std::string sort = filter("sort");
  if (!sort.empty() && sort != "name" && sort != "captured") {
    throw ValidationError("sort must be name or captured.");
  }
  const std::shared_ptr<const ListedRows> listed = app.listing.rows();
  std::vector<const SearchableRow*> rows;
  std::set<std::string> libraries;
  for (const SearchableRow& entry : listed->rows) {
    const PhotoRow& row = entry.row;
    if ((library.empty() || row.library_id == library) &&
        (status.empty() || status_name(row.status) == status) && passes(marked, row.marks)) {
      rows.push_back(&entry);
      libraries.insert(row.library_id);
    }
  }
  const PhotoIds top =
      top_quality_ids(app.store, std::vector<std::string>(libraries.begin(), libraries.end()));
  const SearchPage page =
      search_rows(rows, {text, focus, quality, top, sort == "captured"}, offset, limit);

  OrderedJson photos = OrderedJson::array();
  for (const SearchMatch& match : page.matches) {
    OrderedJson entry = public_photo(*match.row, {.top_quality = top.contains(match.row->id)});
    entry["why_matched"] = match.why_matched;
    entry["matched_terms"] = match.matched_terms;
    entry["relevance"] = match.score;
    photos.push_back(std::move(entry));
  }
  return OrderedJson{{"total", page.total},
                     {"offset", offset},
                     {"photos", std::move(photos)},
                     {"search",
                      {{"kind", "contextual_metadata"},
                       {"query", page.query},
                       {"filters", {{"focus", page.focus}, {"quality", page.quality}}}}},
                     {"revision", listed->revision}};
}

// "/api/photo/{id}" is the photo in detail, "/api/photo/{id}/preview" and ".../thumbnail" its
// images, ".../frame" and ".../region" its native frame for the loupe. Any id that is not 64
// lowercase hex digits is "Photo was not found."; the row is read before the rest of the path is
// judged, so an unknown id answers the catalog's own message whatever follows it.
Reply photo_path(App& app, const Request& request) {
  std::vector<std::string_view> pieces;
  std::string_view path = request.path;
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    pieces.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (pieces.size() < 4 || !is_identifier(pieces[3])) throw NotFoundError("Photo was not found.");
  const PhotoRow row = app.store.photo(pieces[3]);
  if (pieces.size() == 4) {
    const PhotoIds top = top_quality_ids(app.store, std::vector<std::string>{row.library_id});
    return public_photo(row, {.detail = true, .top_quality = top.contains(row.id)});
  }
  if (pieces.size() == 5 && (pieces[4] == "preview" || pieces[4] == "thumbnail")) {
    return photo_image(app, row, pieces[4] == "preview");
  }
  if (pieces.size() == 5 && pieces[4] == "frame") return photo_frame(app, row);
  if (pieces.size() == 5 && pieces[4] == "region") return photo_region(row, request);
  throw NotFoundError("That local endpoint does not exist.");
}

}  // namespace

void add_photo_routes(RouteTable& table) {
  table.add("GET", "/api/photos", photo_page);
  table.add_prefix("GET", "/api/photo/", photo_path);
  table.add("POST", "/api/edit", [](App& app, const Request& request) -> Reply {
    return public_photo(app.store.edit(request.text("id"), request.body), {.detail = true});
  });
  table.add("POST", "/api/marks", [](App& app, const Request& request) -> Reply {
    return OrderedJson{{"updated", set_marks(app.store, request.body)}};
  });
}

}  // namespace companion
