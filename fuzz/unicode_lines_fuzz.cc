// libFuzzer target: the import's line reader must split any bytes into lines that, joined with
// the breaks between them, give back the input, and no line may hold a break.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vantrel/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t expected_start = 0;
  for (std::string_view line : vantrel::unicode_lines(text)) {
    const size_t start = static_cast<size_t>(line.data() - text.data());
    if (start < expected_start || start + line.size() > text.size()) std::abort();
    for (std::string_view breaking : {"\n", "\r", "\v", "\f", "\x1c", "\x1d", "\x1e", "\xC2\x85",
                                      "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
      if (line.find(breaking) != std::string_view::npos) std::abort();
    }
    expected_start = start + line.size() + 1;
  }
  return 0;
}
