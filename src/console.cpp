// The console: program output held in a buffer of our own, so that a signal handler can still
// write out what is held, and handed to standard output in large writes.
#include "console.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "net/nov.h"

namespace {

void eraseProgress();

char held[16 * 1024];
volatile size_t heldLen; // bytes of held in use
volatile size_t doneLen; // of those, already handed to standard output
bool isTty;
bool muted;
void (*warnHook)(const char *text); // where warn's text goes while muted
char kept[1024];                    // what say printed while muted
size_t keptLen;
struct timespec lastFlush;

// Keeps len bytes of text said while muted, what does not fit dropped.
void keep(const char *text, size_t len) {
    for (size_t i = 0; i < len && keptLen < sizeof kept - 1; ++i) {
        char c = text[i] == '\r' || text[i] == '\n' ? ' ' : text[i];
        if (c != ' ' || (keptLen > 0 && kept[keptLen - 1] != ' '))
            kept[keptLen++] = c;
    }
    kept[keptLen] = '\0';
}

// Returns true when the last flush is 100 ms old: a terminal then sees a transfer's progress.
bool flushDue() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    long ms = (t.tv_sec - lastFlush.tv_sec) * 1000L + (t.tv_nsec - lastFlush.tv_nsec) / 1000000L;
    return ms >= 100;
}

} // namespace

void consoleSetup() {
    isTty = ::isatty(STDOUT_FILENO) != 0;
    // Our buffer holds the text; stdio's would hide it from the signal handler.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    clock_gettime(CLOCK_MONOTONIC, &lastFlush);
    nov::setBlockHook(consoleFlush);
}

void consoleFlush() {
    // a terminal shared with the progress line gets the transcript on a clean line
    if (isTty && heldLen > doneLen)
        eraseProgress();
    while (doneLen < heldLen) {
        size_t n = std::fwrite(held + doneLen, 1, heldLen - doneLen, stdout);
        if (n == 0)
            break; // nowhere to write: the run goes on without its console
        doneLen = doneLen + n;
    }
    std::fflush(stdout);
    heldLen = 0;
    doneLen = 0;
    if (isTty)
        clock_gettime(CLOCK_MONOTONIC, &lastFlush);
}

void consoleMute(bool on, void (*hook)(const char *text)) {
    muted = on;
    warnHook = on ? hook : nullptr;
    keptLen = 0;
    kept[0] = '\0';
}

bool consoleMuted() {
    return muted;
}

const char *consoleKept() {
    static char out[sizeof kept];
    size_t n = keptLen;
    while (n > 0 && kept[n - 1] == ' ')
        --n;
    std::memcpy(out, kept, n);
    out[n] = '\0';
    keptLen = 0;
    kept[0] = '\0';
    return out;
}

void say(const char *format, ...) {
    if (muted) {
        char text[2048];
        va_list ap;
        va_start(ap, format);
        int n = std::vsnprintf(text, sizeof text, format, ap);
        va_end(ap);
        if (n > 0)
            keep(text, std::min(static_cast<size_t>(n), sizeof text - 1));
        return;
    }
    va_list ap;
    va_start(ap, format);
    size_t room = sizeof held - heldLen;
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(held + heldLen, room, format, ap);
    va_end(ap);
    if (n >= 0 && static_cast<size_t>(n) >= room) {
        consoleFlush();
        room = sizeof held;
        if (static_cast<size_t>(n) < room) {
            std::vsnprintf(held, room, format, again);
        } else {
            std::vfprintf(stdout, format, again); // longer than the buffer: straight out
            n = 0;
        }
    }
    va_end(again);
    if (n > 0) {
        bool lineEnded = isTty && std::memchr(held + heldLen, '\n', static_cast<size_t>(n));
        heldLen = heldLen + static_cast<size_t>(n);
        if (lineEnded)
            consoleFlush();
    }
}

