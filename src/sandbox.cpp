// The confinement: a Landlock ruleset made from the script's names, and a seccomp allow-list
// of the system calls a run makes once connected. Landlock is called through its system calls,
// with its interface written out here, as the system's headers may be older than the kernel.
#include "sandbox.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Landlock as the kernel offers it, ABI by ABI (linux/landlock.h).
namespace ll {
constexpr uint64_t EXECUTE = 1ULL << 0;
constexpr uint64_t WRITE_FILE = 1ULL << 1;
constexpr uint64_t READ_FILE = 1ULL << 2;
constexpr uint64_t READ_DIR = 1ULL << 3;
constexpr uint64_t REMOVE_FILE = 1ULL << 5;
constexpr uint64_t MAKE_REG = 1ULL << 8;
constexpr uint64_t REFER = 1ULL << 13;     // ABI 2
constexpr uint64_t TRUNCATE = 1ULL << 14;  // ABI 3
constexpr uint64_t IOCTL_DEV = 1ULL << 15; // ABI 5
// the rights a rule on a file (not a directory) may carry
constexpr uint64_t FILE_RIGHTS = EXECUTE | WRITE_FILE | READ_FILE | TRUNCATE | IOCTL_DEV;
constexpr uint64_t NET_BIND_TCP = 1ULL << 0;        // ABI 4
constexpr uint64_t SCOPE_ABSTRACT_UNIX = 1ULL << 0; // ABI 6
constexpr uint64_t SCOPE_SIGNAL = 1ULL << 1;        // ABI 6
constexpr uint32_t CREATE_RULESET_VERSION = 1U << 0;
constexpr int RULE_PATH_BENEATH = 1;

struct RulesetAttr {
    uint64_t fs;
    uint64_t net;
    uint64_t scoped;
};

struct __attribute__((packed)) PathBeneath {
    uint64_t allowed;
    int32_t parentFd;
};

#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_add_rule 445
#define SYS_landlock_restrict_self 446
#endif

// Returns the new ruleset's descriptor, or the ABI with CREATE_RULESET_VERSION; -1 and errno.
int createRuleset(const RulesetAttr *attr, size_t size, uint32_t flags) {
    return static_cast<int>(::syscall(SYS_landlock_create_ruleset, attr, size, flags));
}

// Returns 0 once the rule is in the ruleset, -1 and errno when not.
int addRule(int ruleset, const PathBeneath *rule) {
    return static_cast<int>(::syscall(SYS_landlock_add_rule, ruleset, RULE_PATH_BENEATH, rule, 0));
}

// Returns 0 once the calling process is held to the ruleset, -1 and errno when not.
int restrictSelf(int ruleset) {
    return static_cast<int>(::syscall(SYS_landlock_restrict_self, ruleset, 0));
}

// Returns every file system right that abi knows: each is refused unless a rule grants it.
uint64_t handledFs(int abi) {
    uint64_t all = (1ULL << 13) - 1; // ABI 1: EXECUTE to MAKE_SYM
    if (abi >= 2)
        all |= REFER;
    if (abi >= 3)
        all |= TRUNCATE;
    if (abi >= 5)
        all |= IOCTL_DEV;
    return all;
}
} // namespace ll

