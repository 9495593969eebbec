// What the camera wrote about a frame: when it was taken, with what, and how it was exposed.
#ifndef VANTREL_CAMERA_FACTS_H_
#define VANTREL_CAMERA_FACTS_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/json_text.h"

namespace vantrel {

// Every member is empty when the file does not say.
struct CameraFacts {
  std::optional<std::string> captured;  // the camera's clock, "YYYY-MM-DDTHH:MM:SS" (no zone)
  std::optional<std::string> make;
  std::optional<std::string> model;
  std::optional<std::string> lens;
  std::optional<double> exposure;  // seconds
  std::optional<double> aperture;  // the f-number
  std::optional<double> iso;
  std::optional<double> focal_length;  // millimetres

  bool operator==(const CameraFacts&) const = default;
};

// {"captured", "make", "model", "lens", "exposure", "aperture", "iso", "focal_length"}, null for
// each empty member; from_json reads the same shape (a missing or null member stays empty).
void to_json(Json& json, const CameraFacts& facts);
void from_json(const Json& json, CameraFacts& facts);

// Reads the facts from the metadata of the photo open as `fd`, from its first byte, without
// decoding pixels: EXIF of JPEG (through libexif), TIFF, PNG and WebP (through libvips), or the
// RAW header through LibRaw when `name` has a RAW extension. `whole`, when not empty, is the
// file's entire content as the caller already read it from `fd`; a JPEG or other raster is then
// parsed from it instead of being read again. The caller keeps owning `fd`, whose offset may
// move. A file without metadata, or one that cannot be read, gives empty facts: never throws.
// Thread-safe.
CameraFacts read_camera_facts(int fd, const std::filesystem::path& name,
                              std::string_view whole = {});

}  // namespace vantrel

#endif  // VANTREL_CAMERA_FACTS_H_
