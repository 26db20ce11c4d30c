// The staged file of an atomic download, and its putting in place.
#include "atomic.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "console.h"

namespace {

// The staged download: its descriptor, its directory, the target's name in it, and, when the
// file system has no O_TMPFILE, the name of the file that holds it until it is in place.
struct Stage {
    bool on;
    int fd;
    int dirfd;
    bool replaces; // the target existed: its mode, owner and group are kept
    mode_t mode;   // the target's mode
    uid_t uid;     // the target's owner
    gid_t gid;     // the target's group
    char base[NAME_MAX + 1];
    char named[NAME_MAX + 1]; // the named file's name in the directory, "" when unnamed
};
Stage stage = {false, -1, -1, false, 0, 0, 0, "", ""};
// For the signal path: the directory and name of a named file, while one exists.
volatile int namedDir = -1;
char namedPath[NAME_MAX + 1];

// Returns true when path names a directory (or nothing) that ends the path: "dir/" or ".".
bool endsInDirectory(const char *path) {
    size_t n = std::strlen(path);
    return n == 0 || path[n - 1] == '/';
}

// Splits path into its directory (".", when it has none) and its last name; returns false
// when either does not fit.
bool splitPath(const char *path, char *dir, size_t dirCap, char *base) {
    const char *slash = std::strrchr(path, '/');
    const char *name = slash != nullptr ? slash + 1 : path;
    if (std::strlen(name) > NAME_MAX || name[0] == '\0')
        return false;
    std::strcpy(base, name);
    if (slash == nullptr)
        return std::snprintf(dir, dirCap, ".") > 0;
    size_t n = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (n >= dirCap)
        return false;
    std::memcpy(dir, path, n);
    dir[n] = '\0';
    return true;
}

// Returns a fresh name of the staged file's kind, ".velkftp-" and 12 random hex digits.
void freshName(char *out) {
    unsigned char r[6];
    if (::getrandom(r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
        // no entropy yet at boot: the time and the process tell runs apart well enough, and
        // a name taken already is tried again
        struct timespec t;
        clock_gettime(CLOCK_REALTIME, &t);
        unsigned long v =
            static_cast<unsigned long>(t.tv_nsec) ^ (static_cast<unsigned long>(::getpid()) << 20);
        for (unsigned char &c : r) {
            c = static_cast<unsigned char>(v);
            v = v >> 8 | v << 56;
        }
    }
    std::snprintf(out, NAME_MAX + 1, ".velkftp-%02x%02x%02x%02x%02x%02x", r[0], r[1], r[2], r[3],
                  r[4], r[5]);
}

// Whether staged files are opened for reading too (atomicReadBack).
bool readBack = true;

// Returns the access mode of a staged file.
int stagedMode() {
    return readBack ? O_RDWR : O_WRONLY;
}

// Returns the descriptor of a new named file in dirfd, its name in name; -1 on failure.
int makeNamed(int dirfd, char *name) {
    for (int tries = 0; tries < 100; ++tries) {
        freshName(name);
        int fd = ::openat(dirfd, name, stagedMode() | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Returns true once keep bytes of src are copied to fd from their start.
bool copyStart(int src, int fd, int64_t keep) {
    loff_t in = 0;
    int64_t left = keep;
    while (left > 0) {
        ssize_t n = ::copy_file_range(src, &in, fd, nullptr, static_cast<size_t>(left), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 &&
            (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
            // a kernel or file system without it: the bytes go through our hands
            static char buf[64 * 1024];
            ssize_t r = ::pread(src, buf,
                                left < static_cast<int64_t>(sizeof buf) ? static_cast<size_t>(left)
                                                                        : sizeof buf,
                                in);
            if (r <= 0)
                return false;
            for (ssize_t done = 0; done < r;) {
                ssize_t w = ::write(fd, buf + done, static_cast<size_t>(r - done));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0)
                    return false;
                done += w;
            }
            n = r;
            in += r;
        } else if (n <= 0) {
            return false; // 0: the target got shorter since it was measured
        }
        left -= n;
    }
    return true;
}

// Forgets the named file for the signal path.
void unpublishNamed() {
    namedDir = -1;
}

} // namespace

bool atomicOn() {
    static int on = -1;
    if (on < 0) {
        const char *v = std::getenv("VELKFTP_ATOMIC");
        on = v != nullptr && std::strcmp(v, "1") == 0 ? 1 : 0;
        if (on == 0 && v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0)
            warn("warning: VELKFTP_ATOMIC [%s] is neither 1 nor 0; downloads write their file "
                 "in place",
                 v);
    }
    return on == 1;
}

bool atomicFits(const char *target) {
    struct stat st;
    if (endsInDirectory(target))
        return false;
    if (::stat(target, &st) != 0)
        return errno == ENOENT; // a new file; any other failure is the classic open's to tell
    return S_ISREG(st.st_mode);
}

int stageFile(const char *target, int64_t keep, const char **why) {
    dropStaged();
    // a link stays a link: the file it names is the one replaced
    char resolved[PATH_MAX];
    const char *path = target;
    struct stat lst;
    if (::lstat(target, &lst) == 0 && S_ISLNK(lst.st_mode)) {
        if (::realpath(target, resolved) == nullptr) {
            *why = std::strerror(errno);
            return -1;
        }
        path = resolved;
    }
    char dir[PATH_MAX];
    if (!splitPath(path, dir, sizeof dir, stage.base)) {
        *why = std::strerror(ENAMETOOLONG);
        return -1;
    }
    int dirfd = ::open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) {
        *why = std::strerror(errno);
        return -1;
    }
    struct stat st;
    stage.replaces = ::fstatat(dirfd, stage.base, &st, 0) == 0;
    stage.mode = stage.replaces ? st.st_mode & 07777 : 0;
    stage.uid = stage.replaces ? st.st_uid : 0;
    stage.gid = stage.replaces ? st.st_gid : 0;
    // unnamed: nothing of it outlives the process, whatever ends it
    stage.named[0] = '\0';
    int fd = ::openat(dirfd, ".", O_TMPFILE | stagedMode() | O_CLOEXEC, 0666);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT)) {
        // a file system without O_TMPFILE: a named file, removed on failure and by the signal
        // path; only a SIGKILL leaves it behind
        fd = makeNamed(dirfd, stage.named);
        if (fd >= 0) {
            std::memcpy(namedPath, stage.named, sizeof namedPath);
            namedDir = dirfd;
        }
    }
    if (fd < 0) {
        *why = std::strerror(errno);
        ::close(dirfd);
        return -1;
    }
    stage.on = true;
    stage.fd = fd;
    stage.dirfd = dirfd;
    if (keep > 0) {
        int src = ::openat(dirfd, stage.base, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        bool ok = src >= 0 && copyStart(src, fd, keep) && ::lseek(fd, keep, SEEK_SET) == keep;
        int e = errno;
        if (src >= 0)
            ::close(src);
        if (!ok) {
            *why = std::strerror(e != 0 ? e : EIO);
            dropStaged();
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

// Gives the staged file fd the replaced target's owner and group, as far as this process may
// (root: both; another user: a group of its own); where it may not, the file stays its own.
// Before the mode, which a change of owner would strip of its set-ID bits.
static void keepOwner(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || (st.st_uid == stage.uid && st.st_gid == stage.gid))
        return;
    if (::fchown(fd, stage.uid, stage.gid) == 0 || st.st_gid == stage.gid)
        return;
    // the group alone, or nothing: the file then stays the run's own
    int kept = ::fchown(fd, static_cast<uid_t>(-1), stage.gid);
    (void)kept;
}

bool placeStaged(const char **why) {
    if (!stage.on) {
        *why = "no download is staged";
        return false;
    }
    int fd = stage.fd;
    if (stage.replaces)
        keepOwner(fd);
    // the mode the classic overwrite in place keeps; a new file keeps the umask's
    bool ok = (!stage.replaces || ::fchmod(fd, stage.mode) == 0) && ::fsync(fd) == 0;
    char name[NAME_MAX + 1];
    if (ok && stage.named[0] == '\0') {
        // a name of its own first: linkat cannot replace, rename can, in one step
        char proc[64];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
        ok = false;
        for (int tries = 0; tries < 100 && !ok; ++tries) {
            freshName(name);
            ok = ::linkat(AT_FDCWD, proc, stage.dirfd, name, AT_SYMLINK_FOLLOW) == 0;
            if (!ok && errno == ENOENT) // no /proc: the call that needs a capability
                ok = ::linkat(fd, "", stage.dirfd, name, AT_EMPTY_PATH) == 0;
            if (!ok && errno != EEXIST)
                break;
        }
        if (ok) {
            std::memcpy(namedPath, name, sizeof namedPath);
            namedDir = stage.dirfd;
        }
    } else if (ok) {
        std::memcpy(name, stage.named, sizeof name);
    }
    ok = ok && ::renameat(stage.dirfd, name, stage.dirfd, stage.base) == 0;
    int e = errno;
    if (ok) {
        unpublishNamed();
        stage.named[0] = '\0';
        // the rename itself reaches the disk with its directory
        int d = ::openat(stage.dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (d >= 0) {
            ::fsync(d);
            ::close(d);
        }
    } else {
        if (namedDir >= 0)
            ::unlinkat(stage.dirfd, namedPath, 0);
        unpublishNamed();
        stage.named[0] = '\0';
        *why = std::strerror(e);
    }
    ::close(stage.dirfd);
    stage.dirfd = -1;
    stage.on = false;
    return ok;
}

void dropStaged() {
    if (!stage.on)
        return;
    if (stage.named[0] != '\0')
        ::unlinkat(stage.dirfd, stage.named, 0);
    unpublishNamed();
    stage.named[0] = '\0';
    ::close(stage.dirfd);
    stage.dirfd = -1;
    stage.on = false;
}

void dropStagedOnSignal() {
    int d = namedDir;
    if (d >= 0)
        ::unlinkat(d, namedPath, 0);
}

void atomicReadBack(bool on) {
    readBack = on;
}

bool staging() {
    return stage.on;
}