// What each use of a local name may do, and where: on the name itself (`file`, and `dir` when
// the name is a directory), or beneath the directory it is in (`dir`, for the files the run
// makes, which do not exist yet). A name that exists already and is no directory gets
// `existing` on itself instead, where a row has it (for regular files too when regularToo):
// a download into /dev/null opens no other device, one over an existing file no other file.
// One row a use; the code that needs it is named.
struct Grant {
    Use use;
    bool parent;
    uint64_t file;
    uint64_t dir;
    uint64_t existing;
    bool regularToo;
    const char *why;
};
constexpr uint64_t WRITE_IN_PLACE = ll::WRITE_FILE | ll::TRUNCATE;
const Grant grants[] = {
    {Use::COMMAND_FILE, false, ll::READ_FILE, 0, 0, false,
     "command.cpp readCommandFile: fopen of a FIFO, at its turn"},
    // a directory opens, and is then found no regular file: 16 or 17, as without the sandbox
    {Use::UPLOAD_SOURCE, false, ll::READ_FILE, ll::READ_DIR, 0, false,
     "transfer.cpp openUpload: open(O_RDONLY)"},
    {Use::UPLOAD_LATER, true, 0, ll::READ_FILE, 0, false,
     "openUpload of a name the run downloads before: its file is made after the confinement"},
    {Use::DOWNLOAD_TARGET, true, 0, WRITE_IN_PLACE | ll::MAKE_REG, WRITE_IN_PLACE, true,
     "transfer.cpp readDataLine: open(O_WRONLY | O_CREAT | O_TRUNC); openResumed: open("
     "O_WRONLY), ftruncate"},
    // a FIFO or a device is written in place, as without the setting
    {Use::ATOMIC_TARGET, true, 0, WRITE_IN_PLACE | ll::MAKE_REG | ll::REMOVE_FILE, WRITE_IN_PLACE,
     false,
     "atomic.cpp stageFile: openat(O_TMPFILE | O_WRONLY), or a named file made and unlinked; "
     "placeStaged: linkat under a name of its own and renameat over the target, in the same "
     "directory (no REFER)"},
    {Use::RESUMED_ATOMIC, false, ll::READ_FILE, 0, 0, false,
     "atomic.cpp copyStart: copy_file_range from the target's first bytes"},
    {Use::VERIFIED_DOWNLOAD, true, 0, ll::READ_FILE, ll::READ_FILE, true,
     "verify.cpp localValue: a download checked by a checksum command, opened by name again "
     "(the same file when it was overwritten in place)"},
    {Use::VERIFIED_ATOMIC, true, 0, ll::READ_FILE, 0, false,
     "atomic.cpp stageFile: a staged file opened O_RDWR, read back through that descriptor"},
    {Use::TLS_FILE, false, ll::READ_FILE, 0, 0, false,
     "tlsctx.cpp TlsContext::get: the trust store's file, the client certificate and key"},
    {Use::TLS_DIR, false, 0, ll::READ_FILE, 0, false,
     "OpenSSL's hashed directory (SSL_CERT_DIR): HASH.N opened at each verification"},
};

// How a system call's arguments are held: any, or the one condition its entry names.
enum class Args { ANY, INET, OWN_PROCESS, NO_EXEC, QUERIES };

