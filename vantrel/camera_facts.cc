#include "vantrel/camera_facts.h"

#include <libexif/exif-data.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <span>
#include <string_view>
#include <vips/vips8>

#include "vantrel/inventory.h"
#include "vantrel/jpeg_reader.h"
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

// An EXIF field the facts come from: libvips' name for it, and where libexif finds it.
struct ExifField {
  const char* vips_name;
  ExifIfd ifd;
  ExifTag tag;
};
constexpr ExifField DATE_TIME_ORIGINAL{"exif-ifd2-DateTimeOriginal", EXIF_IFD_EXIF,
                                       EXIF_TAG_DATE_TIME_ORIGINAL};
constexpr ExifField DATE_TIME{"exif-ifd0-DateTime", EXIF_IFD_0, EXIF_TAG_DATE_TIME};
constexpr ExifField MAKE{"exif-ifd0-Make", EXIF_IFD_0, EXIF_TAG_MAKE};
constexpr ExifField MODEL{"exif-ifd0-Model", EXIF_IFD_0, EXIF_TAG_MODEL};
constexpr ExifField LENS_MODEL{"exif-ifd2-LensModel", EXIF_IFD_EXIF, static_cast<ExifTag>(0xa434)};
constexpr ExifField EXPOSURE_TIME{"exif-ifd2-ExposureTime", EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_TIME};
constexpr ExifField F_NUMBER{"exif-ifd2-FNumber", EXIF_IFD_EXIF, EXIF_TAG_FNUMBER};
constexpr ExifField ISO_SPEED{"exif-ifd2-ISOSpeedRatings", EXIF_IFD_EXIF,
                              EXIF_TAG_ISO_SPEED_RATINGS};
constexpr ExifField FOCAL_LENGTH{"exif-ifd2-FocalLength", EXIF_IFD_EXIF, EXIF_TAG_FOCAL_LENGTH};

// The facts from a reader's `text` and `number` of each field.
template <typename TextOf, typename NumberOf>
CameraFacts facts_from(const TextOf& text, const NumberOf& number) {
  CameraFacts facts;
  facts.captured = iso_time(text(DATE_TIME_ORIGINAL));
  if (!facts.captured) facts.captured = iso_time(text(DATE_TIME));
  facts.make = text(MAKE);
  facts.model = text(MODEL);
  facts.lens = text(LENS_MODEL);
  facts.exposure = number(EXPOSURE_TIME);
  facts.aperture = number(F_NUMBER);
  facts.iso = number(ISO_SPEED);
  facts.focal_length = number(FOCAL_LENGTH);
  return facts;
}

// The facts of a JPEG's Exif segment ("Exif\0\0" and its TIFF block), parsed by libexif as
// libvips parses it (without libexif's fixes), but reading only the fields asked for.
CameraFacts exif_segment_facts(std::span<const uint8_t> segment) {
  std::unique_ptr<ExifData, void (*)(ExifData*)> data(exif_data_new(), &exif_data_unref);
  if (!data) return {};
  exif_data_unset_option(data.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_load_data(data.get(), segment.data(), static_cast<unsigned>(segment.size()));
  const ExifByteOrder order = exif_data_get_byte_order(data.get());
  auto entry = [&](const ExifField& field) {
    return exif_content_get_entry(data->ifd[field.ifd], field.tag);
  };
  auto text = [&](const ExifField& field) -> std::optional<std::string> {
    const ExifEntry* found = entry(field);
    if (found == nullptr || found->format != EXIF_FORMAT_ASCII || found->data == nullptr) {
      return std::nullopt;
    }
    const auto* characters = reinterpret_cast<const char*>(found->data);
    return trimmed(std::string_view(characters, ::strnlen(characters, found->size)));
  };
  // The first value of a number field; empty for zero or nonsense.
  auto number = [&](const ExifField& field) -> std::optional<double> {
    const ExifEntry* found = entry(field);
    if (found == nullptr || found->data == nullptr || found->components == 0 ||
        found->size < exif_format_get_size(found->format)) {
      return std::nullopt;
    }
    double value = 0;
    switch (found->format) {
      case EXIF_FORMAT_SHORT:
        value = exif_get_short(found->data, order);
        break;
      case EXIF_FORMAT_LONG:
        value = exif_get_long(found->data, order);
        break;
      case EXIF_FORMAT_RATIONAL: {
        const ExifRational rational = exif_get_rational(found->data, order);
        value = double(rational.numerator) / double(rational.denominator);
        break;
      }
      case EXIF_FORMAT_SRATIONAL: {
        const ExifSRational rational = exif_get_srational(found->data, order);
        value = double(rational.numerator) / double(rational.denominator);
        break;
      }
      default:
        return std::nullopt;
    }
    if (!std::isfinite(value) || value <= 0) return std::nullopt;
    return value;
  };
  return facts_from(text, number);
}

// The facts libvips reads from a JPEG, PNG, TIFF or WebP `source`.
CameraFacts raster_facts(const vips::VSource& source) {
  start_vips();
  // Only the formats a photo is decoded from: other content (and libvips' catch-all loaders,
  // dear to try on every file that is none of them) is never parsed, and has no facts.
  const std::optional<vips::VImage> loaded = load_raster(source, VIPS_FAIL_ON_NONE);
  if (!loaded) return {};
  const vips::VImage& image = *loaded;
  return facts_from([&](const ExifField& field) { return exif_text(image, field.vips_name); },
                    [&](const ExifField& field) { return exif_number(image, field.vips_name); });
}

// A JPEG's facts come from the Exif segment libjpeg keeps with the header, which costs a
// fraction of a libvips load; any other raster, or a JPEG whose header libjpeg cannot read,
// goes through libvips. `whole`, when not empty, is the entire file.
CameraFacts raster_facts(int fd, std::string_view whole) {
  std::optional<JpegReader> jpeg;
  if (whole.empty()) {
    jpeg.emplace(fd);
  } else {
    jpeg.emplace(reinterpret_cast<const uint8_t*>(whole.data()), whole.size());
  }
  if (!jpeg->exif_segment().empty()) return exif_segment_facts(jpeg->exif_segment());
  if (jpeg->usable()) return {};  // a JPEG without EXIF
  // libvips reads a duplicate of the descriptor.
  return raster_facts(whole.empty() ? vips::VSource::new_from_descriptor(fd)
                                    : vips::VSource::new_from_memory(whole.data(), whole.size()));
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

CameraFacts read_camera_facts(int fd, const fs::path& name, std::string_view whole) {
  try {
#ifdef VANTREL_HAVE_LIBRAW
    const std::string extension = case_fold(name.extension().string());
    if (std::find(RAW_EXTENSIONS.begin(), RAW_EXTENSIONS.end(), extension) !=
        RAW_EXTENSIONS.end()) {
      return raw_facts(fd);
    }
#endif
    return raster_facts(fd, whole);
  } catch (...) {
    // Facts are a courtesy: a file the decoder cannot open has none, and the review says why.
    return {};
  }
}

}  // namespace vantrel
