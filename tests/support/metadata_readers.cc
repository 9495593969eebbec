/*
 * Runs exiftool and exiv2 as child processes and turns what they print into a JSON object or a map
 * from key to value. Both readers go through run(), which finds the program on PATH, collects its
 * output in a temporary file and sets a time limit. Problems are reported through non-fatal gtest
 * checks, so the calling test goes on with whatever could be read.
 */
#include "tests/support/metadata_readers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "companion/core/process.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

namespace testing_support {
namespace {

struct Output {
  int status = -1;
  std::string text;
};

Output run(std::string_view name, const std::vector<std::string>& arguments) {
  const char* path = std::getenv("PATH");
  const std::filesystem::path program = companion::find_program(name, path ? path : "");
  // A program that is not found gives the default Output, whose status -1 fails the callers' check
  // for 0.
  if (program.empty()) return {};
  TempFolder folder;
  const std::filesystem::path out = folder / "out";
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  const int pid =
      companion::start_process(program, arguments, {.own_group = true, .output_fd = fd});
  ::close(fd);
  // An empty status after 60 seconds leads to ending the process group, which own_group asked for
  // so that helpers started by the program end too. The result then carries -1.
  std::optional<int> status = companion::wait_process(pid, std::chrono::seconds(60));
  if (!status) companion::end_process_group(pid);
  companion::reap_process(pid);
  return {status.value_or(-1), read_file(out)};
}

}  // namespace

bool metadata_readers_installed() {
  const char* path = std::getenv("PATH");
  return !companion::find_program("exiftool", path ? path : "").empty() &&
         !companion::find_program("exiv2", path ? path : "").empty();
}

vantrel::Json exiftool_tags(const std::filesystem::path& sidecar) {
  const Output output = run("exiftool", {"-json", "-G1", "-a", "-XMP:all", "-ExifTool:Warning",
                                         "-ExifTool:Error", sidecar.string()});
  EXPECT_EQ(output.status, 0) << output.text;
  // With exceptions turned off, text that is not JSON gives a discarded value. That is no array,
  // so it ends in the failure below, which shows the raw output.
  const vantrel::Json parsed = vantrel::Json::parse(output.text, nullptr, false);
  if (!parsed.is_array() || parsed.size() != 1) {
    ADD_FAILURE() << "exiftool answered: " << output.text;
    return vantrel::Json::object();
  }
  vantrel::Json tags = parsed[0];
  // Minor warnings are exiftool quietly repairing what the original already had.
  EXPECT_FALSE(tags.contains("ExifTool:Warning") &&
               !tags["ExifTool:Warning"].get<std::string>().starts_with("[minor]"))
      << tags.dump();
  tags.erase("ExifTool:Warning");
  EXPECT_FALSE(tags.contains("ExifTool:Error")) << tags.dump();
  tags.erase("SourceFile");
  return tags;
}

// The path is handed to the shell as "$1" (the second "sh" fills $0), so spaces or quotes in it
// are not parsed as shell text.
std::map<std::string, std::string> exiv2_tags(const std::filesystem::path& sidecar) {
  // exiv2 reports a packet it cannot read on standard error and still exits with 0.
  const Output output = run("sh", {"-c", "exec exiv2 -PXkv \"$1\" 2>&1", "sh", sidecar.string()});
  EXPECT_EQ(output.status, 0) << output.text;
  std::map<std::string, std::string> tags;
  std::istringstream lines(output.text);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.starts_with("Error") || line.starts_with("Warning")) << output.text;
    // The key ends at the first space and the value starts at the next other character:
    // "Xmp.xmp.Rating   3" gives "Xmp.xmp.Rating" and "3". Later spaces stay in the value, a line
    // without a space is skipped, and a repeated key keeps its last value.
    const size_t gap = line.find(' ');
    if (gap == std::string::npos) continue;
    const size_t value = line.find_first_not_of(' ', gap);
    tags[line.substr(0, gap)] = value == std::string::npos ? "" : line.substr(value);
  }
  return tags;
}

}  // namespace testing_support
