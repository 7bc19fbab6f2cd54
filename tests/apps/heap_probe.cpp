// Preloaded (LD_PRELOAD) into the program by the soak: counts the bytes the program holds
// from the C allocator, and tells them when asked. The resident size alone cannot tell a
// leak from memory the allocator keeps for reuse: each thread that allocates is given an
// arena, and an arena keeps the pages a thread's work touched in it. The allocator's own
// account (mallinfo2) also counts the blocks each thread's cache keeps for reuse as in use;
// the count here is the blocks handed out and not yet given back, whoever holds them.
//
// QUILNEX_HEAP_PROBE names a Unix socket to listen on. Each connection is answered with
// one line and closed:
//   "small <bytes> large <bytes> in_use <bytes> free <bytes>"
// small and large: the usable size of the blocks handed out through malloc and its kin and
// not freed since, those under 128 KiB each and the others; in_use and free: the
// allocator's own account (in_use with its mapped blocks). The answering thread allocates
// nothing. The library takes itself and the variable out of the environment at load, so
// the program's children run without it.
#include <malloc.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
// glibc's allocator under its own names, which this library's malloc and kin call.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* __libc_valloc(size_t);
void* __libc_pvalloc(size_t);
void __libc_free(void*);
}

namespace {

constexpr long long kLarge = 128 * 1024;
std::atomic<long long> small{0};
std::atomic<long long> large{0};

// Adds the block at `p` (null: none) to its count, `sign` times.
void count(void* p, int sign) {
  if (!p) return;
  const long long size = static_cast<long long>(malloc_usable_size(p));
  (size < kLarge ? small : large).fetch_add(sign * size, std::memory_order_relaxed);
}

void* counted(void* p) {
  count(p, 1);
  return p;
}

int listener = -1;

void* serve(void*) {
  for (;;) {
    const int peer = accept(listener, nullptr, nullptr);
    if (peer < 0) continue;
    const struct mallinfo2 m = mallinfo2();
    char line[160];
    const int n = std::snprintf(line, sizeof line, "small %lld large %lld in_use %zu free %zu\n", small.load(),
                                large.load(), m.uordblks + m.hblkhd, m.fordblks + m.fsmblks);
    if (n > 0) (void)!write(peer, line, static_cast<size_t>(n));
    close(peer);
  }
  return nullptr;
}

// Drops every LD_PRELOAD entry naming this library.
void leave_preload() {
  const char* preload = std::getenv("LD_PRELOAD");
  if (!preload) return;
  char kept[4096] = "";
  char all[4096];
  std::snprintf(all, sizeof all, "%s", preload);
  char* save = nullptr;
  for (char* entry = strtok_r(all, ": ", &save); entry; entry = strtok_r(nullptr, ": ", &save)) {
    if (std::strstr(entry, "heap_probe")) continue;
    if (kept[0]) std::strncat(kept, ":", sizeof kept - std::strlen(kept) - 1);
    std::strncat(kept, entry, sizeof kept - std::strlen(kept) - 1);
  }
  if (kept[0]) setenv("LD_PRELOAD", kept, 1);
  else unsetenv("LD_PRELOAD");
}

__attribute__((constructor)) void start() {
  const char* path = std::getenv("QUILNEX_HEAP_PROBE");
  if (!path) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof addr.sun_path) return;
  std::strcpy(addr.sun_path, path);
  unsetenv("QUILNEX_HEAP_PROBE");
  leave_preload();
  listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 4) != 0) {
    close(listener);
    listener = -1;
    return;
  }
  pthread_t thread;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  if (pthread_create(&thread, &attr, serve, nullptr) != 0) {
    close(listener);
    listener = -1;
  }
  pthread_attr_destroy(&attr);
}

}  // namespace

extern "C" {

void* malloc(size_t n) { return counted(__libc_malloc(n)); }
void* calloc(size_t n, size_t size) { return counted(__libc_calloc(n, size)); }
void* realloc(void* p, size_t n) {
  // The old block is uncounted first: once realloc has run it may belong to another thread.
  // A failed realloc keeps it; realloc(p, 0) frees it and returns null.
  count(p, -1);
  void* q = __libc_realloc(p, n);
  if (!q && n != 0) count(p, 1);
  return counted(q);
}
void* reallocarray(void* p, size_t n, size_t size) {
  size_t bytes = 0;
  if (__builtin_mul_overflow(n, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(p, bytes);
}
void free(void* p) {
  count(p, -1);
  __libc_free(p);
}
void* memalign(size_t align, size_t n) { return counted(__libc_memalign(align, n)); }
void* aligned_alloc(size_t align, size_t n) { return counted(__libc_memalign(align, n)); }
int posix_memalign(void** out, size_t align, size_t n) {
  if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
  void* p = __libc_memalign(align, n);
  if (!p) return ENOMEM;
  *out = counted(p);
  return 0;
}
void* valloc(size_t n) { return counted(__libc_valloc(n)); }
void* pvalloc(size_t n) { return counted(__libc_pvalloc(n)); }

}  // extern "C"
