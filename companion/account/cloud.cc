/*
 * Connects one device to one configured review service: it pairs the device, keeps its token,
 * sends review stages and reads the account. Requests pass through Cloud::call, which makes a
 * single exchange and turns failures into exceptions; Cloud::review adds the retries and checks
 * the reply against the request. pair comes before finish_pair, which obtains the token that
 * authenticated calls need. One mutex guards the token, the credential store and the account
 * cache, and it is not held during a network exchange.
 */
#include "companion/account/cloud.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <thread>

#include "companion/core/errors.h"
#include "companion/protocol/encoding.h"
#include "vantrel/text.h"

namespace companion {
namespace {

constexpr char kPairRoute[] = "/api/companion/pair";
constexpr char kTokenRoute[] = "/api/companion/token";
constexpr char kAccountRoute[] = "/api/companion/account";
// Cloud::call refuses a path that does not begin with this prefix.
constexpr char kRouteRoot[] = "/api/companion/";
constexpr char kDeviceUser[] = "device";

constexpr char kNotPlainOrigin[] = "The service setting must be a plain HTTPS origin.";
constexpr char kNeedsHttps[] = "The review service must use HTTPS.";
constexpr char kUnreachable[] =
    "The service could not be reached. Your queue and saved results are still on this "
    "computer. Resume when your connection is back.";
constexpr char kDefaultFailure[] = "The review service could not complete this request.";
constexpr char kNoToken[] = "The account connection did not return a device token.";

#if defined(__APPLE__)
constexpr char kDeviceName[] = "My Mac";
#elif defined(_WIN32)
constexpr char kDeviceName[] = "My Windows PC";
#else
constexpr char kDeviceName[] = "My computer";
#endif

// A URL split the way the origin checks need it: the host part ("netloc") stays as written.
struct UrlParts {
  std::string scheme;  // lower case
  std::string netloc;  // user information, host and port as written
  std::string rest;    // path, query and fragment
};

// Reports no errors; callers judge the parts. Without a valid scheme before the first colon,
// scheme stays empty, and without a leading // the netloc does. "localhost:8080" therefore gives
// the scheme "localhost" and the rest "8080", which service_origin refuses because of the rest.
UrlParts split_url(const std::string& text) {
  UrlParts parts;
  size_t colon = text.find(':');
  bool scheme_ok = colon != std::string::npos && colon > 0 && std::isalpha(uint8_t(text[0]));
  // The loop ends at the first character a scheme may not hold, because scheme_ok is part of its
  // condition.
  for (size_t i = 0; scheme_ok && i < colon; ++i) {
    char c = text[i];
    scheme_ok = std::isalnum(uint8_t(c)) || c == '+' || c == '-' || c == '.';
  }
  std::string after = text;
  if (scheme_ok) {
    parts.scheme = text.substr(0, colon);
    std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    after = text.substr(colon + 1);
  }
  if (after.rfind("//", 0) == 0) {
    // Starts at 2 to step over the two slashes that introduce the netloc.
    size_t end = after.find_first_of("/?#", 2);
    parts.netloc = after.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    parts.rest = end == std::string::npos ? "" : after.substr(end);
  } else {
    parts.rest = after;
  }
  return parts;
}

// The host of a netloc without user information and port, lower case; IPv6 brackets removed.
// Returns nullopt when the port is not a number from 0 to 65535.
std::optional<std::string> host_of(std::string netloc) {
  // The last @ ends the user information, so "a@b@host" gives "host".
  netloc = netloc.substr(netloc.rfind('@') == std::string::npos ? 0 : netloc.rfind('@') + 1);
  std::string host = netloc, port;
  // An IPv6 address contains colons itself, so its port is looked for only after the closing
  // bracket: "[::1]:8080" gives "::1" and "8080". Anything else after the bracket is an error.
  if (!netloc.empty() && netloc[0] == '[') {
    size_t close = netloc.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = netloc.substr(1, close - 1);
    if (close + 1 < netloc.size()) {
      if (netloc[close + 1] != ':') return std::nullopt;
      port = netloc.substr(close + 2);
    }
  } else if (size_t colon = netloc.rfind(':'); colon != std::string::npos) {
    host = netloc.substr(0, colon);
    port = netloc.substr(colon + 1);
  }
  // An empty port, as in "host:", counts as no port. The number must use up the whole text, so
  // "80a" fails, and so does "-1", since an unsigned value takes no sign.
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (error != std::errc() || end != port.data() + port.size() || value > 65535) {
      return std::nullopt;
    }
  }
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return host;
}

// A missing key reads as null, so callers can compare or test a field without looking for it
// first.
Json member(const Json& object, const char* name) {
  auto found = object.find(name);
  return found == object.end() ? Json() : *found;
}

// dump would put quotes round a string, so strings are returned bare. Other values become their
// JSON text: the number 42 gives "42".
std::string text_form(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// A device token goes into the Authorization header, so it must be header-safe visible ASCII.
bool usable_token(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  // Excluding everything up to 0x20 keeps out the line breaks that would end the header early. A
  // byte above 0x7F fails either way: it is negative where char is signed and too large where it
  // is not.
  return !text.empty() && vantrel::code_point_count(text) <= DEVICE_TOKEN_LIMIT &&
         std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

// Other 3xx answers, such as 304, are left to error_from_answer.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One HTTP exchange through libcurl: the status, at most `limit` bytes of the body (the limit
// is chosen once the status is known) and the Retry-After header.
struct Exchange {
  CURL* curl = nullptr;
  long status = 0;
  std::string body;
  // Zero until the first piece of the body arrives; on_body then sets it from the status.
  size_t limit = 0;
  bool cut = false;  // the body was longer than the limit
  // Unset when the header was absent, empty when it came without a value.
  std::optional<std::string> retry_after;
};

// libcurl calls this for each piece of the body. Returning less than the piece's length ends the
// transfer with CURLE_WRITE_ERROR, which Cloud::call accepts when `cut` is set.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  size_t length = size * count;
  if (exchange->limit == 0) {
    curl_easy_getinfo(exchange->curl, CURLINFO_RESPONSE_CODE, &exchange->status);
    bool success = exchange->status >= 200 && exchange->status < 300;
    // The extra byte lets Cloud::call tell a success body that is too long from one of exactly
    // SUCCESS_BODY_LIMIT bytes. An error body that was cut usually no longer parses, and
    // error_from_answer then uses its default message.
    exchange->limit = success ? SUCCESS_BODY_LIMIT + 1 : ERROR_BODY_LIMIT;
  }
  size_t room = exchange->limit - exchange->body.size();
  exchange->body.append(data, std::min(room, length));
  if (length > room) {
    exchange->cut = true;
    return 0;  // stops the transfer; nothing more is read
  }
  return length;
}

// Called once per header line, status lines included. It must return the full length, or libcurl
// aborts the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) exchange->retry_after.reset();  // a new response begins
  constexpr char kName[] = "retry-after:";
  // Header names ignore case, and the first Retry-After of a response wins. "Retry-After: 120"
  // with its line end is stored as "120".
  if (!exchange->retry_after && line.size() >= sizeof kName - 1 &&
      strncasecmp(line.c_str(), kName, sizeof kName - 1) == 0) {
    std::string value = line.substr(sizeof kName - 1);
    size_t first = value.find_first_not_of(" \t\r\n");
    size_t last = value.find_last_not_of(" \t\r\n");
    exchange->retry_after = first == std::string::npos ? "" : value.substr(first, last - first + 1);
  }
  return size * count;
}

// Trust what the platform's OpenSSL trusts by default as well (SSL_CERT_FILE and SSL_CERT_DIR
// included), on top of the bundle libcurl was built with.
CURLcode on_ssl_context(CURL*, void* context, void*) {
  SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(context));
  return CURLE_OK;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// libcurl's global set-up has to come before its other calls; call_once keeps it to one run even
// when several threads create Cloud objects.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Builds the CloudError of a non-success answer from its (possibly cut) body and headers.
CloudError error_from_answer(const Exchange& exchange) {
  Json message = kDefaultFailure;
  std::string code;
  bool new_operation = false, retryable = false, continue_queue = false;
  double body_delay = 0;
  // With exceptions turned off, unreadable text gives a discarded value, which is not an object,
  // so the default message stays.
  Json answer = Json::parse(exchange.body, nullptr, false);
  if (answer.is_object()) {
    // The first of the three with a truthy value wins, be it a plain text or an object with fields
    // of its own.
    for (const char* name : {"detail", "error", "message"}) {
      Json value = member(answer, name);
      if (vantrel::truthy(value)) {
        message = value;
        break;
      }
    }
  }
  // Only an object steers the retries: {"detail": {"retryable": true, "retry_after": 5}} asks for
  // another attempt after 5 seconds, while {"error": "busy"} supplies nothing but the text.
  if (message.is_object()) {
    // A copy, because message is overwritten below with one of its own fields.
    Json detail = message;
    code = detail.contains("code") ? text_form(detail["code"]) : "";
    new_operation = vantrel::truthy(member(detail, "new_operation_required")) ||
                    code == "new_operation_required";
    // Only a JSON true counts here; 1 or "true" does not.
    retryable = member(detail, "retryable") == Json(true);
    body_delay = bounded_delay(member(detail, "retry_after"));
    continue_queue = member(detail, "queue_action") == Json("continue");
    message = vantrel::truthy(member(detail, "message")) ? detail["message"]
              : vantrel::truthy(member(detail, "error")) ? detail["error"]
                                                         : Json(kDefaultFailure);
  }
  // These two codes are retryable whatever the flag says, and Cloud::review treats them as waiting
  // for capacity.
  if (code == "stage_in_progress" || code == "review_capacity_busy") retryable = true;
  // A Retry-After given as a date is not a number, so bounded_delay makes it 0 and the delay from
  // the body, if there is one, decides.
  double header_delay = exchange.retry_after ? bounded_delay(*exchange.retry_after) : 0;
  return CloudError(vantrel::first_code_points(text_form(message), MESSAGE_LIMIT),
                    {.status = int(exchange.status),
                     .code = code,
                     .new_operation_required = new_operation,
                     .retryable = retryable,
                     .retry_after = std::max(body_delay, header_delay),
                     .continue_queue = continue_queue});
}

}  // namespace