void consolePut(const char *text, int len) {
    if (muted) {
        keep(text, static_cast<size_t>(len));
        return;
    }
    if (sizeof held - heldLen < static_cast<size_t>(len))
        consoleFlush();
    std::memcpy(held + heldLen, text, static_cast<size_t>(len));
    heldLen = heldLen + static_cast<size_t>(len);
    if (isTty && flushDue())
        consoleFlush();
}

namespace {

struct timespec stopEnd; // when the stop path's time is up
// How long one output may hold the stop path: a stalled one leaves time for the others.
constexpr int STALL_MS = 150;
int stalled[4] = {-1, -1, -1, -1}; // the outputs found stalled: nothing more is tried on them

// Returns the milliseconds left of the stop path's time, 0 once it is up.
int stopMsLeft() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long ms = (stopEnd.tv_sec - now.tv_sec) * 1000L + (stopEnd.tv_nsec - now.tv_nsec) / 1000000L;
    return ms > 0 ? static_cast<int>(ms) : 0;
}

// Returns true when fd was found stalled; with mark, notes that it is.
bool stalledFd(int fd, bool mark) {
    for (int &s : stalled) {
        if (s == fd)
            return true;
        if (mark && s == -1) {
            s = fd;
            return true;
        }
    }
    return false;
}

} // namespace

void stopBudget(int ms) {
    clock_gettime(CLOCK_MONOTONIC, &stopEnd);
    stopEnd.tv_sec += ms / 1000;
    stopEnd.tv_nsec += (ms % 1000) * 1000000L;
    if (stopEnd.tv_nsec >= 1000000000L) {
        stopEnd.tv_sec += 1;
        stopEnd.tv_nsec -= 1000000000L;
    }
}

bool stopTimeLeft() {
    return stopMsLeft() > 0;
}

