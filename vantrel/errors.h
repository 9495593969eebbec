// Error kinds shared by the photo-analysis library and the companion built on it.
//
// The companion turns these into HTTP answers in exactly one place; everything else only
// throws them. Messages are meant for the photographer and are shown unchanged.
#ifndef VANTREL_ERRORS_H_
#define VANTREL_ERRORS_H_

#include <stdexcept>
#include <string>

namespace vantrel {

// Every failure the user can correct: bad input, refused paths, operating-system errors.
class ValidationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A folder or file that the bounded file facility refuses to touch.
class FileSafetyError : public ValidationError {
 public:
  using ValidationError::ValidationError;
};

// XMP that cannot be read or merged; messages are short phrases without a full stop.
class MetadataError : public ValidationError {
 public:
  using ValidationError::ValidationError;
};

// A photo that cannot be listed, read or decoded safely; no verdict may be recorded for it.
// Deliberately not a ValidationError.
class ImageLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The operating system's own wording for the errno value `error`, e.g. "No such file or
// directory". Thread-safe.
std::string os_message(int error);

// The failure of a system call on `what` (usually a path): ValidationError "<os_message>:
// <what>", the form in which every operating-system error reaches the user.
ValidationError os_error(int error, const std::string& what);

}  // namespace vantrel

#endif  // VANTREL_ERRORS_H_