std::string service_origin(const std::string& value) {
  bool plain_text = std::all_of(value.begin(), value.end(),
                                [](char c) { return uint8_t(c) > 0x20 && c != 0x7F; });
  UrlParts parts = split_url(value);
  if (!plain_text || parts.netloc.find('@') != std::string::npos ||
      (!parts.rest.empty() && parts.rest != "/")) {
    throw ValidationError(kNotPlainOrigin);
  }
  std::optional<std::string> host = host_of(parts.netloc);
  if (!host) throw ValidationError(kNotPlainOrigin);
  bool local = *host == "127.0.0.1" || *host == "localhost";
  // An empty setting gets as far as this line, with an empty host, and is refused here.
  if (host->empty() || !(parts.scheme == "https" || (parts.scheme == "http" && local))) {
    throw ValidationError(kNeedsHttps);
  }
  return parts.scheme + "://" + parts.netloc;
}

// Gives seconds from 0 to MAX_RETRY_DELAY. Null, unreadable, negative and non-finite values all
// become 0, which leaves the caller's own backoff in charge; true counts as 1, and " 7 " as 7.
double bounded_delay(const Json& value) {
  double seconds = 0;
  if (value.is_boolean()) {
    seconds = value.get<bool>() ? 1 : 0;
  } else if (value.is_number()) {
    seconds = value.get<double>();
  } else if (value.is_string()) {
    std::string text = value.get<std::string>();
    size_t first = text.find_first_not_of(" \t\r\n\f\v");
    size_t last = text.find_last_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return 0;
    text = text.substr(first, last - first + 1);
    // std::from_chars does not accept a leading plus sign, so "+5" has to lose it first.
    if (text[0] == '+') text.erase(0, 1);
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (error != std::errc() || end != text.data() + text.size()) return 0;
  }
  // std::from_chars reads "inf" and "nan" as numbers, so text can bring in non-finite values too.
  if (!std::isfinite(seconds) || seconds <= 0) return 0;
  return std::min(seconds, MAX_RETRY_DELAY);
}

