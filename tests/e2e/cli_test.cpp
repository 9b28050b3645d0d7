// Bad input on the command line or in the files it names: exit code 2
// with one line on stderr that names what was wrong, and no run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <fstream>

#include "e2e_support.h"

namespace e2e {
namespace {

std::string nmeaLog() { return std::string(GPSCLOCK_NMEA_DIR) + "/neo-m8n.log"; }

// The sim headless with `args`, stdout and stderr in files of `dir`, the
// whole under a shell so that `args` may hold redirections and pipes.
struct ShellRun {
  int exitCode;
  std::string out, err;
};
ShellRun runShell(const TempDir& dir, const std::string& args) {
  std::string out = dir.file("out.txt"), err = dir.file("err.txt");
  Command c = runCommand("{ " + shellQuote(simPath()) + " --headless " + args + " 2>" + shellQuote(err) +
                         "; echo $? >" + shellQuote(dir.file("rc")) + "; }" + " >" + shellQuote(out));
  (void)c;
  return ShellRun{std::stoi(slurp(dir.file("rc"))), slurp(out), slurp(err)};
}

// The error line of a run: exactly one, naming `what`.
void expectOneLineNaming(const std::string& err, const std::string& what) {
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  EXPECT_NE(err.find(what), std::string::npos) << err;
}

TEST(BadInput, ExitsWithTwoAndOneLineNamingIt) {
  TempDir dir;
  std::string badScenario = dir.write("bad.txt", "5s fix on\n7s pps sideways\n");
  std::string coldScenario = dir.write("cold.txt", "1s sensor -273,0,-5\n");
  std::string log = dir.write("in.log", slurp(nmeaLog()));
  std::string existing = dir.write("old.vcd", "old\n");
  ::symlink(existing.c_str(), dir.file("link.vcd").c_str());
  std::string noRmc = dir.write("empty.log", "# only a comment\n$GNGGA,,,,,,0,00,99.99,,,,,,*56\n");
  struct Case {
    std::vector<std::string> args;  // each with a duration, should it run after all
    std::string named;              // must appear in the line
  } cases[] = {
      {{"--duration", "1s", "--bogus"}, "--bogus"},
      {{"--duration", "ten"}, "--duration"},
      {{"--duration", "1s", "--start", "2019-02-29T00:00:00Z"}, "--start"},
      {{"--duration", "1s", "--faults", "corrupt=1.5"}, "corrupt"},
      {{"--duration", "1s", "--nmea", dir.file("missing.log")}, dir.file("missing.log")},
      {{"--duration", "1s", "--nmea", noRmc}, noRmc},
      {{"--duration", "1s", "--scenario", dir.file("missing.txt")}, dir.file("missing.txt")},
      {{"--duration", "1s", "--scenario", badScenario}, badScenario + ":2"},
      {{"--duration", "1s", "--vcd", dir.file("no/such/dir/t.vcd")}, dir.file("no/such/dir/t.vcd")},
      {{"--duration", "1s", "--bus-log", dir.file("no/such/dir/bus.txt")}, dir.file("no/such/dir/bus.txt")},
      // Each of these once ran: an abort (134), forever, or with a wrapped time.
      {{"--duration", "1s", "--scenario", coldScenario}, coldScenario + ":1"},
      {{"--duration", ""}, "--duration"},
      {{"--duration", "1s", "--nmea", ""}, "--nmea"},
      {{"--duration", "1s", "--speed", "1e-10"}, "--speed"},
      {{"--duration", "1s", "--speed", "1e-300"}, "--speed"},
      {{"--duration", "256204779000s"}, "--duration"},
      {{"--duration", "1s", "--start", "2019-12-31T14:59:50Zx"}, "--start"},
      // An output that is an input or another output, however spelled.
      {{"--duration", "1s", "--nmea", log, "--vcd", log}, log},
      {{"--duration", "1s", "--vcd", existing, "--bus-log", dir.file("link.vcd")}, dir.file("link.vcd")},
      {{"--duration", "1s", "--vcd", dir.file("new.vcd"), "--picture", dir.path() + "/./new.vcd"}, "new.vcd"},
      {{"--duration", "1s", "--picture", dir.path()}, "--picture"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    SimRun run = runSim(c.args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");  // nothing ran
    expectOneLineNaming(run.err, c.named);
  }
  EXPECT_EQ(slurp(log), slurp(nmeaLog()));
  EXPECT_EQ(slurp(existing), "old\n");
}

// Outputs are created only once every option, file and device is good.
TEST(BadInput, OutputFilesOfARefusedRunKeepTheirContents) {
  TempDir dir;
  std::string vcd = dir.write("trace.vcd", "an earlier trace\n");
  std::string bus = dir.write("bus.txt", "an earlier bus log\n");
  std::string picture = dir.write("end.svg", "an earlier picture\n");
  std::string outputs = " --vcd " + shellQuote(vcd) + " --bus-log " + shellQuote(bus) + " --picture " + shellQuote(picture);
  for (const char* refusal : {"--nmea /nonexistent.log", "--serial /nonexistent-tty", "--serial /dev/null",
                              "--console /nonexistent/c.bin", "--sensor 20,1000,101",
                              "--leap-second --start 2019-06-15T10:00:00Z"}) {
    SCOPED_TRACE(refusal);
    ShellRun run = runShell(dir, std::string("--duration 1s ") + refusal + outputs);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_EQ(slurp(vcd), "an earlier trace\n");
    EXPECT_EQ(slurp(bus), "an earlier bus log\n");
    EXPECT_EQ(slurp(picture), "an earlier picture\n");
  }
}

// A failed output ends the run with one line naming it and exit code 4
// (that it stops at once is the next test's).
TEST(FailedOutput, ExitsWithFourAndOneLineNamingIt) {
  TempDir dir;
  struct Case {
    std::string args;
    std::string named;
  } cases[] = {
      {"--console /dev/full", "--console"},
      {"--vcd /dev/full", "--vcd"},
      {"--bus-log /dev/full", "--bus-log"},
      {"--picture /dev/full", "--picture"},
      {"--snapshot-every 1s --picture /dev/full", "--picture"},
      {"--snapshot-every 1s >/dev/full", "stdout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ShellRun run = runShell(dir, "--duration 5s " + c.args);
    EXPECT_EQ(run.exitCode, 4);
    expectOneLineNaming(run.err, c.named);
  }
}

// A trace whose file fills up during the run (here the shell's file size
// limit, as a full disk would) ends the run there with exit 4 and one line
// naming it, after the writes that did go through: the limit's signal is
// the run's to handle, not the writer's to die of.
TEST(FailedOutput, ATraceFileThatFillsUpMidRunEndsTheRunWithFour) {
  TempDir dir;
  std::string vcd = dir.file("t.vcd");
  Command c = runCommand("ulimit -f 1000; { " + shellQuote(simPath()) + " --headless --duration 60s --vcd " +
                         shellQuote(vcd) + " 2>" + shellQuote(dir.file("err")) + "; echo $? >" +
                         shellQuote(dir.file("rc")) + "; } >" + shellQuote(dir.file("out")));
  (void)c;
  EXPECT_EQ(std::stoi(slurp(dir.file("rc"))), 4);
  std::string err = slurp(dir.file("err"));
  expectOneLineNaming(err, "--vcd");
  EXPECT_NE(err.find("File too large"), std::string::npos) << err;
  std::string trace = slurp(vcd);
  EXPECT_EQ(trace.substr(0, 5), "$date");
  EXPECT_GE(trace.size(), 500'000u);  // a limit of 1000 blocks of 512 or 1024 bytes, reached
  std::string summary = slurp(dir.file("out"));
  std::size_t t = summary.find("summary: t=");
  ASSERT_NE(t, std::string::npos) << summary;
  EXPECT_LT(std::stoi(summary.substr(t + 11)), 30'000) << summary;  // ms: stopped well before the minute
}

// A reader that goes away (| head -1) ends the run with exit 4 and the
// files complete: the trace ends in its closing time stamp.
TEST(FailedOutput, ClosedStdoutEndsTheRunWithFilesComplete) {
  TempDir dir;
  std::string vcd = dir.file("t.vcd");
  Command c = runCommand("{ " + shellQuote(simPath()) + " --headless --duration 1h --snapshot-every 100ms --vcd " +
                         shellQuote(vcd) + " 2>" + shellQuote(dir.file("err")) + "; echo $? >" +
                         shellQuote(dir.file("rc")) + "; } | head -1");
  EXPECT_EQ(c.out.substr(0, 8), "t=0.000s");
  EXPECT_EQ(std::stoi(slurp(dir.file("rc"))), 4);
  expectOneLineNaming(slurp(dir.file("err")), "stdout");
  std::string trace = slurp(vcd);
  std::size_t lastLine = trace.rfind('\n', trace.size() - 2);
  ASSERT_NE(lastLine, std::string::npos);
  EXPECT_EQ(trace[lastLine + 1], '#');
  EXPECT_LT(std::stoull(trace.substr(lastLine + 2)), 3'600'000'000'000ull);  // stopped well before the hour
}

// Each stop signal, sent to a run at the lowest speed, ends it at once with
// the files complete, the summary printed and exit code 128 + N.
TEST(Signals, EndTheSlowestRunWithFilesComplete) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(signal);
    TempDir dir;
    std::string vcd = dir.file("t.vcd");
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    sigset_t child, old;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child, &old);
    pid_t pid = fork();
    if (pid == 0) {
      sigprocmask(SIG_SETMASK, &old, nullptr);
      dup2(out[1], STDOUT_FILENO);
      execl(simPath().c_str(), "gpsclock-sim", "--headless", "--speed", "0.01", "--duration", "1h",
            "--snapshot-every", "1s", "--vcd", vcd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    // Running once its first snapshot is out.
    std::string first;
    char ch;
    while (read(out[0], &ch, 1) == 1 && ch != '\n') first += ch;
    EXPECT_EQ(first.substr(0, 8), "t=0.000s");
    kill(pid, signal);
    // Only a guard against a hang: a prompt exit is a matter of milliseconds.
    timespec guard{30, 0};
    bool ended = sigtimedwait(&child, nullptr, &guard) == SIGCHLD;
    if (!ended) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    std::string rest;
    ssize_t n;
    char buf[4096];
    while ((n = read(out[0], buf, sizeof buf)) > 0) rest.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    ASSERT_TRUE(ended) << "no exit 30 s after the signal";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
    EXPECT_NE(rest.find("summary: t="), std::string::npos) << rest;
    std::string trace = slurp(vcd);
    EXPECT_EQ(trace.substr(0, 5), "$date");
    EXPECT_EQ(trace[trace.rfind('\n', trace.size() - 2) + 1], '#');
  }
}

// A log replays the same with LF, CR LF or CR line ends; one cut inside its
// last sentence (or ending in a lone "$") replays what is complete with one
// warning, and the run exits 0.
TEST(NmeaLogs, LineEndsAndCutTails) {
  TempDir dir;
  const std::string crlf = slurp(nmeaLog());
  auto withEnds = [&](const std::string& end) {
    std::string out;
    for (std::size_t at = 0; at < crlf.size();) {
      std::size_t e = crlf.find("\r\n", at);
      out += crlf.substr(at, e - at) + end;
      at = e + 2;
    }
    return out;
  };
  const std::string cut = crlf.substr(0, crlf.rfind("$GNRMC") + 20);
  struct Case {
    std::string name, contents;
    bool warned;
  } cases[] = {
      {"crlf", crlf, false}, {"lf", withEnds("\n"), false}, {"cr", withEnds("\r"), false},
      {"cut", cut, true}, {"dollar", crlf + "$", true},
  };
  std::string reference;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimRun run = runSim({"--duration", "6s", "--snapshot-at", "5500ms", "--nmea", dir.write(c.name + ".log", c.contents)});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    if (c.warned) expectOneLineNaming(run.err, "ends inside a sentence");
    else EXPECT_EQ(run.err, "");
    ASSERT_EQ(run.snapshots.size(), 1u);
    std::string screen = run.snapshots[0]["lcd"].dump() + run.snapshots[0]["led"].dump();
    if (reference.empty()) reference = screen;
    else EXPECT_EQ(screen, reference);
  }
}

// A fault handler reached stops the run: exit code 3 and a line naming the
// handler, after the snapshots and the summary up to that moment.
TEST(FirmwareFault, ExitsWithThreeNamingTheHandler) {
  TempDir dir;
  std::string scenario = dir.write("fault.txt", "2500ms fault hard\n");
  SimRun run = runSim({"--duration", "10s", "--snapshot-every", "1s", "--scenario", scenario});
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_NE(run.err.find("HardFault_Handler"), std::string::npos) << run.err;
  EXPECT_EQ(run.snapshots.size(), 3u);  // 0 s, 1 s and 2 s: nothing after the fault
  ASSERT_TRUE(run.summary.is_object());
  EXPECT_EQ(run.summary["halted"], true);
  EXPECT_LT(run.summary["t_ms"].get<int>(), 2600);
}

}  // namespace
}  // namespace e2e
