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

std::string vcdHeader(const std::vector<std::pair<std::string, std::string>>& wires) {
  std::string text = "$date gpsclock virtual board $end\n$version gpsclock-sim $end\n$timescale 1ns $end\n";
  text += "$scope module board $end\n";
  for (const auto& [code, name] : wires) text += "$var wire 1 " + code + ' ' + name + " $end\n";
  return text + "$upscope $end\n$enddefinitions $end\n";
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
  // The window traced. A change at a cycle in [fastFrom, fastFrom +
  // fastLength) goes into the buffer at once, every other one the slow way:
  // the range is empty until the window's first values are written and
  // after the file is closed, and is the whole window in between.
  Cycles from = 0;
  Cycles until = ~Cycles{0};
  Cycles fastFrom = 0;
  Cycles fastLength = 0;
  bool started = false;
  // Each wire's code, and its level as last heard before the window.
  std::vector<std::string> codes;
  std::vector<char> levels;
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

  // The window's first time line and every wire's level at it, into the
  // buffer; from then on the changes inside the window go in directly.
  void startWindow(Cycles at) {
    time(cyclesToNs(at));
    lastCycle = at;
    for (std::size_t i = 0; i < codes.size(); ++i) {
      if (used > kBufferBytes - 2 * kLineRoom) flush();
      char* line = buffer.get() + used;
      line[0] = levels[i] ? '1' : '0';
      std::memcpy(line + 1, codes[i].data(), codes[i].size());
      line[1 + codes[i].size()] = '\n';
      used += 2 + codes[i].size();
    }
    started = true;
    fastFrom = from;
    fastLength = until - from;
  }
};

struct VcdWriter::Tap {
  std::shared_ptr<Output> out;
  char code[8];  // codes of up to 6 characters: 94^6 wires
  std::size_t length;
  std::size_t index;  // in the writer's wires
};

VcdWriter::VcdWriter() : out_(std::make_shared<Output>()) {}

VcdWriter::~VcdWriter() { close(); }

void VcdWriter::addNet(Net& net, std::string wireName) { addNet(net, std::move(wireName), wires_.size()); }

void VcdWriter::addNet(Net& net, std::string wireName, std::size_t codeIndex) {
  std::string code = vcdCode(codeIndex);
  if (code.size() > 6) throw std::length_error("more wires than VCD codes of six characters");
  auto tap = std::make_shared<Tap>();
  tap->out = out_;
  std::memcpy(tap->code, code.data(), code.size());
  tap->code[code.size()] = '\n';
  tap->length = code.size() + 1;
  tap->index = wires_.size();
  Tap* raw = tap.get();
  net.addListener(&VcdWriter::change, raw, std::move(tap));
  wires_.push_back(Wire{&net, std::move(wireName), std::move(code)});
}

void VcdWriter::setWindow(Cycles from, Cycles until) {
  out_->from = from;
  out_->until = until > from ? until : from;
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
  std::vector<std::pair<std::string, std::string>> declared;
  for (const Wire& w : wires_) declared.emplace_back(w.code, w.name);
  std::fputs(vcdHeader(declared).c_str(), o.file);
  if (std::ferror(o.file)) o.noteError();
  o.codes.clear();
  o.levels.clear();
  for (const Wire& w : wires_) {
    o.codes.push_back(w.code);
    o.levels.push_back(w.net->level());
  }
  o.start();
  const Cycles now = boardClock().now();
  if (o.from <= now) o.startWindow(now);
  return true;
}

// A change outside the range the writer takes directly: before the
// window (kept as the level the window starts with), the window's first
// (which writes its start first), after it, or with no file open.
void VcdWriter::changeOutside(const Tap& tap, bool level, Cycles at) {
  Output& o = *tap.out;
  if (o.file == nullptr || at >= o.until) return;
  if (!o.started) {
    if (at < o.from) {
      o.levels[tap.index] = level;
      return;
    }
    o.startWindow(o.from);
  }
  change(const_cast<Tap*>(&tap), level, at);
}

void VcdWriter::change(void* context, bool level, Cycles at) {
  const Tap& tap = *static_cast<const Tap*>(context);
  Output& o = *tap.out;
  if (at - o.fastFrom >= o.fastLength) return changeOutside(tap, level, at);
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
    // A window the run never reached inside still shows the levels, at the end.
    const Cycles now = boardClock().now();
    if (!o.started) o.startWindow(o.from < now ? o.from : now);
    o.fastLength = 0;
    o.finish();
    std::fprintf(o.file, "#%llu\n", static_cast<unsigned long long>(cyclesToNs(o.until < now ? o.until : now)));
    if (std::fflush(o.file) != 0 || std::ferror(o.file)) o.noteError();
    if (std::fclose(o.file) != 0) o.noteError();
    o.file = nullptr;
  }
  if (o.error != 0) errno = o.error;
  return o.error == 0;
}

}  // namespace engine
