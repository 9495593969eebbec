// The detector model files: their names, the digests they must have, where they are looked for,
// and the digest check that keeps a damaged or substituted file from ever being run.
#ifndef VANTREL_MODELS_H_
#define VANTREL_MODELS_H_

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace vantrel {

// The published YuNet face model (2023mar) and the SHA-256 of its exact bytes.
inline constexpr std::string_view YUNET_MODEL = "face_detection_yunet_2023mar.onnx";
inline constexpr std::string_view YUNET_SHA256 =
    "8f2383e4dd3cfbb4553ea8718107fc0423210dc964f9f4280604804ed2552fa4";
// The published NanoDet COCO model at 416 x 416 input (2022nov) and its SHA-256.
inline constexpr std::string_view NANODET_MODEL = "object_detection_nanodet_2022nov.onnx";
inline constexpr std::string_view NANODET_SHA256 =
    "4b82da9944b88577175ee23a459dce2e26e6e4be573def65b1055dc2d9720186";

// Returns the folder the model files are read from: the one chosen by set_models_folder, or
// else "models" beside the running program (the build and the installation put them there).
// Thread-safe.
std::filesystem::path models_folder();

// Makes models_folder() answer `folder` from now on; an empty path restores the folder beside
// the program. Meant for tests and embedding programs that keep the models elsewhere.
// Thread-safe; detections already running finish with the folder they started with.
void set_models_folder(std::filesystem::path folder);

// One version of a file as the digest cache tells versions apart: its size and modification
// time.
struct ModelFileVersion {
  int64_t size = 0;
  int64_t modified_ns = 0;
  bool operator==(const ModelFileVersion&) const = default;
};

// The version of the file at `path` now. Throws std::runtime_error when it cannot be examined.
// Thread-safe.
ModelFileVersion model_file_version(const std::filesystem::path& path);

// True when the SHA-256 of the file at `path` equals `expected_sha256` (lowercase hex).
// Digests are cached per path together with the file's size and modification time, so an
// unchanged file (matching or not) is hashed once, while a replaced file is hashed again
// without a restart. Throws std::runtime_error when the file cannot be read; a missing file is
// the caller's check to make first. Thread-safe: lookups and stores happen under one lock, the
// hashing outside it.
bool model_matches(const std::filesystem::path& path, std::string_view expected_sha256);

}  // namespace vantrel

#endif  // VANTREL_MODELS_H_
