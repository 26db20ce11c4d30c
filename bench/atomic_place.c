/* Cost of putting a staged download in place, the two ways VELKFTP_ATOMIC could stage it:
 * O_TMPFILE, linkat under a fresh name and rename over the target (what velkftp does), or
 * mkstemp and rename. Each round writes SIZE bytes, fsyncs the file (FSYNC=0: not), and
 * replaces DIR/target. Prints the microseconds per round of each, interleaved in pairs.
 * Usage: atomic_place DIR ROUNDS SIZE */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static char buf[1 << 20];
static int dosync = 1;

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static void fill(int fd, long size) {
    for (long done = 0; done < size;) {
        long n = size - done < (long)sizeof buf ? size - done : (long)sizeof buf;
        if (write(fd, buf, n) != n) { perror("write"); exit(1); }
        done += n;
    }
    if (dosync && fsync(fd) != 0) { perror("fsync"); exit(1); }
}

static void tmpfile_way(int dir, long size, int i) {
    int fd = openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) { perror("O_TMPFILE"); exit(1); }
    fill(fd, size);
    char proc[64], name[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    snprintf(name, sizeof name, ".velkftp-t%d", i);
    if (linkat(AT_FDCWD, proc, dir, name, AT_SYMLINK_FOLLOW) != 0) { perror("linkat"); exit(1); }
    if (renameat(dir, name, dir, "target") != 0) { perror("rename"); exit(1); }
    close(fd);
}

static void mkstemp_way(int dir, long size, int i) {
    char name[64];
    snprintf(name, sizeof name, ".velkftp-m%d", i);
    int fd = openat(dir, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) { perror("open"); exit(1); }
    fill(fd, size);
    if (renameat(dir, name, dir, "target") != 0) { perror("rename"); exit(1); }
    close(fd);
}

int main(int argc, char **argv) {
    if (argc != 4) { fprintf(stderr, "usage: atomic_place DIR ROUNDS SIZE\n"); return 2; }
    int dir = open(argv[1], O_PATH | O_DIRECTORY);
    int rounds = atoi(argv[2]);
    long size = atol(argv[3]);
    const char *s = getenv("FSYNC");
    dosync = s == NULL || strcmp(s, "0") != 0;
    memset(buf, 'x', sizeof buf);
    double t_tmp = 0, t_mk = 0;
    for (int i = 0; i < rounds; ++i) {
        double a = now();
        tmpfile_way(dir, size, i);
        double b = now();
        mkstemp_way(dir, size, i);
        double c = now();
        t_tmp += b - a;
        t_mk += c - b;
    }
    printf("O_TMPFILE+linkat+rename %.1f us, named+rename %.1f us per round (%d rounds of %ld bytes, fsync %s)\n",
           t_tmp / rounds * 1e6, t_mk / rounds * 1e6, rounds, size, dosync ? "on" : "off");
    return 0;
}
