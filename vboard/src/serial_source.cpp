#include "vboard/serial_source.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "engine/clock.h"

namespace vboard {

namespace {
// 10 bit times at 9600 baud (7 500 cycles a bit).
constexpr engine::Cycles kByteCycles = engine::kCoreHz * 10 / 9600;
constexpr engine::Cycles kPulseCycles = engine::msToCycles(100);
// What may wait between the reader and the run: a few times the line's
// backlog; more is dropped and counted.
constexpr std::size_t kMaxQueuedBytes = 4 * SerialSource::kMaxBacklogBytes;
}  // namespace

SerialSource::~SerialSource() {
  stop();
  if (owned_ && fd_ >= 0) ::close(fd_);
}

void SerialSource::stop() {
  stopReading_ = true;
  if (reader_.joinable()) reader_.join();
}

void SerialSource::start(WallClock::time_point boardStart) {
  boardStart_ = boardStart;
  if (fd_ < 0 || reader_.joinable()) return;
  reader_ = std::thread([this] { readLoop(); });
}

// Wakes at every byte, and every millisecond for DCD, whose changes a pty
// or an adapter without TIOCMIWAIT cannot wait for.
void SerialSource::readLoop() {
  while (!stopReading_) {
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, 1);
    if (!readDevice(WallClock::now())) return;
  }
}

bool SerialSource::open(const std::string& device, std::string& error) {
  int fd = ::open(device.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    error = "--serial: cannot open '" + device + "': " + std::strerror(errno);
    return false;
  }
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) {
    error = "--serial: '" + device + "' is not a serial device: " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  ::cfmakeraw(&tio);
  ::cfsetispeed(&tio, B9600);
  ::cfsetospeed(&tio, B9600);
  tio.c_cflag &= ~(PARENB | CSTOPB | CSIZE | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    error = "--serial: cannot set 9600 8N1 on '" + device + "': " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  fd_ = fd;
  owned_ = true;
  return true;
}

void SerialSource::adopt(int fd) {
  fd_ = fd;
  owned_ = false;
}

bool SerialSource::readDevice(WallClock::time_point at) {
  if (fd_ < 0) return false;
  Arrival got{at, {}, std::nullopt};
  int lines = 0;
  if (::ioctl(fd_, TIOCMGET, &lines) == 0) {
    const bool dcd = lines & TIOCM_CD;
    if (dcd != lastDcd_) got.dcd = dcd;
    lastDcd_ = dcd;
  }
  bool open = true;
  char buf[256];
  // Bounded, so that a source writing as fast as this reads still lets the
  // run go on.
  for (int reads = 0; reads < 256; ++reads) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
      got.bytes.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // 0: the device closed; EIO: the pty's other side went away.
    open = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    break;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t queued = 0;
  for (const Arrival& a : arrivals_) queued += a.bytes.size();
  if (queued + got.bytes.size() > kMaxQueuedBytes) {
    const std::size_t kept = queued < kMaxQueuedBytes ? kMaxQueuedBytes - queued : 0;
    bytesRead_ += got.bytes.size() - kept;
    bytesDropped_ += got.bytes.size() - kept;
    got.bytes.resize(kept);
  }
  if (!got.bytes.empty() || got.dcd) arrivals_.push_back(std::move(got));
  if (!open) gone_ = true;
  return open;
}

bool SerialSource::poll() {
  if (fd_ < 0) return false;
  if (!reader_.joinable()) readDevice(WallClock::now());
  std::deque<Arrival> arrived;
  bool gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    arrived.swap(arrivals_);
    gone = gone_;
  }
  for (const Arrival& a : arrived) {
    if (a.dcd) dcdChanged(*a.dcd, a.at);
    if (!a.bytes.empty()) this->arrived(a.bytes, a.at);
  }
  return !gone;
}

// The board's time for wall time `at`; the board's now for what it has
// passed already (and for everything without start()).
Cycles SerialSource::boardTimeOf(WallClock::time_point at) {
  const Cycles now = engine::boardClock().now();
  if (!boardStart_) return now;
  const auto sinceStart = std::chrono::duration_cast<std::chrono::microseconds>(at - *boardStart_ + kLatency);
  const Cycles mapped =
      sinceStart.count() > 0 ? static_cast<Cycles>(sinceStart.count()) * engine::kCyclesPerUs : 0;
  if (mapped >= now) return mapped;
  ++late_;
  return now;
}

void SerialSource::arrived(const std::string& bytes, WallClock::time_point at) {
  const Cycles when = boardTimeOf(at);
  for (char c : bytes) take(static_cast<std::uint8_t>(c), when);
}

void SerialSource::dcdChanged(bool level, WallClock::time_point at) {
  if (!level) return;
  dcdSeen_ = true;
  pulse(boardTimeOf(at));
}

// A byte that arrived at `at`: onto the line if it can still carry it
// within the backlog, otherwise dropped.
void SerialSource::take(std::uint8_t byte, Cycles at) {
  ++bytesRead_;
  if (backlog_.size() >= kMaxBacklogBytes) {
    ++bytesDropped_;
    return;
  }
  if (!dcdSeen_) watchRmc(byte, at);
  backlog_.push_back(byte);
  if (delivering_) return;
  delivering_ = true;
  // Its stop bit ends one frame after it arrived, and after the one before.
  const engine::Cycles due = std::max<engine::Cycles>(nextByteAt_, at + kByteCycles);
  engine::boardClock().scheduleAt(due, [this] { deliverNext(); });
}

// One byte's stop bit ends: the UART takes it, and the next one follows a
// frame later.
void SerialSource::deliverNext() {
  std::uint8_t byte = backlog_.front();
  backlog_.pop_front();
  if (sink_) sink_(byte);
  engine::Clock& clock = engine::boardClock();
  nextByteAt_ = clock.now() + kByteCycles;
  if (backlog_.empty()) {
    delivering_ = false;
    return;
  }
  clock.scheduleAt(nextByteAt_, [this] { deliverNext(); });
}

// Without DCD the pulse is made when an RMC sentence with a new second
// begins: at the start of the line, before its bytes reach the board.
void SerialSource::watchRmc(std::uint8_t byte, Cycles at) {
  if (byte == '$') line_.clear();
  if (line_.size() < 32) line_.push_back(static_cast<char>(byte));
  // "$xxRMC,hhmmss" has the whole second once 13 characters are in.
  if (line_.size() == 13 && line_.compare(3, 4, "RMC,") == 0) {
    std::string second = line_.substr(7, 6);
    if (second != lastRmcSecond_) {
      lastRmcSecond_ = second;
      pulse(at);
    }
  }
}

void SerialSource::pulse(Cycles at) {
  ++pulses_;
  if (!pps_) return;
  engine::boardClock().scheduleAt(at, [this] {
    pps_(true);
    engine::boardClock().scheduleIn(kPulseCycles, [this] { pps_(false); });
  });
}

}  // namespace vboard
