// Runs the real local review service (build/bin/ombriel-service) for a test, on a free
// loopback port with a private state file and failure injection switched on.
//
//   testing_support::ServiceProcess service;
//   companion::Cloud cloud(service.origin());
//   service.inject({{"path", "/api/companion/account"}, {"status", 503}});
#ifndef TESTS_SUPPORT_SERVICE_PROCESS_H_
#define TESTS_SUPPORT_SERVICE_PROCESS_H_

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_folder.h"
#include "vantrel/json_text.h"

namespace testing_support {

// A test certificate authority and a server certificate it signed for 127.0.0.1 and
// localhost, made with the openssl command in `folder`.
struct TestCertificates {
  std::filesystem::path authority;    // the CA certificate (PEM) a client must trust
  std::filesystem::path certificate;  // the server's certificate (PEM)
  std::filesystem::path key;          // the server's private key (PEM)
};
TestCertificates make_test_certificates(const std::filesystem::path& folder);

// One plain answer of a test-side request.
struct HttpResult {
  long status = 0;
  std::string body;
};

// A test-side HTTP request through libcurl (the peer's certificate is not checked): for the
// service's control routes and its verification page, never for what the companion sends.
HttpResult http_request(const std::string& method, const std::string& url,
                        const std::string& body = "",
                        const std::string& content_type = "application/json");

class ServiceProcess {
 public:
  // Starts the service on `port` (0: a free one) with `initial_state` written to its state file
  // first (when not null) and, when `certificates` is given, serving HTTPS with them. Throws
  // std::runtime_error with its output when it ends or does not print its address within 30
  // seconds (times WAIT_SCALE, eventually.h).
  explicit ServiceProcess(const vantrel::Json& initial_state = nullptr,
                          const TestCertificates* certificates = nullptr, int port = 0);
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;
  // Kills the process; so does the end of the test process that started it (child_process.h).
  ~ServiceProcess();

  // "http://127.0.0.1:PORT" (or https).
  const std::string& origin() const { return origin_; }
  // The service's process id, for measuring what it costs.
  pid_t pid() const { return pid_; }

  // Queues failure rules (see service/faults.h); throws when the service refuses them.
  void inject(const vantrel::Json& rules) const;
  // Calls and last requests seen so far: {"calls": {...}, "last": {...}}.
  vantrel::Json record() const;
  // How many times "METHOD path" was called.
  int calls(const std::string& method_and_path) const;
  // Confirms a pairing on the verification page, as the user does; returns the HTTP status.
  long confirm(const std::string& user_code,
               const std::string& email = "photographer@localhost") const;
  // The service's state file as it is now.
  vantrel::Json ledger() const;

 private:
  TempFolder temp_;
  pid_t pid_ = -1;
  std::string origin_;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_SERVICE_PROCESS_H_
