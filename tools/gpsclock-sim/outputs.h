// The tool's outputs, checked: every write and close reports its failure,
// and output paths are vetted before any of them is created or truncated.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace gpsclock_sim {

// A file written from the start. The first failed write or close is kept
// as one line naming the option and the file; later writes are dropped.
class CheckedFile {
 public:
  CheckedFile() = default;
  ~CheckedFile();
  CheckedFile(const CheckedFile&) = delete;
  CheckedFile& operator=(const CheckedFile&) = delete;

  // Creates or truncates `path`; false with error() set on failure.
  bool open(const std::string& option, const std::string& path);
  bool isOpen() const { return file_ != nullptr; }
  void write(const std::string& bytes);
  void put(char byte);
  // Flushes and closes; false with error() set if anything failed.
  bool close();
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  void noteFailure();

  std::FILE* file_ = nullptr;
  std::string option_, path_, error_;
};

// Writes a whole file at once (a picture); an empty string or one line
// naming the option and the file.
std::string writeWholeFile(const std::string& option, const std::string& path, const std::string& bytes);

// Writes to stdout and flushes; an empty string or one line naming stdout
// (a closed pipe, a full disk, a stdout that was closed at start).
std::string writeStdout(const std::string& text);

// First thing of all: each of descriptors 0, 1 and 2 found closed is opened
// on /dev/null, so that no file the run opens takes its number (snapshot
// lines written into a trace, or into the listening socket). A stdout found
// closed stays a failed output: writeStdout reports it at the first write.
void makeStandardDescriptorsValid();

// What a console byte shows as on the terminal: printable ASCII only (a tab
// as a space, the rest as '?'), so the firmware or a corrupted log cannot
// send control sequences to the user's terminal.
inline char shownOnTerminal(unsigned char byte) {
  if (byte == '\t') return ' ';
  return byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '?';
}

struct NamedPath {
  std::string option;  // e.g. "--vcd"
  std::string path;
};

// Before anything is opened: every output can be written (its folder
// exists and takes files, it is not a folder itself), and none is the same
// file as an input or another output, compared by device and inode (links
// and other spellings of a path included). An empty string, or one line
// naming the options and paths.
std::string checkOutputPaths(const std::vector<NamedPath>& inputs, const std::vector<NamedPath>& outputs);

}  // namespace gpsclock_sim
