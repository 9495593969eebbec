/*
 * Keeps the small JSON file through which a running companion can be found again: it writes the
 * file, loads it back and deletes it. Writer and decoder share the same origin and token checks,
 * so a state that cannot be loaded for its format is refused before it is written. New content
 * goes to a randomly named sibling first and takes the final name by a rename. Loading turns each
 * failure into "no state", and removal begins with a load, so a file that fails the load is left
 * alone.
 */
#include "companion/launcher/launch_state.h"

#include <charconv>
#include <system_error>

#include "companion/core/errors.h"
#include "companion/platform/private_file.h"
#include "companion/protocol/encoding.h"
#include "vantrel/json_text.h"

#if defined(_WIN32)
#include <process.h>

#include "companion/platform/private_path.h"
#else
#include <unistd.h>
#endif

namespace companion {

namespace fs = std::filesystem;
using vantrel::Json;

namespace {

constexpr std::string_view LOCAL_ORIGIN = "http://127.0.0.1:";

long long this_process() {
#if defined(_WIN32)
  return ::_getpid();
#else
  return ::getpid();
#endif
}

fs::path state_path(const fs::path& workspace) { return workspace / LAUNCH_STATE; }

// The members in name order, written compactly with non-ASCII as \u escapes.
std::string encode(const LaunchState& state) {
  // The strict handler throws when a string, such as the workspace path, is not valid UTF-8; the
  // writer calls this before it creates its temporary file.
  Json object = {{"origin", state.origin},
                 {"pid", state.pid},
                 {"token", state.token},
                 {"version", state.version},
                 {"workspace", state.workspace}};
  return object.dump(-1, ' ', true, Json::error_handler_t::strict);
}

// The state `value` holds when it has exactly the five members with trustworthy values.
std::optional<LaunchState> decode(const Json& value) {
  // Exactly five members here, and each of the five names found below, together rule out an extra
  // member. The names must be confirmed before the const operator[] is used, as it needs an
  // existing key.
  if (!value.is_object() || value.size() != 5) return std::nullopt;
  for (const char* name : {"origin", "pid", "token", "version", "workspace"}) {
    if (!value.contains(name)) return std::nullopt;
  }
  const Json& version = value["version"];
  const Json& pid = value["pid"];
  // The type test comes before the conversion, so 1.0 or "1" is rejected rather than converted to
  // 1.
  if (!version.is_number_integer() || version.get<long long>() != 1) return std::nullopt;
  if (!pid.is_number_integer() || pid.get<long long>() < 1) return std::nullopt;
  if (!value["workspace"].is_string() || !value["token"].is_string() ||
      !value["origin"].is_string()) {
    return std::nullopt;
  }
  LaunchState state;
  state.origin = value["origin"];
  state.pid = pid.get<long long>();
  state.token = value["token"];
  state.workspace = value["workspace"];
  if (!is_session_token(state.token) || !is_local_origin(state.origin)) return std::nullopt;
  return state;
}

}  // namespace

bool is_local_origin(std::string_view origin) {
  if (!origin.starts_with(LOCAL_ORIGIN)) return false;
  std::string_view digits = origin.substr(LOCAL_ORIGIN.size());
  unsigned port = 0;
  // An empty text or a number too large for unsigned sets the error; "80/" parses as 80 but leaves
  // `end` at the slash, so it fails the next test.
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // Printing the number again catches leading zeros: "080" parses to 80, whose text "80" differs.
  return error == std::errc() && end == digits.data() + digits.size() && port >= 1 &&
         port <= 65535 && digits == std::to_string(port);
}

bool is_session_token(std::string_view token) {
  if (token.size() < 32 || token.size() > 128) return false;
  for (char c : token) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

void write_launch_state(const fs::path& workspace, std::string_view origin,
                        std::string_view token) {
  if (!is_local_origin(origin) || !is_session_token(token)) {
    throw ValidationError("The local companion address is invalid.");
  }
  LaunchState state{std::string(origin), this_process(), std::string(token), 1, workspace.string()};
  std::string bytes = encode(state);
  // The limit applies to the encoded bytes, where a non-ASCII character takes at least six: a path
  // with 700 of them needs 4,200 bytes and is refused.
  if (bytes.size() > MAX_LAUNCH_STATE_BYTES) {
    throw ValidationError("The local launch state is too large.");
  }

  fs::path temporary;
  std::optional<PrivateFile> file;
  // A name already taken draws a new random one; other errors leave at once, with no temporary
  // file to clean up.
  while (!file) {
    temporary = workspace / (".companion-launch-" + random_token(12));
    try {
      file = PrivateFile::create(temporary);
    } catch (const std::system_error& error) {
      if (error.code() != std::errc::file_exists) throw;
    }
  }
  // Tells the handler below whether the temporary name still exists; after the rename the file is
  // the launch state and must not be removed.
  bool replaced = false;
  try {
#if defined(_WIN32)
    secure_windows_file(temporary);
#else
    // Access is narrowed while the file is still empty, before the token goes into it.
    fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
#endif
    file->replace_content(bytes);
    file->close();
    fs::rename(temporary, state_path(workspace));
    replaced = true;
    sync_folder(workspace);
  } catch (...) {
    // This may follow an earlier close() in the try block. The file is closed before its removal,
    // and the error code keeps a failed removal from replacing the original exception.
    file->close();
    std::error_code ignored;
    if (!replaced) fs::remove(temporary, ignored);
    throw;
  }
}

std::optional<LaunchState> load_launch_state(const fs::path& workspace) {
  fs::path path = state_path(workspace);
  try {
    std::optional<FileFacts> looked = facts_at(path);
    if (!looked || looked->link) return std::nullopt;
#if defined(_WIN32)
    validate_windows_private_path(path);
#endif
    PrivateFile file = PrivateFile::open(path, PrivateFile::Access::read);
    FileFacts opened = file.facts();
    // The path was examined before opening and the open file is examined now; same_object ties the
    // two together, so a file exchanged in between is not accepted.
    if (!opened.regular || opened.link || opened.size > MAX_LAUNCH_STATE_BYTES ||
        !opened.same_object(*looked) || !opened.mine) {
      return std::nullopt;
    }
#if !defined(_WIN32)
    // The octal mask covers the group and other bits: 0600 leaves 0, while 0640 leaves 040 and is
    // rejected.
    if ((opened.mode & 077) != 0) return std::nullopt;
#endif
    // One byte beyond the limit is requested so that a file which grew after its size was checked
    // shows up as 4,097 bytes.
    std::string bytes = file.read(MAX_LAUNCH_STATE_BYTES + 1);
    file.close();
    if (bytes.size() > MAX_LAUNCH_STATE_BYTES) return std::nullopt;
    // With exceptions turned off, malformed text gives a discarded value, which is no object and
    // so fails decode's first test.
    return decode(Json::parse(bytes, nullptr, false));
  } catch (const std::exception&) {
    // Whatever cannot be read or trusted counts as no state at all.
    return std::nullopt;
  }
}

void remove_launch_state(const fs::path& workspace, std::string_view token) {
  std::optional<LaunchState> state = load_launch_state(workspace);
  // All three must match, so a state left by another process or under another token stays in
  // place.
  if (!state || state->token != token || state->pid != this_process() ||
      state->workspace != workspace.string()) {
    return;
  }
  fs::path path = state_path(workspace);
  try {
    std::optional<FileFacts> facts = facts_at(path);
    if (!facts || facts->link || !facts->regular) return;
  } catch (const std::system_error&) {
    return;
  }
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace companion
