#include "service/routes.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "companion/core/errors.h"
#include "companion/protocol/encoding.h"
#include "companion/protocol/processing.h"
#include "service/reviewer.h"

namespace service {
namespace {

constexpr char kCompanionRoot[] = "/api/companion/";
constexpr char kNotConnected[] = "This device is not connected. Connect it again.";

// The JSON object of a request body, or nullopt when it is not one.
std::optional<Json> object_body(const Request& request) {
  // With exceptions switched off, malformed JSON parses to a discarded value, which is not an
  // object, so it ends in the same nullopt as a well-formed array or number.
  Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object()) return std::nullopt;
  return body;
}

// A missing member and one of another type both read as "", so callers need to check only the text
// itself.
std::string text_member(const Json& object, const char* name) {
  auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

// Covers text and quoted attribute values alike. Each input character is looked at once, so the
// ampersand of an entity just added is not escaped again.
std::string html_escape(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// The title is escaped here but `content` goes in as markup, so callers must escape every outside
// value they put into it.
Response page(int status, const std::string& title, const std::string& content) {
  std::string html =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>" +
      html_escape(title) +
      "</title><style>"
      "body{font:16px/1.5 system-ui,sans-serif;max-width:32rem;margin:4rem auto;padding:0 1rem}"
      ".code{font:600 2rem/1.2 ui-monospace,monospace;letter-spacing:.15em}"
      "input,button{font:inherit;padding:.4rem .6rem}</style></head><body>"
      "<h1>" +
      html_escape(title) + "</h1>" + content + "</body></html>\n";
  return text_response(status, "text/html; charset=utf-8", html);
}

// Eight letters from an alphabet without vowels or look-alikes, shown as "ABCD-EFGH".
std::string new_user_code() {
  static constexpr char kLetters[] = "BCDFGHJKLMNPQRSTVWXZ";
  std::string bytes = companion::random_bytes(8), code;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4) code += '-';
    // The cast reads the byte as 0..255, and the - 1 leaves out the array's terminating NUL, so
    // indexes run 0..19. A byte of 43 gives 43 % 20 = 3, the letter F.
    code += kLetters[uint8_t(bytes[i]) % (sizeof kLetters - 1)];
  }
  return code;
}

std::optional<std::string> bearer_token(const Request& request) {
  auto found = request.headers.find("authorization");
  constexpr char kScheme[] = "Bearer ";
  // rfind with position 0 can match only at the start, which makes it a prefix test. It is
  // case-sensitive, and a header holding the bare scheme and its space yields an empty token, not
  // nullopt.
  if (found == request.headers.end() || found->second.rfind(kScheme, 0) != 0) return std::nullopt;
  return found->second.substr(sizeof kScheme - 1);
}

}  // namespace

Routes::Routes(Ledger& ledger, bool test_control) : ledger_(ledger), test_control_(test_control) {}

Response Routes::handle(const Request& request) {
  if (request.path.rfind(kCompanionRoot, 0) == 0) {
    if (!test_control_) return companion_route(request);
    // The route is handed over as a callable, not called first, so a request has no effect on the
    // books unless faults_ runs it.
    return faults_.answer(request, [&] { return companion_route(request); });
  }
  if (request.path == "/connect" && request.method == "GET") return connect_page(request);
  if (request.path == "/connect" && request.method == "POST") return confirm(request);
  // Without test control these paths fall through to the same 404 as an unknown address.
  if (test_control_ && request.path.rfind("/test/", 0) == 0) return control(request);
  return error_answer(404, "There is nothing at this address.");
}

Response Routes::companion_route(const Request& request) {
  const std::string& path = request.path;
  const std::string& method = request.method;
  // Pairing and polling come before the token check because a device that is still connecting has
  // no token to show.
  if (path == "/api/companion/pair" && method == "POST") return pair(request);
  if (path == "/api/companion/token" && method == "POST") return token(request);
  bool known = path == "/api/companion/account" || path == "/api/companion/token" ||
               path == "/api/companion/review";
  if (!known) return error_answer(404, "There is no such service route.");
  // The path and method are settled before the token, so a wrong method answers 405 even from a
  // device that is not connected.
  if ((path == "/api/companion/account" && method != "GET") ||
      (path == "/api/companion/token" && method != "DELETE") ||
      (path == "/api/companion/review" && method != "POST")) {
    return error_answer(405, "That method is not allowed here.");
  }
  std::optional<std::string> token = bearer_token(request);
  std::optional<std::string> email = token ? ledger_.email_for(*token) : std::nullopt;
  if (!email) return error_answer(401, kNotConnected);
  // After the method check above, DELETE can only mean the token route. It revokes the very token
  // that authorised the request.
  if (method == "DELETE") {
    ledger_.revoke(*token);
    return json_response({{"revoked", true}});
  }
  if (path == "/api/companion/review") return review(request, *email);
  return json_response(ledger_.account_answer(*email));
}

