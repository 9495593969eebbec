// The companion's entry point: command line, workspace lock, building the application and the
// loopback server, opening the workbench in Google Chrome, serving, and the shutdown sequence.
#ifndef COMPANION_LAUNCHER_LAUNCHER_H_
#define COMPANION_LAUNCHER_LAUNCHER_H_

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace companion {

// Exit status telling a caller that the user has already seen the start-up failure in a native
// message.
inline constexpr int STARTUP_ERROR_SHOWN_EXIT = 20;
// "1" here says a native launcher runs the companion inside a Windows job object.
inline constexpr const char* NATIVE_LAUNCHER_JOB = "OMBRIEL_NATIVE_LAUNCHER_JOB";
// "1" here (a headless launch) forbids any native message.
inline constexpr const char* LAUNCHER_HEADLESS = "OMBRIEL_LAUNCHER_HEADLESS";
// Windows' CREATE_BREAKAWAY_FROM_JOB process-creation flag.
inline constexpr unsigned long WINDOWS_CREATE_BREAKAWAY_FROM_JOB = 0x01000000;
// The review service used when neither --service nor OMBRIEL_SERVICE_URL names one.
inline constexpr const char* DEFAULT_SERVICE = "https://review.theombriel.com";

// The command line, parsed.
struct Options {
  std::string workspace;  // default_workspace() unless given
  std::string service;    // OMBRIEL_SERVICE_URL, or DEFAULT_SERVICE, unless given
  long long port = 0;     // not yet range-checked
  bool no_browser = false;
  std::optional<std::string> pick;         // "folder" or "jsonl"
  std::optional<std::string> pick_result;  // file path
  bool demo = false;
  bool help = false;
};

// A command-line error: the launcher prints the usage line and "ombriel: error: " + message on
// standard error and ends with status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses `arguments` (without the program name): "--name value" and "--name=value" forms, the
// last occurrence of an option winning. Throws UsageError for an unknown option or argument, a
// missing value, a port that is not an integer, or a --pick other than "folder" or "jsonl".
Options parse_arguments(const std::vector<std::string>& arguments);

// The help text printed by -h / --help.
std::string help_text();

// Runs the companion with `arguments` (without the program name) and returns the exit status:
// 0 after serving, for help, after handing over to the companion already running on the
// workspace, or when the picker child (--pick) has answered, 1 for a failure (reported on standard
// error), 2 for a command-line error, STARTUP_ERROR_SHOWN_EXIT when a native message told the user
// already. Call once, from the process's main thread.
int main(const std::vector<std::string>& arguments);

// The default workspace for this system: macOS "~/Library/Application Support/The Ombriel";
// Windows "%LOCALAPPDATA%\The Ombriel"; elsewhere "$XDG_DATA_HOME/the-ombriel" (XDG_DATA_HOME
// defaulting to "~/.local/share").
std::filesystem::path default_workspace();

// Starts Google Chrome with `url` without waiting for it: macOS through "/usr/bin/open -a
// Google Chrome"; Windows the first chrome.exe under PROGRAMFILES, PROGRAMFILES(X86) or
// LOCALAPPDATA; elsewhere the first of google-chrome, google-chrome-stable, chromium and
// chromium-browser on the search path. Returns false when there is no candidate; throws
// std::system_error when the candidate found cannot be started.
bool open_chrome(const std::string& url);

// Opens the workbench at `url`: 0 when Chrome started; otherwise prints why on standard error
// and returns 1, or STARTUP_ERROR_SHOWN_EXIT when a native message was shown and closed.
// `existing` says the address belongs to a companion that was already running. Main thread only.
int open_workbench(const std::string& url, bool existing = false);

// Writes `message` and a line break to standard output (standard error when `error_output`) and
// flushes; returns false, never throws, when that fails.
bool console(std::string_view message, bool error_output = false);

}  // namespace companion

#endif  // COMPANION_LAUNCHER_LAUNCHER_H_
