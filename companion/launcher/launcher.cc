/*
 * Takes a command line to one of four ends: the help text, a picker result, a handover to the
 * companion already holding the workspace, or serving until interrupted. Arguments are parsed into
 * Options first, and the picker and help roads leave before the workspace is touched. A normal
 * start takes the lock, builds the app and the server, records the launch state, opens Chrome and
 * then blocks in the event loop. Once the lock is held, failures and normal ends share one
 * teardown, which gives up the lock last. The interrupt flag is the only mutable state kept
 * outside the functions.
 */
#include "companion/launcher/launcher.h"

#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "companion/api/local_api.h"
#include "companion/app/app.h"
#include "companion/core/env.h"
#include "companion/core/errors.h"
#include "companion/core/parsing.h"
#include "companion/core/process.h"
#include "companion/files/folder.h"
#include "companion/http/local_server.h"
#include "companion/launcher/launch_state.h"
#include "companion/launcher/reuse.h"
#include "companion/launcher/workspace_lock.h"
#include "companion/platform/native_message.h"
#include "companion/platform/pick.h"
#include "companion/samples/sample_library.h"
#include "vantrel/paths.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace companion {

namespace fs = std::filesystem;

namespace {

// parse_arguments also accepts --pick, --pick-result and --port0, which neither this line nor the
// help text lists.
constexpr const char* USAGE =
    "usage: ombriel [-h] [--workspace WORKSPACE] [--service SERVICE] [--port PORT] "
    "[--no-browser] [--demo]";

// Of this type because a signal handler may write it; main's stop callback reads it, and nothing
// sets it back to 0.
volatile std::sig_atomic_t interrupted = 0;

// Does no more than set the flag, since little else is allowed in a signal handler. The event loop
// notices it at its next poll, by default within about 250 ms.
void on_interrupt(int) { interrupted = 1; }

// An unset variable and an empty one both come back as "", so callers test only for emptiness.
std::string environment(const char* name) { return Env::system().variable(name).value_or(""); }

// The environment wins over the user database, and the current folder is the last resort when
// neither names a home.
fs::path home_folder() {
#if defined(_WIN32)
  std::string profile = environment("USERPROFILE");
  if (!profile.empty()) return profile;
#else
  std::string home = environment("HOME");
  if (!home.empty()) return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
#endif
  return fs::current_path();
}

// The usage line and the error on standard error; the status the process ends with.
int usage_error(const std::string& message) {
  console(USAGE, true);
  console("ombriel: error: " + message, true);
  return 2;
}

}  // namespace

// False means the text may not have arrived: there is no stream, a write fell short or the flush
// failed. The flush stands first in the return expression so that it runs even after a failed
// write. The picker child turns this result into its exit status.
bool console(std::string_view message, bool error_output) {
  std::FILE* stream = error_output ? stderr : stdout;
  if (stream == nullptr) return false;
  bool written = std::fwrite(message.data(), 1, message.size(), stream) == message.size() &&
                 std::fputc('\n', stream) != EOF;
  return std::fflush(stream) == 0 && written;
}

fs::path default_workspace() {
#if defined(__APPLE__)
  return home_folder() / "Library" / "Application Support" / "The Ombriel";
#elif defined(_WIN32)
  std::string local = environment("LOCALAPPDATA");
  fs::path base = local.empty() ? home_folder() / "AppData" / "Local" : fs::path(local);
  return base / "The Ombriel";
#else
  std::string data = environment("XDG_DATA_HOME");
  fs::path base = data.empty() ? home_folder() / ".local" / "share" : fs::path(data);
  return base / "the-ombriel";
#endif
}

std::string help_text() {
  return std::string(USAGE) +
         "\n\n"
         "Review and organize a private photo library on this computer.\n\n"
         "options:\n"
         "  -h, --help            show this help message and exit\n"
         "  --workspace WORKSPACE\n"
         "                        Local catalog, preview and log folder\n"
         "  --service SERVICE     HTTPS account and inference service origin\n"
         "  --port PORT           Local HTTP port; 0 chooses an available port\n"
         "  --no-browser          Print the local URL without opening Chrome\n"
         "  --demo                Create a clearly labeled sample library with synthetic "
         "images; no network calls";
}

