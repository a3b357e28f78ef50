// The audio check library, preloaded into the helper (see wire/audio_check.h). It
// defines the functions a plug-in must not call on the audio thread; each one forwards
// to the next definition (the C library's, or a sanitizer's) and, only while the
// calling thread is inside a plug-in's audio call, counts the call in the report file
// and records the first place of each kind.
//
// Outside a plug-in call a wrapper costs one thread-local load and a branch. Inside,
// counting is one atomic increment; naming the place (a stack walk and dladdr) happens
// once per kind.

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "wire/audio_check.h"

// C linkage and default visibility give these definitions the exact names of the C library's
// functions, so a preloaded copy is found first by every lookup in the helper.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using orvane::bridge::AudioCheckReport;
using orvane::bridge::AudioFinding;

// Initial-exec: the library is loaded at start-up, so its thread-locals sit in the
// static block and reading one never calls into the loader (which may allocate).
__attribute__((tls_model("initial-exec"))) thread_local bool INSIDE = false;
// Set while this library itself works, so calls it makes are not findings.
__attribute__((tls_model("initial-exec"))) thread_local bool RECORDING = false;

// Stays null when the report variable is unset or the mapping fails; then
// `orvane_audio_check_enter` does nothing, `INSIDE` stays false and every wrapper only forwards.
AudioCheckReport* REPORT = nullptr;

// --- the next definitions ---------------------------------------------------------

// The loader's dlsym may allocate while a successor is being looked up: those
// requests come from a small arena and are never freed.
alignas(16) char EARLY[64 * 1024];
// Only ever grows; once it passes the arena's size every later request fails, even a small one.
std::atomic<std::size_t> EARLY_USED{0};
__attribute__((tls_model("initial-exec"))) thread_local bool RESOLVING = false;

void* early_alloc(std::size_t size) {
  // Sizes round up to 16 bytes so every piece keeps the arena's 16-byte alignment: a request of 1
  // takes 16, one of 17 takes 32.
  const std::size_t rounded = (size + 15) & ~std::size_t{15};
  const std::size_t at = EARLY_USED.fetch_add(rounded, std::memory_order_relaxed);
  // Out of arena: null, as an allocator reports failure.
  if (at + rounded > sizeof EARLY) return nullptr;
  return EARLY + at;  // the arena starts zeroed and is never reused
}
// Tells arena pieces apart from memory of the real allocator, which must never receive them.
bool is_early(const void* p) {
  return p >= EARLY && p < EARLY + sizeof EARLY;
}

// The next definition of `name`; null while this thread is already looking one up.
template <class F>
F next(F& slot, const char* name) {
  // While this thread is inside dlsym, a nested lookup (dlsym calling malloc, say) gets null
  // instead of recursing, and the caller falls back to the arena.
  if (slot == nullptr && !RESOLVING) {
    RESOLVING = true;
    // RTLD_NEXT finds the definition in the libraries loaded after this one; the result is cached
    // in the slot, so each function is looked up at most once once found.
    slot = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    RESOLVING = false;
  }
  return slot;
}

// `NEXT(malloc)` expands to `next(next_malloc, "malloc")`, tying each slot to the symbol of the
// same name.
#define NEXT(name) next(next_##name, #name)

