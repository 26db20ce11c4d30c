// The run report: JSON Lines, one write a line.
#include "report.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console.h"
#include "status.h"
#include "verbs.h"

namespace {

volatile int reportFd = -1;
volatile bool failed;     // a write failed: warned once, nothing more is written
volatile off_t wholeEnd;  // where the last whole line ends
volatile off_t endLineAt; // where the end line begins once it is written, else -1
struct timespec begun;
char lastCommand[160]; // the command noted last, masked
double commandStart;
int16_t lastCode; // the final reply code of the command noted last, 0 for none
// The last final reply of the run (2yz to 5yz, the greeting included): its code (0: none yet),
// its line, and the command it answered ("" for the greeting).
int16_t finalCode;
char finalText[4096]; // whole, as the reply texts of the command lines
size_t finalLen;
char finalCommand[160];

// Names of the exit statuses, as the report's end line gives them: those of
// share/exit-statuses.tsv.
const char *const statusNames[] = {
    "ok",
    "no-stack",
    "control-connect",
    "control-read",
    "reply-short",
    "reply-refused",
    "reply-332",
    "no-direction",
    "data-open",
    "pasv-address",
    "pasv-port",
    "data-connect",
    "no-data",
    "local-create",
    "data-read",
    "local-write",
    "local-open",
    "local-read",
    "write-timeout",
    "data-write",
    "command-send",
    "command-send-other",
    "name-too-long",
    "command-file",
    "tls-control",
    "tls-trust",
    "tls-data",
    "tls-local",
    "wrong-way",
    "report",
    "check-failed",
    "data-short",
    "command-line-break",
    "verify-mismatch",
};

// Classes of the exit statuses by the status alone, as share/exit-statuses.tsv has them.
const char *const statusClasses[] = {
    "success", "person", "retry",  "unused", "retry",  "depends", "person",  "person", "person",
    "person",  "person", "retry",  "person", "person", "retry",   "person",  "person", "person",
    "retry",   "retry",  "retry",  "unused", "person", "person",  "depends", "person", "depends",
    "person",  "person", "person", "person", "retry",  "person",  "retry",
};
static_assert(sizeof statusClasses == sizeof statusNames, "a class for every status");

// Returns the seconds of t since the run began.
double since(const struct timespec &t) {
    return static_cast<double>(t.tv_sec - begun.tv_sec) +
           static_cast<double>(t.tv_nsec - begun.tv_nsec) / 1e9;
}

// Writes one whole line at the end of the last whole line, or nothing: a failed or short write
// is cut back off the file. The first failure is reported once and ends the report.
void writeLine(const char *line, size_t n) {
    if (reportFd < 0 || failed || endLineAt >= 0)
        return;
    off_t at = wholeEnd;
    while (n > 0) {
        ssize_t w = ::pwrite(reportFd, line, n, at);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            int e = w < 0 ? errno : ENOSPC;
            failed = true;
            // a reader of the report must never meet half a line
            int cut = ::ftruncate(reportFd, wholeEnd);
            (void)cut; // when even that fails, the warning still says the report is not whole
            warn("warning: the run report cannot be written: %s; the run goes on without it",
                 std::strerror(e));
            return;
        }
        line += w;
        n -= static_cast<size_t>(w);
        at += w;
    }
    wholeEnd = at;
}

// A line being made: {"event":"...","t":...} and the fields added after.
class Line {
  public:
    explicit Line(const char *event) { add("{\"event\":\"%s\",\"t\":%.3f", event, runClock()); }
    // Adds formatted text as it stands.
    void add(const char *format, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, format);
        // the last bytes stay for the line's end
        int n = std::vsnprintf(buf_ + len_, sizeof buf_ - 2 - len_, format, ap);
        va_end(ap);
        if (n > 0)
            len_ = std::min(len_ + static_cast<size_t>(n), sizeof buf_ - 3);
    }
    // Adds ,"name":"value" with value escaped; a null value gives null.
    void text(const char *name, const char *value) {
        text(name, value, value != nullptr ? std::strlen(value) : 0);
    }
    // The same for the n bytes at value, NUL bytes included. Bytes that are not UTF-8 are
    // written as U+FFFD, and all n bytes follow in ,"name_hex":"..." (lower-case hex).
    void text(const char *name, const char *value, size_t n) {
        add(",\"%s\":", name);
        if (value == nullptr) {
            add("null");
            return;
        }
        // Only an address argument can be this long: cut, it still leaves a whole line.
        size_t avail = sizeof buf_ - 2 - len_; // the line's end stays free
        size_t each = 6 + 2;                   // the string's worst, and its bytes in hex
        if (avail < kRest + 3 + 3)
            n = 0;
        else if (each * n + 3 + 3 > avail - kRest)
            n = (avail - kRest - 3 - 3) / each;
        bool replaced;
        len_ += jsonString(buf_ + len_, avail, value, n, &replaced);
        if (!replaced)
            return;
        add(",\"%s_hex\":", name);
        len_ += hexString(buf_ + len_, sizeof buf_ - 2 - len_, value, n);
    }
    void write() {
        std::memcpy(buf_ + len_, "}\n", 2);
        writeLine(buf_, len_ + 2);
    }

  private:
    // Room kept for the fields after the longest string; a line never ends cut.
    static constexpr size_t kRest = 1024;
    // A local name of the longest path, every byte escaped and in hex as well, fits whole.
    char buf_[8 * 4096 + 4 * kRest];
    size_t len_ = 0;
};

