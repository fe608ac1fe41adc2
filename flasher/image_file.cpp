#include "image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "print.h"

namespace {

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
  const off_t end = fseeko(image, 0, SEEK_END) == 0 ? ftello(image) : -1;
  if (end < 0) {
    CloseImageFile(image);
    return Refuse("its size cannot be taken", path);
  }
  if (end > std::numeric_limits<int32_t>::max()) {
    CloseImageFile(image);
    return Refuse("larger than 2147483647 bytes", path);
  }
  std::rewind(image);
  *size = static_cast<int32_t>(end);
  return image;
}

void CloseImageFile(std::FILE* image) { static_cast<void>(std::fclose(image)); }