// One review stage. Nothing is charged or recorded until the evidence was read and judged; an
// operation is charged once, at its first stage, and a repeated stage (a reply the companion
// did not receive) is answered again from the record without charging.
Response Routes::review(const Request& request, const std::string& email) {
  std::optional<Json> body = object_body(request);
  if (!body) return error_answer(400, "The request body must be a JSON object.");
  std::string operation = text_member(*body, "operation_id");
  std::string stage = text_member(*body, "stage");
  std::string continuation = text_member(*body, "continuation");
  bool hex = operation.size() == 32 &&
             operation.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (!hex) return error_answer(400, "The operation id must be 32 lowercase hexadecimal digits.");
  if (stage != "first" && stage != "locate" && stage != "assess") {
    return error_answer(400, "The stage must be first, locate or assess.");
  }
  // Read in place: the evidence is megabytes of Base64.
  static const Json kAbsent;
  auto listed = body->find("images");
  const Json& images = listed == body->end() ? kAbsent : *listed;
  if (!images.is_array() || images.empty() || images.size() > 7) {
    return error_answer(400, "Send the overview and at most six crops as images.");
  }
  std::vector<GreyImage> decoded;
  for (size_t i = 0; i < images.size(); ++i) {
    const Json& image = images[i];
    // Looked at where it lies: a copy of an image's member would copy its megabytes of data.
    auto member_is = [&](const char* name, auto&& test) {
      auto found = image.find(name);
      return found != image.end() && test(*found);
    };
    bool well_formed =
        image.is_object() &&
        member_is("kind",
                  [&](const Json& kind) { return kind == (i == 0 ? "overview" : "crop"); }) &&
        member_is("mime_type", [](const Json& type) { return type == "image/jpeg"; }) &&
        member_is("data", [](const Json& data) { return data.is_string(); });
    if (!well_formed) {
      return error_answer(400,
                          "Each image needs its kind (the overview first, then crops), "
                          "the JPEG media type and its data.");
    }
    try {
      decoded.push_back(
          decode_grey(companion::base64_decode(image["data"].get_ref<const std::string&>())));
    } catch (const std::exception&) {
      return error_answer(400, "An image is not a readable JPEG in Base64.");
    }
  }
  Json terms = nullptr;
  if (body->contains("processing_mode") || body->contains("credit_quote_units") ||
      body->contains("pricing_version")) {
    terms = {{"processing_mode", body->value("processing_mode", Json())},
             {"credit_quote_units", body->value("credit_quote_units", Json())},
             {"pricing_version", body->value("pricing_version", Json())}};
  }
  Json pricing_changed = {
      {"code", "pricing_changed"},
      {"message", "These review terms are no longer offered. Refresh the review choices."},
      {"new_operation_required", true}};
  Json out_of_credits = {
      {"code", "insufficient_credits"},
      {"message", "Your account has run out of credits. Add credits to continue reviewing."},
      {"queue_action", "pause"}};

  {
    std::lock_guard lock(mutex_);
    if (!reviewing_.insert(operation).second) {
      return error_answer(409, {{"code", "stage_in_progress"},
                                {"message", "This review step is still being worked on."},
                                {"retryable", true},
                                {"retry_after", 1}});
    }
  }
  struct Release {
    Routes* routes;
    std::string operation;
    ~Release() {
      std::lock_guard lock(routes->mutex_);
      routes->reviewing_.erase(operation);
    }
  } release{this, operation};

  // Checks against the books, before any work.
  // Only this operation's record and the price list version are copied out of the books.
  auto [record, pricing_version] = ledger_.read([&](const Json& books) {
    return std::pair(books["operations"].value(operation, Json()), books["pricing_version"]);
  });
  int64_t units = 2;
  if (record.is_object()) {
    if (record["email"] != email) {
      return error_answer(409, {{"code", "unknown_operation"},
                                {"message", "This review operation belongs to another account."},
                                {"new_operation_required", true}});
    }
    Json earlier = record["replies"].value(stage, Json());
    if (earlier.is_object() && earlier["continuation"] == continuation) {
      return json_response(earlier["reply"]);
    }
    if (stage == "first" || record["next_stage"] != stage || record["receipt"] != continuation) {
      return error_answer(409, {{"code", "stage_out_of_order"},
                                {"message", "This review step does not follow the last one."},
                                {"new_operation_required", true}});
    }
    if (record["terms"] != terms) return error_answer(409, pricing_changed);
    units = record["units"].get<int64_t>();
  } else {
    if (stage != "first") {
      return error_answer(409, {{"code", "unknown_operation"},
                                {"message", "This review operation is not known. Start it again."},
                                {"new_operation_required", true}});
    }
    if (!terms.is_null()) {
      // Only the current price list is offered to a new operation.
      bool offered = false;
      try {
        companion::PricingTerms asked = companion::terms(
            terms["processing_mode"], terms["credit_quote_units"], terms["pricing_version"]);
        offered = asked.pricing_version != 0 && asked.pricing_version == pricing_version;
      } catch (const companion::ValidationError&) {
      }
      if (!offered) return error_answer(409, pricing_changed);
      units = terms["credit_quote_units"].get<int64_t>();
    }
  }

  StageJudgement judgement = judge(stage, decoded);

  Json reply = ledger_.update([&](Json& books) -> Json {
    Json* account = nullptr;
    for (Json& entry : books["accounts"]) {
      if (entry["email"] == email) account = &entry;
    }
    if (!account) return nullptr;
    Json& operations = books["operations"];
    if (stage == "first") {
      int64_t balance = (*account)["balance_credit_units"].get<int64_t>();
      if (balance < units) return nullptr;
      (*account)["balance_credit_units"] = balance - units;
      operations[operation] = {
          {"email", email}, {"terms", terms}, {"units", units}, {"replies", Json::object()}};
    }
    Json& entry = operations[operation];
    entry["updated"] = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    int64_t balance = (*account)["balance_credit_units"].get<int64_t>();
    Json answer = {{"operation_id", operation},
                   {"stage", stage},
                   {"next_stage", judgement.next_stage ? Json(*judgement.next_stage) : Json()},
                   {"result", judgement.result},
                   {"credits", credits_for(balance)},
                   {"balance_credit_units", balance}};
    std::string receipt = judgement.next_stage ? companion::random_token(24) : "";
    if (judgement.next_stage) answer["continuation"] = receipt;
    if (!terms.is_null()) answer.update(terms);
    entry["next_stage"] = answer["next_stage"];
    entry["receipt"] = receipt;
    entry["replies"][stage] = {{"continuation", continuation}, {"reply", answer}};
    return answer;
  });
  if (reply.is_null()) return error_answer(402, out_of_credits);
  return json_response(reply);
}

