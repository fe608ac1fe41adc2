#include "image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "print.h"

namespace {

// The image is only read: a failure to close it loses nothing.
void CloseImage(std::FILE* image) { static_cast<void>(std::fclose(image)); }

std::FILE* Refuse(const char* why, const char* path) {
  PrintLine("Unable to open input file!");
  Print("%s: %s\n", path, why);
  return nullptr;
}

}  // namespace

std::FILE* OpenImageFile(const char* path, int32_t* size) {
  // Non-blocking, so that opening a FIFO cannot hang the run before the type
  // check; cleared again below.
  const int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    PrintLine("Unable to open input file!");
    return nullptr;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return Refuse("not a regular file", path);
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) {
    static_cast<void>(fcntl(fd, F_SETFL, flags & ~O_NONBLOCK));
  }
  std::FILE* image = fdopen(fd, "rb");
  if (image == nullptr) {
    const int error = errno;
    close(fd);
    return Refuse(strerror(error), path);
  }
  if (fseeko(image, 0, SEEK_END) != 0) {
    CloseImage(image);
    return Refuse("its size cannot be taken", path);
  }
  const off_t end = ftello(image);
  if (end < 0) {
    CloseImage(image);
    return Refuse("its size cannot be taken", path);
  }
  if (end > std::numeric_limits<int32_t>::max()) {
    CloseImage(image);
    return Refuse("larger than 2147483647 bytes", path);
  }
  std::rewind(image);
  *size = static_cast<int32_t>(end);
  return image;
}