void stopWrite(int fd, const char *p, size_t n) {
    if (stalledFd(fd, false))
        return;
    int waited = 0; // ms this output has held the path without taking a byte
    while (n > 0) {
        int left = std::min(stopMsLeft(), STALL_MS - waited);
        if (left <= 0) {
            stalledFd(fd, true);
            return;
        }
        // a full pipe or a stopped terminal takes nothing: what it would not take is dropped
        struct pollfd pfd = {fd, POLLOUT, 0};
        int before = stopMsLeft();
        int ready = ::poll(&pfd, 1, left);
        waited += before - stopMsLeft();
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            continue; // the next turn finds the time up
        if (ready < 0 || (pfd.revents & POLLOUT) == 0)
            return;
        // no more than a pipe takes whole once it is writable; a terminal's write that would
        // wait for room is cut by the stop path's timer
        before = stopMsLeft();
        ssize_t w = ::write(fd, p, std::min(n, static_cast<size_t>(PIPE_BUF)));
        if (w < 0 && errno == EINTR) {
            waited += before - stopMsLeft();
            continue;
        }
        if (w <= 0)
            return;
        waited = 0;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void consoleStop(const char *line) {
    // between the flush's two stores the held bytes may read as fewer than the done ones
    size_t from = doneLen, to = heldLen;
    if (from < to)
        stopWrite(STDOUT_FILENO, held + from, to - from);
    stopWrite(STDOUT_FILENO, line, std::strlen(line));
}

// Writes warn's line of format and ap; hooked: a check's hook takes it, when there is one.
static void warnWith(bool hooked, const char *format, va_list ap) {
    consoleFlush();
    eraseProgress(); // a line of its own, never written into the progress line
    char line[8192]; // a local name may be as long as a path, and its reason still follows
    std::memcpy(line, "velkftp: ", 9);
    int n = std::vsnprintf(line + 9, sizeof line - 10, format, ap);
    size_t len = 9 + (n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof line - 11));
    if (hooked && warnHook != nullptr) {
        line[len] = '\0';
        warnHook(line + 9);
        return;
    }
    line[len++] = '\n';
    const char *p = line;
    while (len > 0) {
        ssize_t w = ::write(STDERR_FILENO, p, len);
        if (w <= 0)
            break; // nowhere to write: the run goes on without its diagnostics
        p += w;
        len -= static_cast<size_t>(w);
    }
}

void warn(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    warnWith(true, format, ap);
    va_end(ap);
}

void warnPast(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    warnWith(false, format, ap);
    va_end(ap);
}

namespace {

// The progress line: shown while standard error is a terminal.
struct Progress {
    bool on;                     // a transfer is watched
    volatile sig_atomic_t shown; // the line is on the terminal now (the signal handler reads it)
    int64_t total;               // -1: not known
    double begun;                // seconds, monotonic
    double lastDraw;             // when the line was drawn last
} progress;

double monotonic() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Writes n bytes to standard error, as far as it takes them.
void toStderr(const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(STDERR_FILENO, p, n);
        if (w <= 0)
            return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// Prints n bytes as "12.3 MiB" into out.
void sizeText(char *out, size_t cap, double n) {
    const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    while (n >= 1024 && u < 4) {
        n /= 1024;
        ++u;
    }
    std::snprintf(out, cap, u == 0 ? "%.0f %s" : "%.1f %s", n, units[u]);
}

// Erases the progress line from the terminal.
void eraseProgress() {
    if (progress.shown)
        toStderr("\r\033[K", 4);
    progress.shown = false;
}

} // namespace

namespace {

// Returns true when standard output and standard error are the same terminal.
bool oneTerminal() {
    struct stat out, err;
    return ::isatty(STDOUT_FILENO) != 0 && ::fstat(STDOUT_FILENO, &out) == 0 &&
           ::fstat(STDERR_FILENO, &err) == 0 && S_ISCHR(out.st_mode) && S_ISCHR(err.st_mode) &&
           out.st_rdev == err.st_rdev;
}

} // namespace

void progressBegin(int64_t total) {
    progress = {};
    progress.on = ::isatty(STDERR_FILENO) != 0 && !oneTerminal();
    progress.total = total;
    progress.begun = progress.lastDraw = monotonic();
}

void progressStep(int64_t done) {
    if (!progress.on)
        return;
    double now = monotonic();
    if (now - progress.lastDraw < 0.25) // a few updates a second are enough for eyes
        return;
    progress.lastDraw = now;
    double secs = now - progress.begun;
    double rate = secs > 0 ? static_cast<double>(done) / secs : 0;
    char have[24], all[24], speed[24], line[160];
    sizeText(have, sizeof have, static_cast<double>(done));
    sizeText(speed, sizeof speed, rate);
    int n;
    if (progress.total > 0) {
        sizeText(all, sizeof all, static_cast<double>(progress.total));
        double left = rate > 0 ? static_cast<double>(progress.total - done) / rate : 0;
        long l = left > 0 ? static_cast<long>(left + 0.5) : 0;
        n = std::snprintf(line, sizeof line,
                          "\rvelkftp: %s of %s (%d%%), %s/s, %ld:%02ld left\033[K", have, all,
                          static_cast<int>(100.0 * static_cast<double>(done) /
                                           static_cast<double>(progress.total)),
                          speed, l / 60, l % 60);
    } else {
        n = std::snprintf(line, sizeof line, "\rvelkftp: %s, %s/s\033[K", have, speed);
    }
    // the transcript goes first, so that it is never written into the line
    consoleFlush();
    if (n > 0)
        toStderr(line, std::min(static_cast<size_t>(n), sizeof line - 1));
    progress.shown = true;
}

bool progressOn() {
    return progress.on;
}

void progressDone() {
    eraseProgress();
    progress.on = false;
}

void progressStop() {
    if (progress.shown)
        stopWrite(STDERR_FILENO, "\r\033[K", 4);
}

void echoByte(signed char x) {
    // Only printable ASCII reaches the console raw, so the server cannot drive the terminal.
    if (x >= 32 && x <= 126)
        consolePut(reinterpret_cast<const char *>(&x), 1);
    else
        say("[unprintable %d]", x);
}
