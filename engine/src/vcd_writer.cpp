#include "engine/vcd_writer.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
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

// A change as the run records it, in one word: the low 52 bits of its
// cycle, the wire (11 bits) and the level (the lowest bit). 2^52 cycles
// are 2 years; a run longer than that records the cycles' high part apart,
// in a control record, each time it changes.
using Record = std::uint64_t;
constexpr unsigned kCycleShift = 12;
constexpr unsigned kEpochShift = 52;
constexpr std::uint64_t kWireMask = 0x7ff;
// The wire number of a control record: level 0 is a time line at its
// cycle, level 1 sets the high part of the cycles that follow.
constexpr std::uint64_t kControl = kWireMask;
constexpr std::size_t kMaxWires = kControl;
constexpr Record kTimeLine = kControl << 1;
constexpr Record kEpoch = kControl << 1 | 1;

constexpr std::size_t kRecordsPerBlock = 1 << 15;  // 256 KB
constexpr std::size_t kRecordBlocks = 32;
constexpr std::size_t kTextBytes = 1 << 20;
constexpr std::size_t kTextBlocks = 4;
// The most one record writes, its whole-block copies included: a time
// line of up to 22 bytes (a copy of 24), then a value and a copy of 8 for
// a code of up to six characters and a newline.
constexpr std::size_t kRecordText = 32;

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

// Blocks passed from one thread to the next in order, from a fixed pool:
// a producer that runs ahead waits for a block to come back, so memory
// stays the pool's however long the run.
template <typename T>
class BlockPipe {
 public:
  BlockPipe(std::size_t blocks, std::size_t size) : size_(size) {
    for (std::size_t i = 0; i < blocks; ++i) pool_.emplace_back(new T[size]);
    for (auto& block : pool_) free_.push_back(block.get());
  }
  std::size_t size() const { return size_; }

  // A block to fill; waits for one while all are in flight.
  T* take() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !free_.empty(); });
    T* block = free_.back();
    free_.pop_back();
    return block;
  }
  // Hands on the first `count` items of a block taken.
  void send(T* block, std::size_t count) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      full_.emplace_back(block, count);
    }
    changed_.notify_all();
  }
  // No more blocks will be sent.
  void end() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
  }
  // The next block sent, in order, or null once ended and all received.
  std::pair<T*, std::size_t> receive() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !full_.empty() || ended_; });
    if (full_.empty()) return {nullptr, 0};
    auto next = full_.front();
    full_.erase(full_.begin());
    return next;
  }
  // Gives a block received back to the pool.
  void giveBack(T* block) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      free_.push_back(block);
    }
    changed_.notify_all();
  }

 private:
  std::size_t size_;
  std::vector<std::unique_ptr<T[]>> pool_;
  std::vector<T*> free_;
  std::vector<std::pair<T*, std::size_t>> full_;
  bool ended_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
};

// A thread that takes no signal: they are the run's to handle.
std::thread quietThread(std::function<void()> body) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  std::thread thread(std::move(body));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return thread;
}


// "000" to "999", four bytes apart.
struct Triples {
  char text[1000][4];
  constexpr Triples() : text{} {
    for (int i = 0; i < 1000; ++i) {
      text[i][0] = static_cast<char>('0' + i / 100);
      text[i][1] = static_cast<char>('0' + i / 10 % 10);
      text[i][2] = static_cast<char>('0' + i % 10);
    }
  }
};
constexpr Triples kTriples{};

// Turns records into the lines of the file. Lives on its own thread, with
// state of its own: the cycle of the last time line (a cycle is 13.9 ns,
// so another cycle is another time line, and only then are its
// nanoseconds worked out), and the digits of its milliseconds.
class Formatter {
 public:
  // Each wire's code and a newline, as a line copies it.
  struct Code {
    char text[8];
    std::size_t length;
  };
  explicit Formatter(std::vector<Code> codes) : codes_(std::move(codes)) {}

  // Formats one record at `out` (room for kRecordText); returns the end.
  char* format(Record r, char* out) {
    const Cycles cycle = high_ << kEpochShift | r >> kCycleShift;
    const std::uint64_t wire = r >> 1 & kWireMask;
    if (wire == kControl) {
      if (r & 1) {
        high_ = r >> kCycleShift;
        return out;
      }
      lastCycle_ = cycle;
      return time(out, cyclesToNs(cycle));
    }
    if (cycle != lastCycle_) {
      lastCycle_ = cycle;
      out = time(out, cyclesToNs(cycle));
    }
    const Code& code = codes_[wire];
    *out = static_cast<char>('0' + (r & 1));
    std::memcpy(out + 1, code.text, sizeof code.text);  // whole, newline within; only `length` counts
    return out + 1 + code.length;
  }

