// Loaded into a FUSE daemon by the tests' StuckDrive (LD_PRELOAD), to give its drive a fault:
// - TOVRIN_LATE_WRITE_US: every write the daemon makes to the folder it shows waits that many
//   microseconds first, so each write request the drive gets is answered that much late, as a
//   share whose server is slow to take data. Reads, listings and flushes are not touched.
// - TOVRIN_LATE_REMOVAL_US: every file or folder the daemon removes waits that long first, so
//   work of many removals takes long however fast the machine, each answered well in time.
// - TOVRIN_BURST_BYTES and TOVRIN_BURST_PERIOD_US: the daemon writes at most that many bytes in
//   each period and holds a write past that until the next one, so a share takes data in bursts
//   with silences between them, and a large file takes many periods however fast the machine.
// - TOVRIN_STOP_AFTER_RENAME_TO: once a rename onto a file of that name has landed, the daemon
//   stops itself (SIGSTOP) before it answers, so the caller's rename waits and the drive holds
//   the new name: a share that stops at exactly that step, however loaded the machine.
// - TOVRIN_STOP_AT_FIRST_OPEN_OF: at the first open of a file of that name, the daemon stops
//   itself before it opens it, so the caller's open waits: work held at exactly that step.
// - TOVRIN_FAIL_FIRST_FLUSH_OF: the first flush (fsync, fdatasync) of a file of that name loses
//   what the file holds so far (zeros in its place, as pages whose write-back failed) and fails
//   with EIO; every flush after it works, as the kernel reports a write-back error only once.
// - TOVRIN_FAIL_A_WRITE_ONCE_ARMED_BY: once the file at that path exists, the next write the
//   daemon makes fails with EIO, and writes work again after it: a disk that fails one request,
//   armed by the test when it has written what it wants to see flushed.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdarg.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off_t);
typedef int (*rename_fn)(const char*, const char*);
typedef int (*remove_fn)(const char*);
typedef int (*open_fn)(const char*, int, ...);
typedef int (*checked_open_fn)(const char*, int);
typedef int (*flush_fn)(int);

static pthread_once_t once = PTHREAD_ONCE_INIT;
static pwrite_fn real_pwrite64;
static pwrite_fn real_pwrite;
static rename_fn real_rename;
static remove_fn real_unlink;
static remove_fn real_rmdir;
static struct timespec lateness;
static struct timespec removal_lateness;
static const char* stop_after_rename_to;
static int stopped_after_rename;
static long long burst_bytes;
static long long burst_period_ns;
static pthread_mutex_t burst_lock = PTHREAD_MUTEX_INITIALIZER;
static long long burst_started_ns;
static long long burst_written;
static open_fn real_open;
static open_fn real_open64;
static checked_open_fn real_checked_open;
static checked_open_fn real_checked_open64;
static const char* stop_at_first_open_of;
static int opened_once;
static flush_fn real_fsync;
static flush_fn real_fdatasync;
static const char* fail_first_flush_of;
static int flush_failed;
static const char* write_fails_once_armed_by;
static int write_failed;

static struct timespec micros_of(const char* variable) {
    const char* text = getenv(variable);
    const long micros = text != NULL ? strtol(text, NULL, 10) : 0;
    struct timespec span = {micros / 1000000, (micros % 1000000) * 1000};
    return span;
}

static void load(void) {
    real_pwrite64 = (pwrite_fn)dlsym(RTLD_NEXT, "pwrite64");
    real_pwrite = (pwrite_fn)dlsym(RTLD_NEXT, "pwrite");
    real_rename = (rename_fn)dlsym(RTLD_NEXT, "rename");
    real_unlink = (remove_fn)dlsym(RTLD_NEXT, "unlink");
    real_rmdir = (remove_fn)dlsym(RTLD_NEXT, "rmdir");
    lateness = micros_of("TOVRIN_LATE_WRITE_US");
    removal_lateness = micros_of("TOVRIN_LATE_REMOVAL_US");
    const char* bytes = getenv("TOVRIN_BURST_BYTES");
    burst_bytes = bytes != NULL ? strtoll(bytes, NULL, 10) : 0;
    const struct timespec period = micros_of("TOVRIN_BURST_PERIOD_US");
    burst_period_ns = (long long)period.tv_sec * 1000000000LL + period.tv_nsec;
    const char* name = getenv("TOVRIN_STOP_AFTER_RENAME_TO");
    stop_after_rename_to = name != NULL && name[0] != '\0' ? name : NULL;
    real_open = (open_fn)dlsym(RTLD_NEXT, "open");
    real_open64 = (open_fn)dlsym(RTLD_NEXT, "open64");
    real_checked_open = (checked_open_fn)dlsym(RTLD_NEXT, "__open_2");
    real_checked_open64 = (checked_open_fn)dlsym(RTLD_NEXT, "__open64_2");
    const char* opened = getenv("TOVRIN_STOP_AT_FIRST_OPEN_OF");
    stop_at_first_open_of = opened != NULL && opened[0] != '\0' ? opened : NULL;
    real_fsync = (flush_fn)dlsym(RTLD_NEXT, "fsync");
    real_fdatasync = (flush_fn)dlsym(RTLD_NEXT, "fdatasync");
    const char* flushed = getenv("TOVRIN_FAIL_FIRST_FLUSH_OF");
    fail_first_flush_of = flushed != NULL && flushed[0] != '\0' ? flushed : NULL;
    const char* armed = getenv("TOVRIN_FAIL_A_WRITE_ONCE_ARMED_BY");
    write_fails_once_armed_by = armed != NULL && armed[0] != '\0' ? armed : NULL;
}