Response Routes::pair(const Request& request) {
  std::optional<Json> body = object_body(request);
  if (!body) return error_answer(400, "The request body must be a JSON object.");
  std::string pair_id = companion::random_uuid_hex();
  // The empty email marks the pairing as unconfirmed. The steady clock keeps its lifetime
  // unaffected by changes to the system time.
  Pairing pairing{companion::random_token(32), new_user_code(),
                  std::chrono::steady_clock::now() + std::chrono::seconds(PAIRING_SECONDS), ""};
  {
    std::lock_guard lock(mutex_);
    auto now = std::chrono::steady_clock::now();
    // Abandoned pairings are cleared whenever a new one starts, so expired entries can linger
    // until then and lookups must check the expiry themselves.
    std::erase_if(pairings_, [&](const auto& entry) { return entry.second.expires < now; });
    pairings_[pair_id] = pairing;
  }
  // The user code holds only capital letters and a hyphen, so it can go into the URL without
  // encoding.
  return json_response({{"pair_id", pair_id},
                        {"device_code", pairing.device_code},
                        {"user_code", pairing.user_code},
                        {"verification_url", request.origin + "/connect?code=" + pairing.user_code},
                        {"expires_in", PAIRING_SECONDS},
                        {"interval", POLL_INTERVAL_SECONDS}});
}