// The system calls a run makes once connected, found by tracing every test (strace -f over the
// e2e and real-server suites, plain and FTPS, resume, report, atomic downloads, checksums; the
// kernel's audit log of SIGSYS kills for the stop path, which strace would disturb); any other
// ends the process with SIGSYS. One entry a call, with the code that needs it. A name that the
// machine's architecture lacks is passed over, so that its twin (poll, ppoll) serves there.
struct Call {
    const char *name;
    Args args;
    const char *why;
};
const Call syscalls[] = {
    {"read", Args::ANY, "replies and data (net/transport.cpp, OpenSSL's socket reads), files"},
    {"write", Args::ANY, "console, report, downloads, commands, OpenSSL's socket writes"},
    {"pread64", Args::ANY, "verify.cpp localValue: a local file hashed for a checksum"},
    {"pwrite64", Args::ANY,
     "transfer.cpp: a download's blocks written at their place; report.cpp writeLine, "
     "reportSignal: each line at the end of the last whole one"},
    {"close", Args::ANY, "every descriptor"},
    {"openat", Args::ANY, "local files, as Landlock lets them through"},
    {"open", Args::ANY, "openat, on architectures whose C library uses open"},
    {"newfstatat", Args::ANY, "stat and fstat: transfer.cpp, verify.cpp, atomic.cpp, stdio"},
    {"access", Args::ANY, "secure.cpp warnTrustStore, transfer.cpp judgeDownload"},
    {"lseek", Args::ANY, "resumed transfers; stdio's rewind"},
    {"ftruncate", Args::ANY,
     "transfer.cpp openResumed: what lay past the offset; report.cpp: "
     "a half line cut back"},
    {"fsync", Args::ANY, "atomic.cpp placeStaged: the file and its directory on disk"},
    {"fchmod", Args::ANY, "atomic.cpp placeStaged: the replaced target's mode"},
    {"fchown", Args::ANY, "atomic.cpp keepOwner: the replaced target's owner and group"},
    {"linkat", Args::ANY, "atomic.cpp placeStaged: the unnamed file gets a name"},
    {"renameat", Args::ANY, "atomic.cpp placeStaged: over the target"},
    {"unlinkat", Args::ANY,
     "atomic.cpp dropStaged: a named staged file removed (a file system "
     "without O_TMPFILE)"},
    {"copy_file_range", Args::ANY, "atomic.cpp copyStart: a resumed download's first bytes"},
    {"getcwd", Args::ANY, "realpath of a relative name (atomic.cpp stageFile)"},
    {"readlink", Args::ANY, "realpath of a link (atomic.cpp stageFile: a link stays a link)"},
    {"fcntl", Args::ANY, "blocking and non-blocking descriptors (transfer.cpp, net/socket.cpp)"},
    {"ioctl", Args::QUERIES,
     "TCGETS: isatty (console.cpp); SIOCOUTQ: the bytes an upload's socket still holds "
     "(net/stream.cpp, the progress line); no other request"},
    {"socket", Args::INET, "net/socket.cpp: the data connections, TCP over IPv4 or IPv6"},
    {"connect", Args::ANY, "net/socket.cpp: the data connections"},
    {"setsockopt", Args::ANY, "TCP_NODELAY, SO_LINGER, keepalive (net/socket.cpp, slots.cpp)"},
    {"getsockopt", Args::ANY, "SO_ERROR of a connect that waited (net/socket.cpp)"},
    {"getpeername", Args::ANY, "the control peer's address for the data connections"},
    {"sendto", Args::ANY, "commands and uploads (send)"},
    {"recvfrom", Args::ANY, "replies and downloads (recv)"},
    {"shutdown", Args::ANY, "net/socket.cpp: the end of an upload's stream"},
    {"poll", Args::ANY, "net/poll.cpp: the one blocking wait; console.cpp's bounded writes"},
    {"ppoll", Args::ANY, "poll, on architectures without it"},
    {"restart_syscall", Args::ANY, "a wait with a time-out that SIGSTOP and SIGCONT cut"},
    {"clock_gettime", Args::ANY, "the clock, where the vDSO cannot read the clock source"},
    {"getrandom", Args::ANY, "OpenSSL's handshakes; atomic.cpp freshName"},
    {"getpid", Args::ANY, "OpenSSL (a fork check at each random draw); raise"},
    {"gettid", Args::ANY, "raise"},
    {"futex", Args::ANY, "OpenSSL's locks and once-only initialisations"},
    {"brk", Args::ANY, "malloc"},
    // the allocator's: not met in the tests, whose heap grows by brk, but a long run's may not
    {"mmap", Args::NO_EXEC, "malloc of a large block; never executable memory"},
    {"munmap", Args::ANY, "free of a large block"},
    {"mremap", Args::ANY, "realloc of a large block"},
    {"mprotect", Args::NO_EXEC, "malloc's arenas; never executable memory"},
    {"rt_sigaction", Args::ANY, "process.cpp onStop, stopTicks: the stop path's handlers"},
    {"rt_sigprocmask", Args::ANY, "process.cpp onStop, stopTicks; raise"},
    {"rt_sigreturn", Args::ANY, "the return from the stop path's tick handler"},
    {"setitimer", Args::ANY, "process.cpp stopTicks: the stop path's writes are cut, not waited"},
    {"tgkill", Args::OWN_PROCESS, "raise: the signal that stopped the run, to this process"},
    {"exit_group", Args::ANY, "the end"},
};

bool enabled;
bool landlocked; // the process is held to the ruleset
bool layerLandlock = true;
bool layerSeccomp = true;
int layerMaxAbi = 1000;
int abi = -1;           // Landlock's ABI, or -1 without it
int ruleset = -1;       // the ruleset made by sandboxPrepare
scmp_filter_ctx filter; // the seccomp filter made by sandboxPrepare
char described[96];

// Names noted by sandboxGrant, granted by sandboxPrepare.
struct Noted {
    Use use;
    char *path;
};
Noted *noted;
size_t notedCount;

// Returns the row of use.
const Grant &grantOf(Use use) {
    for (const Grant &g : grants)
        if (g.use == use)
            return g;
    return grants[0];
}

// Returns the directory path is in, in out (size PATH_MAX): of its target when it is a link
// (the run's open follows links), else of the name as written.
void directoryOf(const char *path, char *out) {
    char resolved[PATH_MAX];
    struct stat st;
    bool link = ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
    const char *from = link && ::realpath(path, resolved) != nullptr ? resolved : path;
    std::snprintf(out, PATH_MAX, "%s", from);
    char *slash = std::strrchr(out, '/');
    if (slash == nullptr)
        std::strcpy(out, ".");
    else if (slash == out)
        out[1] = '\0';
    else
        *slash = '\0';
}