// Defaults are filled in first, then the service from the environment, then the arguments from
// left to right, so a repeated option keeps its last value. Problems are thrown as UsageError,
// which main turns into the usage line and status 2.
Options parse_arguments(const std::vector<std::string>& arguments) {
  Options options;
  options.workspace = default_workspace().string();
  options.service = environment("OMBRIEL_SERVICE_URL");
  if (options.service.empty()) options.service = DEFAULT_SERVICE;

  for (size_t i = 0; i < arguments.size(); ++i) {
    std::string name = arguments[i];
    std::optional<std::string> inline_value;
    // Only names with two dashes are split, and at the first "=": "--workspace=/a=b" gives the
    // value "/a=b", while "-h=1" stays whole and ends as unrecognized.
    if (size_t equals = name.find('='); name.starts_with("--") && equals != std::string::npos) {
      inline_value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    // Call this at most once per option, because taking the following argument advances `i`.
    // "--port -1" yields "-1", "--port --demo" throws, a lone "-" counts as a value, and
    // "--workspace=" yields an empty string.
    auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      // A following argument is a value unless it looks like an option (negative numbers are
      // values, as "--port -1" must reach the range check).
      if (i + 1 < arguments.size() &&
          !(arguments[i + 1].starts_with("-") && arguments[i + 1].size() > 1 &&
            !std::isdigit(static_cast<unsigned char>(arguments[i + 1][1])))) {
        return arguments[++i];
      }
      throw UsageError("argument " + name + ": expected one argument");
    };
    // Options without a value call this first, so "--demo=1" is an error instead of being read as
    // plain "--demo".
    auto flag = [&] {
      if (inline_value)
        throw UsageError("argument " + name + ": ignored explicit argument '" + *inline_value +
                         "'");
    };
    if (name == "-h" || name == "--help") {
      flag();
      options.help = true;
    } else if (name == "--workspace") {
      options.workspace = value();
    } else if (name == "--service") {
      options.service = value();
    } else if (name == "--port") {
      std::string text = value();
      std::optional<int64_t> port = parse_integer(text);
      if (!port) throw UsageError("argument --port: invalid int value: '" + text + "'");
      // Kept in 64 bits without a range check here; main rejects values outside 0 to 65535 before
      // narrowing to int.
      options.port = *port;
    } else if (name == "--port0") {
      flag();
      options.port = 0;
    } else if (name == "--no-browser") {
      flag();
      options.no_browser = true;
    } else if (name == "--pick") {
      std::string kind = value();
      if (kind != "folder" && kind != "jsonl") {
        throw UsageError("argument --pick: invalid choice: '" + kind +
                         "' (choose from 'folder', 'jsonl')");
      }
      options.pick = kind;
    } else if (name == "--pick-result") {
      options.pick_result = value();
    } else if (name == "--demo") {
      flag();
      options.demo = true;
    } else {
      // Reports the argument as it was typed, with any "=value" part that was split from `name`.
      throw UsageError("unrecognized arguments: " + arguments[i]);
    }
  }
  return options;
}

// What true means depends on the platform: on macOS the `open` tool has finished with status 0,
// elsewhere a browser process has merely been started. A failed start may throw std::system_error,
// which open_workbench treats like false.
bool open_chrome(const std::string& url) {
#if defined(__APPLE__)
  int pid = start_process("/usr/bin/open", {"-a", "Google Chrome", url});
  int status = 0;
  // Waiting both collects the child and gives the exit status that tells whether `open` succeeded.
  if (::waitpid(pid, &status, 0) < 0) throw std::system_error(errno, std::generic_category());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
#elif defined(_WIN32)
  for (const char* variable : {"PROGRAMFILES", "PROGRAMFILES(X86)", "LOCALAPPDATA"}) {
    std::string base = environment(variable);
    if (base.empty()) continue;
    fs::path candidate = fs::path(base) / "Google" / "Chrome" / "Application" / "chrome.exe";
    if (!fs::is_regular_file(candidate)) continue;
    // Both parts are quoted because the program path can contain spaces, as in "Program Files".
    // The string must stay modifiable, since CreateProcessW may write to its command line.
    std::wstring command = L"\"" + candidate.wstring() + L"\" \"" + fs::path(url).wstring() + L"\"";
    DWORD flags = CREATE_NO_WINDOW;
    // Under a launcher that placed this process in a job, Chrome is started outside that job, so
    // that it does not share the job's lifetime.
    if (environment(NATIVE_LAUNCHER_JOB) == "1") flags |= WINDOWS_CREATE_BREAKAWAY_FROM_JOB;
    STARTUPINFOW startup{sizeof(STARTUPINFOW)};
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(candidate.c_str(), command.data(), nullptr, nullptr, FALSE, flags, nullptr,
                        nullptr, &startup, &process)) {
      throw std::system_error(GetLastError(), std::system_category(), candidate.string());
    }
    // Closing the handles does not end Chrome; it only gives up this process's references to it.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
  }
  return false;
#else
  for (const char* name :
       {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser"}) {
    // The names are tried in this order and the first regular file found is used; with the error
    // code, a path that cannot be examined is skipped instead of throwing.
    fs::path candidate = find_program(name, environment("PATH"));
    std::error_code error;
    if (candidate.empty() || !fs::is_regular_file(candidate, error)) continue;
    start_process(candidate, {url});
    return true;
  }
  return false;
#endif
}

