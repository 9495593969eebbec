// libFuzzer target: arbitrary bytes as a photo file must decode or fail with ImageLoadError,
// never crash and never yield an image of the wrong size. The bytes go to a file named
// "input{extension}", the extension taken from LOAD_IMAGE_FUZZ_EXTENSION (default ".jpg"): any
// raster extension reaches every raster decoder (they are chosen by content), ".dng" reaches
// LibRaw.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "vantrel/decode.h"
#include "vantrel/errors.h"

namespace {

const std::filesystem::path& folder() {
  static const std::filesystem::path path = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "load_image_fuzz.XXXXXX");
    return std::filesystem::path(mkdtemp(pattern.data()));
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string name = [] {
    const char* extension = std::getenv("LOAD_IMAGE_FUZZ_EXTENSION");
    return "input" + std::string(extension ? extension : ".jpg");
  }();
  {
    std::ofstream out(folder() / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  vantrel::InventoryRecord record;
  record.relative_path = name;
  try {
    const vantrel::RgbImage image = vantrel::load_image(folder(), record);
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<size_t>(image.width) * image.height * 3) {
      std::abort();
    }
  } catch (const vantrel::ImageLoadError&) {
  }
  std::filesystem::remove(folder() / name);
  return 0;
}