void* (*next_malloc)(std::size_t) = nullptr;
void* (*next_calloc)(std::size_t, std::size_t) = nullptr;
void* (*next_realloc)(void*, std::size_t) = nullptr;
void (*next_free)(void*) = nullptr;
void* (*next_aligned_alloc)(std::size_t, std::size_t) = nullptr;
int (*next_posix_memalign)(void**, std::size_t, std::size_t) = nullptr;
void* (*next_memalign)(std::size_t, std::size_t) = nullptr;
int (*next_pthread_mutex_lock)(pthread_mutex_t*) = nullptr;
int (*next_pthread_rwlock_rdlock)(pthread_rwlock_t*) = nullptr;
int (*next_pthread_rwlock_wrlock)(pthread_rwlock_t*) = nullptr;
ssize_t (*next_read)(int, void*, std::size_t) = nullptr;
ssize_t (*next_write)(int, const void*, std::size_t) = nullptr;
ssize_t (*next_pread)(int, void*, std::size_t, off_t) = nullptr;
ssize_t (*next_pwrite)(int, const void*, std::size_t, off_t) = nullptr;
ssize_t (*next_readv)(int, const iovec*, int) = nullptr;
ssize_t (*next_writev)(int, const iovec*, int) = nullptr;
int (*next_open)(const char*, int, ...) = nullptr;
int (*next_open64)(const char*, int, ...) = nullptr;
int (*next_openat)(int, const char*, int, ...) = nullptr;
int (*next_close)(int) = nullptr;
int (*next_fsync)(int) = nullptr;
FILE* (*next_fopen)(const char*, const char*) = nullptr;
FILE* (*next_fopen64)(const char*, const char*) = nullptr;
int (*next_fclose)(FILE*) = nullptr;
std::size_t (*next_fread)(void*, std::size_t, std::size_t, FILE*) = nullptr;
std::size_t (*next_fwrite)(const void*, std::size_t, std::size_t, FILE*) = nullptr;
int (*next_fflush)(FILE*) = nullptr;
int (*next_fputs)(const char*, FILE*) = nullptr;
int (*next_puts)(const char*) = nullptr;
int (*next_vfprintf)(FILE*, const char*, va_list) = nullptr;
int (*next_vprintf)(const char*, va_list) = nullptr;
ssize_t (*next_send)(int, const void*, std::size_t, int) = nullptr;
ssize_t (*next_sendto)(int, const void*, std::size_t, int, const sockaddr*, socklen_t) = nullptr;
ssize_t (*next_sendmsg)(int, const msghdr*, int) = nullptr;
ssize_t (*next_recv)(int, void*, std::size_t, int) = nullptr;
ssize_t (*next_recvfrom)(int, void*, std::size_t, int, sockaddr*, socklen_t*) = nullptr;
ssize_t (*next_recvmsg)(int, msghdr*, int) = nullptr;
int (*next_connect)(int, const sockaddr*, socklen_t) = nullptr;
int (*next_accept)(int, sockaddr*, socklen_t*) = nullptr;
int (*next_poll)(pollfd*, nfds_t, int) = nullptr;
int (*next_select)(int, fd_set*, fd_set*, fd_set*, timeval*) = nullptr;
int (*next_nanosleep)(const timespec*, timespec*) = nullptr;
int (*next_clock_nanosleep)(clockid_t, int, const timespec*, timespec*) = nullptr;
int (*next_usleep)(useconds_t) = nullptr;
unsigned (*next_sleep)(unsigned) = nullptr;

// --- recording ----------------------------------------------------------------------

// Frames in these modules are the C and C++ runtimes or a sanitizer: the place to
// name is their caller.
bool is_runtime(const char* module) {
  // Matched as prefixes of the file's base name, so "libc.so.6" matches "libc.so"; this library is
  // listed too, so the wrappers' own frames are skipped.
  static const char* const kRuntimes[] = {
      "libc.so", "libstdc++", "libm.so", "libgcc_s",   "ld-linux",
      "libasan", "libubsan",  "libtsan", "libpthread", "liborvane-audio-check"};
  const char* base = std::strrchr(module, '/');
  base = base ? base + 1 : module;
  for (const char* runtime : kRuntimes) {
    if (std::strncmp(base, runtime, std::strlen(runtime)) == 0) return true;
  }
  return false;
}

