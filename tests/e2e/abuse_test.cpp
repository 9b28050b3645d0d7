// The simulator used as a hostile or careless user would: closed
// descriptors, a port in use, a fault of the simulator itself. Each case is
// the smallest input that showed a fault, run on the real binary; every
// wait is a hang guard, never the assertion.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "e2e_support.h"

namespace e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Far beyond what any case needs: a run that has not ended by then hangs.
constexpr seconds kGuard{30};

// A loopback socket bound to a port the kernel chose, listening or not.
struct Port {
  int fd = -1;
  int number = 0;
  explicit Port(bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), size) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0)
      throw std::runtime_error("no loopback port");
    number = ntohs(a.sin_port);
    if (listening) ::listen(fd, 1);
  }
  ~Port() { ::close(fd); }
};

// One case's run: the simulator under a shell (the case's words may close
// or redirect descriptors), its stdout and stderr in files of `dir`.
struct SimUnderTest {
  TempDir dir;
  int port = 0;
  pid_t pid = -1;
  int status = -1;

  std::string words(std::string text) const {
    for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir.path());
    for (std::size_t at; (at = text.find("{port}")) != std::string::npos;) text.replace(at, 6, std::to_string(port));
    return text;
  }
  void start(const std::string& env, const std::string& args) {
    const std::string command = "exec env " + env + " " + shellQuote(simPath()) + " >" + shellQuote(dir.file("out")) +
                                " 2>" + shellQuote(dir.file("err")) + " " + words(args);
    pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  bool running() {
    if (status == -1 && ::waitpid(pid, &status, WNOHANG) == 0) return true;
    return false;
  }
  // Its exit code, once it ended; -1 (and killed) when it outlived the guard.
  int exitCode() {
    const auto end = Clock::now() + kGuard;
    while (running() && Clock::now() < end) std::this_thread::sleep_for(milliseconds(10));
    if (running()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void signal(int number) { ::kill(pid, number); }
  std::string out() const { return slurp(dir.file("out")); }
  std::string err() const { return slurp(dir.file("err")); }
  // Until the server answers a connection; false if the run ended first.
  bool serving() {
    const auto end = Clock::now() + kGuard;
    while (running() && Clock::now() < end) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (up) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }
  ~SimUnderTest() {
    if (pid > 0 && running()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
};

// A trace that was completed: its header, and its last line a time stamp.
void expectCompleteTrace(const std::string& trace) {
  ASSERT_EQ(trace.substr(0, 5), "$date");
  ASSERT_GE(trace.size(), 2u);
  EXPECT_EQ(trace[trace.rfind('\n', trace.size() - 2) + 1], '#');
}

struct Case {
  const char* name;
  std::string env;   // NAME=VALUE words for the run's environment
  std::string args;  // shell words after the program: {dir} and {port} filled in
  // Before the run (files to keep, a port to hold), and while it runs
  // (clients, signals); either may be empty.
  std::function<void(SimUnderTest&)> before, during;
  int exitCode;
  std::string namedOnStderr;  // in its one line
  std::function<void(SimUnderTest&)> after;
};

std::string outputs() { return "--vcd {dir}/t.vcd --bus-log {dir}/bus.txt --console {dir}/c.bin"; }

void keepOldOutputs(SimUnderTest& r) {
  for (const char* name : {"t.vcd", "bus.txt", "c.bin"}) r.dir.write(name, "earlier\n");
}

void oldOutputsKept(SimUnderTest& r) {
  for (const char* name : {"t.vcd", "bus.txt", "c.bin"}) EXPECT_EQ(slurp(r.dir.file(name)), "earlier\n") << name;
}

void stopWithTerm(SimUnderTest& r) {
  ASSERT_TRUE(r.serving()) << r.err();
  r.signal(SIGTERM);
}

TEST(Abuse, EachEndsAsDescribedWithItsFilesIntact) {
  std::unique_ptr<Port> held;
  const Case cases[] = {
      {"a closed stdout is a failed output, and no file takes its place", "",
       "--headless --duration 2s --snapshot-every 1s --vcd {dir}/t.vcd >&-", nullptr, nullptr, 4, "stdout",
       [](SimUnderTest& r) {
         const std::string trace = slurp(r.dir.file("t.vcd"));
         EXPECT_EQ(trace.find("t=0.000s"), std::string::npos);
         expectCompleteTrace(trace);
       }},
      {"closed stdin and stderr change nothing", "",
       "--headless --duration 1s --vcd {dir}/t.vcd <&- 2>&-", nullptr, nullptr, 0, "",
       [](SimUnderTest& r) { expectCompleteTrace(slurp(r.dir.file("t.vcd"))); }},
      {"--web whose stdout is full ends with its files complete", "", "--web {port} --vcd {dir}/t.vcd >/dev/full",
       nullptr, nullptr, 4, "stdout", [](SimUnderTest& r) { expectCompleteTrace(slurp(r.dir.file("t.vcd"))); }},
      {"--web with stdout closed: the socket is not stdout", "", "--web {port} --headless --snapshot-every 1s >&-",
       nullptr, nullptr, 4, "stdout", nullptr},
      {"--web on a port in use touches no output", "", "--web {port} " + outputs(),
       [&held](SimUnderTest& r) {
         keepOldOutputs(r);
         held = std::make_unique<Port>(true);
         r.port = held->number;
       },
       nullptr, 2, "--web", oldOutputsKept},
      {"a signal ends --web at once", "", "--web {port} --vcd {dir}/t.vcd", nullptr, stopWithTerm, 128 + SIGTERM, "",
       [](SimUnderTest& r) { expectCompleteTrace(slurp(r.dir.file("t.vcd"))); }},
      {"an exception deep in the run: exit 70, files complete", "GPSCLOCK_SIM_INTERNAL_ERROR_AT=5s",
       "--headless --duration 10s " + outputs(), nullptr, nullptr, 70, "internal error",
       [](SimUnderTest& r) {
         expectCompleteTrace(slurp(r.dir.file("t.vcd")));
         EXPECT_NE(slurp(r.dir.file("c.bin")), "");
         EXPECT_NE(slurp(r.dir.file("bus.txt")), "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimUnderTest run;
    run.port = Port(false).number;
    held.reset();
    if (c.before) c.before(run);
    run.start(c.env, c.args);
    if (c.during) c.during(run);
    EXPECT_EQ(run.exitCode(), c.exitCode) << run.err();
    const std::string err = run.err();
    if (c.namedOnStderr.empty()) {
      EXPECT_EQ(err.find("gpsclock-sim:"), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find("gpsclock-sim: " + c.namedOnStderr), std::string::npos) << err;
    }
    if (c.after) c.after(run);
  }
}

}  // namespace
}  // namespace e2e
