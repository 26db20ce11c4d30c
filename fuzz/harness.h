// Shared set-up of the fuzz targets: a stand-in stack behind the socket layer's hooks, a real
// loopback control connection (the data side asks it for its peer), a scratch directory for
// local files, and standard output captured in memory so every run can be checked.
#ifndef VELKFTP_FUZZ_HARNESS_H
#define VELKFTP_FUZZ_HARNESS_H

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "command.h"
#include "connect.h"
#include "console.h"
#include "control.h"
#include "driver.h"
#include "net/nov.h"
#include "pasv.h"
#include "secure.h"
#include "status.h"
#include "transfer.h"
#include "verbs.h"

// Stops the run with a report: under libFuzzer that is a crash with the input saved.
#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);          \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

namespace fuzz {

// Descriptor the fake stack hands out for the data connection; never a real slot.
constexpr int16_t DATA_FD = 9;

inline char scratchDir[64];
inline int scratchFd = -1;
inline int homeFd = -1;
inline FILE *capture;
inline char captureBuf[1 << 20];

// Removes a scratch directory with the files the targets leave in it.
inline void removeDir(const std::string &dir) {
    const char *names[] = {"dl.bin", "ul.bin", "cmd.txt"};
    for (const char *n : names)
        std::remove((dir + "/" + n).c_str());
    ::rmdir(dir.c_str());
}

inline void removeScratch() {
    removeDir(scratchDir);
}

// Removes the scratch directories of processes that have gone: libFuzzer does not always end
// through exit(), so the atexit clean-up may not have run.
inline void removeStale(const char *base) {
    DIR *d = ::opendir(base);
    if (d == nullptr)
        return;
    const char prefix[] = "velkftp-fuzz-";
    while (struct dirent *e = ::readdir(d)) {
        if (std::strncmp(e->d_name, prefix, sizeof prefix - 1) != 0)
            continue;
        long pid = std::strtol(e->d_name + sizeof prefix - 1, nullptr, 10);
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            removeDir(std::string(base) + "/" + e->d_name);
    }
    ::closedir(d);
}

// Makes this process's scratch directory for the local files; false when the system refuses.
inline bool makeScratch() {
    // memory-backed when the machine has it: every input writes a file or two
    const char *base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    removeStale(base);
    std::snprintf(scratchDir, sizeof scratchDir, "%s/velkftp-fuzz-%ld", base,
                  static_cast<long>(::getpid()));
    removeDir(scratchDir); // left by an earlier process with the same number
    if (::mkdir(scratchDir, 0700) != 0)
        return false;
    std::atexit(removeScratch);
    scratchFd = ::open(scratchDir, O_RDONLY | O_DIRECTORY);
    homeFd = ::open(".", O_RDONLY | O_DIRECTORY);
    return scratchFd >= 0 && homeFd >= 0;
}

// Works in the scratch directory for one input, since the client opens bare local names; the
// fuzzer's own relative paths (logs, corpus) stay where they were given.
struct InScratch {
    InScratch() { FUZZ_CHECK(::fchdir(scratchFd) == 0); }
    ~InScratch() { FUZZ_CHECK(::fchdir(homeFd) == 0); }
};

// Opens a real control connection to a loopback listener through the unhooked layer, so that
// the layer can name its peer (127.0.0.1); returns its descriptor, or -1.
inline int16_t openLoopbackControl() {
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (lfd < 0)
        return -1;
    struct ::sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(lfd, reinterpret_cast<struct ::sockaddr *>(&sa), sizeof sa) != 0 ||
        ::listen(lfd, 1) != 0 ||
        ::getsockname(lfd, reinterpret_cast<struct ::sockaddr *>(&sa), &len) != 0)
        return -1;
    int16_t s = nov::socket(2, 1, 0);
    if (s < 0)
        return -1;
    nov::sockaddr_in na;
    nov::bzero(&na, 16);
    na.sin_family = 2;
    na.sin_port = sa.sin_port;
    na.sin_addr.s_addr = sa.sin_addr.s_addr;
    if (nov::connect(s, &na, 16) != 0)
        return -1;
    // The accepted end stays open (and unread) for the life of the process.
    if (::accept(lfd, nullptr, nullptr) < 0)
        return -1;
    ::close(lfd);
    return s;
}

// Points standard output at a memory buffer; output past 1 MiB is dropped.
inline bool captureStdout() {
    capture = ::fmemopen(captureBuf, sizeof captureBuf, "w");
    if (capture == nullptr)
        return false;
    stdout = capture; // glibc's stdout is an ordinary variable
    return true;
}

// Starts a new capture.
inline void resetCapture() {
    std::fseek(capture, 0, SEEK_SET);
}

// Returns what was printed since the last resetCapture.
inline std::string captured() {
    consoleFlush();
    long n = std::ftell(capture);
    std::fflush(capture);
    if (n < 0)
        n = 0;
    if (n > static_cast<long>(sizeof captureBuf))
        n = sizeof captureBuf;
    return std::string(captureBuf, static_cast<size_t>(n));
}

// Returns true when text holds nothing a terminal would act on besides CR and LF.
inline bool consoleSafe(const std::string &text) {
    for (unsigned char c : text)
        if (!((c >= 32 && c <= 126) || c == '\r' || c == '\n'))
            return false;
    return true;
}

// Puts the client's module state back to a fresh run's.
inline void resetClient(int16_t control) {
    resetRun();
    controlSocket = control;
    controlState = 1;
    timeout = 1;
}

// Returns len bytes of a repeatable pseudo-random stream chosen by seed.
inline std::string pattern(size_t len, uint32_t seed) {
    std::string out(len, '\0');
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < len; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<char>(x >> 16);
    }
    return out;
}

// Returns the whole content of a local file, or false when it cannot be read.
inline bool slurp(const char *name, std::string *out) {
    FILE *f = std::fopen(name, "rb");
    if (f == nullptr)
        return false;
    out->clear();
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out->append(buf, n);
    std::fclose(f);
    return true;
}

// Writes a local file; false on failure.
inline bool spit(const char *name, const std::string &data) {
    FILE *f = std::fopen(name, "wb");
    if (f == nullptr)
        return false;
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    return std::fclose(f) == 0 && ok;
}

// Shared process set-up; returns the control descriptor, or aborts when the machine refuses.
inline int16_t setUp() {
    FUZZ_CHECK(makeScratch());
    int16_t control = openLoopbackControl();
    FUZZ_CHECK(control > 0);
    FUZZ_CHECK(captureStdout());
    return control;
}

} // namespace fuzz

#endif
