/*
 * Prepares a catalog row for use elsewhere: it revalidates the pricing frozen on the row, overlays
 * edits on a result, and writes the row out as JSON. to_json copies `row.effective` as it finds it
 * and does not call effective_of, so code that changes `result` or `edits` on a row must recompute
 * `effective` before serialising.
 */
#include "companion/catalog/photo_row.h"

namespace companion {

PricingTerms saved_terms(const PhotoRow& row) {
  return terms(row.processing_mode, row.credit_quote_units, row.pricing_version);
}

Json effective_of(const Json& result, const Json& edits) {
  Json effective = result.is_object() ? result : Json::object();
  if (edits.is_object()) {
    // The overlay is shallow: an edited member replaces the whole value, nested objects included,
    // and a null edit is stored as null. For example, {"a":1,"b":2} with edits {"b":null} gives
    // {"a":1,"b":null}.
    for (const auto& [key, value] : edits.items()) effective[key] = value;
  }
  return effective;
}

Json to_json(const PhotoRow& row) {
  auto optional = [](const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
  };
  return Json{{"id", row.id},
              {"library_id", row.library_id},
              {"relative_path", row.relative_path},
              {"photo", row.photo},
              {"source_hashes", row.source_hashes},
              {"fingerprint", row.fingerprint},
              {"status", status_name(row.status)},
              {"stage", row.stage},
              {"operation_id", optional(row.operation_id)},
              {"continuation", optional(row.continuation)},
              {"first_result", row.first_result},
              {"result", row.result},
              {"edits", row.edits},
              {"stage_responses", row.stage_responses},
              {"error", row.error},
              {"active", row.active},
              {"revision", row.revision},
              {"created", row.created},
              {"updated", row.updated},
              {"processing_mode", row.processing_mode},
              {"credit_quote_units", row.credit_quote_units},
              {"pricing_version", row.pricing_version},
              {"root", row.root},
              {"library_name", row.library_name},
              {"marks", to_json(row.marks)},
              {"camera", row.camera},
              {"effective", row.effective}};
}

}  // namespace companion