// Returns the text of sig's name.
const char *signalName(int sig) {
    switch (sig) {
    case SIGINT:
        return "SIGINT";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "SIGTERM";
    }
}

// Appends the decimal digits of v to p; returns the end. Safe in a signal handler.
char *putNumber(char *p, long v) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    while (n > 0)
        *p++ = digits[--n];
    return p;
}

// Appends text to p; returns the end. Safe in a signal handler.
char *putText(char *p, const char *text) {
    while (*text != '\0')
        *p++ = *text++;
    return p;
}

} // namespace

namespace {

// Returns how many bytes at s (n of them, at least one) begin a UTF-8 sequence that could still
// be whole (at least one byte), and in *len the length its lead byte asks for (0 for a byte
// that leads none). The lead byte gives the range of the second: no overlong form, no
// surrogate, nothing past U+10FFFF.
size_t utf8Start(const char *s, size_t n, size_t *len) {
    unsigned char c = static_cast<unsigned char>(s[0]);
    unsigned char lo = 0x80, hi = 0xbf;
    if (c < 0x80)
        *len = 1;
    else if (c >= 0xc2 && c <= 0xdf)
        *len = 2;
    else if (c >= 0xe0 && c <= 0xef)
        *len = 3, lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
    else if (c >= 0xf0 && c <= 0xf4)
        *len = 4, lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
    else
        *len = 0;
    size_t i = 1;
    while (i < *len && i < n) {
        unsigned char d = static_cast<unsigned char>(s[i]);
        if (d < (i == 1 ? lo : 0x80) || d > (i == 1 ? hi : 0xbf))
            break;
        ++i;
    }
    return i;
}

} // namespace

size_t jsonString(char *out, size_t cap, const char *s, size_t n, bool *replaced) {
    static const char hex[] = "0123456789abcdef";
    size_t at = 0;
    if (replaced != nullptr)
        *replaced = false;
    if (cap < 6 * n + 3)
        return 0;
    out[at++] = '"';
    for (size_t i = 0; i < n;) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out[at++] = '\\';
            out[at++] = static_cast<char>(c);
            ++i;
        } else if (c >= 32 && c <= 126) {
            out[at++] = static_cast<char>(c);
            ++i;
        } else if (c < 0x80) {
            // a control byte or DEL: its value, never a byte that drives a terminal
            std::memcpy(out + at, "\\u00", 4);
            out[at + 4] = hex[c >> 4];
            out[at + 5] = hex[c & 15];
            at += 6;
            ++i;
        } else {
            size_t len;
            size_t got = utf8Start(s + i, n - i, &len);
            if (got == len) {
                std::memcpy(out + at, s + i, len); // JSON text is UTF-8: the character as it is
                at += len;
            } else {
                // the longest start of a sequence, or the one byte, as one U+FFFD (as Unicode
                // advises, and as Python's "replace" decodes)
                std::memcpy(out + at, "\xef\xbf\xbd", 3);
                at += 3;
                if (replaced != nullptr)
                    *replaced = true;
            }
            i += got;
        }
    }
    out[at++] = '"';
    out[at] = '\0';
    return at;
}

size_t hexString(char *out, size_t cap, const char *s, size_t n) {
    static const char hex[] = "0123456789abcdef";
    if (cap < 2 * n + 3)
        return 0;
    size_t at = 0;
    out[at++] = '"';
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        out[at++] = hex[c >> 4];
        out[at++] = hex[c & 15];
    }
    out[at++] = '"';
    out[at] = '\0';
    return at;
}