// Adds a rule to the ruleset for path: file access when it is a file, dir access (beneath it)
// when it is a directory. A path that cannot be opened gets none.
void addPath(const char *path, uint64_t file, uint64_t dir) {
    int fd = ::open(path, O_PATH | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    bool isDir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    uint64_t allowed = (isDir ? dir : file & ll::FILE_RIGHTS) & ll::handledFs(abi);
    if (allowed != 0) {
        ll::PathBeneath rule = {allowed, fd};
        addRule(ruleset, &rule);
    }
    ::close(fd);
}

// Returns true when name is one that OpenSSL's hashed directory looks up: 8 hex digits, a dot,
// an optional 'r' (a CRL) and a number.
bool hashedName(const char *name) {
    if (std::strspn(name, "0123456789abcdef") != 8 || name[8] != '.')
        return false;
    const char *n = name + 9 + (name[9] == 'r' ? 1 : 0);
    return *n != '\0' && std::strspn(n, "0123456789") == std::strlen(n);
}

// Grants the hashed directory dir and the files its links lead to, which lie elsewhere
// (Debian's /etc/ssl/certs links to /usr/share/ca-certificates).
void addTrustDirectory(const char *dir) {
    addPath(dir, 0, grantOf(Use::TLS_DIR).dir);
    DIR *d = ::opendir(dir);
    if (d == nullptr)
        return;
    while (struct dirent *e = ::readdir(d)) {
        if (!hashedName(e->d_name))
            continue;
        char path[PATH_MAX];
        char target[PATH_MAX];
        if (std::snprintf(path, sizeof path, "%s/%s", dir, e->d_name) <
                static_cast<int>(sizeof path) &&
            ::realpath(path, target) != nullptr)
            addPath(target, ll::READ_FILE, 0);
    }
    ::closedir(d);
}

// Returns Landlock's ruleset for the noted names, -1 when the kernel has none.
int makeRuleset() {
    abi = ll::createRuleset(nullptr, 0, ll::CREATE_RULESET_VERSION);
    if (abi < 1)
        return abi = -1;
    if (abi > layerMaxAbi)
        abi = layerMaxAbi;
    ll::RulesetAttr attr = {ll::handledFs(abi), 0, 0};
    if (abi >= 4)
        attr.net = ll::NET_BIND_TCP; // handled, and no rule grants it: no bind
    if (abi >= 6)
        attr.scoped = ll::SCOPE_ABSTRACT_UNIX | ll::SCOPE_SIGNAL;
    // the fields the kernel's ABI knows: net from ABI 4, scoped from ABI 6
    size_t size = abi >= 6 ? sizeof attr : abi >= 4 ? 2 * sizeof(uint64_t) : sizeof(uint64_t);
    ruleset = ll::createRuleset(&attr, size, 0);
    if (ruleset < 0)
        return abi = -1;
    // many downloads into one directory make one rule of it
    char lastDir[PATH_MAX] = "";
    uint64_t lastAccess = 0;
    for (size_t i = 0; i < notedCount; ++i) {
        const Grant &g = grantOf(noted[i].use);
        struct stat st;
        bool exists = g.existing != 0 && ::stat(noted[i].path, &st) == 0 && !S_ISDIR(st.st_mode);
        if (exists && (g.regularToo || !S_ISREG(st.st_mode))) {
            addPath(noted[i].path, g.existing, 0);
        } else if (g.use == Use::TLS_DIR) {
            addTrustDirectory(noted[i].path);
        } else if (g.parent) {
            char dir[PATH_MAX];
            directoryOf(noted[i].path, dir);
            if (g.dir == lastAccess && std::strcmp(dir, lastDir) == 0)
                continue;
            addPath(dir, 0, g.dir);
            std::memcpy(lastDir, dir, sizeof lastDir);
            lastAccess = g.dir;
        } else {
            addPath(noted[i].path, g.file, g.dir);
        }
    }
    return ruleset;
}

// Returns the seccomp filter of the allow-list, null when it cannot be made.
scmp_filter_ctx makeFilter() {
    scmp_filter_ctx f = ::seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (f == nullptr)
        return nullptr;
    // a call of another architecture's table (int 0x80 on x86-64) ends the process too; the
    // filter a binary tree, which every call of the run passes through
    bool ok = ::seccomp_attr_set(f, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) == 0 &&
              ::seccomp_attr_set(f, SCMP_FLTATR_CTL_OPTIMIZE, 2) == 0;
    for (const Call &c : syscalls) {
        int nr = ::seccomp_syscall_resolve_name(c.name);
        if (nr == __NR_SCMP_ERROR || !ok)
            continue;
        int rc = 0;
        switch (c.args) {
        case Args::ANY:
            rc = ::seccomp_rule_add(f, SCMP_ACT_ALLOW, nr, 0);
            break;
        case Args::INET:
            rc = ::seccomp_rule_add(f, SCMP_ACT_ALLOW, nr, 1, SCMP_A0(SCMP_CMP_EQ, AF_INET));
            if (rc == 0)
                rc = ::seccomp_rule_add(f, SCMP_ACT_ALLOW, nr, 1, SCMP_A0(SCMP_CMP_EQ, AF_INET6));
            break;
        case Args::OWN_PROCESS:
            rc = ::seccomp_rule_add(f, SCMP_ACT_ALLOW, nr, 1,
                                    SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(::getpid())));
            break;
        case Args::NO_EXEC:
            rc = ::seccomp_rule_add(f, SCMP_ACT_ALLOW, nr, 1,
                                    SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
            break;
        case Args::QUERIES:
            rc = ::seccomp_rule_add(f, SCMP_ACT_ALLOW, nr, 1, SCMP_A1(SCMP_CMP_EQ, TCGETS));
            if (rc == 0)
                rc = ::seccomp_rule_add(f, SCMP_ACT_ALLOW, nr, 1, SCMP_A1(SCMP_CMP_EQ, SIOCOUTQ));
            break;
        }
        ok = rc == 0;
    }
    if (!ok) {
        ::seccomp_release(f);
        return nullptr;
    }
    return f;
}

} // namespace

