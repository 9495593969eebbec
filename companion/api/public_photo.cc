/*
 * Builds the photo's JSON in two steps: a summary for every caller, then the detail members when
 * the view asks for them. Inventory members, assessments, edits and hashes are checked for their
 * JSON type first, so a value of the wrong type turns into a default and the workbench sees stable
 * types.
 */
#include "companion/api/public_photo.h"

#include "companion/protocol/processing.h"

namespace companion {
namespace {

// The inventory record's member `key` when it has the type `is_type` asks for, else `fallback`.
template <typename IsType>
Json record_member(const PhotoRow& row, const char* key, IsType is_type, Json fallback) {
  if (!row.photo.is_object()) return fallback;
  const auto found = row.photo.find(key);
  // A member of the wrong type counts as missing: a "format" of 5 is answered as "".
  return found != row.photo.end() && is_type(*found) ? *found : fallback;
}

}  // namespace

OrderedJson public_photo(const PhotoRow& row, PhotoView view) {
  const bool edited = row.edits.is_object() && !row.edits.empty();
  // Read for the summary too, so invalid terms fail the whole photo even without detail.
  const PricingTerms terms = saved_terms(row);
  OrderedJson answer = {
      {"id", row.id},
      {"library_id", row.library_id},
      {"relative_path", row.relative_path},
      {"status", status_name(row.status)},
      {"format", record_member(
                     row, "format", [](const Json& v) { return v.is_string(); }, "")},
      {"paired", record_member(
                     row, "paired", [](const Json& v) { return v.is_boolean(); }, false)},
      {"effective", row.effective},
      {"edited", edited},
      {"error", row.error},
      {"updated", row.updated},
      {"top_quality", view.top_quality},
      {"processing_mode", terms.processing_mode},
      {"credit_quote_units", terms.credit_quote_units},
      {"pricing_version", terms.pricing_version},
      {"marks", to_json(row.marks)},
  };
  if (!view.detail) return answer;
  // A missing assessment becomes null, whereas missing edits or hashes become an empty object.
  answer["result"] = row.result.is_object() ? row.result : Json(nullptr);
  answer["initial_result"] = row.first_result.is_object() ? row.first_result : Json(nullptr);
  answer["edits"] = row.edits.is_object() ? row.edits : Json::object();
  answer["source_sha256"] = row.source_hashes.is_object() ? row.source_hashes : Json::object();
  answer["source_paths"] = record_member(
      row, "source_paths", [](const Json& v) { return v.is_array(); }, Json::array());
  answer["root"] = row.root;
  answer["camera"] = Json(row.camera);
  return answer;
}

}  // namespace companion
