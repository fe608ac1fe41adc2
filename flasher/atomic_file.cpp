#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Of the target's name, the temporary name keeps at most this many bytes,
// so that ".<name>.XXXXXX" stays within NAME_MAX (255) for any target.
constexpr std::size_t kKeptNameLength = 200;

// First the target's directory, to open it; then the temporary file's path:
// the directory and ".<name>.XXXXXX", whose last six characters mkostemp
// makes unique. One file is written at a time; static, so that nothing here
// takes the heap.
char temporary_path[PATH_MAX];

// The length of the directory part of `path`, through its last '/' (0 for a
// name in the working directory).
std::size_t DirectoryLength(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash == nullptr ? 0 : static_cast<std::size_t>(slash - path) + 1;
}

// Opens the target's directory, to refuse a target that is a directory, to
// rename within it and to flush it. Returns the descriptor, or -1 with errno.
int OpenDirectory(const char* path, std::size_t directory_length) {
  if (directory_length == 0) {
    return open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  memcpy(temporary_path, path, directory_length);
  temporary_path[directory_length] = '\0';
  return open(temporary_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// A directory at the target's name would be replaced by nothing but an empty
// one, and no one asks for that: refused before anything is written.
int RefuseDirectory(int directory_fd, const char* name) {
  struct stat target {};
  if (fstatat(directory_fd, name, &target, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(target.st_mode)) {
    return EISDIR;
  }
  return 0;
}

int WriteAll(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    if (written == 0) {
      return EIO;  // no progress and no reason: never loop on it
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return 0;
}

// Writes, flushes and closes the temporary file. Returns 0 or the errno.
int FillAndClose(int fd, std::span<const uint8_t> bytes) {
  int result = WriteAllBytes(fd, bytes);
  if (result == 0 && fsync(fd) != 0) {
    result = errno;
  }
  // Linux releases the descriptor even when close fails; after EINTR the
  // bytes are already on the disk (fsync), so only other errors count.
  if (close(fd) != 0 && result == 0 && errno != EINTR) {
    result = errno;
  }
  return result;
}

// The bytes under a temporary name beside the target, renamed over it once
// they are on the disk; on a failure the temporary file is removed. Returns 0
// or the errno of the step that failed.
int WriteAndRename(int directory_fd, const char* path, std::size_t directory_length,
                   std::span<const uint8_t> bytes) {
  const char* name = path + directory_length;
  const int length = snprintf(temporary_path, sizeof temporary_path, "%.*s.%.*s.XXXXXX",
                              static_cast<int>(directory_length), path,
                              static_cast<int>(std::min(strlen(name), kKeptNameLength)), name);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof temporary_path) {
    return ENAMETOOLONG;
  }
  // O_CREAT | O_EXCL and mode 0600 come from mkostemp; O_NOFOLLOW says it
  // once more: a link planted at the name is never followed.
  const int fd = mkostemp(temporary_path, O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return errno;
  }
  const char* temporary_name = temporary_path + directory_length;
  int result = FillAndClose(fd, bytes);
  if (result == 0 && renameat(directory_fd, temporary_name, directory_fd, name) != 0) {
    result = errno;
  }
  if (result != 0) {
    static_cast<void>(unlinkat(directory_fd, temporary_name, 0));
  }
  return result;
}

// Makes the rename itself survive a power cut. A file system that cannot
// flush a directory (EINVAL) has nothing more to give.
int SyncDirectory(int directory_fd) {
  if (fsync(directory_fd) != 0 && errno != EINVAL) {
    return errno;
  }
  return 0;
}

}  // namespace

int WriteFileAtomically(const char* path, std::span<const uint8_t> bytes) {
  if (path == nullptr) {
    return EINVAL;
  }
  const std::size_t path_length = strlen(path);
  if (path_length == 0) {
    return ENOENT;
  }
  if (path_length >= sizeof temporary_path) {
    return ENAMETOOLONG;
  }
  const std::size_t directory_length = DirectoryLength(path);
  if (path[directory_length] == '\0') {
    return EISDIR;  // "dir/": a directory by its very form
  }
  const int directory_fd = OpenDirectory(path, directory_length);
  if (directory_fd < 0) {
    return errno;
  }
  int result = RefuseDirectory(directory_fd, path + directory_length);
  if (result == 0) {
    result = WriteAndRename(directory_fd, path, directory_length, bytes);
  }
  if (result == 0) {
    result = SyncDirectory(directory_fd);
  }
  close(directory_fd);
  return result;
}

// A file size limit must end the write with EFBIG, after which a temporary
// file is removed, not end the process with SIGXFSZ and leave the file
// behind: the signal is ignored while the bytes are written.
int WriteAllBytes(int fd, std::span<const uint8_t> bytes) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction previous {};
  const bool ignored = sigaction(SIGXFSZ, &ignore, &previous) == 0;
  const int result = WriteAll(fd, bytes);
  if (ignored) {
    sigaction(SIGXFSZ, &previous, nullptr);
  }
  return result;
}

