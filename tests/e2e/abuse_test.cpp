// The simulator used as a hostile or careless user would: closed
// descriptors, a port in use, a fault of the simulator itself, and clients
// of --web that are slow, send bodies without end, floods of headers or of
// ranges, and hang while the run is stopped. Each case is the smallest
// input that showed a fault, run on the real binary, all on loopback; every
// wait is a hang guard, never the assertion, and every loop is bounded.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "e2e_support.h"

namespace e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Far beyond what any case needs, on a loaded machine and under the
// sanitizers too: a run that has not ended by then hangs.
constexpr seconds kGuard{60};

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

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

// A client of the server, byte by byte as a hostile one would be.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool connected() const { return connected_; }

  // Sends what the server takes of `bytes` within `guard`; false once it
  // takes no more (it closed, or stopped reading).
  bool send(const std::string& bytes, milliseconds guard = milliseconds(5000)) {
    std::size_t sent = 0;
    const auto end = Clock::now() + guard;
    while (sent < bytes.size() && Clock::now() < end) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN) {
        return false;
      } else {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 50);
      }
    }
    return sent == bytes.size();
  }
  // What the server sent: until a whole answer is in (its headers and a
  // body of its Content-Length) or the server closed.
  std::string answer(milliseconds guard = milliseconds(10000)) {
    const auto end = Clock::now() + guard;
    while (Clock::now() < end && !whole() && !closed_) readSome(50);
    return in_;
  }
  // Whether the server closes the connection within `guard`.
  bool closedWithin(milliseconds guard) {
    const auto end = Clock::now() + guard;
    while (Clock::now() < end && !closed_) readSome(50);
    return closed_;
  }
  const std::string& received() const { return in_; }

 private:
  void readSome(int waitMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) in_.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EAGAIN) closed_ = true;
  }
  bool whole() const {
    const std::size_t head = in_.find("\r\n\r\n");
    if (head == std::string::npos) return false;
    const std::string lowerHead = [&] {
      std::string h = in_.substr(0, head);
      for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return h;
    }();
    const std::size_t length = lowerHead.find("content-length:");
    if (length == std::string::npos) return false;
    return in_.size() >= head + 4 + std::stoul(lowerHead.substr(length + 15));
  }
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string in_;
};

int statusOf(const std::string& answer) { return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(answer.substr(9, 3)) : 0; }
std::string bodyOf(const std::string& answer) {
  const std::size_t head = answer.find("\r\n\r\n");
  return head == std::string::npos ? "" : answer.substr(head + 4);
}

// A whole GET with the given header lines, as a browser on this machine
// would send it; the answer.
std::string get(int port, const std::string& path, const std::string& headers = "") {
  Client c(port);
  c.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers + "\r\n");
  return c.answer();
}

std::string post(int port, const std::string& body, const std::string& headers) {
  Client c(port);
  c.send("POST /api/command HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers + "\r\n" + body);
  return c.answer();
}

// One case's run: the simulator under a shell (the case's words may close
// or redirect descriptors), its stdout and stderr in files of `dir`.
struct SimUnderTest {
  TempDir dir;
  int port = 0;
  pid_t pid = -1;
  int status = -1;
  long maxRssKb = 0;  // once it ended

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
    if (status != -1) return false;
    rusage usage{};
    if (::wait4(pid, &status, WNOHANG, &usage) == 0) return true;
    maxRssKb = usage.ru_maxrss;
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
  std::function<void(SimUnderTest&)> after = nullptr;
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

// The run goes on (paced at real time): a command a refused request
// carried was not obeyed (a pause would hold it).
void stillRunning(SimUnderTest& r) {
  auto tMs = [&] {
    const nlohmann::json s = nlohmann::json::parse(bodyOf(get(r.port, "/api/state")), nullptr, false);
    return s.is_object() ? s.value("t_ms", std::uint64_t{0}) : 0;
  };
  const std::uint64_t before = tMs();
  const auto end = Clock::now() + kGuard;
  while (tMs() <= before && Clock::now() < end) std::this_thread::sleep_for(milliseconds(50));
  EXPECT_GT(tMs(), before) << "the run stopped going";
}

// The request's answer has `status`, the server closes the connection
// without reading the rest, and the run goes on; then it is stopped.
std::function<void(SimUnderTest&)> refused(int status, std::function<void(SimUnderTest&, Client&)> send) {
  return [status, send](SimUnderTest& r) {
    ASSERT_TRUE(r.serving()) << r.err();
    {
      Client c(r.port);
      send(r, c);
      EXPECT_EQ(statusOf(c.answer()), status) << c.received().substr(0, 200);
      EXPECT_TRUE(c.closedWithin(kGuard));
    }
    stillRunning(r);
    r.signal(SIGTERM);
  };
}

std::string postHead(const SimUnderTest& r, const std::string& more) {
  return "POST /api/command HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(r.port) +
         "\r\nContent-Type: application/json\r\n" + more;
}

// A body far over the limit, as chunks or with no length at all: sent until
// the server stops taking it (at most 4 MiB), a pause inside.
void sendEndlessBody(SimUnderTest& r, Client& c, bool chunked) {
  ASSERT_TRUE(c.send(postHead(r, chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "\r\n")));
  const std::string start = "{\"command\": \"pause\", \"pad\": \"";
  auto chunk = [&](const std::string& bytes) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return chunked ? size + bytes + "\r\n" : bytes;
  };
  c.send(chunk(start));
  const std::string pad(64 * 1024, 'x');
  for (int i = 0; i < 64 && c.received().empty(); ++i)
    if (!c.send(chunk(pad), milliseconds(500))) break;
}

// Many connections that send half a request line and then nothing: the
// page must still answer, and a stop signal must end the run at once.
void slowClients(SimUnderTest& r) {
  ASSERT_TRUE(r.serving()) << r.err();
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 200; ++i) {
    slow.push_back(std::make_unique<Client>(r.port));
    slow.back()->send("GET / HTTP/1.1\r\nHost: 127.0");
  }
  EXPECT_EQ(statusOf(get(r.port, "/")), 200) << "the page with 200 slow clients connected";
  // The oldest were evicted for the newer ones; the last are closed once
  // their time to send a request is over.
  EXPECT_TRUE(slow.front()->closedWithin(kGuard));
  EXPECT_TRUE(slow.back()->closedWithin(kGuard));
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<Client>(r.port));
    slow.back()->send("GET / HTTP/1.1\r\n");
  }
  r.signal(SIGTERM);
}

