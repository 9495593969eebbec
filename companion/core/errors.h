// The companion's error kinds. Operations throw them; the local server's error mapping is the
// only place that turns them into HTTP statuses.
#ifndef COMPANION_CORE_ERRORS_H_
#define COMPANION_CORE_ERRORS_H_

#include <stdexcept>
#include <string>

#include "vantrel/errors.h"

namespace companion {

using vantrel::FileSafetyError;
using vantrel::ImageLoadError;
using vantrel::MetadataError;
using vantrel::ValidationError;

// Another companion process holds the workspace lock.
class WorkspaceBusy : public ValidationError {
 public:
  WorkspaceBusy() : ValidationError("This workspace is already open in another companion.") {}
};

// A review speed or price the service no longer honours. A ValidationError to every caller; the
// review queue tells it apart so that photos the service never saw can be priced again.
class PricingUnavailable : public ValidationError {
 public:
  using ValidationError::ValidationError;
};

// A photo, library, plan or route that does not exist; answered as 404.
class NotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a failure talking to the review service tells the review pipeline besides its message.
struct CloudErrorDetail {
  int status = 0;                       // HTTP status that caused it; 0 when none applies
  std::string code;                     // the service's machine-readable code
  bool new_operation_required = false;  // the service will not continue this review operation
  bool retryable = false;               // the same request may be tried again
  double retry_after = 0;               // seconds, already bounded to 0..5
  bool continue_queue = false;          // the rest of the queue may go on
};

// Any failure talking to the review service, with the retry hints the review pipeline acts on.
class CloudError : public std::runtime_error {
 public:
  explicit CloudError(const std::string& message, CloudErrorDetail detail = {})
      : std::runtime_error(message),
        status(detail.status),
        code(std::move(detail.code)),
        new_operation_required(detail.new_operation_required),
        retryable(detail.retryable),
        retry_after(detail.retry_after),
        continue_queue(detail.continue_queue) {}

  int status;                   // HTTP status that caused it; 0 when none applies
  std::string code;             // the service's machine-readable code
  bool new_operation_required;  // the service will not continue this review operation
  bool retryable;               // the same request may be tried again
  double retry_after;           // seconds, already bounded to 0..5
  bool continue_queue;          // the rest of the queue may go on
};

// The disk holding the library is full. Not a fault of the request, but one the user must act
// on, so its message reaches the user.
class DiskFullError : public std::runtime_error {
 public:
  DiskFullError()
      : std::runtime_error(
            "The disk holding your library is full. Free some space on it, then try again. Your "
            "saved library is still available.") {}
};

// Too many large photos were being opened at once for this one to wait its turn. Nothing is
// wrong with the photo; asking again later succeeds. Answered as 503.
class DecodeBusy : public std::runtime_error {
 public:
  DecodeBusy()
      : std::runtime_error(
            "Too many large photos are being opened at once. Try again in a moment.") {}
};

// The user paused or cancelled while a review waited between two service attempts.
class ReviewInterrupted : public std::runtime_error {
 public:
  ReviewInterrupted() : std::runtime_error("The review was interrupted.") {}
};

}  // namespace companion

#endif  // COMPANION_CORE_ERRORS_H_