// The origin is part of the name, which keeps the tokens of different services apart. Changing
// this text would leave stored tokens unfound.
std::string credential_service(const std::string& origin) {
  return "The Ombriel companion " + origin;
}

// Keeps the first of several crops that share both box and bytes, in the original order. Crops
// without bytes are all kept, even with equal boxes. Each crop is compared with those kept so far,
// so the work grows with the square of the list.
std::vector<vantrel::NativeCrop> unique_native_evidence(
    const std::vector<vantrel::NativeCrop>& crops) {
  std::vector<vantrel::NativeCrop> kept;
  for (const auto& crop : crops) {
    bool repeated = !crop.bytes.empty() &&
                    std::any_of(kept.begin(), kept.end(), [&](const vantrel::NativeCrop& earlier) {
                      return earlier.box_pixels == crop.box_pixels && earlier.bytes == crop.bytes;
                    });
    if (!repeated) kept.push_back(crop);
  }
  return kept;
}

// A factor from 1.00 to 1.16 taken from the first two hexadecimal digits, so different operations
// tend to retry at different moments while one operation repeats its own delay. "2a" is 42, 42 %
// 17 = 8, giving 1.08. An id that does not start with such digits gives 1.0.
double review_spread(const std::string& operation_id) {
  std::string head = operation_id.substr(0, 2);
  unsigned value = 0;
  auto [end, error] = std::from_chars(head.data(), head.data() + head.size(), value, 16);
  if (head.empty() || error != std::errc() || end != head.data() + head.size()) return 1.0;
  return 1.0 + double(value % 17) / 100.0;
}

