// Building real folders for file tests.
#ifndef TESTS_SUPPORT_FILES_H_
#define TESTS_SUPPORT_FILES_H_

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace testing_support {

// Writes `bytes` to `path`, creating missing parent folders; replaces any existing file.
void write_file(const std::filesystem::path& path, std::string_view bytes = "x");

// The whole content of `path`.
std::string read_file(const std::filesystem::path& path);

// The canonical folder of shared test fixtures ("" when OMBRIEL_SHARED is not set or the
// folder is absent).
std::filesystem::path fixtures();

// Runs `body` on a thread that has dropped the capabilities letting root read and search any
// folder, so a folder with mode 000 cannot be listed even when the tests run as root. Rethrows
// what `body` throws.
void without_read_override(const std::function<void()>& body);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_FILES_H_
