/*
 * Writes and reads whole files, locates the shared fixtures folder, and runs a callback with
 * reduced file access rights.
 */
#include "tests/support/files.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace testing_support {

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened reads as "", not as an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::filesystem::path fixtures() {
  const char* shared = std::getenv("OMBRIEL_SHARED");
  if (shared == nullptr || *shared == '\0') return {};
  // Given an error_code, canonical reports an absent folder here instead of throwing.
  std::error_code missing;
  const auto folder =
      std::filesystem::canonical(std::filesystem::path(shared) / "fixtures", missing);
  return missing ? std::filesystem::path() : folder;
}

void without_read_override(const std::function<void()>& body) {
  std::exception_ptr failure;
  std::thread worker([&] {
    // Capabilities are per thread on Linux: only this short-lived thread loses them.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) == 0) {
      // Both capability numbers are below 32, so their bits lie in the first of the two data
      // elements.
      data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
      ::syscall(SYS_capset, &header, data);
    }
    try {
      body();
    } catch (...) {
      // An exception escaping a thread's function would terminate the process, so it is stored and
      // rethrown in the caller after the join.
      failure = std::current_exception();
    }
  });
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace testing_support
