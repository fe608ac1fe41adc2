// A file that ends early or changes while the flasher reads it, as an
// LD_PRELOAD library placed after the board's: what a file truncated and
// grown back, a file system that returns less than its size says, or a
// `cp other.bin image.bin` during the read would show the flasher.
//
// Settings come from the environment:
//   IMAGE_READ_FILE     the file it acts on: the last part of its path
//   IMAGE_READ_ENDS_AT  N: reads of the file end at byte N, whatever its size
//   IMAGE_READ_REWRITE  "1": reads of the file return at most 4096 bytes each,
//                       and after the first one the file is rewritten in
//                       place with other bytes of the same size
//
// This file defines the C library's own names, so it must see the plain
// declarations: no large-file renaming, no fortified wrappers.
#if defined(_FILE_OFFSET_BITS) || defined(_FORTIFY_SOURCE)
#error "build the preload library without _FILE_OFFSET_BITS and _FORTIFY_SOURCE"
#endif

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kRewriteChunk = 4096;

using ReadCall = ssize_t (*)(int, void*, size_t);

ReadCall NextRead() {
  static const auto next = reinterpret_cast<ReadCall>(dlsym(RTLD_NEXT, "read"));
  return next;
}

// Whether `fd` is the file named by IMAGE_READ_FILE; its path into `path`.
bool IsTheFile(int fd, std::array<char, 4096>& path) {
  const char* name = std::getenv("IMAGE_READ_FILE");
  if (name == nullptr || *name == '\0') return false;
  std::array<char, 32> link{};
  std::snprintf(link.data(), link.size(), "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link.data(), path.data(), path.size() - 1);
  if (length <= 0) return false;
  path[static_cast<std::size_t>(length)] = '\0';
  const char* slash = std::strrchr(path.data(), '/');
  return std::strcmp(slash != nullptr ? slash + 1 : path.data(), name) == 0;
}

// Every byte of the file inverted, in place: the same size, other contents.
void RewriteInPlace(const char* path) {
  const int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) std::abort();
  struct stat status {};
  if (fstat(fd, &status) != 0) std::abort();
  std::vector<unsigned char> bytes(static_cast<std::size_t>(status.st_size));
  if (pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) std::abort();
  for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(~byte);
  if (pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) std::abort();
  close(fd);
}

bool rewritten = false;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) ssize_t read(int fd, void* buffer, size_t count) {
  std::array<char, 4096> path{};
  if (!IsTheFile(fd, path)) return NextRead()(fd, buffer, count);
  if (const char* ends_at = std::getenv("IMAGE_READ_ENDS_AT")) {
    const off_t end = static_cast<off_t>(std::strtoll(ends_at, nullptr, 10));
    const off_t offset = lseek(fd, 0, SEEK_CUR);
    if (offset >= end) return 0;
    count = std::min(count, static_cast<size_t>(end - offset));
  }
  const char* rewrite = std::getenv("IMAGE_READ_REWRITE");
  const bool rewrites = rewrite != nullptr && std::strcmp(rewrite, "1") == 0;
  if (rewrites) count = std::min(count, kRewriteChunk);
  const ssize_t got = NextRead()(fd, buffer, count);
  if (rewrites && got > 0 && !rewritten) {
    rewritten = true;
    RewriteInPlace(path.data());
  }
  return got;
}

__attribute__((visibility("default"))) ssize_t __read_chk(int fd, void* buffer, size_t count,
                                                          size_t buffer_size) {
  if (count > buffer_size) std::abort();  // what the fortified read does
  return read(fd, buffer, count);
}

}  // extern "C"
