#include "vboard/serial_source.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/clock.h"

namespace vboard {

namespace {
// 10 bit times at 9600 baud (7 500 cycles a bit).
constexpr engine::Cycles kByteCycles = engine::kCoreHz * 10 / 9600;
constexpr engine::Cycles kPulseCycles = engine::msToCycles(100);
}  // namespace

SerialSource::~SerialSource() {
  if (owned_ && fd_ >= 0) ::close(fd_);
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

bool SerialSource::poll() {
  if (fd_ < 0) return false;
  int lines = 0;
  if (::ioctl(fd_, TIOCMGET, &lines) == 0) {
    bool dcd = lines & TIOCM_CD;
    if (dcd && !lastDcd_) {
      dcdSeen_ = true;
      pulse();
    }
    lastDcd_ = dcd;
  }
  std::uint8_t buf[256];
  // Bounded, so that a source writing as fast as this reads still lets the
  // run go on.
  for (int reads = 0; reads < 256; ++reads) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
      for (ssize_t i = 0; i < n; ++i) take(buf[i]);
      continue;
    }
    if (n == 0) return false;  // device closed
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    if (errno == EINTR) continue;
    return false;  // the pty master went away (EIO) or the device failed
  }
  return true;
}

// A byte read from the device: onto the line if it can still carry it
// within the backlog, otherwise dropped.
void SerialSource::take(std::uint8_t byte) {
  ++bytesRead_;
  if (backlog_.size() >= kMaxBacklogBytes) {
    ++bytesDropped_;
    return;
  }
  if (!dcdSeen_) watchRmc(byte);
  backlog_.push_back(byte);
  if (delivering_) return;
  delivering_ = true;
  engine::Clock& clock = engine::boardClock();
  // The first byte of a run arrives one frame after it was read.
  engine::Cycles at = nextByteAt_ > clock.now() ? nextByteAt_ : clock.now() + kByteCycles;
  clock.scheduleAt(at, [this] { deliverNext(); });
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
void SerialSource::watchRmc(std::uint8_t byte) {
  if (byte == '$') line_.clear();
  if (line_.size() < 32) line_.push_back(static_cast<char>(byte));
  // "$xxRMC,hhmmss" has the whole second once 13 characters are in.
  if (line_.size() == 13 && line_.compare(3, 4, "RMC,") == 0) {
    std::string second = line_.substr(7, 6);
    if (second != lastRmcSecond_) {
      lastRmcSecond_ = second;
      pulse();
    }
  }
}

void SerialSource::pulse() {
  ++pulses_;
  if (!pps_) return;
  pps_(true);
  engine::boardClock().scheduleIn(kPulseCycles, [this] { pps_(false); });
}

}  // namespace vboard
