#include "vantrel/camera_facts.h"

#include <libexif/exif-data.h>
#include <unistd.h>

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

// What the segments of a JPEG say before its first scan.
struct JpegSegments {
  bool jpeg = false;      // the segments read as a JPEG's, up to its scan or its Exif segment
  std::string_view exif;  // the first Exif APP1 payload, from "Exif\0\0"; or empty
};

// Reads the segments of a JPEG as a decoder does before the first scan, through
// `read_at(offset, size)`, which gives the file's bytes there (fewer where it ends) and keeps
// them until its next call; the Exif payload found is such a view. Setting up a decoder costs
// many times what finding a segment by the lengths of the ones before it does.
template <typename ReadAt>
JpegSegments jpeg_segments(const ReadAt& read_at) {
  static constexpr std::string_view kExifHeader("Exif\0\0", 6);
  JpegSegments segments;
  if (read_at(0, 2) != "\xff\xd8") return segments;
  uint64_t at = 2;
  for (;;) {
    // A marker is 0xff, any number of fill bytes 0xff, then its code.
    const std::string_view start = read_at(at, 1);
    if (start != "\xff") return segments;
    uint8_t marker = 0xff;
    while (marker == 0xff) {
      const std::string_view code = read_at(++at, 1);
      if (code.empty()) return segments;
      marker = static_cast<uint8_t>(code[0]);
    }
    ++at;
    if (marker == 0xda || marker == 0xd9) {  // the scan begins, or the image ends already
      segments.jpeg = true;
      return segments;
    }
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue;  // has no length
    const std::string_view length_bytes = read_at(at, 2);
    if (length_bytes.size() < 2) return segments;
    const size_t length =
        size_t{static_cast<uint8_t>(length_bytes[0])} << 8 | static_cast<uint8_t>(length_bytes[1]);
    if (length < 2) return segments;
    if (marker == 0xe1 && length - 2 >= kExifHeader.size() &&
        read_at(at + 2, kExifHeader.size()) == kExifHeader) {
      const std::string_view payload = read_at(at + 2, length - 2);
      if (payload.size() < length - 2) return segments;
      segments.jpeg = true;
      segments.exif = payload;
      return segments;
    }
    at += length;
  }
}

// A JPEG's facts come from its Exif segment, found without decoding anything: from `whole`
// when the caller holds the entire file, else read from `fd`. Any other raster goes through
// libvips.
CameraFacts raster_facts(int fd, std::string_view whole) {
  // The file is read in windows, so that walking a segment or a run of fill bytes costs no
  // read of its own.
  constexpr size_t kWindow = size_t{64} << 10;
  std::string window;
  uint64_t window_at = 0;
  const auto read_at = [&](uint64_t offset, size_t size) -> std::string_view {
    if (!whole.empty()) return offset < whole.size() ? whole.substr(offset, size) : "";
    if (offset < window_at || offset + size > window_at + window.size()) {
      window.resize(std::max(size, kWindow));
      const ssize_t got = ::pread(fd, window.data(), window.size(), static_cast<off_t>(offset));
      window.resize(got > 0 ? static_cast<size_t>(got) : 0);
      window_at = offset;
    }
    return std::string_view(window).substr(offset - window_at, size);
  };
  const JpegSegments segments = jpeg_segments(read_at);
  if (!segments.exif.empty()) {
    return exif_segment_facts(
        {reinterpret_cast<const uint8_t*>(segments.exif.data()), segments.exif.size()});
  }
  if (segments.jpeg) return {};  // a JPEG without EXIF
  if (!whole.empty()) {
    return raster_facts(vips::VSource::new_from_memory(whole.data(), whole.size()));
  }
  // libvips reads a duplicate of the descriptor.
  return raster_facts(vips::VSource::new_from_descriptor(fd));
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