double runClock() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return since(now);
}

int16_t reportOpen() {
    clock_gettime(CLOCK_MONOTONIC, &begun);
    if (reportFd >= 0)
        ::close(reportFd); // a report of an earlier run in the same process (the tests)
    reportFd = -1;
    failed = false;
    wholeEnd = 0;
    endLineAt = -1;
    const char *path = std::getenv("VELKFTP_REPORT");
    if (path == nullptr || path[0] == '\0')
        return ST_OK;
    // Never through a link another user may have planted, never into a device or a FIFO (whose
    // open would wait), and never readable by others.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    int e = errno;
    struct stat st;
    const char *why = nullptr;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)))
        why = "not a regular file";
    // a file another user made first would let that user read the report, and through a hard
    // link the report would overwrite another file
    else if (fd >= 0 && st.st_uid != ::geteuid())
        why = "it belongs to another user";
    else if (fd >= 0 && st.st_nlink > 1)
        why = "it has more than one link";
    else if (fd >= 0 &&
             (::ftruncate(fd, 0) != 0 || ::fchmod(fd, 0600) != 0 || ::fcntl(fd, F_SETFL, 0) != 0))
        e = errno, why = std::strerror(e);
    else if (fd < 0)
        // a FIFO with no reader refuses a write-only open that may not wait: ENXIO
        why = e == ELOOP   ? "it is a symbolic link"
              : e == ENXIO ? "not a regular file"
                           : std::strerror(e);
    if (why != nullptr) {
        if (fd >= 0)
            ::close(fd);
        warn("cannot create the run report [%s]: %s", path, why);
        return ST_REPORT;
    }
    reportFd = fd;
    return ST_OK;
}

bool reporting() {
    return reportFd >= 0 && !failed && endLineAt < 0;
}

void reportStart(const char *address, uint16_t port, int16_t timeout, const char *sandbox) {
    if (!reporting())
        return;
    char when[40];
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S%z", &local);
    Line l("start");
    l.text("version", VELKFTP_VERSION);
    l.text("address", address);
    l.add(",\"port\":%u,\"timeout\":%d", static_cast<unsigned>(port), timeout);
    l.text("time", when);
    l.text("sandbox", sandbox);
    l.write();
}

void reportCommandSent(const char *command) {
    size_t secret = secretAt(command);
    if (secret != 0)
        std::snprintf(lastCommand, sizeof lastCommand, "%.*s****", static_cast<int>(secret),
                      command);
    else
        std::snprintf(lastCommand, sizeof lastCommand, "%s", command);
    lastCode = 0;
    commandStart = runClock();
}

void reportCommandDone(int16_t code, const char *text, size_t n) {
    lastCode = code;
    if (!reporting())
        return;
    Line l("command");
    l.text("command", lastCommand);
    if (code > 0)
        l.add(",\"code\":%d", code);
    else
        l.add(",\"code\":null");
    l.text("text", text, n);
    l.add(",\"seconds\":%.3f", runClock() - commandStart);
    l.write();
}

void reportReply(int16_t code, const char *text, size_t n) {
    lastCode = finalCode = code;
    finalLen = std::min(n, sizeof finalText);
    std::memcpy(finalText, text, finalLen);
    std::snprintf(finalCommand, sizeof finalCommand, "%s", lastCommand);
}

const char *statusClass(int16_t status, int16_t reply, bool tlsBroken) {
    if (status < 0 || static_cast<size_t>(status) >= sizeof statusClasses / sizeof statusClasses[0])
        return "person";
    switch (status) {
    case ST_REPLY_REFUSED:
        // 421 too many users, 450 file busy: later; 530 not logged in, 550 no such file: never
        return reply >= 400 && reply < 500 ? "retry" : "person";
    case ST_DATA_READ:
    case ST_WRITE_TIMEOUT:
    case ST_DATA_WRITE:
    case ST_DATA_SHORT:
        // the server's reason after the data side failed: no room, no such file, no name
        return reply == 452 || reply == 550 || reply == 552 || reply == 553 ? "person" : "retry";
    case ST_TLS_CONTROL:
    case ST_TLS_DATA:
        // a time-out, a close or a reset may pass; a fault of TLS comes back
        return tlsBroken ? "retry" : "person";
    default:
        return statusClasses[status];
    }
}

void reportNoReply() {
    lastCode = 0;
}