// A bad setting throws, but a failing credential store does not: the object then starts
// unconnected and holds a later token in memory only. A stored token that is not header-safe is
// ignored.
Cloud::Cloud(const std::string& service) : service_(service_origin(service)) {
  global_init();
  std::lock_guard lock(mutex_);
  try {
    store_ = CredentialStore::open_system();
    if (store_) {
      std::optional<std::string> stored = store_->read(credential_service(service_), kDeviceUser);
      if (stored && usable_token(Json(*stored))) token_ = *stored;
    }
  } catch (const std::exception&) {
    store_.reset();
    token_.clear();
  }
}

Cloud::~Cloud() = default;

bool Cloud::connected() const {
  std::lock_guard lock(mutex_);
  return !token_.empty();
}

// The answer can change from "system" to "session" during a run, when finish_pair fails to write
// the token.
std::string Cloud::credential_store() const {
  std::lock_guard lock(mutex_);
  return store_ ? "system" : "session";
}

OrderedJson Cloud::account_cache() const {
  std::lock_guard lock(mutex_);
  return account_cache_;
}

// Returns a copy, so a request under way keeps its token while another thread disconnects.
std::string Cloud::current_token() const {
  std::lock_guard lock(mutex_);
  return token_;
}

// Makes one attempt and returns a JSON object or throws. ValidationError means the request was
// refused before sending; CloudError carries what Cloud::review needs to decide on a retry. A
// success answer that is empty or not an object counts as invalid.
Json Cloud::call(const std::string& path, const CallOptions& options) {
  const auto& [body, method, authenticated, timeout] = options;
  if (path.rfind(kRouteRoot, 0) != 0) {
    throw ValidationError("Only companion API routes may be used.");
  }
  std::unique_ptr<curl_slist, HeaderListDeleter> headers;
  auto add_header = [&headers](const std::string& line) {
    // On failure the old list is untouched and `headers` still owns it. On success the old pointer
    // is part of the grown list, so it must be released before the reset, which would otherwise
    // free it.
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) throw std::bad_alloc();
    (void)headers.release();
    headers.reset(grown);
  };
  add_header("Accept: application/json");
  add_header(std::string("User-Agent: ") + USER_AGENT);
  add_header("Expect:");  // large review bodies go out at once, without a 100-continue pause
  // Without a token the call ends here with a 401 of its own, and no connection is opened. Pairing
  // requests skip this step, as they come before the token.
  if (authenticated) {
    std::string token = current_token();
    if (token.empty()) throw CloudError("Connect your account to review photos.", {.status = 401});
    add_header("Authorization: Bearer " + token);
  }
  std::string payload;
  if (body) {
    // JSON cannot express NaN or infinity and dump would write null in their place, so such a body
    // is refused.
    if (!vantrel::all_numbers_finite(*body)) {
      throw ValidationError("The request to the review service could not be encoded.");
    }
    try {
      // The strict handler throws on invalid UTF-8, and the `true` escapes non-ASCII characters,
      // so the payload is pure ASCII.
      payload = body->dump(-1, ' ', true, OrderedJson::error_handler_t::strict);
    } catch (const OrderedJson::type_error&) {
      throw ValidationError("The request to the review service could not be encoded.");
    }
    add_header("Content-Type: application/json");
  }
  std::string verb = !method.empty() ? method : body ? "POST" : "GET";

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw CloudError(kUnreachable, {.retryable = true});
  Exchange exchange;
  exchange.curl = curl.get();
  std::string url = service_ + path;
  // The low-speed time takes whole seconds: 2.5 becomes 3. The minimum of 1 matters because 0
  // would switch the check off.
  auto seconds = long(std::max(1.0, std::ceil(timeout)));
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed, so the token and the photos stay with the configured service; its
  // status is turned into an error below.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which is necessary when several threads
  // make requests.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, long(timeout * 1000));
  // No progress at all for `timeout` seconds, in either direction, ends the transfer.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, seconds);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
  if (verb == "GET") {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else {
    // This replaces only the verb in the request line; whether a body goes out depends on the post
    // fields.
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, verb.c_str());
  }
  // libcurl copies neither the post data nor the header list, so `payload` and `headers` must stay
  // alive and unchanged until the transfer ends.
  if (body) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(payload.size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, payload.c_str());
  }
  CURLcode result = curl_easy_perform(handle);
  // A write error with `cut` set is on_body ending an answer that was too long. The service did
  // reply, so its status and the bytes kept still decide the outcome.
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && exchange.cut)) {
    throw CloudError(kUnreachable, {.retryable = true});
  }
  // Read again here because on_body does not run for an answer without a body.
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &exchange.status);

  if (is_redirect(exchange.status)) {
    throw CloudError(
        "The review service changed address. Check the service setting before reconnecting.",
        {.status = int(exchange.status)});
  }
  if (exchange.status < 200 || exchange.status >= 300) throw error_from_answer(exchange);
  if (exchange.body.size() > SUCCESS_BODY_LIMIT) {
    throw CloudError("The review service returned too much data.");
  }
  Json answer = Json::parse(exchange.body, nullptr, false);
  if (!answer.is_object()) throw CloudError("The review service returned an invalid response.");
  return answer;
}

