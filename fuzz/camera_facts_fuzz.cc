// libFuzzer target: arbitrary bytes as a photo must give the same camera facts whether they
// are read from the open file (as for a large photo) or from memory (as the scan reads a small
// one), never crash and never read past the file's end.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "vantrel/camera_facts.h"

namespace {

const std::filesystem::path& file() {
  static const std::filesystem::path path = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "camera_facts_fuzz.XXXXXX");
    return std::filesystem::path(mkdtemp(pattern.data())) / "input.jpg";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;  // an empty `whole` means "read the file": nothing to compare
  const int fd = ::open(file().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  const std::string_view whole(reinterpret_cast<const char*>(data), size);
  const vantrel::CameraFacts from_file = vantrel::read_camera_facts(fd, file().filename());
  const vantrel::CameraFacts from_memory = vantrel::read_camera_facts(fd, file().filename(), whole);
  ::close(fd);
  if (from_file != from_memory) std::abort();
  return 0;
}
