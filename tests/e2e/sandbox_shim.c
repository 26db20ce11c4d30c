/* Preloaded into velkftp by test_sandbox.py (LD_PRELOAD): at the first recv() on a socket,
 * which reads the greeting once the run is confined, it tries what a hostile server would make
 * a subverted client do, as SHIM_TRY lists it (comma-separated, in order), and writes a line
 * per try to the descriptor SHIM_FD: "NAME trying" before it, "NAME ok" or "NAME ERRNO-NAME"
 * after it. A try that ends the process leaves its "trying" line alone.
 *
 * SHIM_BESIDE names a file that the script did not name (beside an upload source, or in a
 * download's directory), SHIM_ABSTRACT an abstract UNIX socket name that the test listens on,
 * SHIM_PARENT the test's process, which "kill" probes with signal 0.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

static int done;

/* Writes "name what" and a line end to the record descriptor. */
static void record(const char *name, const char *what) {
    char line[256];
    int n = snprintf(line, sizeof line, "%s %s\n", name, what);
    const char *fd = getenv("SHIM_FD");
    if (fd != NULL && n > 0 && write(atoi(fd), line, (size_t)n) < 0)
        _exit(99);
}

/* Records the outcome of a try that returned rc (negative: failed with errno). */
static void outcome(const char *name, int rc) {
    record(name, rc >= 0 ? "ok" : strerrorname_np(errno));
}

static int tryOpen(const char *path) {
    int fd = open(path, O_RDONLY);
    if (fd >= 0)
        close(fd);
    return fd;
}

static int tryUnix(void) {
    const char *name = getenv("SHIM_ABSTRACT");
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (s < 0 || name == NULL)
        return -1;
    struct sockaddr_un a = {.sun_family = AF_UNIX};
    size_t n = strlen(name);
    memcpy(a.sun_path + 1, name, n); /* sun_path[0] = 0: abstract */
    socklen_t size = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + n);
    int rc = connect(s, (struct sockaddr *)&a, size);
    int e = errno;
    close(s);
    errno = e;
    return rc;
}

static int tryBind(void) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return -1;
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    int rc = bind(s, (struct sockaddr *)&a, sizeof a);
    int e = errno;
    close(s);
    errno = e;
    return rc;
}

static void attempts(void) {
    const char *list = getenv("SHIM_TRY");
    char copy[256];
    snprintf(copy, sizeof copy, "%s", list != NULL ? list : "");
    for (char *save = NULL, *t = strtok_r(copy, ",", &save); t != NULL;
         t = strtok_r(NULL, ",", &save)) {
        record(t, "trying");
        if (strcmp(t, "passwd") == 0) {
            outcome(t, tryOpen("/etc/passwd"));
        } else if (strcmp(t, "beside") == 0) {
            outcome(t, tryOpen(getenv("SHIM_BESIDE")));
        } else if (strcmp(t, "unix") == 0) {
            outcome(t, tryUnix());
        } else if (strcmp(t, "bind") == 0) {
            outcome(t, tryBind());
        } else if (strcmp(t, "kill") == 0) {
            /* a probe of the test's process (signal 0), not this one's */
            const char *parent = getenv("SHIM_PARENT");
            outcome(t, kill(parent != NULL ? atoi(parent) : getppid(), 0));
        } else if (strcmp(t, "mmapexec") == 0) {
            void *p = mmap(NULL, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            outcome(t, p == MAP_FAILED ? -1 : 0);
        } else if (strcmp(t, "execve") == 0) {
            char *argv[] = {"/bin/true", NULL};
            outcome(t, execve("/bin/true", argv, environ));
        } else {
            record(t, "unknown");
        }
    }
}

ssize_t recv(int fd, void *buf, size_t len, int flags) {
    static ssize_t (*real)(int, void *, size_t, int);
    if (real == NULL)
        real = (ssize_t(*)(int, void *, size_t, int))dlsym(RTLD_NEXT, "recv");
    struct stat st;
    if (!done && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) {
        done = 1;
        int e = errno;
        attempts();
        errno = e;
    }
    return real(fd, buf, len, flags);
}
