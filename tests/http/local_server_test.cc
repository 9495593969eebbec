// The loopback server, driven over real sockets against the real companion program.
#include "companion/http/local_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "companion/catalog/database.h"
#include "companion/core/errors.h"
#include "tests/support/companion_process.h"

namespace companion {
namespace {

using testing_support::Companion;
using testing_support::Headers;
using testing_support::HttpResponse;

// One companion for the whole suite: starting an instrumented build takes a moment, and every
// case below must leave it serving normally for the next.
class LocalServerTest : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the first test of the suite and TearDownTestSuite once after
  // the last, so whatever one test leaves in the companion is seen by the next.
  static void SetUpTestSuite() { companion_ = new Companion(); }
  static void TearDownTestSuite() {
    delete companion_;
    companion_ = nullptr;
  }
  // Static because GoogleTest builds a new fixture object for every test, while the process has to
  // outlive them all.
  static Companion* companion_;
};
Companion* LocalServerTest::companion_ = nullptr;

// Writes exactly the headers it is given, in their order, and adds none of its own. Cases can
// therefore leave out Host, repeat a header or state a Content-Length that does not fit the body.
std::string request(const std::string& method, const std::string& target, const Headers& headers,
                    const std::string& body = "") {
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  return text + "\r\n" + body;
}

TEST_F(LocalServerTest, GuardAndBodyRules) {
  const Companion& c = *companion_;
  const std::string host = c.host(), origin = c.origin(), token = c.token();
  const std::string json = "application/json";
  const std::string not_found = "That local endpoint does not exist.";
  const std::string foreign = "This request came from another website.";
  const std::string session = "Open the companion from its launcher to connect this browser tab.";
  const std::string bounded = "A bounded request body is required.";
  // A POST to an unknown route that passed every rule ends in the route table's 404.
  auto post = [&](Headers extra, const std::string& body = "{}", bool length = true) {
    // The headers of a valid POST come first and the extra ones are appended, never replaced. An
    // extra Content-Length is thus a repeated one, unless length is false and the case supplies
    // its own or none.
    Headers headers = {{"Host", host}, {"Origin", origin}, {"X-Ombriel-Session", token}};
    if (length) headers.emplace_back("Content-Length", std::to_string(body.size()));
    headers.insert(headers.end(), extra.begin(), extra.end());
    return request("POST", "/api/none", headers, body);
  };
  // An empty raw marks the one case that is sent from another address instead of through the
  // shared helper.
  struct Case {
    const char* name;
    std::string raw;
    int status;
    std::string error = "";  // "" when not checked
    bool half_close = false;
  };
  // Exactly MAX_BODY_BYTES long: two bytes of "{}" and the rest spaces, which JSON allows after
  // the value. It passes both the size limit and the parser.
  const std::string big_body = "{}" + std::string(MAX_BODY_BYTES - 2, ' ');
  // Most refusals differ from an accepted request in one respect, so the status and text show
  // which rule answered. Repeated Host, Origin, session and length headers are refused even with
  // equal values, but for Sec-Fetch-Site the first one counts. The non-ASCII session swaps two
  // characters for a two-byte letter, keeping the token's length, so a length comparison alone
  // could not refuse it. A negative length is answered as too large, with 413, while one that is
  // not a number gets 400.
  const std::vector<Case> cases = {
      {"static file without session", request("GET", "/", {{"Host", host}}), 200},
      {"api without session", request("GET", "/api/state", {{"Host", host}}), 401, session},
      {"api with session",
       request("GET", "/api/state", {{"Host", host}, {"X-Ombriel-Session", token}}), 200},
      {"header names any case",
       request("GET", "/api/state", {{"host", host}, {"x-ombriel-session", token}}), 200},
      {"host names localhost",
       request("GET", "/", {{"Host", "localhost:" + std::to_string(c.port())}}), 403,
       "Invalid local host."},
      {"host repeated", request("GET", "/", {{"Host", host}, {"Host", host}}), 403,
       "Invalid local host."},
      {"host missing", request("GET", "/", {}), 403, "Invalid local host."},
      {"own origin on GET", request("GET", "/", {{"Host", host}, {"Origin", origin}}), 200},
      {"foreign origin", request("GET", "/", {{"Host", host}, {"Origin", "http://evil.test"}}), 403,
       foreign},
      {"null origin", request("GET", "/", {{"Host", host}, {"Origin", "null"}}), 403, foreign},
      {"origin repeated",
       request("GET", "/", {{"Host", host}, {"Origin", origin}, {"Origin", origin}}), 403, foreign},
      {"cross-site fetch", request("GET", "/", {{"Host", host}, {"Sec-Fetch-Site", "cross-site"}}),
       403, "Cross-site requests are not allowed."},
      {"same-site fetch", request("GET", "/", {{"Host", host}, {"Sec-Fetch-Site", "same-site"}}),
       200},
      {"user navigation", request("GET", "/", {{"Host", host}, {"Sec-Fetch-Site", "none"}}), 200},
      {"only the first fetch site counts",
       request(
           "GET", "/",
           {{"Host", host}, {"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "cross-site"}}),
       200},
      {"wrong session",
       request("GET", "/api/state", {{"Host", host}, {"X-Ombriel-Session", token + "x"}}), 401,
       session},
      {"session repeated",
       request("GET", "/api/state",
               {{"Host", host}, {"X-Ombriel-Session", token}, {"X-Ombriel-Session", token}}),
       401, session},
      {"non-ASCII session",
       request("GET", "/api/state",
               {{"Host", host}, {"X-Ombriel-Session", "\xC3\xA9" + token.substr(2)}}),
       401, session},
      {"absolute target from a foreign host",
       request("GET", "http://evil.test/api/state", {{"Host", "evil.test"}}), 400,
       "Invalid local request."},
      {"authority target", request("GET", "//evil.test/", {{"Host", host}}), 400,
       "Invalid local request."},
      {"fragment", request("GET", "/#x", {{"Host", host}}), 400, "Invalid local request."},
      {"unknown page", request("GET", "/index.html", {{"Host", host}}), 404, "Page was not found."},
      {"unknown endpoint",
       request("GET", "/api/none?x=1", {{"Host", host}, {"X-Ombriel-Session", token}}), 404,
       not_found},
      {"options",
       request("OPTIONS", "/api/state", {{"Host", host}, {"Origin", "http://evil.test"}}), 405,
       "Cross-origin access is not supported."},
      {"head", request("HEAD", "/", {{"Host", host}}), 501},
      {"garbage request line", "HELLO\r\n\r\n", 400},
      {"endless head", request("GET", "/", {{"Host", host}, {"X-Big", std::string(70000, 'a')}}),
       431},
      {"peer address", "", 403, "This companion accepts only local connections."},
      // POST
      {"post passing every rule", post({{"Content-Type", json}}), 404, not_found},
      {"post without origin",
       request("POST", "/api/none",
               {{"Host", host},
                {"X-Ombriel-Session", token},
                {"Content-Type", json},
                {"Content-Length", "2"}},
               "{}"),
       403, "Local changes need a same-origin request."},
      {"post without session",
       request(
           "POST", "/api/none",
           {{"Host", host}, {"Origin", origin}, {"Content-Type", json}, {"Content-Length", "2"}},
           "{}"),
       401, session},
      {"post with query",
       request("POST", "/api/none?x=1",
               {{"Host", host},
                {"Origin", origin},
                {"X-Ombriel-Session", token},
                {"Content-Type", json},
                {"Content-Length", "2"}},
               "{}"),
       400, "Invalid local request."},
      {"post as plain text", post({{"Content-Type", "text/plain"}}), 415,
       "A JSON request is required."},
      {"post without content type", post({}), 415, "A JSON request is required."},
      {"JSON type with charset in capitals",
       post({{"Content-Type", "Application/JSON; charset=utf-8"}}), 404, not_found},
      {"chunked body", post({{"Content-Type", json}, {"Transfer-Encoding", "chunked"}}), 400,
       bounded},
      {"no length", post({{"Content-Type", json}}, "{}", false), 400, bounded},
      {"length repeated", post({{"Content-Type", json}, {"Content-Length", "2"}}), 400, bounded},
      {"length not a number",
       post({{"Content-Type", json}, {"Content-Length", "two"}}, "{}", false), 400, bounded},
      {"negative length", post({{"Content-Type", json}, {"Content-Length", "-1"}}, "", false), 413,
       "That local request is too large."},
      {"one byte over the cap",
       post({{"Content-Type", json}, {"Content-Length", std::to_string(MAX_BODY_BYTES + 1)}}, "",
            false),
       413, "That local request is too large."},
      {"exactly the cap", post({{"Content-Type", json}}, big_body), 404, not_found},
      {"empty body", post({{"Content-Type", json}}, ""), 400},
      {"array body", post({{"Content-Type", json}}, "[]"), 400, "A JSON object is required."},
      {"invalid UTF-8", post({{"Content-Type", json}}, "{\"a\":\"\xFF\"}"), 400},
      {"deep nesting", post({{"Content-Type", json}}, "{\"a\":" + std::string(100000, '[')), 400},
      {"number beyond a double", post({{"Content-Type", json}}, "{\"x\":1e999999}"), 400},
      {"client stops mid-body",
       post({{"Content-Type", json}, {"Content-Length", "10"}}, "{\"a\"", false), 400,
       "The local request was incomplete.", true},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    HttpResponse answer =
        item.raw.empty() ? testing_support::exchange(
                               c.port(), request("GET", "/", {{"Host", host}}), false, "127.0.0.2")
                         : c.send(item.raw, item.half_close);
    EXPECT_EQ(answer.status, item.status);
    // Cases without an expected text check the status only.
    if (!item.error.empty()) {
      EXPECT_EQ(answer.error(), item.error);
    }
    // Error answers are JSON, so the page can read the reason from each of them. The 501 for HEAD
    // is left out of this check.
    if (item.status >= 400 && item.status != 501) {
      EXPECT_EQ(answer.header("Content-Type"), "application/json");
    }
  }
  // Nothing above disturbed the server.
  EXPECT_EQ(c.get("/api/state").status, 200);
}

TEST_F(LocalServerTest, AnswersCarryTheSecurityHeadersInOrder) {
  HttpResponse answer = companion_->get("/api/state");
  ASSERT_EQ(answer.status, 200);
  // Collects the names in the order they arrived. Comparing the whole list also catches a header
  // that is added, dropped or sent twice.
  std::vector<std::string> names;
  for (const auto& [name, value] : answer.headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Server", "Date", "Content-Type", "Content-Length",
                                             "Cache-Control", "Pragma", "X-Content-Type-Options",
                                             "X-Frame-Options", "Referrer-Policy",
                                             "Content-Security-Policy"}));
  EXPECT_EQ(answer.header("Server"), "OmbrielLocal");
  EXPECT_EQ(answer.header("Cache-Control"), "no-store");
  EXPECT_EQ(answer.header("Pragma"), "no-cache");
  EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(answer.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(answer.header("Referrer-Policy"), "no-referrer");
  // Compared as one string, so even a reordered directive fails here. Scripts, styles and
  // connections are limited to the companion's own origin, which also rules out inline scripts;
  // blob: is added for images alone, and no page may frame this one.
  EXPECT_EQ(answer.header("Content-Security-Policy"),
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob:; "
            "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
            "form-action 'none'");
  // The length counts bytes, as body.size() does, so it stays right when the JSON holds non-ASCII
  // text.
  EXPECT_EQ(answer.header("Content-Length"), std::to_string(answer.body.size()));

  vantrel::Json state = answer.json();
  // The companion reports the resolved path, so the expected one is resolved as well; a temporary
  // folder reached through a link would differ otherwise.
  EXPECT_EQ(state["workspace"], std::filesystem::canonical(companion_->workspace()).string());
  // Empty collections come as [] and {} and not as null. This holds only while no test that ran
  // before in this suite has added a library to the shared companion.
  EXPECT_EQ(state["libraries"], vantrel::Json::array());
  EXPECT_EQ(state["counts"], vantrel::Json::object());
  EXPECT_EQ(answer.body.find("{\"libraries\":"), 0u) << "members keep their order";
}

TEST_F(LocalServerTest, ServesTheWorkbenchFiles) {
  struct Case {
    const char* path;
    const char* file;
    const char* type;
  };
  for (const Case& item : {Case{"/", "index.html", "text/html; charset=utf-8"},
                           Case{"/js/main.js", "js/main.js", "text/javascript; charset=utf-8"},
                           Case{"/style.css", "style.css", "text/css; charset=utf-8"},
                           Case{"/mark.png", "mark.png", "image/png"}}) {
    SCOPED_TRACE(item.path);
    // Sends Host but no session header: the page and its files have to load before the browser tab
    // can present a session.
    HttpResponse answer =
        companion_->send(request("GET", item.path, {{"Host", companion_->host()}}));
    // Compares with the assets beside the built program, byte for byte. Binary mode keeps the PNG
    // and the line endings as they are on disk.
    std::ifstream file(std::filesystem::path(OMBRIEL_BINARY_DIR) / "bin" / "assets" / item.file,
                       std::ios::binary);
    std::stringstream bytes;
    // If the file cannot be opened, nothing is copied and bytes stays empty, so a missing asset
    // fails the comparison with any body that has content.
    bytes << file.rdbuf();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Type"), item.type);
    EXPECT_EQ(answer.body, bytes.str());
  }
}

// Calls error_answer directly, without a server, so kinds of failure that are hard to provoke over
// a socket can be checked too.
TEST(ErrorMapping, EveryKindInOnePlace) {
  const std::string unexpected =
      "This local action could not finish. Your saved library is still available.";
  struct Case {
    const char* name;
    // An exception_ptr lets one table hold unrelated types, even the plain int of the last case,
    // which has no what() to read.
    std::exception_ptr error;
    int status;
    std::string message;
  };
  // The cut counts characters and not bytes. 1,499 letters and the é make 1,500 characters in
  // 1,501 bytes; a cut at 1,500 bytes would split the é and leave invalid UTF-8.
  const std::string long_text = std::string(1499, 'a') + "\xC3\xA9" + "tail";
  // From the cloud cases, 402 and 429 keep their status, while 500, 302 and a missing status all
  // become 502, each with its own message. Database, interrupted and unknown errors get the
  // general text, so details such as "database is locked" do not reach the page. Image errors are
  // also a 500 but keep their message. The operating system case leaves its message unchecked,
  // because that wording depends on the platform.
  const std::vector<Case> cases = {
      {"cloud 402", std::make_exception_ptr(CloudError("Buy credits.", {.status = 402})), 402,
       "Buy credits."},
      {"cloud 429", std::make_exception_ptr(CloudError("Slow down.", {.status = 429})), 429,
       "Slow down."},
      {"cloud 500", std::make_exception_ptr(CloudError("Down.", {.status = 500})), 502, "Down."},
      {"cloud redirect", std::make_exception_ptr(CloudError("Moved.", {.status = 302})), 502,
       "Moved."},
      {"cloud without status", std::make_exception_ptr(CloudError("Offline.")), 502, "Offline."},
      {"not found", std::make_exception_ptr(NotFoundError("Photo was not found.")), 404,
       "Photo was not found."},
      {"validation cut to 1,500 characters", std::make_exception_ptr(ValidationError(long_text)),
       400, std::string(1499, 'a') + "\xC3\xA9"},
      {"workspace busy", std::make_exception_ptr(WorkspaceBusy()), 400,
       "This workspace is already open in another companion."},
      {"file safety", std::make_exception_ptr(FileSafetyError("Choose a folder first.")), 400,
       "Choose a folder first."},
      {"operating system",
       std::make_exception_ptr(std::filesystem::filesystem_error(
           "cannot open", "/x", std::make_error_code(std::errc::permission_denied))),
       400, ""},
      {"database", std::make_exception_ptr(DatabaseError("database is locked", 5)), 500,
       unexpected},
      {"image", std::make_exception_ptr(ImageLoadError("Cannot decode a.jpg.")), 500,
       "Cannot decode a.jpg."},
      {"disk full", std::make_exception_ptr(DiskFullError()), 500,
       "The disk holding your library is full. Free some space on it, then try again. Your "
       "saved library is still available."},
      {"decode budget full", std::make_exception_ptr(DecodeBusy()), 503,
       "Too many large photos are being opened at once. Try again in a moment."},
      {"interrupted", std::make_exception_ptr(ReviewInterrupted()), 500, unexpected},
      {"anything else", std::make_exception_ptr(std::logic_error("bug")), 500, unexpected},
      {"not even an exception", std::make_exception_ptr(42), 500, unexpected},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    ErrorAnswer answer = error_answer(item.error);
    EXPECT_EQ(answer.status, item.status);
    // An empty message here means that the text is not compared, not that the answer must be
    // empty.
    if (!item.message.empty()) {
      EXPECT_EQ(answer.message, item.message);
    }
  }
}

}  // namespace
}  // namespace companion
