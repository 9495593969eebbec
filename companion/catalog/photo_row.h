// One catalog photo as the catalog hands it out.
#ifndef COMPANION_CATALOG_PHOTO_ROW_H_
#define COMPANION_CATALOG_PHOTO_ROW_H_

#include <cstdint>
#include <optional>
#include <string>

#include "companion/catalog/marks.h"
#include "companion/catalog/photo_status.h"
#include "companion/protocol/processing.h"
#include "vantrel/camera_facts.h"
#include "vantrel/json_text.h"

namespace companion {

using vantrel::Json;

// Every column of `photos` with its JSON columns decoded (null or empty text decodes to null,
// except `edits`, which is an empty object when unedited), the library's `root` and
// `library_name`, the culling `marks`, the `camera` facts read at the scan, and `effective`: the
// members of `result` with those of `edits` laid over them, member by member (an empty object when
// both are empty).
struct PhotoRow {
  std::string id;
  std::string library_id;
  std::string relative_path;
  Json photo;          // the InventoryRecord
  Json source_hashes;  // relative path -> SHA-256 hex
  std::string fingerprint;
  PhotoStatus status = PhotoStatus::kReady;
  std::string stage;  // first, locate, assess
  std::optional<std::string> operation_id;
  std::optional<std::string> continuation;
  Json first_result;     // Assessment or null
  Json result;           // Assessment or null
  Json edits;            // LocalEdits or {}
  Json stage_responses;  // stage -> the service's whole reply
  std::string error;
  int64_t active = 1;
  int64_t revision = 0;
  std::string created;
  std::string updated;
  std::string processing_mode = "standard";
  int64_t credit_quote_units = 2;
  int64_t pricing_version = 0;
  std::string root;
  std::string library_name;
  PhotoMarks marks;
  vantrel::CameraFacts camera;
  Json effective = Json::object();
};

// The row as a JSON object with every member above (nulls for absent optionals).
Json to_json(const PhotoRow& row);

// The pricing terms frozen on `row`, validated as by terms().
PricingTerms saved_terms(const PhotoRow& row);

// `result`'s members with `edits`' members laid over them.
Json effective_of(const Json& result, const Json& edits);

}  // namespace companion

#endif  // COMPANION_CATALOG_PHOTO_ROW_H_
