// Processor time of a benchmark's own process and of the processes it starts: what a run costs
// however busy the machine is, unlike the wall clock.
#ifndef BENCH_PROCESSOR_TIME_H_
#define BENCH_PROCESSOR_TIME_H_

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace bench {

// Processor seconds, user and system, used so far by this process's threads (RUSAGE_SELF) or by
// its waited-for children (RUSAGE_CHILDREN).
inline double processor_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto value = [](const timeval& time) { return double(time.tv_sec) + time.tv_usec / 1e6; };
  return value(usage.ru_utime) + value(usage.ru_stime);
}

// Processor seconds, user and system, the running process `pid` has used so far, read from its
// /proc stat line: fields 14 and 15, counted after the parenthesised command name.
inline double processor_seconds_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line(std::istreambuf_iterator<char>(in), {});
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int index = 3; index < 14; ++index) fields >> field;
  double user = 0;
  double system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace bench

#endif  // BENCH_PROCESSOR_TIME_H_
