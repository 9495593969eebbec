#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "companion/launcher/launcher.h"

int main(int argc, char** argv) {
#if !defined(_WIN32)
  // Writes to a closed console or socket must fail as errors, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  int status = companion::main(std::vector<std::string>(argv + 1, argv + argc));
  std::fflush(stdout);
  std::fflush(stderr);
  // Connection threads are never joined; ending without static destructors keeps a thread that
  // is still finishing its answer from touching destroyed globals.
  std::_Exit(status);
}
