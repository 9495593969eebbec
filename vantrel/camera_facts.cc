#include "vantrel/camera_facts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string_view>
#include <vips/vips8>

#include "vantrel/inventory.h"
#include "vantrel/text.h"
#include "vantrel/vips_runtime.h"

#ifdef VANTREL_HAVE_LIBRAW
#include <libraw/libraw.h>
#endif

namespace vantrel {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// libvips shows an EXIF field as "value (shown value, Type, n components, m bytes)".
std::optional<std::string> exif_field(const vips::VImage& image, const char* name) {
  VipsImage* raw = image.get_image();
  const char* text = nullptr;
  if (vips_image_get_typeof(raw, name) == 0 || vips_image_get_string(raw, name, &text) != 0 ||
      text == nullptr) {
    return std::nullopt;
  }
  return std::string(text);
}

// The value of a text field: its own characters, which libvips repeats inside the brackets.
std::optional<std::string> exif_text(const vips::VImage& image, const char* name) {
  const std::optional<std::string> field = exif_field(image, name);
  if (!field) return std::nullopt;
  const std::string_view text = *field;
  for (size_t at = text.find(" ("); at != std::string_view::npos; at = text.find(" (", at + 1)) {
    const std::string_view value = text.substr(0, at);
    if (text.substr(at + 2).starts_with(std::string(value) + ", ")) return trimmed(value);
  }
  return std::nullopt;
}

// The value of a number field, "400" or a rational "1/200"; empty for zero or nonsense.
std::optional<double> exif_number(const vips::VImage& image, const char* name) {
  const std::optional<std::string> field = exif_field(image, name);
  if (!field) return std::nullopt;
  double numerator = 0, denominator = 1;
  char slash = 0;
  const int read = std::sscanf(field->c_str(), "%lf%c%lf", &numerator, &slash, &denominator);
  if (read < 1) return std::nullopt;
  if (read == 3 && slash != '/') denominator = 1;
  const double value = read == 3 ? numerator / denominator : numerator;
  if (!std::isfinite(value) || value <= 0) return std::nullopt;
  return value;
}

// "2024:06:15 19:04:11" -> "2024-06-15T19:04:11"; empty for anything else (cameras without a
// set clock write zeros or blanks).
std::optional<std::string> iso_time(const std::optional<std::string>& exif) {
  if (!exif) return std::nullopt;
  int year, month, day, hour, minute, second;
  if (std::sscanf(exif->c_str(), "%4d:%2d:%2d %2d:%2d:%2d", &year, &month, &day, &hour, &minute,
                  &second) != 6 ||
      year < 1900 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute,
                second);
  return std::string(text);
}

CameraFacts raster_facts(int fd) {
  start_vips();
  CameraFacts facts;
  // Only the formats a photo is decoded from: other content (and libvips' catch-all loaders,
  // dear to try on every file that is none of them) is never parsed, and has no facts. libvips
  // reads a duplicate of the descriptor.
  const std::optional<vips::VImage> loaded =
      load_raster(vips::VSource::new_from_descriptor(fd), VIPS_FAIL_ON_NONE);
  if (!loaded) return facts;
  const vips::VImage& image = *loaded;
  facts.captured = iso_time(exif_text(image, "exif-ifd2-DateTimeOriginal"));
  if (!facts.captured) facts.captured = iso_time(exif_text(image, "exif-ifd0-DateTime"));
  facts.make = exif_text(image, "exif-ifd0-Make");
  facts.model = exif_text(image, "exif-ifd0-Model");
  facts.lens = exif_text(image, "exif-ifd2-LensModel");
  facts.exposure = exif_number(image, "exif-ifd2-ExposureTime");
  facts.aperture = exif_number(image, "exif-ifd2-FNumber");
  facts.iso = exif_number(image, "exif-ifd2-ISOSpeedRatings");
  facts.focal_length = exif_number(image, "exif-ifd2-FocalLength");
  return facts;
}

#ifdef VANTREL_HAVE_LIBRAW
CameraFacts raw_facts(int fd) {
  auto raw = std::make_unique<LibRaw>();
  CameraFacts facts;
  // LibRaw opens files by name only. The descriptor's own name reaches the very file that is
  // open, never whatever has taken its path since, and it reads only the header it needs.
#ifdef __linux__
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
#else
  const std::string self = "/dev/fd/" + std::to_string(fd);
#endif
  if (raw->open_file(self.c_str()) != LIBRAW_SUCCESS) return facts;
  const auto& data = raw->imgdata;
  auto text = [](const char* value) { return trimmed(value); };
  auto positive = [](double value) -> std::optional<double> {
    return std::isfinite(value) && value > 0 ? std::optional(value) : std::nullopt;
  };
  facts.make = text(data.idata.make);
  facts.model = text(data.idata.model);
  facts.lens = text(data.lens.Lens);
  facts.exposure = positive(data.other.shutter);
  facts.aperture = positive(data.other.aperture);
  facts.iso = positive(data.other.iso_speed);
  facts.focal_length = positive(data.other.focal_len);
  if (data.other.timestamp > 0) {
    // LibRaw turned the camera's wall clock into a time through the local zone; turn it back.
    std::tm local{};
    const std::time_t stamp = data.other.timestamp;
    if (localtime_r(&stamp, &local) != nullptr) {
      char buffer[32];
      std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
      facts.captured = buffer;
    }
  }
  return facts;
}
#endif

template <typename T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

template <typename T>
void read_optional(const Json& json, const char* name, std::optional<T>& field) {
  const auto found = json.find(name);
  if (found != json.end() && !found->is_null()) field = found->get<T>();
}

}  // namespace

void to_json(Json& json, const CameraFacts& facts) {
  json = Json{{"captured", optional_json(facts.captured)},
              {"make", optional_json(facts.make)},
              {"model", optional_json(facts.model)},
              {"lens", optional_json(facts.lens)},
              {"exposure", optional_json(facts.exposure)},
              {"aperture", optional_json(facts.aperture)},
              {"iso", optional_json(facts.iso)},
              {"focal_length", optional_json(facts.focal_length)}};
}

void from_json(const Json& json, CameraFacts& facts) {
  facts = CameraFacts{};
  if (!json.is_object()) return;
  read_optional(json, "captured", facts.captured);
  read_optional(json, "make", facts.make);
  read_optional(json, "model", facts.model);
  read_optional(json, "lens", facts.lens);
  read_optional(json, "exposure", facts.exposure);
  read_optional(json, "aperture", facts.aperture);
  read_optional(json, "iso", facts.iso);
  read_optional(json, "focal_length", facts.focal_length);
}

CameraFacts read_camera_facts(int fd, const fs::path& name) {
  try {
#ifdef VANTREL_HAVE_LIBRAW
    const std::string extension = case_fold(name.extension().string());
    if (std::find(RAW_EXTENSIONS.begin(), RAW_EXTENSIONS.end(), extension) !=
        RAW_EXTENSIONS.end()) {
      return raw_facts(fd);
    }
#endif
    return raster_facts(fd);
  } catch (...) {
    // Facts are a courtesy: a file the decoder cannot open has none, and the review says why.
    return {};
  }
}

}  // namespace vantrel
