// The programs a test starts end with it, also when it is killed from outside and none of its
// destructors runs.
#include "tests/support/child_process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/companion_process.h"
#include "tests/support/eventually.h"
#include "tests/support/private_bus.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_folder.h"

namespace testing_support {
namespace {

// The processes `parent` started, from the kernel's list of its main thread's children.
std::vector<pid_t> children_of(pid_t parent) {
  std::ifstream file("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                     "/children");
  std::vector<pid_t> children;
  for (pid_t child; file >> child;) children.push_back(child);
  return children;
}

// Gone, or dead and only waiting for whoever inherited it to collect its status.
bool ended(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  size_t name_end = stat.rfind(')');
  return name_end == std::string::npos || stat.compare(name_end + 2, 1, "Z") == 0;
}

TEST(ChildProcess, WhatATestStartedEndsWhenTheTestIsKilled) {
  // The killed process cannot remove its temporary folders, so they are made in this one.
  TempFolder temp;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // A copy of this test process starts the companion, the service and a bus as any test does,
  // says so, and waits to be killed.
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    ::close(ready[0]);
    ::setenv("TMPDIR", temp.path().c_str(), 1);
    try {
      Companion companion;
      ServiceProcess service;
      PrivateBus bus;
      if (::write(ready[1], "r", 1) == 1) ::pause();
    } catch (...) {
    }
    ::_exit(1);
  }
  ::close(ready[1]);
  pollfd started{ready[0], POLLIN, 0};
  char byte = 0;
  const bool said_ready =
      ::poll(&started, 1, 120'000 * WAIT_SCALE) == 1 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  const std::vector<pid_t> programs = children_of(test);

  ::kill(test, SIGKILL);
  ::waitpid(test, nullptr, 0);
  ASSERT_TRUE(said_ready) << "the test-like process could not start its programs";
  EXPECT_EQ(programs.size(), 3u);
  for (pid_t program : programs) {
    EXPECT_TRUE(eventually([&] { return ended(program); }, 10)) << "process " << program;
  }
  for (pid_t program : programs) {
    if (!ended(program)) ::kill(program, SIGKILL);
  }
}

TEST(ChildProcess, OneThatEndedBeforeItsTestLetItGoLeavesItsLastWords) {
  TempFolder temp;
  const auto output = temp / "output";
  const pid_t quitter =
      start_child({"sh", "-c", "echo 'no catalog here' >&2; exit 3"}, {output, output});
  ASSERT_TRUE(eventually([&] { return ended(quitter); }, 10));
  testing::internal::CaptureStderr();
  end_child(quitter, "The quitter", output);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "The quitter ended by itself with status 3:\nno catalog here\n\n");

  // One still running is only ended, without a word.
  const pid_t sleeper = start_child({"sleep", "60"}, {output, output});
  testing::internal::CaptureStderr();
  end_child(sleeper, "The sleeper", output);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(::waitpid(sleeper, nullptr, WNOHANG), -1) << "the child was waited for";
}

}  // namespace
}  // namespace testing_support