 private:
  // "#<ns>\n" at `at`; returns the end.
  char* time(char* at, std::uint64_t ns) {
    std::uint64_t low = ns - msStart_;
    if (low >= 1000000) {  // another millisecond (times may also go back, to the closing one)
      const std::uint64_t ms = ns / 1000000;
      msStart_ = ms * 1000000;
      low = ns - msStart_;
      prefixLength_ = ms == 0 ? 1 : 1 + decimal(ms, prefix_ + 1);
    }
    std::memcpy(at, prefix_, sizeof prefix_);  // whole; only prefixLength_ counts
    at += prefixLength_;
    if (prefixLength_ == 1) {  // below a millisecond: no leading zeros
      at += decimal(low, at);
    } else {
      std::memcpy(at, kTriples.text[low / 1000], 4);  // the fourth byte is the next's first
      std::memcpy(at + 3, kTriples.text[low % 1000], 4);
      at += 6;
    }
    *at++ = '\n';
    return at;
  }

  std::vector<Code> codes_;
  std::uint64_t high_ = 0;  // the cycles' high part, as last recorded
  Cycles lastCycle_ = ~Cycles{0};
  // '#' and the digits of the present millisecond, which most times share
  // with the one before; they start as those of millisecond 0.
  std::uint64_t msStart_ = 0;
  char prefix_[24] = {'#'};
  int prefixLength_ = 1;
};

}  // namespace

// The run records each change as a word into a block (no formatting on
// its thread); a thread of the writer's turns full blocks into text and
// another writes the text in large blocks: a full-pin trace is tens of
// millions of short lines, as many bytes as the file system can take.
struct VcdWriter::Output {
  int fd = -1;
  // The window traced. A change at a cycle in [fastFrom, fastFrom +
  // fastLength) is recorded at once, every other one the slow way: the
  // range is empty until the window's first values are recorded and after
  // the file is closed, and in between is the window's part within the
  // cycles' present high part. These and the block's ends are what every
  // change reads, on a cache line the other threads write nothing on.
  alignas(64) Cycles fastFrom = 0;
  Cycles fastLength = 0;
  // The block being filled; there is always room for one more record.
  Record* next = nullptr;
  Record* end = nullptr;
  Cycles from = 0;
  Cycles until = ~Cycles{0};
  bool started = false;
  std::uint64_t epoch = 0;  // the high part of the cycles recorded
  // Each wire's level as last heard before the window.
  std::vector<char> levels;

  alignas(64) std::atomic<int> error{0};  // the first failed write's errno

  std::unique_ptr<BlockPipe<Record>> records;
  std::unique_ptr<BlockPipe<char>> text;
  std::thread formatter;
  std::thread writer;

  void noteError(int number) {
    int none = 0;
    error.compare_exchange_strong(none, number ? number : EIO);
  }

  // Writes all of `bytes`; false (the error noted) if the file takes no more.
  bool writeAll(const char* bytes, std::size_t count) {
    while (count > 0) {
      ssize_t done = ::write(fd, bytes, count);
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) {
        noteError(done < 0 ? errno : ENOSPC);
        return false;
      }
      bytes += done;
      count -= static_cast<std::size_t>(done);
    }
    return true;
  }

  void start(std::vector<Formatter::Code> codes) {
    records = std::make_unique<BlockPipe<Record>>(kRecordBlocks, kRecordsPerBlock);
    text = std::make_unique<BlockPipe<char>>(kTextBlocks, kTextBytes);
    next = records->take();
    end = next + records->size();
    formatter = quietThread([this, f = Formatter(std::move(codes))] { formatBlocks(f); });
    writer = quietThread([this] { writeBlocks(); });
  }

  void push(Record r) {
    *next++ = r;
    if (next == end) handOver();
  }
  [[gnu::noinline]] void handOver() {
    Record* block = end - records->size();
    records->send(block, static_cast<std::size_t>(next - block));
    next = records->take();
    end = next + records->size();
  }

  // A record of cycle `at`, after a change of the cycles' high part if
  // it has one.
  void record(Cycles at, Record wireAndLevel) {
    if (at >> kEpochShift != epoch) {
      epoch = at >> kEpochShift;
      push(epoch << kCycleShift | kEpoch);
    }
    push(at << kCycleShift | wireAndLevel);
  }

  // The part of the window within the present high part of the cycles.
  void openFastRange() {
    const Cycles epochStart = epoch << kEpochShift;
    const Cycles epochEnd = epoch + 1 < (Cycles{1} << (64 - kEpochShift)) ? (epoch + 1) << kEpochShift : ~Cycles{0};
    const Cycles lo = from > epochStart ? from : epochStart;
    const Cycles hi = until < epochEnd ? until : epochEnd;
    fastFrom = lo;
    fastLength = hi > lo ? hi - lo : 0;
  }

  // The window's first time line and every wire's level at it; from then
  // on the changes inside the window are recorded directly.
  void startWindow(Cycles at) {
    record(at, kTimeLine);
    for (std::size_t i = 0; i < levels.size(); ++i) record(at, i << 1 | (levels[i] ? 1 : 0));
    started = true;
    openFastRange();
  }

  // Records no more, and waits until everything recorded is written.
  void finish() {
    Record* block = end - records->size();
    records->send(block, static_cast<std::size_t>(next - block));
    records->end();
    formatter.join();
    writer.join();
    next = end = nullptr;
    records.reset();
    text.reset();
  }

  void formatBlocks(Formatter formatter) {
    char* base = text->take();
    char* out = base;
    for (;;) {
      auto [block, count] = records->receive();
      if (block == nullptr) break;
      // After a failed write the file takes no more: the records are only drained.
      if (error.load(std::memory_order_relaxed) == 0) {
        for (std::size_t i = 0; i < count; ++i) {
          out = formatter.format(block[i], out);
          if (static_cast<std::size_t>(out - base) > kTextBytes - kRecordText) {
            text->send(base, static_cast<std::size_t>(out - base));
            base = out = text->take();
          }
        }
      }
      records->giveBack(block);
    }
    text->send(base, static_cast<std::size_t>(out - base));
    text->end();
  }

  void writeBlocks() {
    for (;;) {
      auto [block, count] = text->receive();
      if (block == nullptr) return;
      if (error.load(std::memory_order_relaxed) == 0) writeAll(block, count);
      text->giveBack(block);
    }
  }
};

