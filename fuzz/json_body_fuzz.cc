// libFuzzer target: arbitrary bytes as a POST body must give a JSON object or a ValidationError,
// never crash, never another exception (which the server would answer 500).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "companion/core/errors.h"
#include "companion/http/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const auto value =
        companion::parse_json_body(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value.is_object()) std::abort();
    value.dump(-1, ' ', false, vantrel::Json::error_handler_t::replace);
  } catch (const companion::ValidationError&) {
  }
  return 0;
}