// "<what> in <module>: <symbol>+0x<offset>" for the first frame outside the runtimes.
void describe(char* out, std::size_t capacity, const char* what) {
  void* frames[24];
  // At most 24 frames; a caller deeper than that in runtime frames is not found.
  const int count = backtrace(frames, 24);
  const char* module = "?";
  const char* symbol = nullptr;
  std::size_t offset = 0;
  for (int i = 0; i < count; ++i) {
    Dl_info info{};
    // A return address points after its call: look up the byte before it.
    if (dladdr(static_cast<char*>(frames[i]) - 1, &info) == 0 || info.dli_fname == nullptr) {
      continue;
    }
    if (is_runtime(info.dli_fname)) continue;
    const char* base = std::strrchr(info.dli_fname, '/');
    module = base ? base + 1 : info.dli_fname;
    symbol = info.dli_sname;
    offset = static_cast<std::size_t>(static_cast<char*>(frames[i]) -
                                      static_cast<char*>(symbol ? info.dli_saddr : info.dli_fbase));
    break;
  }
  // When every frame is a runtime frame or unknown, the text reads "<what> in ?+0x0".
  if (symbol != nullptr) {
    std::snprintf(out, capacity, "%s in %s: %s+0x%zx", what, module, symbol, offset);
  } else {
    std::snprintf(out, capacity, "%s in %s+0x%zx", what, module, offset);
  }
}

// What kind of file `fd` is, for the I/O findings.
const char* fd_kind(int fd) {
  struct stat st {};
  // A descriptor fstat cannot describe still gets a word in the finding.
  if (fstat(fd, &st) != 0) return "descriptor";
  if (S_ISSOCK(st.st_mode)) return "socket";
  if (S_ISFIFO(st.st_mode)) return "pipe";
  if (S_ISREG(st.st_mode)) return "file";
  return "device";
}

void record(AudioFinding finding, const char* function, int fd = -1) {
  // Set first, so the stack walk, dladdr, fstat and snprintf below are not counted as findings of
  // their own.
  RECORDING = true;
  const auto k = static_cast<std::size_t>(finding);
  // Every call counts, on whichever thread; relaxed is enough for a plain tally.
  REPORT->counts[k].fetch_add(1, std::memory_order_relaxed);
  // The exchange lets exactly one caller per kind, across threads, write that kind's place; later
  // ones only count.
  if (REPORT->place_claimed[k].exchange(1, std::memory_order_relaxed) == 0) {
    char what[64];
    if (fd >= 0) {
      // For example "write (pipe)"; snprintf cuts the text at 63 characters.
      std::snprintf(what, sizeof what, "%s (%s)", function, fd_kind(fd));
    } else {
      std::snprintf(what, sizeof what, "%s", function);
    }
    describe(REPORT->place[k], sizeof REPORT->place[k], what);
    // Pairs with the reader's acquire load before it reads `place`.
    REPORT->place_ready[k].store(1, std::memory_order_release);
  }
  RECORDING = false;
}

// The one test every wrapper makes before forwarding.
inline bool watched() {
  // Both flags are thread-local, so only the thread that called `orvane_audio_check_enter` is
  // watched; the hint marks the test as usually false.
  return __builtin_expect(INSIDE && !RECORDING, 0);
}

#define CHECK(finding, name) \
  if (watched()) record(AudioFinding::finding, name)
#define CHECK_FD(name, fd) \
  if (watched()) record(AudioFinding::Io, name, fd)

// Runs when the library loads, before the helper's own code.
__attribute__((constructor)) void start() {
  const char* path = std::getenv(orvane::bridge::kAudioCheckVariable);
  if (path == nullptr) return;
  // This `open` is the wrapper below; no thread is inside a plug-in call yet, so it just forwards.
  const int fd = ::open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  void* mapping = mmap(nullptr, orvane::bridge::kAudioCheckReportSize, PROT_READ | PROT_WRITE,
                       MAP_SHARED, fd, 0);
  ::close(fd);
  if (mapping == MAP_FAILED) return;
  // The first stack walk loads the unwinder: do it now, not on an audio thread.
  void* frames[4];
  (void)backtrace(frames, 4);
  REPORT = static_cast<AudioCheckReport*>(mapping);
  // Written last, once the mapping is in place and the unwinder is loaded, so a reader that finds
  // the magic knows the library is attached.
  REPORT->magic.store(orvane::bridge::kAudioCheckMagic, std::memory_order_release);
}

}  // namespace