// Returns 0 when Chrome was started, STARTUP_ERROR_SHOWN_EXIT when the user has seen the failure
// in a message window, and 1 when only the console has it. `existing` only changes the wording.
int open_workbench(const std::string& url, bool existing) {
  try {
    if (open_chrome(url)) return 0;
  } catch (const std::system_error&) {
    // An operating-system error starting Chrome counts as Chrome not opening.
  }
  std::string title = "Ombriel could not open Google Chrome";
  std::string message =
      "Ombriel uses Google Chrome for its local workbench. Install Chrome, or check that Chrome "
      "opens normally, then open Ombriel again. Your photos and saved results have not changed.";
  if (existing) message += " Your existing companion is still running.";
  console(title + ". " + message, true);
  // A headless start must not wait on a window, so it stops at the console line.
  if (environment(LAUNCHER_HEADLESS) == "1") return 1;
  try {
    if (show_message(title, message)) return STARTUP_ERROR_SHOWN_EXIT;
  } catch (const std::exception&) {
    // A message that could not be shown leaves the console line as the only report.
  }
  return 1;
}

int main(const std::vector<std::string>& arguments) {
  Options options;
  try {
    options = parse_arguments(arguments);
  } catch (const UsageError& error) {
    return usage_error(error.what());
  }
  if (options.help) {
    console(help_text());
    return 0;
  }
  if (options.pick_result && !options.pick) return usage_error("--pick-result requires --pick");
  // Leaves before the lock is attempted, so a picker child can run while its companion holds the
  // same workspace.
  if (options.pick) {
    // The picker child: no mask, no port check, no workspace, lock or network.
    try {
      PickerResult result = pick(*options.pick);
      if (options.pick_result) {
        write_result_file(*options.pick_result, result);
        return 0;
      }
      return console(result_text(result)) ? 0 : 1;
    } catch (const std::exception&) {
      console("The folder picker could not return a result.", true);
      return 1;
    }
  }
  if (options.port < 0 || options.port > 65535) {
    return usage_error("Port must be between 0 and 65535.");
  }

#if !defined(_WIN32)
  ::umask(077);
#endif
  fs::path workspace = vantrel::expand_absolute(options.workspace);
  // Checked before the folder is created or resolved, because create_directories accepts a link
  // that leads to an existing folder.
  if (vantrel::is_link(workspace)) return usage_error("Workspace cannot be a symbolic link.");

  std::unique_ptr<WorkspaceLock> lock;
  try {
    // The result is true only when a folder was created, so an existing workspace keeps the
    // permissions it has.
    if (fs::create_directories(workspace)) {
      fs::permissions(workspace, fs::perms::owner_all, fs::perm_options::replace);
    }
    workspace = folder(workspace);
    lock = std::make_unique<WorkspaceLock>(workspace);
  } catch (const WorkspaceBusy&) {
    // Another process holds the lock. A status means the running companion was dealt with and this
    // start is done; no value means it could not be confirmed, and nothing has been changed here.
    if (std::optional<int> status = show_existing(workspace, options.no_browser)) return *status;
    console(
        "This photo library is already open, but its local window could not be verified. Quit "
        "the running companion and try again.",
        true);
    return 1;
  } catch (const std::exception& error) {
    console(std::string("The companion could not start: ") + error.what(), true);
    return 1;
  }

  // From here on every road ends with the shutdown sequence. An interrupt from the terminal
  // ends serving quietly and takes the same road.
  std::signal(SIGINT, on_interrupt);
  int status = 0;
  std::string failure;
  std::shared_ptr<App> app;
  std::shared_ptr<LocalServer> server;
  std::optional<std::string> written_token;  // set once this process's launch state is on disk
  try {
    app = App::create(workspace, options.service);
    if (options.demo) create_demo(app->store);
    server = LocalServer::create(std::make_shared<LocalApi>(app), static_cast<int>(options.port));
    app->server = server;
    // The token travels in the fragment, which browsers do not send in HTTP requests.
    std::string address = server->origin() + "/#" + app->token;
    // Must follow the creation of the server: with port 0 the real port, and so the origin, is
    // known only after binding. The token is noted afterwards, so a failed write leads to no
    // removal.
    write_launch_state(workspace, server->origin(), app->token);
    written_token = app->token;
    if (!options.no_browser) status = open_workbench(address);
    // If Chrome did not open, serving is skipped and the status from open_workbench becomes the
    // exit status after the normal teardown. With --no-browser the status is still 0, and the
    // printed address is the way in.
    if (status == 0) {
      console(address);
      console("Your library is stored at " + workspace.string());
      server->serve_forever([] { return interrupted != 0; });
    }
  } catch (const std::exception& error) {
    failure = error.what();
    status = 1;
  }
  // The order matters: the listening socket goes first so no new connection arrives while the app
  // closes, and the launch state is removed while the lock is still held, so a successor cannot
  // have written its own yet. Releasing the lock last lets the next start in only after this
  // cleanup.
  if (server) server->close();
  if (app) app->close();
  if (written_token) remove_launch_state(workspace, *written_token);
  lock->close();
  if (!failure.empty()) console("The companion could not start: " + failure, true);
  return status;
}

}  // namespace companion