// Waits the whole `span`, also across signals (the daemon is stopped and resumed), keeping
// errno.
static void wait_for(const struct timespec* span) {
    if (span->tv_sec == 0 && span->tv_nsec == 0) {
        return;
    }
    const int saved = errno;
    struct timespec left = *span;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    errno = saved;
}

static long long now_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

// A write of `length` bytes takes its place in the current burst, or waits for the next period
// when the burst is spent. Writes take turns, so the budget holds with threads too.
static void wait_burst(size_t length) {
    if (burst_bytes <= 0 || burst_period_ns <= 0) {
        return;
    }
    pthread_mutex_lock(&burst_lock);
    long long now = now_ns();
    if (now - burst_started_ns >= burst_period_ns) {
        burst_started_ns = now;
        burst_written = 0;
    }
    if (burst_written > 0 && burst_written + (long long)length > burst_bytes) {
        const long long left = burst_started_ns + burst_period_ns - now;
        const struct timespec span = {left / 1000000000LL, left % 1000000000LL};
        wait_for(&span);
        burst_started_ns = now_ns();
        burst_written = 0;
    }
    burst_written += (long long)length;
    pthread_mutex_unlock(&burst_lock);
}

static void wait_late(size_t length) {
    pthread_once(&once, load);
    wait_for(&lateness);
    wait_burst(length);
}

// Whether this write is the one to fail: the first once the arming file exists.
static int fails_write(void) {
    if (write_fails_once_armed_by == NULL || access(write_fails_once_armed_by, F_OK) != 0 ||
        __atomic_exchange_n(&write_failed, 1, __ATOMIC_SEQ_CST) != 0) {
        return 0;
    }
    errno = EIO;
    return 1;
}

ssize_t pwrite64(int fd, const void* bytes, size_t length, off_t offset) {
    wait_late(length);
    return fails_write() ? -1 : real_pwrite64(fd, bytes, length, offset);
}

ssize_t pwrite(int fd, const void* bytes, size_t length, off_t offset) {
    wait_late(length);
    return fails_write() ? -1 : real_pwrite(fd, bytes, length, offset);
}

int rename(const char* from, const char* to) {
    pthread_once(&once, load);
    const int result = real_rename(from, to);
    if (result == 0 && stop_after_rename_to != NULL) {
        const char* slash = strrchr(to, '/');
        // Only the first such rename: what follows (a recovery renaming the file back) goes on.
        if (strcmp(slash != NULL ? slash + 1 : to, stop_after_rename_to) == 0 &&
            !__atomic_exchange_n(&stopped_after_rename, 1, __ATOMIC_SEQ_CST)) {
            const int saved = errno;
            kill(getpid(), SIGSTOP);
            errno = saved;
        }
    }
    return result;
}

int unlink(const char* path) {
    pthread_once(&once, load);
    wait_for(&removal_lateness);
    return real_unlink(path);
}

int rmdir(const char* path) {
    pthread_once(&once, load);
    wait_for(&removal_lateness);
    return real_rmdir(path);
}

// Stops the daemon at the first open of the named file, before it is opened.
static void stop_at_open(const char* path) {
    pthread_once(&once, load);
    if (stop_at_first_open_of == NULL) {
        return;
    }
    const char* slash = strrchr(path, '/');
    if (strcmp(slash != NULL ? slash + 1 : path, stop_at_first_open_of) == 0 &&
        __atomic_exchange_n(&opened_once, 1, __ATOMIC_SEQ_CST) == 0) {
        const int saved = errno;
        kill(getpid(), SIGSTOP);
        errno = saved;
    }
}

// Opens `path` with `*real`, found once loaded (the mode, when the flags say there is one, is in
// `args`), stopping first at the named file.
static int open_stopping(const open_fn* real, const char* path, int flags, va_list args) {
    const int takes_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    const mode_t mode = takes_mode ? va_arg(args, mode_t) : 0;
    stop_at_open(path);
    return (*real)(path, flags, mode);
}

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = open_stopping(&real_open, path, flags, args);
    va_end(args);
    return fd;
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = open_stopping(&real_open64, path, flags, args);
    va_end(args);
    return fd;
}

// The forms a daemon built with _FORTIFY_SOURCE calls.
int __open_2(const char* path, int flags) {
    stop_at_open(path);
    return real_checked_open(path, flags);
}

int __open64_2(const char* path, int flags) {
    stop_at_open(path);
    return real_checked_open64(path, flags);
}

// Whether this flush of `fd` is the one to fail: the first of the named file. Its content so far
// is lost first, as the pages a failed write-back drops.
static int fails_flush(int fd) {
    pthread_once(&once, load);
    if (fail_first_flush_of == NULL) {
        return 0;
    }
    char link[64];
    char path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, sizeof path - 1);
    if (length <= 0) {
        return 0;
    }
    path[length] = '\0';
    const char* slash = strrchr(path, '/');
    if (strcmp(slash != NULL ? slash + 1 : path, fail_first_flush_of) != 0 ||
        __atomic_exchange_n(&flush_failed, 1, __ATOMIC_SEQ_CST) != 0) {
        return 0;
    }
    static const char zeros[65536];
    struct stat about;
    const off_t size = fstat(fd, &about) == 0 ? about.st_size : 0;
    for (off_t at = 0; at < size; at += (off_t)sizeof zeros) {
        const size_t part = size - at < (off_t)sizeof zeros ? (size_t)(size - at) : sizeof zeros;
        if (real_pwrite64(fd, zeros, part, at) < 0) {
            break;
        }
    }
    errno = EIO;
    return 1;
}

int fsync(int fd) {
    return fails_flush(fd) ? -1 : real_fsync(fd);
}

int fdatasync(int fd) {
    return fails_flush(fd) ? -1 : real_fdatasync(fd);
}
