// Writes chosen nets as a Value Change Dump (IEEE 1364) with a 1 ns timescale.
//
// Every wire gets an explicit value at time 0 (some readers, sigrok among
// them, ignore $dumpvars), then one line per change at its cycle.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "engine/net.h"

namespace engine {

class VcdWriter {
 public:
  VcdWriter() = default;
  ~VcdWriter();
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

  // Adds a net under a wire name; call before open().
  void addNet(Net& net, std::string wireName);
  // Opens the file and writes the header and the time-0 values. Returns
  // false (with errno set) if the file cannot be written.
  bool open(const std::string& path);
  // Writes the closing time stamp and closes the file. False (with errno
  // set) if any write or the close failed.
  bool close();
  bool isOpen() const { return file_ != nullptr; }
  // The errno of the first failed write, 0 while every write went through.
  int writeError() const { return writeError_; }

 private:
  struct Wire {
    Net* net;
    std::string name;
    std::string code;
  };
  void change(std::size_t wire, bool level, Cycles at);

  std::vector<Wire> wires_;
  std::FILE* file_ = nullptr;
  Cycles lastTime_ = 0;
  bool timeWritten_ = false;
  int writeError_ = 0;
};

}  // namespace engine
