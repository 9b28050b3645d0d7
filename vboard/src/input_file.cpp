#include "vboard/input_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace vboard {

std::string inputFileProblem(const std::string& path, std::uint64_t maxBytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "cannot open '" + path + "': " + std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return "'" + path + "' is a folder, not a file";
  if (!S_ISREG(st.st_mode)) return "'" + path + "' is not a regular file (a device or a pipe has no end to read to)";
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes)
    return "'" + path + "' is " + std::to_string(st.st_size) + " bytes, more than the " +
           std::to_string(maxBytes >> 20) + " MiB taken";
  return "";
}

}  // namespace vboard
