#include "engine/vcd_writer.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace engine {

// Short printable identifiers: !, ", #, ... then two characters.
std::string vcdCode(std::size_t index) {
  std::string code;
  do {
    code.push_back(static_cast<char>('!' + index % 94));
    index /= 94;
  } while (index != 0);
  return code;
}

namespace {
constexpr std::size_t kBufferBytes = 1 << 18;
// The longest line: '#', 20 digits and a newline; or a value, a code of a
// few characters and a newline.
constexpr std::size_t kLineRoom = 32;

// Writes `value` in decimal at `out` (up to 20 characters); returns how many.
int decimal(std::uint64_t value, char* out) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return n;
}
}  // namespace

struct VcdWriter::Output {
  std::FILE* file = nullptr;
  // The cycle of the last time line: a cycle is 13.9 ns, so another cycle
  // is another time line, and only then are its nanoseconds worked out.
  Cycles lastCycle = 0;
  std::size_t used = 0;
  std::unique_ptr<char[]> buffer{new char[kBufferBytes]};  // being filled

  // A full buffer is written by a thread of its own while the run fills
  // the other: a full-pin trace is as many bytes as the file system can
  // take. Only the order of the blocks matters, and it is kept.
  std::unique_ptr<char[]> spare{new char[kBufferBytes]};
  std::size_t spareUsed = 0;  // bytes of `spare` to write; 0 while the thread is idle
  bool stopping = false;
  std::mutex mutex;
  std::condition_variable changed;
  std::thread writer;
  std::atomic<int> error{0};  // the first failed write's errno

  void noteError() {
    int none = 0;
    error.compare_exchange_strong(none, errno ? errno : EIO);
  }

  void start() { writer = std::thread([this] { writeBlocks(); }); }

  void writeBlocks() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [this] { return spareUsed > 0 || stopping; });
      if (spareUsed == 0) return;  // stopping, and everything written
      const char* block = spare.get();
      std::size_t bytes = spareUsed;
      lock.unlock();
      if (std::fwrite(block, 1, bytes, file) != bytes) noteError();
      lock.lock();
      spareUsed = 0;
      changed.notify_all();
    }
  }

  // Hands the buffer to the thread (once it has written the one before).
  void flush() {
    if (used == 0) return;
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return spareUsed == 0; });
    std::swap(buffer, spare);
    spareUsed = used;
    used = 0;
    changed.notify_all();
  }

  // Writes what is left and ends the thread.
  void finish() {
    flush();
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    writer.join();
  }
  // "#<ns>\n". Times only grow and most share their milliseconds with the
  // one before, so the digits above the lowest six are kept as text.
  std::uint64_t cachedHigh = ~std::uint64_t{0};
  char highText[20];
  int highLength = 0;

  void time(std::uint64_t ns) {
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    std::uint64_t high = ns / 1000000;
    auto low = static_cast<std::uint32_t>(ns % 1000000);
    char* at = buffer.get() + used;
    *at++ = '#';
    if (high == 0) {
      at += decimal(low, at);
    } else {
      if (high != cachedHigh) {
        cachedHigh = high;
        highLength = decimal(high, highText);
      }
      std::memcpy(at, highText, sizeof highText);  // whole; only highLength counts
      at += highLength;
      std::memcpy(at, kPairs + 2 * (low / 10000), 2);
      std::memcpy(at + 2, kPairs + 2 * (low / 100 % 100), 2);
      std::memcpy(at + 4, kPairs + 2 * (low % 100), 2);
      at += 6;
    }
    *at++ = '\n';
    used = static_cast<std::size_t>(at - buffer.get());
  }
};

struct VcdWriter::Tap {
  std::shared_ptr<Output> out;
  char code[8];  // codes of up to 6 characters: 94^6 wires
  std::size_t length;
};

VcdWriter::VcdWriter() : out_(std::make_shared<Output>()) {}

VcdWriter::~VcdWriter() { close(); }

void VcdWriter::addNet(Net& net, std::string wireName) {
  std::string code = vcdCode(wires_.size());
  if (code.size() > 6) throw std::length_error("more wires than VCD codes of six characters");
  auto tap = std::make_shared<Tap>();
  tap->out = out_;
  std::memcpy(tap->code, code.data(), code.size());
  tap->code[code.size()] = '\n';
  tap->length = code.size() + 1;
  Tap* raw = tap.get();
  net.addListener(&VcdWriter::change, raw, std::move(tap));
  wires_.push_back(Wire{&net, std::move(wireName), std::move(code)});
}

bool VcdWriter::isOpen() const { return out_->file != nullptr; }

int VcdWriter::writeError() const { return out_->error.load(); }

bool VcdWriter::open(const std::string& path) {
  Output& o = *out_;
  if (o.file != nullptr) {  // one file a writer
    errno = EBUSY;
    return false;
  }
  o.file = std::fopen(path.c_str(), "w");
  if (!o.file) return false;
  std::fprintf(o.file, "$date gpsclock virtual board $end\n$version gpsclock-sim $end\n$timescale 1ns $end\n");
  std::fprintf(o.file, "$scope module board $end\n");
  for (const Wire& w : wires_) std::fprintf(o.file, "$var wire 1 %s %s $end\n", w.code.c_str(), w.name.c_str());
  std::fprintf(o.file, "$upscope $end\n$enddefinitions $end\n");
  o.lastCycle = boardClock().now();
  std::fprintf(o.file, "#%llu\n", static_cast<unsigned long long>(cyclesToNs(o.lastCycle)));
  for (const Wire& w : wires_) std::fprintf(o.file, "%c%s\n", w.net->level() ? '1' : '0', w.code.c_str());
  if (std::ferror(o.file)) o.noteError();
  o.start();
  return true;
}

void VcdWriter::change(void* context, bool level, Cycles at) {
  const Tap& tap = *static_cast<const Tap*>(context);
  Output& o = *tap.out;
  if (o.file == nullptr) return;
  if (o.used > kBufferBytes - 2 * kLineRoom) o.flush();
  if (at != o.lastCycle) {
    o.time(cyclesToNs(at));
    o.lastCycle = at;
  }
  char* line = o.buffer.get() + o.used;
  line[0] = level ? '1' : '0';
  std::memcpy(line + 1, tap.code, sizeof tap.code);  // whole, newline within; only `length` counts
  o.used += 1 + tap.length;
}

bool VcdWriter::close() {
  Output& o = *out_;
  if (o.file) {
    o.finish();
    std::fprintf(o.file, "#%llu\n", static_cast<unsigned long long>(cyclesToNs(boardClock().now())));
    if (std::fflush(o.file) != 0 || std::ferror(o.file)) o.noteError();
    if (std::fclose(o.file) != 0) o.noteError();
    o.file = nullptr;
  }
  if (o.error != 0) errno = o.error;
  return o.error == 0;
}

}  // namespace engine
