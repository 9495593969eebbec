// libFuzzer target: arbitrary bytes as an existing sidecar must merge or be refused with
// MetadataError, never crash; whatever merges must merge again to the very same bytes and
// invalidate cleanly.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vantrel/errors.h"
#include "vantrel/xmp_merge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vantrel::Json result = vantrel::Json::parse(R"({
    "focus": "slightly_soft", "blur_type": "motion", "model": "m", "prompt_version": "p",
    "assessed_at": "2025-01-01T00:00:00Z", "reason": "r", "subjects": [],
    "keywords": ["a|b", "ü"], "review_reason": "check", "override": {"decision": "keep"},
    "marks": {"rating": -1, "label": "Blue"}})");
  const std::string original(reinterpret_cast<const char*>(data), size);
  for (const char* profile : {"standard", "capture_one"}) {
    std::string merged;
    try {
      merged = vantrel::merge_sidecar_bytes(original, result, profile, "replace");
    } catch (const vantrel::MetadataError&) {
      continue;
    }
    if (vantrel::merge_sidecar_bytes(merged, result, profile, "replace") != merged) std::abort();
    const std::string cleared = vantrel::invalidated_sidecar_bytes(merged);
    if (vantrel::invalidated_sidecar_bytes(cleared) != cleared) std::abort();
  }
  return 0;
}
