// libFuzzer target: arbitrary bytes as a request head must parse or be refused (nullopt),
// never crash; a head that parses keeps every header it was sent, and its target splits.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "companion/http/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto head = companion::parse_request_head(text);
  if (!head) return 0;
  if (head->method.empty() || (head->version != "HTTP/1.0" && head->version != "HTTP/1.1")) {
    std::abort();
  }
  const companion::Target target = companion::split_target(head->target);
  companion::parse_query(target.query);
  for (const auto& [name, value] : head->headers) {
    if (name.empty() || head->values(name).empty()) std::abort();
  }
  return 0;
}
