// Reading the message of an expected failure.
#ifndef TESTS_SUPPORT_REFUSAL_H_
#define TESTS_SUPPORT_REFUSAL_H_

#include <functional>
#include <string>

#include "vantrel/errors.h"

namespace testing_support {

// The message of the `Error` that `action` throws, or "" when it throws none (any other
// exception passes on).
template <typename Error = vantrel::ValidationError>
std::string refusal(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& error) {
    return error.what();
  }
  return "";
}

}  // namespace testing_support

#endif  // TESTS_SUPPORT_REFUSAL_H_
