#include "engine/vcd_writer.h"

#include <cerrno>

namespace engine {

namespace {
// Short printable identifiers: !, ", #, ... then two characters.
std::string codeFor(std::size_t index) {
  std::string code;
  do {
    code.push_back(static_cast<char>('!' + index % 94));
    index /= 94;
  } while (index != 0);
  return code;
}
}  // namespace

VcdWriter::~VcdWriter() { close(); }

void VcdWriter::addNet(Net& net, std::string wireName) {
  std::size_t index = wires_.size();
  wires_.push_back(Wire{&net, std::move(wireName), codeFor(index)});
  net.addListener([this, index](bool level, Cycles at) { change(index, level, at); });
}

bool VcdWriter::open(const std::string& path) {
  file_ = std::fopen(path.c_str(), "w");
  if (!file_) return false;
  std::fprintf(file_, "$date gpsclock virtual board $end\n$version gpsclock-sim $end\n$timescale 1ns $end\n");
  std::fprintf(file_, "$scope module board $end\n");
  for (const Wire& w : wires_) std::fprintf(file_, "$var wire 1 %s %s $end\n", w.code.c_str(), w.name.c_str());
  std::fprintf(file_, "$upscope $end\n$enddefinitions $end\n");
  lastTime_ = cyclesToNs(boardClock().now());
  std::fprintf(file_, "#%llu\n", static_cast<unsigned long long>(lastTime_));
  for (const Wire& w : wires_) std::fprintf(file_, "%c%s\n", w.net->level() ? '1' : '0', w.code.c_str());
  timeWritten_ = true;
  return true;
}

void VcdWriter::change(std::size_t wire, bool level, Cycles at) {
  if (!file_) return;
  std::uint64_t ns = cyclesToNs(at);
  if (ns != lastTime_ || !timeWritten_) {
    if (std::fprintf(file_, "#%llu\n", static_cast<unsigned long long>(ns)) < 0 && !writeError_) writeError_ = errno;
    lastTime_ = ns;
    timeWritten_ = true;
  }
  if (std::fprintf(file_, "%c%s\n", level ? '1' : '0', wires_[wire].code.c_str()) < 0 && !writeError_)
    writeError_ = errno;
}

bool VcdWriter::close() {
  if (!file_) return writeError_ == 0;
  std::fprintf(file_, "#%llu\n", static_cast<unsigned long long>(cyclesToNs(boardClock().now())));
  if (std::ferror(file_) && !writeError_) writeError_ = errno ? errno : EIO;
  if (std::fclose(file_) != 0 && !writeError_) writeError_ = errno;
  file_ = nullptr;
  if (writeError_) errno = writeError_;
  return writeError_ == 0;
}

}  // namespace engine
