// Writing bytes to an open file, whatever the system hands back in pieces.
#ifndef VANTREL_FILE_WRITE_H_
#define VANTREL_FILE_WRITE_H_

#include <filesystem>
#include <string_view>

namespace vantrel {

// Writes every byte of `bytes` to `fd`, going on after short writes and interruptions. Throws
// ValidationError (os_error, naming `path`) when the system refuses, e.g. a full disk; what was
// written before stays written. Leaves `fd` open.
void write_all(int fd, std::string_view bytes, const std::filesystem::path& path);

}  // namespace vantrel

#endif  // VANTREL_FILE_WRITE_H_
