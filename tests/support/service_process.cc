/*
 * Starts the service binary as a child process and talks to it over loopback HTTP through libcurl,
 * and makes throwaway TLS certificates with the openssl command. The constructor sends the child's
 * output to a file in the private temporary folder and polls it until the service's address
 * appears. That address becomes the origin which the control and confirmation requests are built
 * on. The ledger bypasses HTTP and reads the state file from the same folder.
 */
#include "tests/support/service_process.h"

#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"

namespace testing_support {

namespace fs = std::filesystem;

namespace {

// libcurl may deliver one body in several pieces, so each is appended. Returning any other number
// than the bytes received would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The command's own output is discarded, so the exception names only the command. Any non-zero
// status counts as failure.
void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("Test command failed: " + command);
  }
}

}  // namespace

// The authority comes first because its key signs the server's request in the last step.
TestCertificates make_test_certificates(const fs::path& folder) {
  TestCertificates made{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
  std::string dir = folder.string();
  // `-nodes` leaves the keys unencrypted, so openssl asks for no passphrase.
  std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  run("openssl req -x509" + ec + " -keyout " + dir + "/ca.key -out " + dir +
      "/ca.pem -days 2 -subj '/CN=Ombriel Test Authority'"
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
  run("openssl req" + ec + " -keyout " + dir + "/server.key -out " + dir +
      "/server.csr -subj '/CN=127.0.0.1'");
  // The names a client checks come from subjectAltName, so the loopback address is listed as an IP
  // entry and localhost as a DNS entry.
  write_file(folder / "server.ext",
             "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
             "extendedKeyUsage=serverAuth\n");
  run("openssl x509 -req -in " + dir + "/server.csr -CA " + dir + "/ca.pem -CAkey " + dir +
      "/ca.key -CAcreateserial -days 2 -out " + dir + "/server.pem -extfile " + dir +
      "/server.ext");
  return made;
}

HttpResult http_request(const std::string& method, const std::string& url, const std::string& body,
                        const std::string& content_type) {
  CURL* curl = curl_easy_init();
  HttpResult result;
  curl_slist* headers = curl_slist_append(nullptr, ("Content-Type: " + content_type).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  // Keeps libcurl from using signals for its timeouts, which matters in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (method != "GET") {
    // libcurl does not copy the body: `body` must outlive the transfer. The explicit size lets it
    // contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  // Without a completed transfer the status stays 0, which callers can tell from any HTTP answer.
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result;
}

ServiceProcess::ServiceProcess(const vantrel::Json& initial_state,
                               const TestCertificates* certificates, int port) {
  fs::path state = temp_ / "service.json", out = temp_ / "out";
  if (!initial_state.is_null()) write_file(state, initial_state.dump());
  std::vector<std::string> arguments = {
      (fs::path(OMBRIEL_BINARY_DIR) / "bin" / "ombriel-service").string(),
      "--port",
      std::to_string(port),
      "--state",
      state.string(),
      "--test-control"};
  if (certificates) {
    arguments.insert(arguments.end(), {"--tls-cert", certificates->certificate.string(),
                                       "--tls-key", certificates->key.string()});
  }
  // Both streams share one file, so the loop below finds the address and a failure's error text in
  // the same place.
  pid_ = start_child(arguments, {.out = out, .err = out});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30) * WAIT_SCALE;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = fs::exists(out) ? read_file(out) : "";
    size_t start = text.find("://127.0.0.1:");
    size_t end = text.find('\n', start);
    if (start != std::string::npos && end != std::string::npos) {
      size_t scheme = text.rfind(' ', start) + 1;
      origin_ = text.substr(scheme, end - scheme);
      return;
    }
    // With WNOHANG the call returns 0 while the child still runs, so polling goes on.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("ombriel-service ended: " + text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("ombriel-service printed no address");
}

ServiceProcess::~ServiceProcess() {
  // `pid_` is positive only once a child was started.
  if (pid_ > 0) end_child(pid_, "ombriel-service", temp_ / "out");
}

void ServiceProcess::inject(const vantrel::Json& rules) const {
  HttpResult result = http_request("POST", origin_ + "/test/faults", rules.dump());
  if (result.status != 200) throw std::runtime_error("Rule refused: " + result.body);
}

vantrel::Json ServiceProcess::record() const {
  return vantrel::Json::parse(http_request("GET", origin_ + "/test/calls").body);
}

int ServiceProcess::calls(const std::string& method_and_path) const {
  // A route missing from the record was not called and counts as 0.
  return record()["calls"].value(method_and_path, 0);
}

long ServiceProcess::confirm(const std::string& user_code, const std::string& email) const {
  return http_request("POST", origin_ + "/connect", "user_code=" + user_code + "&email=" + email,
                      "application/x-www-form-urlencoded")
      .status;
}

vantrel::Json ServiceProcess::ledger() const {
  return vantrel::Json::parse(read_file(temp_ / "service.json"));
}

}  // namespace testing_support