// --- the helper's hooks -------------------------------------------------------------

EXPORT void orvane_audio_check_enter() {
  if (REPORT == nullptr) return;
  // Counts plug-in audio calls, whether or not any of them makes a finding.
  REPORT->calls.fetch_add(1, std::memory_order_relaxed);
  INSIDE = true;
}

EXPORT void orvane_audio_check_leave() {
  // Clears the flag unconditionally: calls made after this on the thread are not findings.
  INSIDE = false;
}

// --- memory -------------------------------------------------------------------------

EXPORT void* malloc(std::size_t size) {
  // Counted before forwarding, so the finding stands even if the allocation fails.
  CHECK(Allocation, "malloc");
  auto* forward = NEXT(malloc);
  // Null from `NEXT` means this thread is inside dlsym; the arena serves the request.
  return forward != nullptr ? forward(size) : early_alloc(size);
}

EXPORT void* calloc(std::size_t count, std::size_t size) {
  CHECK(Allocation, "calloc");
  auto* forward = NEXT(calloc);
  if (forward != nullptr) return forward(count, size);
  // Refuses a count and size whose product would overflow: size 16 with count SIZE_MAX / 16 + 1
  // returns null.
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  // Arena memory starts zeroed and is never reused, so it already meets calloc's promise.
  return early_alloc(count * size);
}

EXPORT void* realloc(void* p, std::size_t size) {
  CHECK(Allocation, "realloc");
  auto* forward = NEXT(realloc);
  // Arena pieces cannot go to the real realloc; they, and requests made while resolving, go
  // through this library's `malloc` and a copy.
  if (forward != nullptr && !is_early(p)) return forward(p, size);
  void* moved = malloc(size);
  if (moved != nullptr && p != nullptr) {
    // The old size of an arena piece is not kept, so at most the rest of the arena from `p` is
    // copied.
    const auto available = static_cast<std::size_t>(EARLY + sizeof EARLY - static_cast<char*>(p));
    std::memcpy(moved, p, size < available ? size : available);
  }
  return moved;
}

EXPORT void free(void* p) {
  // Null and arena pointers return before the check, so freeing them is never a finding; arena
  // pieces are simply dropped.
  if (p == nullptr || is_early(p)) return;
  CHECK(Release, "free");
  if (auto* forward = NEXT(free)) forward(p);
}

EXPORT void* aligned_alloc(std::size_t alignment, std::size_t size) {
  CHECK(Allocation, "aligned_alloc");
  // From here on the successor is called as returned by `NEXT`, without the arena fallback.
  return NEXT(aligned_alloc)(alignment, size);
}

EXPORT int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  CHECK(Allocation, "posix_memalign");
  return NEXT(posix_memalign)(out, alignment, size);
}

EXPORT void* memalign(std::size_t alignment, std::size_t size) {
  CHECK(Allocation, "memalign");
  return NEXT(memalign)(alignment, size);
}

// --- locks --------------------------------------------------------------------------

EXPORT int pthread_mutex_lock(pthread_mutex_t* mutex) {
  // Only blocking acquisition is watched; locks taken by other entry points are not counted.
  CHECK(Lock, "pthread_mutex_lock");
  return NEXT(pthread_mutex_lock)(mutex);
}

EXPORT int pthread_rwlock_rdlock(pthread_rwlock_t* lock) {
  CHECK(Lock, "pthread_rwlock_rdlock");
  return NEXT(pthread_rwlock_rdlock)(lock);
}

EXPORT int pthread_rwlock_wrlock(pthread_rwlock_t* lock) {
  CHECK(Lock, "pthread_rwlock_wrlock");
  return NEXT(pthread_rwlock_wrlock)(lock);
}