struct VcdWriter::Tap {
  std::shared_ptr<Output> out;
  Record wire;  // the wire's number, in place in a record
  std::size_t index;  // in the writer's wires
};

VcdWriter::VcdWriter() : out_(std::make_shared<Output>()) {}

VcdWriter::~VcdWriter() { close(); }

void VcdWriter::addNet(Net& net, std::string wireName) { addNet(net, std::move(wireName), wires_.size()); }

void VcdWriter::addNet(Net& net, std::string wireName, std::size_t codeIndex) {
  std::string code = vcdCode(codeIndex);
  if (code.size() > 6) throw std::length_error("more wires than VCD codes of six characters");
  if (wires_.size() >= kMaxWires) throw std::length_error("more wires than one trace can take");
  auto tap = std::make_shared<Tap>();
  tap->out = out_;
  tap->index = wires_.size();
  tap->wire = Record{tap->index} << 1;
  Tap* raw = tap.get();
  net.addListener(&VcdWriter::change, raw, std::move(tap));
  wires_.push_back(Wire{&net, std::move(wireName), std::move(code)});
}

void VcdWriter::setWindow(Cycles from, Cycles until) {
  out_->from = from;
  out_->until = until > from ? until : from;
}

bool VcdWriter::isOpen() const { return out_->fd >= 0; }

int VcdWriter::writeError() const { return out_->error.load(); }

bool VcdWriter::open(const std::string& path) {
  Output& o = *out_;
  if (o.fd >= 0) {  // one file a writer
    errno = EBUSY;
    return false;
  }
  o.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (o.fd < 0) return false;
  std::vector<std::pair<std::string, std::string>> declared;
  for (const Wire& w : wires_) declared.emplace_back(w.code, w.name);
  const std::string header = vcdHeader(declared);
  o.writeAll(header.data(), header.size());
  std::vector<Formatter::Code> codes;
  o.levels.clear();
  for (const Wire& w : wires_) {
    Formatter::Code code{};
    std::memcpy(code.text, w.code.data(), w.code.size());
    code.text[w.code.size()] = '\n';
    code.length = w.code.size() + 1;
    codes.push_back(code);
    o.levels.push_back(w.net->level());
  }
  o.started = false;
  o.epoch = 0;
  o.start(std::move(codes));
  const Cycles now = boardClock().now();
  if (o.from <= now) o.startWindow(now);
  return true;
}

// A change outside the range recorded directly: before the window (kept
// as the level the window starts with), the window's first (which records
// its start first), one in another high part of the cycles, after the
// window, or with no file open.
void VcdWriter::changeOutside(const Tap& tap, bool level, Cycles at) {
  Output& o = *tap.out;
  if (o.fd < 0 || at >= o.until) return;
  if (!o.started) {
    if (at < o.from) {
      o.levels[tap.index] = level;
      return;
    }
    o.startWindow(o.from);
  }
  o.record(at, tap.wire | (level ? 1 : 0));
  o.openFastRange();
}

void VcdWriter::change(void* context, bool level, Cycles at) {
  const Tap& tap = *static_cast<const Tap*>(context);
  Output& o = *tap.out;
  if (at - o.fastFrom >= o.fastLength) return changeOutside(tap, level, at);
  // As push(), with nothing to keep across the call of a full block.
  Record* slot = o.next;
  *slot = at << kCycleShift | tap.wire | (level ? 1 : 0);
  o.next = slot + 1;
  if (slot + 1 == o.end) o.handOver();
}

bool VcdWriter::close() {
  Output& o = *out_;
  if (o.fd >= 0) {
    // A window the run never reached holds no time at all: levels stamped
    // at the end would lie outside it.
    const Cycles now = boardClock().now();
    if (!o.started && o.from <= now) o.startWindow(o.from);
    o.fastLength = 0;
    if (o.started) o.record(o.until < now ? o.until : now, kTimeLine);
    o.finish();
    if (::close(o.fd) != 0) o.noteError(errno);
    o.fd = -1;
  }
  if (o.error != 0) errno = o.error;
  return o.error == 0;
}

}  // namespace engine