// Sends one stage and returns the reply once it matches the request. `wait` is both the delay and
// the stop signal: it is called with 0 before each attempt and with the delay between attempts,
// and false ends the review with ReviewInterrupted. Without it the thread simply sleeps. Repeated
// attempts send the same body under the same operation id.
Json Cloud::review(const std::string& operation_id, const std::string& stage,
                   const std::vector<Evidence>& images,
                   const std::optional<std::string>& continuation, const WaitFunction& wait,
                   const std::optional<PricingTerms>& processing) {
  PricingTerms terms = saved_terms(processing ? to_json(*processing) : Json::object());
  // Version 0 stands for no terms: nothing is then checked beforehand, sent, or compared in the
  // reply.
  bool send_terms = terms.pricing_version != 0;
  if (send_terms) require_available(Json(account_cache()), terms, true);

  OrderedJson body = {{"operation_id", operation_id}, {"stage", stage}};
  OrderedJson evidence = OrderedJson::array();
  for (const Evidence& image : images) {
    evidence.push_back(
        {{"kind", image.kind}, {"mime_type", "image/jpeg"}, {"data", base64_encode(image.jpeg)}});
  }
  body["images"] = std::move(evidence);
  if (send_terms) {
    body["processing_mode"] = terms.processing_mode;
    body["credit_quote_units"] = terms.credit_quote_units;
    body["pricing_version"] = terms.pricing_version;
  }
  if (continuation && !continuation->empty()) body["continuation"] = *continuation;

  Json reply;
  // `retries` counts towards REVIEW_ATTEMPTS; `capacity_waits` only lengthens the backoff.
  for (int retries = 0, capacity_waits = 0;;) {
    if (wait && !wait(0)) throw ReviewInterrupted();
    try {
      reply = call(REVIEW_ROUTE, {.body = body, .method = "POST"});
      break;
    } catch (const CloudError& error) {
      bool capacity_wait =
          wait && (error.code == "stage_in_progress" || error.code == "review_capacity_busy");
      // Ordinary failures get REVIEW_ATTEMPTS requests in all. Waiting for capacity has no such
      // limit, but only when `wait` is given, since the caller can then stop it.
      if (!error.retryable || error.new_operation_required ||
          (retries >= REVIEW_ATTEMPTS - 1 && !capacity_wait)) {
        throw;
      }
      // The larger counter picks the step, capped at index 3. With a base of 10 seconds and a
      // spread of 1.08 the delay is 10.8; a retry_after of 30 raises it to 30, and MAX_RETRY_DELAY
      // bounds the result.
      double base = REVIEW_BACKOFF_SECONDS[std::min(std::max(retries, capacity_waits), 3)];
      double delay = std::min(MAX_RETRY_DELAY,
                              std::max(base * review_spread(operation_id), error.retry_after));
      if (!wait) {
        std::this_thread::sleep_for(std::chrono::duration<double>(delay));
      } else if (!wait(delay)) {
        throw ReviewInterrupted();
      }
      if (capacity_wait) {
        capacity_waits = std::min(capacity_waits + 1, 3);
      } else {
        ++retries;
      }
    }
  }

  // Guards against storing another operation's or stage's result for this photo; a missing field
  // reads as null and fails as well.
  if (member(reply, "operation_id") != Json(operation_id) ||
      member(reply, "stage") != Json(stage)) {
    throw CloudError("The service returned a review for a different operation.");
  }
  Json next = member(reply, "next_stage");
  // A missing next_stage reads as null and is accepted, but the result must be an object.
  if (!(next.is_null() || next == "assess" || next == "locate") ||
      !member(reply, "result").is_object()) {
    throw CloudError("The service returned an incomplete review.");
  }
  // The reply must repeat all three terms exactly, so a field left out is refused like a different
  // one.
  if (send_terms && (member(reply, "processing_mode") != Json(terms.processing_mode) ||
                     member(reply, "credit_quote_units") != Json(terms.credit_quote_units) ||
                     member(reply, "pricing_version") != Json(terms.pricing_version))) {
    throw CloudError(
        "The service returned different review speed or pricing terms. The saved choice was not "
        "changed.");
  }
  std::lock_guard lock(mutex_);
  // Only the balance fields present in the reply are refreshed; the rest of the cache stays as
  // account() left it.
  if (reply.contains("credits")) account_cache_["credits"] = reply["credits"];
  if (member(reply, "balance_credit_units").is_number_integer()) {
    account_cache_["balance_credit_units"] = reply["balance_credit_units"];
  }
  return reply;
}