// --- file, socket and pipe I/O ------------------------------------------------------

EXPORT ssize_t read(int fd, void* buffer, std::size_t size) {
  // The finding names the kind of descriptor, such as "read (socket)".
  CHECK_FD("read", fd);
  return NEXT(read)(fd, buffer, size);
}

EXPORT ssize_t write(int fd, const void* buffer, std::size_t size) {
  CHECK_FD("write", fd);
  return NEXT(write)(fd, buffer, size);
}

EXPORT ssize_t pread(int fd, void* buffer, std::size_t size, off_t at) {
  CHECK_FD("pread", fd);
  return NEXT(pread)(fd, buffer, size, at);
}

EXPORT ssize_t pwrite(int fd, const void* buffer, std::size_t size, off_t at) {
  CHECK_FD("pwrite", fd);
  return NEXT(pwrite)(fd, buffer, size, at);
}

EXPORT ssize_t readv(int fd, const iovec* vectors, int count) {
  CHECK_FD("readv", fd);
  return NEXT(readv)(fd, vectors, count);
}

EXPORT ssize_t writev(int fd, const iovec* vectors, int count) {
  CHECK_FD("writev", fd);
  return NEXT(writev)(fd, vectors, count);
}

// The mode argument is there only when the flags create a file.
static mode_t mode_of(int flags, va_list args) {
  // O_TMPFILE includes the O_DIRECTORY bit, so it is tested as a whole mask; without a creating
  // flag no mode argument was passed and reading one would be undefined, so 0 is passed on
  // instead.
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

EXPORT int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  // No descriptor exists yet, so the kind is fixed as "file".
  CHECK(Io, "open (file)");
  return NEXT(open)(path, flags, mode);
}

EXPORT int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  // Reported under the name "open", like `open`.
  CHECK(Io, "open (file)");
  return NEXT(open64)(path, flags, mode);
}

EXPORT int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  CHECK(Io, "openat (file)");
  return NEXT(openat)(dir, path, flags, mode);
}

EXPORT int close(int fd) {
  CHECK_FD("close", fd);
  return NEXT(close)(fd);
}

EXPORT int fsync(int fd) {
  CHECK_FD("fsync", fd);
  return NEXT(fsync)(fd);
}

EXPORT FILE* fopen(const char* path, const char* mode) {
  CHECK(Io, "fopen (file)");
  return NEXT(fopen)(path, mode);
}

EXPORT FILE* fopen64(const char* path, const char* mode) {
  CHECK(Io, "fopen (file)");
  return NEXT(fopen64)(path, mode);
}

EXPORT int fclose(FILE* file) {
  // The descriptor is read before forwarding, while the FILE is still open.
  CHECK_FD("fclose", fileno(file));
  return NEXT(fclose)(file);
}

EXPORT std::size_t fread(void* buffer, std::size_t size, std::size_t count, FILE* file) {
  CHECK_FD("fread", fileno(file));
  return NEXT(fread)(buffer, size, count, file);
}

EXPORT std::size_t fwrite(const void* buffer, std::size_t size, std::size_t count, FILE* file) {
  CHECK_FD("fwrite", fileno(file));
  return NEXT(fwrite)(buffer, size, count, file);
}

EXPORT int fflush(FILE* file) {
  // fflush(nullptr) flushes every stream, which has no single descriptor, so it is forwarded
  // without a check.
  if (file != nullptr) CHECK_FD("fflush", fileno(file));
  return NEXT(fflush)(file);
}

EXPORT int fputs(const char* text, FILE* file) {
  CHECK_FD("fputs", fileno(file));
  return NEXT(fputs)(text, file);
}

EXPORT int puts(const char* text) {
  // The finding says where stdout goes: a pipe, a file or a device.
  CHECK_FD("puts", STDOUT_FILENO);
  return NEXT(puts)(text);
}

