// Loaded into a FUSE daemon by the tests' StuckDrive (LD_PRELOAD): every write the daemon makes
// to the folder it shows waits TOVRIN_LATE_WRITE_US microseconds first, so each write request
// the drive gets is answered that much late, as a share whose server is slow to take data. The
// daemon's reads, listings and flushes are not touched.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off_t);

static pthread_once_t once = PTHREAD_ONCE_INIT;
static pwrite_fn real_pwrite64;
static pwrite_fn real_pwrite;
static struct timespec lateness;

static void load(void) {
    real_pwrite64 = (pwrite_fn)dlsym(RTLD_NEXT, "pwrite64");
    real_pwrite = (pwrite_fn)dlsym(RTLD_NEXT, "pwrite");
    const char* text = getenv("TOVRIN_LATE_WRITE_US");
    const long micros = text != NULL ? strtol(text, NULL, 10) : 0;
    lateness.tv_sec = micros / 1000000;
    lateness.tv_nsec = (micros % 1000000) * 1000;
}

// Waits the whole lateness, also across signals (the daemon is stopped and resumed).
static void wait_late(void) {
    pthread_once(&once, load);
    struct timespec left = lateness;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

ssize_t pwrite64(int fd, const void* bytes, size_t length, off_t offset) {
    const int saved = errno;
    wait_late();
    errno = saved;
    return real_pwrite64(fd, bytes, length, offset);
}

ssize_t pwrite(int fd, const void* bytes, size_t length, off_t offset) {
    const int saved = errno;
    wait_late();
    errno = saved;
    return real_pwrite(fd, bytes, length, offset);
}