void sandboxEnable() {
    enabled = true;
}

const char *sandboxOff() {
    const char *v = std::getenv("VELKFTP_SANDBOX");
    if (!enabled || (v != nullptr && std::strcmp(v, "0") == 0))
        return "off";
#ifdef VELKFTP_SANITIZED
    return "off in a sanitizer build";
#else
    return nullptr;
#endif
}

void sandboxGrant(Use use, const char *path) {
    if (path == nullptr || path[0] == '\0')
        return;
    auto *more = static_cast<Noted *>(std::realloc(noted, (notedCount + 1) * sizeof *noted));
    char *copy = ::strdup(path);
    if (more == nullptr || copy == nullptr) {
        // out of memory: the name is refused later, which fails closed
        std::free(copy);
        noted = more != nullptr ? more : noted;
        return;
    }
    noted = more;
    noted[notedCount++] = {use, copy};
}

const char *sandboxPrepare() {
    if (layerLandlock)
        makeRuleset();
    if (layerSeccomp)
        filter = makeFilter();
    char landlock[32] = "no landlock";
    if (ruleset >= 0)
        std::snprintf(landlock, sizeof landlock, "landlock ABI %d", abi);
    if (ruleset >= 0 && filter != nullptr)
        std::snprintf(described, sizeof described, "%s, seccomp", landlock);
    else if (filter != nullptr)
        std::snprintf(described, sizeof described, "seccomp; %s", landlock);
    else if (ruleset >= 0)
        std::snprintf(described, sizeof described, "%s; no seccomp", landlock);
    else
        std::strcpy(described, "no landlock, no seccomp");
    return described;
}

const char *sandboxApply() {
    if (ruleset < 0 && filter == nullptr)
        return nullptr;
    // Landlock and seccomp both need it: no program run later gains what this one lacks.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return "prctl(PR_SET_NO_NEW_PRIVS) failed";
    if (ruleset >= 0) {
        int rc = ll::restrictSelf(ruleset);
        ::close(ruleset);
        ruleset = -1;
        if (rc != 0)
            return "landlock_restrict_self failed";
        landlocked = true;
    }
    if (filter != nullptr) {
        int rc = ::seccomp_load(filter);
        ::seccomp_release(filter);
        filter = nullptr;
        if (rc != 0)
            return "seccomp_load failed";
    }
    return nullptr;
}

const char sandboxHint[] =
    "hint: the run is confined to the local names its script held when it connected (a "
    "command file that is a FIFO holds none); VELKFTP_SANDBOX=0 lifts the confinement";

bool sandboxRefused(const char *path, int e, bool write) {
    if (!landlocked || e != EACCES)
        return false;
    if (::access(path, write ? W_OK : R_OK) == 0)
        return true;
    char dir[PATH_MAX];
    directoryOf(path, dir);
    return write && errno == ENOENT && ::access(dir, W_OK | X_OK) == 0;
}

void sandboxLayers(bool landlock, bool seccomp, int maxAbi) {
    layerLandlock = landlock;
    layerSeccomp = seccomp;
    layerMaxAbi = maxAbi;
}

void resetSandbox() {
    if (ruleset >= 0)
        ::close(ruleset);
    ruleset = -1;
    if (filter != nullptr)
        ::seccomp_release(filter);
    filter = nullptr;
    for (size_t i = 0; i < notedCount; ++i)
        std::free(noted[i].path);
    std::free(noted);
    noted = nullptr;
    notedCount = 0;
    abi = -1;
    layerLandlock = layerSeccomp = true;
    layerMaxAbi = 1000;
    landlocked = false;
}
