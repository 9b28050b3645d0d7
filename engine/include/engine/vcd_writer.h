// Writes chosen nets as a Value Change Dump (IEEE 1364) with a 1 ns timescale.
//
// Every wire gets an explicit value at time 0 (some readers, sigrok among
// them, ignore $dumpvars), then one line per change at its cycle. The run
// only records each change, as one word; two threads of the writer's turn
// the records into lines and write them in large blocks: a full-pin trace
// is tens of millions of short lines. Memory stays a fixed pool of blocks:
// a run that gets ahead of the file waits for it.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/net.h"

namespace engine {

// The identifier a file of this writer gives its wire number `index`.
std::string vcdCode(std::size_t index);

// The header of a file of this writer, up to $enddefinitions, for wires
// given as (code, name).
std::string vcdHeader(const std::vector<std::pair<std::string, std::string>>& wires);

class VcdWriter {
 public:
  VcdWriter();
  ~VcdWriter();
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

  // Adds a net under a wire name; call before open(). Its code is the one
  // of its place among the nets added, or of `codeIndex` when given (a trace
  // of some wires keeps the codes they have in the trace of all).
  void addNet(Net& net, std::string wireName);
  void addNet(Net& net, std::string wireName, std::size_t codeIndex);
  // Traces only the changes at cycles from `from` to before `until`; call
  // before open(). The file starts at `from` with every wire's level then
  // (or at open() if that is later) and ends at `until` at the latest; a
  // window the run never reaches leaves the header alone.
  void setWindow(Cycles from, Cycles until);
  // Opens the file and writes the header and the time-0 values. Returns
  // false (with errno set) if the file cannot be written or one is open.
  bool open(const std::string& path);
  // Writes what is recorded and the closing time, and closes the file.
  // False (with errno set) if any write or the close failed.
  bool close();
  bool isOpen() const;
  // The errno of the first failed write so far (a full disk), or 0.
  int writeError() const;

 private:
  struct Wire {
    Net* net;
    std::string name;
    std::string code;
  };
  // What the nets' listeners write into. The nets hold it (and each
  // wire's tap) for as long as they live, so a net that outlives the
  // writer finds the file closed rather than a writer gone.
  struct Output;
  struct Tap;
  static void change(void* tap, bool level, Cycles at);

  [[gnu::noinline]] static void changeOutside(const Tap& tap, bool level, Cycles at);

  std::vector<Wire> wires_;
  std::shared_ptr<Output> out_;
};

}  // namespace engine