EXPORT int vfprintf(FILE* file, const char* format, va_list args) {
  CHECK_FD("fprintf", fileno(file));
  return NEXT(vfprintf)(file, format, args);
}

EXPORT int fprintf(FILE* file, const char* format, ...) {
  CHECK_FD("fprintf", fileno(file));
  va_list args;
  va_start(args, format);
  // Goes to the successor's vfprintf directly, not through the wrapper above, so one fprintf
  // counts once.
  const int written = NEXT(vfprintf)(file, format, args);
  va_end(args);
  return written;
}

EXPORT int vprintf(const char* format, va_list args) {
  CHECK_FD("printf", STDOUT_FILENO);
  return NEXT(vprintf)(format, args);
}

EXPORT int printf(const char* format, ...) {
  CHECK_FD("printf", STDOUT_FILENO);
  va_list args;
  va_start(args, format);
  // Calls the successor's vprintf directly for the same reason, so one printf counts once.
  const int written = NEXT(vprintf)(format, args);
  va_end(args);
  return written;
}

EXPORT ssize_t send(int fd, const void* buffer, std::size_t size, int flags) {
  CHECK_FD("send", fd);
  return NEXT(send)(fd, buffer, size, flags);
}

EXPORT ssize_t sendto(int fd, const void* buffer, std::size_t size, int flags, const sockaddr* to,
                      socklen_t length) {
  CHECK_FD("sendto", fd);
  return NEXT(sendto)(fd, buffer, size, flags, to, length);
}

EXPORT ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  CHECK_FD("sendmsg", fd);
  return NEXT(sendmsg)(fd, message, flags);
}

EXPORT ssize_t recv(int fd, void* buffer, std::size_t size, int flags) {
  CHECK_FD("recv", fd);
  return NEXT(recv)(fd, buffer, size, flags);
}

EXPORT ssize_t recvfrom(int fd, void* buffer, std::size_t size, int flags, sockaddr* from,
                        socklen_t* length) {
  CHECK_FD("recvfrom", fd);
  return NEXT(recvfrom)(fd, buffer, size, flags, from, length);
}

EXPORT ssize_t recvmsg(int fd, msghdr* message, int flags) {
  CHECK_FD("recvmsg", fd);
  return NEXT(recvmsg)(fd, message, flags);
}

EXPORT int connect(int fd, const sockaddr* address, socklen_t length) {
  CHECK_FD("connect", fd);
  return NEXT(connect)(fd, address, length);
}

EXPORT int accept(int fd, sockaddr* address, socklen_t* length) {
  CHECK_FD("accept", fd);
  return NEXT(accept)(fd, address, length);
}

EXPORT int poll(pollfd* fds, nfds_t count, int timeout) {
  // Waits on a set of descriptors, so the finding carries no single kind.
  CHECK(Io, "poll");
  return NEXT(poll)(fds, count, timeout);
}

EXPORT int select(int count, fd_set* readable, fd_set* writable, fd_set* failed, timeval* timeout) {
  CHECK(Io, "select");
  return NEXT(select)(count, readable, writable, failed, timeout);
}

// --- sleeps -------------------------------------------------------------------------

EXPORT int nanosleep(const timespec* duration, timespec* left) {
  // Every sleep is a finding, whatever its length.
  CHECK(Sleep, "nanosleep");
  return NEXT(nanosleep)(duration, left);
}

EXPORT int clock_nanosleep(clockid_t clock, int flags, const timespec* until, timespec* left) {
  CHECK(Sleep, "clock_nanosleep");
  return NEXT(clock_nanosleep)(clock, flags, until, left);
}

EXPORT int usleep(useconds_t microseconds) {
  CHECK(Sleep, "usleep");
  return NEXT(usleep)(microseconds);
}

EXPORT unsigned sleep(unsigned seconds) {
  CHECK(Sleep, "sleep");
  return NEXT(sleep)(seconds);
}
