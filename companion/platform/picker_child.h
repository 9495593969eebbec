// The companion's side of a pick: a short-lived child process of the companion shows the native
// dialog on its own main thread (the server's requests run on other threads) and answers
// through a private result file made for this one request.
#ifndef COMPANION_PLATFORM_PICKER_CHILD_H_
#define COMPANION_PLATFORM_PICKER_CHILD_H_

#include <chrono>
#include <filesystem>
#include <string>

namespace companion {

// How long the child may keep its dialog open.
inline constexpr std::chrono::seconds PICKER_TIME_LIMIT{180};

// What the picker route answers: the picker's result, or a fallback with the message telling
// the user to type the path instead.
struct PickerAnswer {
  std::string path;
  bool fallback = false;
  std::string message;  // set only when the exchange itself failed
};

// Runs `program` (the companion's own executable) as the picker child for `kind` ("folder" or
// "jsonl") with a result file in a new private folder ".ombriel-picker-..." inside the
// canonical `workspace`, waits at most `limit` for it and answers with what it wrote. A child
// that ends with another status than 0 gives the fallback "The folder picker is unavailable in
// this build. Paste the folder path below."; a child still running after `limit` is ended
// with every program it started, and that, an unusable result file or any system failure
// gives the fallback "Paste the folder path below to continue.". The folder is removed in
// every case. Throws only ValidationError "Unknown picker type.". Thread-safe; several picks
// may run at once.
PickerAnswer run_picker(const std::filesystem::path& workspace, const std::string& kind,
                        const std::filesystem::path& program,
                        std::chrono::milliseconds limit = PICKER_TIME_LIMIT);

}  // namespace companion

#endif  // COMPANION_PLATFORM_PICKER_CHILD_H_
