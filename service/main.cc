// ombriel-service: the local reference implementation of the review service, for running the
// whole companion on one machine and for testing its client.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "companion/core/parsing.h"
#include "service/http_server.h"
#include "service/ledger.h"
#include "service/measures.h"
#include "service/routes.h"

namespace {

// Turns the command line into a state file path, a port and an optional PEM pair, then builds the
// ledger, the routes and the server in that order and gives the main thread to the accept loop. A
// bad command line exits with 2, an exception during setup or serving with 1.
constexpr char kUsage[] =
    "usage: ombriel-service --state PATH [--port N] [--tls-cert PEM --tls-key PEM] "
    "[--test-control]\n";

int usage_error(const std::string& message) {
  std::cerr << "ombriel-service: " << message << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Otherwise writing to a connection the client has already closed would end the whole process;
  // ignored, the write just fails.
  std::signal(SIGPIPE, SIG_IGN);
  service::keep_freed_memory_in_one_heap();
  std::string state, certificate, key;
  long port = 8765;
  bool test_control = false;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    // Advances the loop's own index, so the value is not read again as an option. It takes
    // whatever follows: "--state --port" makes "--port" the state path.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> given;
    if (option == "--test-control") {
      test_control = true;
      continue;
    } else if (option == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (option != "--state" && option != "--port" && option != "--tls-cert" &&
               option != "--tls-key") {
      return usage_error("unknown option " + option);
    }
    if (!(given = value())) return usage_error(option + " needs a value");
    if (option == "--state") state = *given;
    if (option == "--tls-cert") certificate = *given;
    if (option == "--tls-key") key = *given;
    if (option == "--port") {
      // Checked before the narrowing to uint16_t below, where 65536 would wrap to 0, which asks
      // for a free port.
      std::optional<int64_t> number = companion::parse_integer(*given);
      if (!number || *number < 0 || *number > 65535) return usage_error("bad port");
      port = static_cast<long>(*number);
    }
  }
  if (state.empty()) return usage_error("--state is required");
  if (certificate.empty() != key.empty()) return usage_error("give both --tls-cert and --tls-key");
  try {
    // Declared before the server, whose handler holds a reference to the routes, so both outlive
    // it.
    service::Ledger ledger(state);
    service::Routes routes(ledger, test_control);
    std::optional<service::TlsFiles> tls;
    if (!certificate.empty()) tls = service::TlsFiles{certificate, key};
    service::HttpServer server([&routes](const service::Request& r) { return routes.handle(r); },
                               uint16_t(port), tls);
    // The origin carries the bound port, which matters with --port 0; std::endl flushes it before
    // run() blocks.
    std::cout << "The Ombriel local review service is listening on " << server.origin()
              << std::endl;
    server.run();
  } catch (const std::exception& error) {
    std::cerr << "ombriel-service: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