// Starts a pairing and returns the answer whole: the user confirms user_code, and finish_pair
// needs pair_id and device_code.
Json Cloud::pair() {
  OrderedJson body = {{"device_name", kDeviceName}};
  Json answer =
      call(kPairRoute, {.body = body, .authenticated = false, .timeout = ACCOUNT_TIMEOUT});
  for (const char* name :
       {"pair_id", "interval", "user_code", "expires_in", "device_code", "verification_url"}) {
    if (!answer.contains(name)) {
      throw CloudError("The service returned incomplete connection details.");
    }
  }
  // Scheme and netloc are compared as text with service_, so a page that spells out the default
  // port is refused when the setting does not.
  UrlParts page = split_url(text_form(answer["verification_url"]));
  if (page.scheme + "://" + page.netloc != service_ || page.netloc.find('@') != std::string::npos) {
    throw CloudError("The account connection page is outside the configured service.");
  }
  return answer;
}

OrderedJson Cloud::finish_pair(const Json& pair_id, const Json& device_code) {
  OrderedJson body = {{"pair_id", pair_id}, {"device_code", device_code}};
  Json answer;
  try {
    answer = call(kTokenRoute, {.body = body, .authenticated = false, .timeout = ACCOUNT_TIMEOUT});
  } catch (const CloudError& error) {
    // Status 428 means the pairing is not complete yet; the caller can ask again with the same
    // codes.
    if (error.status == 428) return {{"pending", true}};
    throw;
  }
  Json token = member(answer, "access_token");
  if (!usable_token(token)) throw CloudError(kNoToken);
  {
    // The inner block releases the mutex before account() below, which locks it again. The token
    // is set before it is written, so a failing store still leaves the device connected for this
    // run.
    std::lock_guard lock(mutex_);
    token_ = token.get<std::string>();
    if (store_) {
      try {
        store_->write(credential_service(service_), kDeviceUser, token_);
      } catch (const CredentialStoreError&) {
        store_.reset();  // the token lasts for this run only
      }
    }
  }
  // If account() throws, the token has already been kept and connected() is true.
  return {{"pending", false}, {"account", account()}};
}

