/*
 * Asks the companion named by a workspace's launch state to prove itself over HTTP and, once it
 * has, hands the user its address. reuse_url makes one libcurl request whose body gathers in a
 * Probe, then checks transfer, status, media type and body in that order. Doubt at one of these
 * steps gives nullopt, which show_existing passes on, so its caller can tell an unproven companion
 * from a proven one whose workbench failed to open.
 */
#include "companion/launcher/reuse.h"

#include <curl/curl.h>
#include <strings.h>

#include <memory>
#include <mutex>

#include "companion/launcher/launch_state.h"
#include "companion/launcher/launcher.h"
#include "vantrel/json_text.h"

namespace companion {

namespace {

struct Probe {
  std::string body;
  bool too_large = false;
};

// Tests the limit against the running total, since libcurl delivers the body in pieces: with
// 65,000 bytes held, 536 more still fit and 537 do not.
size_t on_body(char* data, size_t size, size_t count, void* target) {
  auto* probe = static_cast<Probe*>(target);
  size_t bytes = size * count;
  if (probe->body.size() + bytes > MAX_STATE_RESPONSE_BYTES) {
    probe->too_large = true;
    return 0;  // ends the transfer with an error
  }
  probe->body.append(data, bytes);
  return bytes;
}

// True when the Content-Type `value` names the media type "application/json", parameters
// aside.
bool is_json_type(const char* value) {
  if (value == nullptr) return false;
  std::string type(value);
  type = type.substr(0, type.find(';'));
  size_t first = type.find_first_not_of(" \t");
  size_t last = type.find_last_not_of(" \t");
  // Must come before the substr below, which would throw for a position of npos.
  if (first == std::string::npos) return false;
  type = type.substr(first, last - first + 1);
  return ::strcasecmp(type.c_str(), "application/json") == 0;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

std::optional<std::string> reuse_url(const std::filesystem::path& workspace,
                                     std::chrono::milliseconds timeout) {
  std::optional<LaunchState> state = load_launch_state(workspace);
  if (!state || state->workspace != workspace.string()) return std::nullopt;

  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::nullopt;
  std::unique_ptr<curl_slist, HeaderListDeleter> headers(
      curl_slist_append(nullptr, "Accept: application/json"));
  if (!headers) return std::nullopt;
  // Appending to a non-empty list returns the same head, so `headers` still owns it all; on
  // failure the old list is untouched and `headers` frees it.
  curl_slist* grown =
      curl_slist_append(headers.get(), ("X-Ombriel-Session: " + state->token).c_str());
  if (!grown) return std::nullopt;

  Probe probe;
  std::string url = state->origin + "/api/state";
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http");
  // A followed redirect would carry the session header to another address.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  // The running companion is on this machine: no proxy may see its session token.
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &probe);
  if (curl_easy_perform(handle) != CURLE_OK || probe.too_large) return std::nullopt;
  long status = 0;
  char* type = nullptr;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &type);
  if (status != 200 || !is_json_type(type)) return std::nullopt;

  // With exceptions off, malformed text gives a value that is not an object and fails the next
  // check.
  vantrel::Json answer = vantrel::Json::parse(probe.body, nullptr, false);
  if (!answer.is_object() || !answer.contains("workspace") ||
      answer["workspace"] != workspace.string()) {
    return std::nullopt;
  }
  // The token sits in the fragment, which browsers do not send in requests.
  return state->origin + "/#" + state->token;
}

std::optional<int> show_existing(const std::filesystem::path& workspace, bool no_browser) {
  std::optional<std::string> url = reuse_url(workspace);
  if (!url) return std::nullopt;
  if (!no_browser) {
    if (int status = open_workbench(*url, /*existing=*/true); status != 0) return status;
  }
  console(*url);
  return 0;
}

}  // namespace companion