// A stream that is never read from while the run is stopped.
void stalledStream(SimUnderTest& r) {
  ASSERT_TRUE(r.serving()) << r.err();
  Client c(r.port);
  c.send("GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(r.port) + "\r\n\r\n");
  std::this_thread::sleep_for(milliseconds(300));  // frames pile up unread
  r.signal(SIGINT);
}

// A pseudo-terminal standing in for a serial receiver.
struct Pty {
  int master = -1, slave = -1;
  std::string slaveName;
  Pty() {
    char name[128];
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("no pty");
    slaveName = name;
  }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
};

// The first `count` epochs of a real receiver's log, each from its RMC on.
std::vector<std::string> logEpochs(std::size_t count) {
  std::vector<std::string> epochs;
  const std::string log = slurp(std::string(GPSCLOCK_NMEA_DIR) + "/neo-m8n.log");
  for (std::size_t at = log.find("$GNRMC"); at != std::string::npos && epochs.size() < count;) {
    const std::size_t next = log.find("$GNRMC", at + 1);
    epochs.push_back(log.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  return epochs;
}

TEST(Abuse, EachEndsAsDescribedWithItsFilesIntact) {
  std::unique_ptr<Port> held;
  std::unique_ptr<Pty> pty;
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
      {"--image on /dev/zero: refused before reading", "", "--headless --duration 1s --image /dev/zero " + outputs(),
       keepOldOutputs, nullptr, 2, "--image", oldOutputsKept},
      {"--image naming a folder: says so", "", "--headless --duration 1s --image {dir}", nullptr, nullptr, 2,
       "--image: '", [](SimUnderTest& r) { EXPECT_NE(r.err().find("is a folder"), std::string::npos); }},
      {"--nmea on a sparse file of 100 GB: refused after its first MiB", "",
       "--headless --duration 1s --nmea {dir}/huge.log " + outputs(),
       [](SimUnderTest& r) {
         keepOldOutputs(r);
         ASSERT_EQ(::truncate(r.dir.write("huge.log", "").c_str(), 100ll << 30), 0);
       },
       nullptr, 2, "--nmea", oldOutputsKept},
      {"--nmea streams a log of 32 MB: its memory is that of a short one", "",
       "--headless --duration 2s --nmea {dir}/long.log",
       [](SimUnderTest& r) {
         const std::string log = slurp(std::string(GPSCLOCK_NMEA_DIR) + "/neo-m8n.log");
         std::string text;
         while (text.size() < (32u << 20)) text += log;
         r.dir.write("long.log", text);
       },
       nullptr, 0, "--nmea",  // the log's time jumps back at each repeat: said
       [](SimUnderTest& r) {
#ifndef GPSCLOCK_ASAN  // the sanitizers' own memory would hide it
         EXPECT_LT(r.maxRssKb, 40 * 1024) << "a log read whole takes more than its size";
#endif
         EXPECT_NE(r.out().find("summary: t=2000 ms"), std::string::npos) << r.out();
       }},
      {"--scenario on /dev/zero: refused before reading", "", "--headless --duration 1s --scenario /dev/zero", nullptr,
       nullptr, 2, "--scenario"},
      {"--timing-report of a run too short to measure: says so", "", "--headless --duration 1ms --timing-report",
       nullptr, nullptr, 0, "",
       [](SimUnderTest& r) {
         EXPECT_NE(r.out().find("max7219 frame: not measured"), std::string::npos) << r.out();
         EXPECT_EQ(r.out().find("0.00 us"), std::string::npos) << r.out();
       }},
      {"--serial headless keeps the receiver's pace: every second it sent is shown", "",
       "--serial {dir}/tty --headless --duration 5s --snapshot-at 4500ms --format json --oscillators instant",
       [&pty](SimUnderTest& r) {
         pty = std::make_unique<Pty>();
         ASSERT_EQ(::symlink(pty->slaveName.c_str(), r.dir.file("tty").c_str()), 0);
       },
       [&pty](SimUnderTest&) {
         // A receiver's epochs, one a wall second, at 800 bytes a second
         // (the line carries 960), as a real one sends them.
         const std::vector<std::string> epochs = logEpochs(5);
         const auto start = Clock::now();
         for (std::size_t k = 0; k < epochs.size(); ++k) {
           for (std::size_t at = 0, piece = 0; at < epochs[k].size(); at += 100, ++piece) {
             std::this_thread::sleep_until(start + milliseconds(1000 * k + 125 * piece + 50));
             const std::string bytes = epochs[k].substr(at, 100);
             ASSERT_EQ(::write(pty->master, bytes.data(), bytes.size()), ssize_t(bytes.size()));
           }
         }
       },
       0, "",
       [](SimUnderTest& r) {
         const std::string out = r.out();
         const nlohmann::json snapshot = nlohmann::json::parse(out.substr(0, out.find('\n')), nullptr, false);
         ASSERT_TRUE(snapshot.is_object()) << out;
         EXPECT_EQ(snapshot["t_ms"], 4500);
         const std::string led = snapshot["led"];
         EXPECT_EQ(led.find('-'), std::string::npos) << "the time confirmed by the fourth second's RMC: " << led;
         EXPECT_EQ(led.substr(0, 4), "02.1") << led;  // 17:19 UTC on the log's day, local
       }},
      {"--serial takes no other speed", "", "--serial /dev/null --headless --speed max", nullptr, nullptr, 2,
       "--speed: a --serial receiver runs in real time"},
      {"a signal ends --web at once", "", "--web {port} --vcd {dir}/t.vcd", nullptr, stopWithTerm, 128 + SIGTERM, "",
       [](SimUnderTest& r) { expectCompleteTrace(slurp(r.dir.file("t.vcd"))); }},
      {"chunked body over the limit: refused unread, its command not obeyed", "", "--web {port}", nullptr,
       refused(413, [](SimUnderTest& r, Client& c) { sendEndlessBody(r, c, true); }), 128 + SIGTERM, "web: refused POST"},
      {"body without a length: refused, what follows not read as a body", "", "--web {port}", nullptr,
       refused(411, [](SimUnderTest& r, Client& c) { sendEndlessBody(r, c, false); }), 128 + SIGTERM, "web: refused POST"},
      {"a flood of header bytes: refused before the end", "", "--web {port}", nullptr,
       refused(431,
               [](SimUnderTest& r, Client& c) {
                 c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(r.port) + "\r\n");
                 for (int i = 0; i < 10'000 && c.received().empty(); ++i)
                   if (!c.send("X-Flood: " + std::to_string(i) + "\r\n", milliseconds(500))) break;
               }),
       128 + SIGTERM, "web: refused GET"},
      {"65 short header fields: too many", "", "--web {port}", nullptr,
       refused(431,
               [](SimUnderTest& r, Client& c) {
                 std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(r.port) + "\r\n";
                 for (int i = 0; i < 64; ++i) head += "X: " + std::to_string(i) + "\r\n";
                 c.send(head + "\r\n");
               }),
       128 + SIGTERM, "web: refused GET / from 127.0.0.1"},
      {"a thousand ranges: the asset once, whole", "", "--web {port}", nullptr,
       [](SimUnderTest& r) {
         ASSERT_TRUE(r.serving()) << r.err();
         const std::string whole = get(r.port, "/app.js");
         std::string ranges = "Range: bytes=0-0";
         for (int i = 1; i < 1000; ++i) ranges += "," + std::to_string(i % 50) + "-" + std::to_string(i % 50);
         const std::string ranged = get(r.port, "/app.js", ranges + "\r\n");
         EXPECT_EQ(statusOf(ranged), 200);
         EXPECT_EQ(bodyOf(ranged), bodyOf(whole));
         r.signal(SIGTERM);
       },
       128 + SIGTERM, ""},
      {"names and types compared as HTTP compares them", "", "--web {port}", nullptr,
       [](SimUnderTest& r) {
         ASSERT_TRUE(r.serving()) << r.err();
         const std::string port = std::to_string(r.port);
         EXPECT_EQ(statusOf(get(r.port, "/api/state", "Host: LocalHost:" + port + "\r\n")), 200);
         auto command = [&](const std::string& type, const std::string& origin) {
           const std::string body = "{\"command\": \"burst\"}";
           return statusOf(post(r.port, body, "Content-Type: " + type + "\r\nContent-Length: " +
                                                 std::to_string(body.size()) + "\r\n" + origin));
         };
         EXPECT_EQ(command("Application/JSON; charset=utf-8", ""), 200);
         EXPECT_EQ(command("application/jsonfoo", ""), 415);
         EXPECT_EQ(command("application/json", "Origin: http://elsewhere.example\r\n"), 403);
         EXPECT_EQ(command("application/json", "Origin: http://127.0.0.1:" + port + "\r\n"), 200);
         r.signal(SIGTERM);
       },
       128 + SIGTERM, "web: refused POST /api/command from 127.0.0.1"},
      {"beyond loopback: said at start-up, and nothing without the run's token", "", "--web 0.0.0.0:{port}", nullptr,
       [](SimUnderTest& r) {
         ASSERT_TRUE(r.serving()) << r.err();
         const auto end = Clock::now() + kGuard;
         while (r.out().find("?token=") == std::string::npos && Clock::now() < end)
           std::this_thread::sleep_for(milliseconds(20));
         const std::string out = r.out();
         EXPECT_NE(out.find("anyone who can reach"), std::string::npos) << out;
         const std::size_t at = out.find("http://"), mark = out.find("?token=");
         ASSERT_NE(mark, std::string::npos) << out;
         const std::string token = out.substr(mark + 7, 32);
         const std::string machine = out.substr(at + 7, out.find('/', at + 7) - at - 7);  // ADDR:PORT
         EXPECT_EQ(statusOf(get(r.port, "/api/state")), 403) << "no token";
         EXPECT_EQ(statusOf(get(r.port, "/api/state?token=" + std::string(32, '0'))), 403) << "a wrong one";
         const std::string first = get(r.port, "/?token=" + token);
         EXPECT_EQ(statusOf(first), 200);
         EXPECT_NE(first.find("Set-Cookie: gpsclock_token=" + token), std::string::npos) << first.substr(0, 400);
         EXPECT_EQ(statusOf(get(r.port, "/api/state", "Cookie: a=b; gpsclock_token=" + token + "\r\n")), 200);
         Client c(r.port);
         c.send("GET /api/state?token=" + token + " HTTP/1.1\r\nHost: " + machine + "\r\n\r\n");
         EXPECT_EQ(statusOf(c.answer()), 200) << "Host naming the machine's address: " << machine;
         r.signal(SIGTERM);
       },
       128 + SIGTERM, "web: refused GET /api/state from 127.0.0.1"},
      {"two hundred slow clients: the page answers, a signal ends the run", "", "--web {port} --vcd {dir}/t.vcd",
       nullptr, slowClients, 128 + SIGTERM, "web: refused - - from 127.0.0.1",
       [](SimUnderTest& r) { expectCompleteTrace(slurp(r.dir.file("t.vcd"))); }},
      {"a stream nobody reads: a signal ends the run", "", "--web {port}", nullptr, stalledStream, 128 + SIGINT, ""},
      {"an image writing an unmodelled register in a loop: all counted, a few kept", "",
       "--image " + std::string(GPSCLOCK_LOOP_IMAGE) + " --headless --duration 200ms --format json", nullptr, nullptr,
       0, "violations: cpu ",
       [](SimUnderTest& r) {
         const std::string err = r.err();
         EXPECT_LT(std::count(err.begin(), err.end(), '\n'), 40) << err.substr(0, 2000);
         const std::string out = r.out();
         const std::size_t summary = out.find("{\"summary\"");
         ASSERT_NE(summary, std::string::npos) << out;
         const nlohmann::json s = nlohmann::json::parse(out.substr(summary), nullptr, false);
         EXPECT_GT(s["summary"]["violations"]["mcu"].get<std::uint64_t>(), 50'000u) << out.substr(summary);
       }},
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
    if (c.args.find("--image ") != std::string::npos && std::string(GPSCLOCK_LOOP_IMAGE).empty()) {
      std::printf("skipped (no emulated core or chip toolchain): %s\n", c.name);
      continue;
    }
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
