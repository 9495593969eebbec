/*
 * Hands the unwritten tail of a byte view to write() until nothing is left, retrying calls a
 * signal interrupted.
 */
#include "vantrel/file_write.h"

#include <unistd.h>

#include <cerrno>

#include "vantrel/errors.h"

namespace vantrel {

void write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno, path.string());
    }
    // After 3 of 10 bytes, 7 remain.
    bytes.remove_prefix(static_cast<size_t>(put));
  }
}

}  // namespace vantrel
