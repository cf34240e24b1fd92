/*
 * Reads small files whole and replaces them in one step, and tests or makes folders. Both writers
 * go through write_atomically, which fills a temporary file, sets its mode, flushes it and renames
 * it over the target. Failures come back as false or nothing, without a log line.
 */
#include "apps/shell/settings_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <filesystem>

namespace orvane {

namespace {

// write may take less than offered: of 10 bytes with 4 taken, the next round offers 6 from offset
// 4. A result of 0 counts as failure, so the loop cannot spin.
bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// A temporary file of the same folder, made as open() makes a new file:
// with the user's umask applied to `mode`. O_EXCL keeps an existing file
// (or a link planted under the name) from being written through.
int create_temporary(const std::string& path, mode_t mode, std::string& temporary) {
  static std::atomic<unsigned> made{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The process id keeps processes apart and the atomic counter keeps threads apart, as in
    // "CurrentDB.tmp-412-0".
    temporary = path + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(made++);
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    // Only a name already in use is worth another attempt; other errors are returned at once.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// A file replaced keeps its mode: the user may have narrowed it.
bool keep_mode_of(const std::string& path, int fd) {
  struct stat status;
  // No file to replace is not a failure: the new one keeps the mode it was created with.
  if (stat(path.c_str(), &status) != 0) return errno == ENOENT;
  return fchmod(fd, status.st_mode & 07777) == 0;
}

bool write_atomically(const std::string& path, const std::string& text, bool private_file) {
  std::string temporary;
  int fd = create_temporary(path, private_file ? 0600 : 0666, temporary);
  if (fd < 0) return false;
  // fchmod sets exactly 0600 even if the umask took bits away. fsync comes before the rename, so
  // that a crash does not leave the final name on unwritten content.
  bool written = write_all(fd, text) && (private_file ? fchmod(fd, 0600) == 0 : keep_mode_of(path, fd)) && fsync(fd) == 0;
  // close stands first so that it runs even after a failed step, and its own error counts too.
  written = close(fd) == 0 && written;
  if (written && rename(temporary.c_str(), path.c_str()) == 0) return true;
  // The former file is untouched at this point; only the temporary one is removed.
  unlink(temporary.c_str());
  return false;
}

}  // namespace

bool write_settings_file(const std::string& path, const std::string& text) { return write_atomically(path, text, false); }

bool write_private_file(const std::string& path, const std::string& text) { return write_atomically(path, text, true); }

// An empty file gives an empty string, not nothing. A read error midway discards the part already
// read.
std::optional<std::string> read_settings_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, size_t(n));
  }
  close(fd);
  return text;
}

// mkdir fails on a folder that is already there, which is_folder then accepts; a plain file under
// that name gives false.
bool make_folder(const std::string& path) { return mkdir(path.c_str(), 0755) == 0 || is_folder(path); }

bool make_folders(const std::string& path) {
  std::error_code ignored;
  std::filesystem::create_directories(path, ignored);
  // The final test decides, so a folder made by another process in the meantime counts as success.
  return is_folder(path);
}

bool is_folder(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// True for folders as well; a symbolic link counts only if its target exists.
bool file_exists(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0;
}

}  // namespace orvane