// Replaces the whole cache. The first four fields are filled with defaults when missing, while the
// pricing fields are copied only when sent, so their absence stays visible to later checks.
OrderedJson Cloud::account() {
  Json answer = call(kAccountRoute, {.method = "GET", .timeout = ACCOUNT_TIMEOUT});
  OrderedJson normalised = {{"email", answer.value("email", Json(""))},
                            {"credits", answer.value("credits", Json(0))},
                            {"plan", answer.value("plan", Json(""))},
                            {"plan_name", answer.value("plan_name", Json(""))}};
  for (const char* name : {"processing_modes", "credit_unit_scale", "pricing_version",
                           "balance_credit_units", "resume_pricing_versions"}) {
    if (answer.contains(name)) normalised[name] = answer[name];
  }
  std::lock_guard lock(mutex_);
  account_cache_ = normalised;
  return normalised;
}

void Cloud::disconnect() {
  // The service is told first: if that call throws, the token and its stored entry remain and
  // disconnecting can be tried again. Without a token only the local state is cleared.
  if (!current_token().empty()) {
    call(kTokenRoute, {.method = "DELETE", .timeout = ACCOUNT_TIMEOUT});
  }
  std::lock_guard lock(mutex_);
  if (store_) {
    try {
      store_->remove(credential_service(service_), kDeviceUser);
    } catch (const CredentialStoreError&) {
      // A stale entry is harmless: the service has already revoked its token.
    }
  }
  token_.clear();
  account_cache_ = OrderedJson::object();
}

}  // namespace companion
