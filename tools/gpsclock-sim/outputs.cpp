#include "outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace gpsclock_sim {

CheckedFile::~CheckedFile() {
  if (file_) std::fclose(file_);
}

bool CheckedFile::open(const std::string& option, const std::string& path) {
  option_ = option;
  path_ = path;
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) noteFailure();
  return file_ != nullptr;
}

void CheckedFile::noteFailure() {
  if (error_.empty()) error_ = option_ + ": cannot write '" + path_ + "': " + std::strerror(errno ? errno : EIO);
}

void CheckedFile::write(const std::string& bytes) {
  if (!file_ || failed()) return;
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) noteFailure();
}

void CheckedFile::put(char byte) {
  if (!file_ || failed()) return;
  if (std::fputc(static_cast<unsigned char>(byte), file_) == EOF) noteFailure();
}

bool CheckedFile::close() {
  if (!file_) return !failed();
  errno = 0;
  if (std::fflush(file_) != 0 || std::ferror(file_)) noteFailure();
  if (std::fclose(file_) != 0) noteFailure();
  file_ = nullptr;
  return !failed();
}

std::string writeWholeFile(const std::string& option, const std::string& path, const std::string& bytes) {
  CheckedFile file;
  if (file.open(option, path)) {
    file.write(bytes);
    file.close();
  }
  return file.error();
}

namespace {
bool gStdoutClosed = false;
}  // namespace

void makeStandardDescriptorsValid() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: this one, as those below it are open.
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd && opened >= 0) {
      ::dup2(opened, fd);
      ::close(opened);
    }
    if (fd == STDOUT_FILENO) gStdoutClosed = true;
  }
}

std::string writeStdout(const std::string& text) {
  if (gStdoutClosed) return std::string("stdout: cannot write: ") + std::strerror(EBADF);
  errno = 0;
  if (std::fputs(text.c_str(), stdout) == EOF || std::fflush(stdout) != 0)
    return std::string("stdout: cannot write: ") + std::strerror(errno ? errno : EIO);
  return "";
}

namespace {

// A file by device and inode; a file still to be made by its folder's
// device and inode and its name.
struct Identity {
  dev_t dev;
  ino_t ino;
  std::string name;
  bool charDevice;
  bool operator==(const Identity& o) const { return dev == o.dev && ino == o.ino && name == o.name; }
};

std::string folderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::optional<Identity> identityOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return Identity{st.st_dev, st.st_ino, "", S_ISCHR(st.st_mode)};
  if (errno != ENOENT || ::stat(folderOf(path).c_str(), &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino, path.substr(path.rfind('/') + 1), false};
}

// Why `path` cannot take an output, or empty.
std::string unwritable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return "is a folder";
    return ::access(path.c_str(), W_OK) == 0 ? "" : std::strerror(errno);
  }
  if (errno != ENOENT) return std::strerror(errno);
  std::string folder = folderOf(path);
  if (::stat(folder.c_str(), &st) != 0) return "folder '" + folder + "': " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "'" + folder + "' is not a folder";
  return ::access(folder.c_str(), W_OK | X_OK) == 0 ? "" : "folder '" + folder + "': " + std::strerror(errno);
}

}  // namespace

std::string checkOutputPaths(const std::vector<NamedPath>& inputs, const std::vector<NamedPath>& outputs) {
  struct Seen {
    const NamedPath* named;
    Identity id;
    bool input;
  };
  std::vector<Seen> seen;
  for (const NamedPath& in : inputs)
    if (auto id = identityOf(in.path)) seen.push_back({&in, *id, true});
  for (const NamedPath& out : outputs) {
    if (std::string why = unwritable(out.path); !why.empty())
      return out.option + ": cannot write '" + out.path + "': " + why;
    auto id = identityOf(out.path);
    if (!id) continue;
    for (const Seen& s : seen) {
      // Outputs may share a sink such as /dev/null; never an input.
      if (s.id == *id && (s.input || !id->charDevice))
        return out.option + ": '" + out.path + "' is the same file as " + s.named->option + " '" + s.named->path + "'";
    }
    seen.push_back({&out, *id, false});
  }
  return "";
}

}  // namespace gpsclock_sim