void reportTransfer(const TransferRecord &t) {
    if (!reporting())
        return;
    Line l("transfer");
    l.text("direction", t.upload ? "upload" : "download");
    l.text("local", t.local);
    l.text("command", lastCommand);
    // an upload's count is what the data connection took, not what the server stored
    l.add(",\"offset\":%lld,\"%s\":%lld,\"seconds\":%.3f", static_cast<long long>(t.offset),
          t.upload ? "sent" : "bytes", static_cast<long long>(t.bytes), t.seconds);
    l.add(",\"protected\":%s", t.protocol != nullptr ? "true" : "false");
    l.text("protocol", t.protocol);
    l.add(",\"resumed\":%s", t.resumed ? "true" : "false");
    l.text("sha256", t.sha256);
    l.add(",\"status\":%d", t.status);
    if (t.code > 0)
        l.add(",\"code\":%d", t.code);
    else
        l.add(",\"code\":null");
    // only a download under VELKFTP_ATOMIC=1 has a file put in place, or not
    if (t.placed >= 0)
        l.add(",\"placed\":%s", t.placed > 0 ? "true" : "false");
    l.write();
}

void reportChecksum(const ChecksumRecord &c) {
    if (!reporting())
        return;
    Line l("checksum");
    l.text("local", c.local);
    l.text("remote", c.remote);
    l.text("command", lastCommand);
    l.text("algorithm", c.algorithm);
    if (c.from >= 0)
        l.add(",\"from\":%lld", static_cast<long long>(c.from));
    else
        l.add(",\"from\":null");
    if (c.to >= 0)
        l.add(",\"to\":%lld", static_cast<long long>(c.to));
    else
        l.add(",\"to\":null");
    l.text("server", c.server);
    l.text("value", c.value);
    l.text("verdict", c.verdict);
    l.text("reason", c.reason);
    l.write();
}

void reportEnd(int16_t status, bool tlsBroken) {
    if (!reporting())
        return;
    Line l("end");
    l.add(",\"status\":%d", status);
    bool named =
        status >= 0 && static_cast<size_t>(status) < sizeof statusNames / sizeof statusNames[0];
    l.text("name", named ? statusNames[status] : nullptr);
    l.text("class", statusClass(status, finalCode, tlsBroken));
    // the last final reply of the run, whatever ended it
    if (finalCode > 0) {
        l.add(",\"reply\":%d", finalCode);
        l.text("text", finalText, finalLen);
        l.text("command", finalCommand[0] != '\0' ? finalCommand : nullptr);
    } else {
        l.add(",\"reply\":null,\"text\":null,\"command\":null");
    }
    // the code of the reply that ended the run, when one did (as earlier versions wrote it)
    if (status != ST_OK && lastCode > 0)
        l.add(",\"code\":%d", lastCode);
    // Kept open: a signal that ends the process after this line puts its own in its place.
    off_t at = wholeEnd;
    l.write();
    endLineAt = at;
}

void reportSignal(int sig) {
    int fd = reportFd;
    if (fd < 0 || failed)
        return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long ms = (now.tv_sec - begun.tv_sec) * 1000L + (now.tv_nsec - begun.tv_nsec) / 1000000L;
    char line[160];
    char *p = putText(line, "{\"event\":\"end\",\"t\":");
    p = putNumber(p, ms / 1000);
    *p++ = '.';
    *p++ = static_cast<char>('0' + ms / 100 % 10);
    *p++ = static_cast<char>('0' + ms / 10 % 10);
    *p++ = static_cast<char>('0' + ms % 10);
    p = putText(p, ",\"status\":null,\"name\":\"signal\",\"signal\":\"");
    p = putText(p, signalName(sig));
    // stopped from outside (a time limit, a service stop): the next run can go on from here
    p = putText(p, "\",\"class\":\"retry\"}\n");
    // The last line says how the process ended: an end line already written gives way, and a
    // line the signal cut goes.
    off_t at = endLineAt >= 0 ? endLineAt : wholeEnd;
    if (::ftruncate(fd, at) != 0)
        return;
    const char *q = line;
    size_t n = static_cast<size_t>(p - line);
    while (n > 0 && stopTimeLeft()) {
        ssize_t w = ::pwrite(fd, q, n, at);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        q += w;
        n -= static_cast<size_t>(w);
        at += w;
    }
    // a signal line cut short is no line either
    if (n > 0) {
        int cut = ::ftruncate(fd, endLineAt >= 0 ? endLineAt : wholeEnd);
        (void)cut;
    }
}
