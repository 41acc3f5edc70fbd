// Loaded into a FUSE daemon by the tests' StuckDrive (LD_PRELOAD), to give its drive a fault:
// - TOVRIN_LATE_WRITE_US: every write the daemon makes to the folder it shows waits that many
//   microseconds first, so each write request the drive gets is answered that much late, as a
//   share whose server is slow to take data. Reads, listings and flushes are not touched.
// - TOVRIN_LATE_REMOVAL_US: every file or folder the daemon removes waits that long first, so
//   work of many removals takes long however fast the machine, each answered well in time.
// - TOVRIN_STOP_AFTER_RENAME_TO: once a rename onto a file of that name has landed, the daemon
//   stops itself (SIGSTOP) before it answers, so the caller's rename waits and the drive holds
//   the new name: a share that stops at exactly that step, however loaded the machine.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off_t);
typedef int (*rename_fn)(const char*, const char*);
typedef int (*remove_fn)(const char*);

static pthread_once_t once = PTHREAD_ONCE_INIT;
static pwrite_fn real_pwrite64;
static pwrite_fn real_pwrite;
static rename_fn real_rename;
static remove_fn real_unlink;
static remove_fn real_rmdir;
static struct timespec lateness;
static struct timespec removal_lateness;
static const char* stop_after_rename_to;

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
    const char* name = getenv("TOVRIN_STOP_AFTER_RENAME_TO");
    stop_after_rename_to = name != NULL && name[0] != '\0' ? name : NULL;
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

static void wait_late(void) {
    pthread_once(&once, load);
    wait_for(&lateness);
}

ssize_t pwrite64(int fd, const void* bytes, size_t length, off_t offset) {
    wait_late();
    return real_pwrite64(fd, bytes, length, offset);
}

ssize_t pwrite(int fd, const void* bytes, size_t length, off_t offset) {
    wait_late();
    return real_pwrite(fd, bytes, length, offset);
}

int rename(const char* from, const char* to) {
    pthread_once(&once, load);
    const int result = real_rename(from, to);
    if (result == 0 && stop_after_rename_to != NULL) {
        const char* slash = strrchr(to, '/');
        if (strcmp(slash != NULL ? slash + 1 : to, stop_after_rename_to) == 0) {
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