Response Routes::token(const Request& request) {
  std::optional<Json> body = object_body(request);
  if (!body) return error_answer(400, "The request body must be a JSON object.");
  std::string pair_id = text_member(*body, "pair_id");
  std::string device_code = text_member(*body, "device_code");
  std::string email;
  {
    std::lock_guard lock(mutex_);
    auto found = pairings_.find(pair_id);
    // An unknown id and a wrong device code get the same answer, so the reply does not tell which
    // of them failed.
    if (found == pairings_.end() || found->second.device_code != device_code) {
      return error_answer(400, "That connection request is not known. Start a new connection.");
    }
    if (found->second.expires < std::chrono::steady_clock::now()) {
      pairings_.erase(found);
      return error_answer(400, "That connection code expired. Start a new connection.");
    }
    // The device polls until confirm() fills in the email; 428 tells it to keep waiting and leaves
    // the pairing in place.
    if (found->second.email.empty()) {
      return error_answer(428, "Waiting for the code to be confirmed on the connection page.");
    }
    // Copied out before the erase destroys the entry. Erasing makes the pairing good for one
    // token: a later poll with the same id is answered as unknown.
    email = found->second.email;
    pairings_.erase(found);
  }
  return json_response({{"access_token", ledger_.issue_token(email)}, {"token_type", "Bearer"}});
}

Response Routes::connect_page(const Request& request) {
  // Opening the page confirms nothing; it only fills in the form, and the pairing changes when the
  // form is posted to confirm(). The code comes from the URL, so it is escaped both as text and as
  // the input's value.
  std::string code = form_value(request.query, "code");
  std::string content = code.empty()
                            ? "<p>Type the code that the companion shows.</p>"
                            : "<p>Check that the companion shows this code:</p><p class=\"code\">" +
                                  html_escape(code) + "</p>";
  content +=
      "<form method=\"post\" action=\"/connect\"><p><label>Code<br><input name=\"user_code\" "
      "required autocomplete=\"off\" value=\"" +
      html_escape(code) +
      "\"></label></p><p><label>Account email<br><input name=\"email\" type=\"email\" "
      "required value=\"" +
      html_escape(ledger_.first_email()) +
      "\"></label></p><p><button type=\"submit\">Connect this computer</button></p></form>";
  return page(200, "Connect The Ombriel companion", content);
}

Response Routes::confirm(const Request& request) {
  std::string code = form_value(request.body, "user_code");
  std::string email = form_value(request.body, "email");
  if (!ledger_.has_account(email)) {
    return page(400, "Not connected", "<p>There is no account with that email.</p>");
  }
  std::lock_guard lock(mutex_);
  auto now = std::chrono::steady_clock::now();
  for (auto& [id, pairing] : pairings_) {
    // The code must match exactly, hyphen and capitals included. The expiry is tested because
    // outdated pairings may still be in the map.
    if (pairing.user_code == code && pairing.expires >= now) {
      // Setting the email is the confirmation itself: the device's next poll finds it and receives
      // a token for this account.
      pairing.email = email;
      return page(200, "Connected",
                  "<p>The companion is now connected to " + html_escape(email) +
                      ". You can close this page and return to the companion.</p>");
    }
  }
  return page(400, "Not connected",
              "<p>That code is not known or has expired. Start a new connection in the "
              "companion.</p>");
}

Response Routes::control(const Request& request) {
  if (request.path == "/test/calls" && request.method == "GET") {
    return json_response(faults_.record());
  }
  if (request.path == "/test/reset" && request.method == "POST") {
    faults_.reset();
    return json_response({{"reset", true}});
  }
  if (request.path == "/test/faults" && request.method == "POST") {
    // A body that is not JSON does not throw here but reaches add() as a discarded value. Whatever
    // add() rejects with std::invalid_argument is answered as a 400 with its message.
    Json rules = Json::parse(request.body, nullptr, false);
    try {
      faults_.add(rules);
    } catch (const std::invalid_argument& error) {
      return error_answer(400, error.what());
    }
    return json_response({{"queued", true}});
  }
  return error_answer(404, "There is no such control route.");
}

}  // namespace service
