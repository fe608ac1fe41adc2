// Counts the heap allocations of a program run on the virtual board, as an
// LD_PRELOAD library placed before the board's. Allocations that the board's
// own code makes (it reports when it is running) are left out, so what is
// counted is the program's: its own code, the C and C++ libraries on its
// behalf, and start-up. Each is attributed to the object that called malloc.
//
//   ALLOC_COUNT_FILE  where the counts go at exit
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

constexpr int kMaxCallers = 64;

struct Caller {
  const void* address;
  unsigned long count;
};

Caller callers[kMaxCallers];
int caller_count = 0;
unsigned long allocations = 0;
unsigned long long bytes = 0;
bool busy = false;  // dlsym and dladdr may allocate themselves
int (*inside_board)() = nullptr;
bool resolved = false;

void Count(size_t size, const void* caller) {
  if (busy) return;
  busy = true;
  if (!resolved) {
    inside_board = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "vboard_inside_board"));
    resolved = inside_board != nullptr;
  }
  if (inside_board == nullptr || inside_board() == 0) {
    ++allocations;
    bytes += size;
    int i = 0;
    while (i < caller_count && callers[i].address != caller) ++i;
    if (i < caller_count) {
      ++callers[i].count;
    } else if (caller_count < kMaxCallers) {
      callers[caller_count++] = Caller{caller, 1};
    }
  }
  busy = false;
}

__attribute__((destructor)) void Report() {
  const char* path = std::getenv("ALLOC_COUNT_FILE");
  if (path == nullptr) return;
  busy = true;
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  char line[512];
  int length = std::snprintf(line, sizeof line, "allocations %lu\nbytes %llu\n", allocations, bytes);
  static_cast<void>(write(fd, line, static_cast<size_t>(length)));
  for (int i = 0; i < caller_count; ++i) {
    Dl_info info{};
    const char* object = dladdr(callers[i].address, &info) != 0 && info.dli_fname != nullptr
                             ? info.dli_fname
                             : "?";
    const char* symbol = info.dli_sname != nullptr ? info.dli_sname : "?";
    length = std::snprintf(line, sizeof line, "caller %s %s %lu\n", object, symbol, callers[i].count);
    static_cast<void>(write(fd, line, static_cast<size_t>(length)));
  }
  close(fd);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* malloc(size_t size) {
  Count(size, __builtin_return_address(0));
  return __libc_malloc(size);
}

__attribute__((visibility("default"))) void* calloc(size_t count, size_t size) {
  Count(count * size, __builtin_return_address(0));
  return __libc_calloc(count, size);
}

__attribute__((visibility("default"))) void* realloc(void* pointer, size_t size) {
  Count(size, __builtin_return_address(0));
  return __libc_realloc(pointer, size);
}

__attribute__((visibility("default"))) void* memalign(size_t alignment, size_t size) {
  Count(size, __builtin_return_address(0));
  return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) int posix_memalign(void** result, size_t alignment,
                                                          size_t size) {
  Count(size, __builtin_return_address(0));
  *result = __libc_memalign(alignment, size);
  return *result == nullptr ? ENOMEM : 0;
}

__attribute__((visibility("default"))) void* aligned_alloc(size_t alignment, size_t size) {
  Count(size, __builtin_return_address(0));
  return __libc_memalign(alignment, size);
}

}  // extern "C"
