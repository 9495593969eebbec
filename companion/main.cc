#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "companion/core/memory.h"
#include "companion/launcher/launcher.h"

int main(int argc, char** argv) {
#if !defined(_WIN32)
  // Writes to a closed console or socket must fail as errors, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Every connection, photo and cached preview in use costs a descriptor; the usual soft limit
  // of 1,024 is far below what the system allows this process.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
#endif
  companion::keep_freed_memory(companion::COMPANION_KEPT_BYTES, companion::COMPANION_HEAPS);
  int status = companion::main(std::vector<std::string>(argv + 1, argv + argc));
  std::fflush(stdout);
  std::fflush(stderr);
  // Connection threads are never joined; ending without static destructors keeps a thread that
  // is still finishing its answer from touching destroyed globals.
  std::_Exit(status);
}
