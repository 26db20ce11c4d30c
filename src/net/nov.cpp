// The stack over POSIX sockets. Like a real stack it buffers: each descriptor has a receive
// buffer that serves small reads without a system call, and a send buffer that gathers data
// writes until it is full or the descriptor is closed.
#include "net/nov.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#undef htons

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif

#if defined(__GNUC__)
#define NOINLINE __attribute__((noinline))
#else
#define NOINLINE
#endif

namespace nov {

int16_t soerrno = 0;
Hooks hooks = {};

namespace {

constexpr int RBUF = 512 * 1024;
constexpr int SBUF = 256 * 1024;
constexpr int SEND_BATCH = 64 * 1024;
constexpr int PAGE = 4096;
// Segment payload: seven pages, the most whole pages the system's limit on the option allows.
constexpr int SEGMENT = 7 * PAGE;

struct Slot {
    int fd;    // system descriptor, -1 when the slot is free
    int rhead; // unread bytes are rbuf[rhead, rtail)
    int rtail;
    int shead; // unsent bytes are sbuf[shead, stail)
    int stail;
    int timeoutMs;     // time-out of the last wait: bounds the final flush on close
    int16_t serr;      // send error met while flushing, reported by the next write or the close
    bool stalled;      // a write wait timed out with data pending
    bool blocked;      // the system refused more data at the last try: wait before trying again
    bool corked;       // holds partial segments back until the close
    std::FILE *source; // where the writes come from, when that can stall; else null
    int chunk;         // with a source: the largest write, what the next read will ask for
    char *rbuf;
    char *sbuf;
};

// Buffers apart from the slots, so that only the pages of the buffers really used get touched.
alignas(PAGE) char rbufs[NOV_MAXSOCK][RBUF];
alignas(PAGE) char sbufs[NOV_MAXSOCK][SBUF];
Slot slots[NOV_MAXSOCK];
bool slotsReady;
bool consoleIsTty;
struct timespec lastFlush;

// Returns the stack's number for a system errno; one without a counterpart stays off the table.
int16_t translate(int e) {
    switch (e) {
    case EAGAIN:
        return 35;
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
        return 35;
#endif
    case EINPROGRESS:
        return 36;
    case EALREADY:
        return 37;
    case ENOTSOCK:
        return 38;
    case EDESTADDRREQ:
        return 39;
    case EMSGSIZE:
        return 40;
    case EPROTOTYPE:
        return 41;
    case ENOPROTOOPT:
        return 42;
    case EPROTONOSUPPORT:
        return 43;
    case ESOCKTNOSUPPORT:
        return 44;
    case EOPNOTSUPP:
        return 45;
    case EPFNOSUPPORT:
        return 46;
    case EAFNOSUPPORT:
        return 47;
    case EADDRINUSE:
        return 48;
    case EADDRNOTAVAIL:
        return 49;
    case ENETDOWN:
        return 50;
    case ENETUNREACH:
        return 51;
    case ENETRESET:
        return 52;
    case ECONNABORTED:
        return 53;
    case ECONNRESET:
        return 54;
    case ENOBUFS:
        return 55;
    case EISCONN:
        return 56;
    case ENOTCONN:
        return 57;
    case ESHUTDOWN:
        return 58;
    case ETOOMANYREFS:
        return 59;
    case ETIMEDOUT:
        return 60;
    case ECONNREFUSED:
        return 61;
    case ELOOP:
        return 62;
    case ENAMETOOLONG:
        return 63;
    case EHOSTDOWN:
        return 64;
    case EHOSTUNREACH:
        return 65;
    default:
        break;
    }
    if (e >= 35 && e <= 69)
        return static_cast<int16_t>(e + 1000);
    return static_cast<int16_t>(e);
}

// Returns -1 after recording err as the stack's error number.
int16_t fail(int16_t err) {
    soerrno = err;
    return -1;
}

// Returns -1 after recording the system's errno.
int16_t failSys() {
    return fail(translate(errno));
}

// Returns the open slot of descriptor s, or null.
Slot *slotOf(int16_t s) {
    if (s < 1 || s >= NOV_MAXSOCK || !slotsReady || slots[s].fd < 0)
        return nullptr;
    return &slots[s];
}

long nowMs() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

// Returns poll's result, retrying after signals with what is left of timeoutMs (-1: no limit).
int pollRetry(struct pollfd *p, nfds_t n, int timeoutMs) {
    if (consoleIsTty)
        std::fflush(stdout); // the user sees what is pending before we block
    long deadline = timeoutMs >= 0 ? nowMs() + timeoutMs : 0;
    for (;;) {
        int r = ::poll(p, n, timeoutMs);
        if (r >= 0 || errno != EINTR)
            return r;
        if (timeoutMs >= 0) {
            long left = deadline - nowMs();
            timeoutMs = left > 0 ? static_cast<int>(left) : 0;
        }
    }
}

// Sets or lifts the cork, which holds partial segments back.
void setCork(int fd, int on) {
#if defined(TCP_CORK)
    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
#elif defined(TCP_NOPUSH)
    ::setsockopt(fd, IPPROTO_TCP, TCP_NOPUSH, &on, sizeof on);
#endif
}

// Makes the system send data in full segments only until the close, which sends the rest
// (Linux sends a held-back part after 200 ms anyway, should the writes pause). Segments then
// end on page multiples, also those that the peer's ACKs release, where without it a segment
// may end wherever the peer's window does; and no batch ends in a small segment that the peer
// must handle on its own.
void cork(Slot *sl) {
    setCork(sl->fd, 1);
    sl->corked = true;
}

// Sends at once what the cork holds back, and corks again for what follows.
void push(Slot *sl) {
    setCork(sl->fd, 0);
    setCork(sl->fd, 1);
}

// Sends what the slot holds without blocking; returns false on a hard error (kept in serr).
bool flushSome(Slot *sl) {
    sl->blocked = false;
    if (!sl->corked)
        cork(sl);
    while (sl->shead < sl->stail) {
        ssize_t r = ::send(sl->fd, sl->sbuf + sl->shead, static_cast<size_t>(sl->stail - sl->shead),
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            sl->shead += static_cast<int>(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            sl->blocked = true;
            break;
        }
        sl->serr = r < 0 ? translate(errno) : static_cast<int16_t>(NOV_ECONNRESET);
        return false;
    }
    if (sl->shead == sl->stail)
        sl->shead = sl->stail = sl->stail % PAGE;
    return true;
}

// Returns the room left for writes, moving unsent bytes to the front when that makes room.
// Bytes keep their offset within a page where they can, so a byte's place in the buffer stays
// that of its place in the stream, which is where the system copies it to: aligned copies are
// the fast ones.
int roomOf(Slot *sl) {
    if (sl->stail == SBUF && sl->shead > 0) {
        int to = sl->shead >= PAGE ? sl->shead % PAGE : 0;
        std::memmove(sl->sbuf + to, sl->sbuf + sl->shead,
                     static_cast<size_t>(sl->stail - sl->shead));
        sl->stail -= sl->shead - to;
        sl->shead = to;
    }
    return SBUF - sl->stail;
}

// Returns the bytes that f's stdio buffer holds unread; 0 where the library does not show them.
long bufferedIn(std::FILE *f) {
#if defined(__GLIBC__)
    return f->_IO_read_end - f->_IO_read_ptr;
#else
    (void)f;
    return 0;
#endif
}

// Returns true when reading want more bytes from f would wait for its source: stdio and the
// system hold less than that for it.
bool sourceDry(std::FILE *f, int want) {
    long held = bufferedIn(f);
    if (held >= want)
        return false;
    int fd = ::fileno(f);
    int ready = 0;
    if (::ioctl(fd, FIONREAD, &ready) == 0)
        return held + ready < want;
    struct pollfd p = {fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

// Returns true when a write to the slot would make progress or report an error at once.
bool writeReadyNow(Slot *sl) {
    if (sl->serr != 0 || roomOf(sl) > 0)
        return true;
    if (!flushSome(sl))
        return true;
    return roomOf(sl) > 0;
}

// Closes the slot's socket with a reset and frees the slot, so the peer never mistakes a cut
// stream for a whole one.
void resetClose(Slot *sl) {
    struct linger l;
    l.l_onoff = 1;
    l.l_linger = 0;
    ::setsockopt(sl->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(sl->fd);
    sl->fd = -1;
}

bool bitOf(const fd_set *set, int d) {
    return set != nullptr && (static_cast<uint32_t>(set->fds_bits[d / 32]) >> (d % 32) & 1u) != 0;
}

// Returns word w of the descriptors below n that rd or wr asks for.
uint32_t askedIn(const fd_set *rd, const fd_set *wr, int w, int n) {
    int below = n - 32 * w;
    if (below <= 0)
        return 0;
    uint32_t m = (rd != nullptr ? static_cast<uint32_t>(rd->fds_bits[w]) : 0u) |
                 (wr != nullptr ? static_cast<uint32_t>(wr->fds_bits[w]) : 0u);
    return below >= 32 ? m : m & ((1u << below) - 1u);
}

void setBit(fd_set *set, int d) {
    set->fds_bits[d / 32] =
        static_cast<int32_t>(static_cast<uint32_t>(set->fds_bits[d / 32]) | (1u << (d % 32)));
}

// Returns true when set holds descriptor d and no other.
bool onlyBit(const fd_set *set, int d) {
    uint32_t other = 0;
    for (int w = 0; w < 4; ++w)
        other |= static_cast<uint32_t>(set->fds_bits[w]) ^ (w == d / 32 ? 1u << (d % 32) : 0u);
    return other == 0;
}

// Returns true when the wait names descriptor d alone, in one set, and the layer can answer it
// at once: the usual wait of a transfer, once per chunk. The set given then already holds the
// answer.
bool readyAlone(int d, fd_set *rd, fd_set *wr, fd_set *ex, int timeoutMs) {
    if ((rd == nullptr) == (wr == nullptr) || !onlyBit(rd != nullptr ? rd : wr, d))
        return false;
    Slot *sl = slotOf(static_cast<int16_t>(d));
    // A full send buffer goes the long way, which tries the system once before it waits.
    if (sl == nullptr ||
        (rd != nullptr ? sl->rhead == sl->rtail : sl->serr == 0 && roomOf(sl) == 0))
        return false;
    if (timeoutMs >= 0)
        sl->timeoutMs = timeoutMs;
    if (ex != nullptr)
        *ex = fd_set{};
    return true;
}

// Leaves the writes of the descriptors that a refused wait names without a time limit: the
// reads and writes that follow it are made all the same, and block, as on a blocking stack.
void unbound(int n, const fd_set *rd, const fd_set *wr) {
    for (int word = 0; word < 4; ++word) {
        for (uint32_t m = askedIn(rd, wr, word, n); m != 0; m &= m - 1) {
            Slot *sl = slotOf(static_cast<int16_t>(32 * word + __builtin_ctz(m)));
            if (sl != nullptr)
                sl->timeoutMs = -1;
        }
    }
}

// Sends until the slot holds nothing (all) or has room for more writes, each wait for the
// system bounded by the time-out of the last wait (none after a refused one); with a source,
// also until that has a whole chunk ready. Returns 0 when done, else the stack's error number:
// NOV_ETIMEDOUT when a wait passed, or the failure met.
int16_t drain(Slot *sl, bool all, std::FILE *source = nullptr) {
    long progress = nowMs();
    for (bool polled = false;; polled = true) {
        int before = sl->shead;
        if (!flushSome(sl))
            return sl->serr;
        if (all ? sl->shead == sl->stail : roomOf(sl) > 0)
            return 0;
        if (sl->shead != before) {
            progress = nowMs();
        } else if (polled) {
            // writable, and then refused (short of memory): that counts against the time-out
            // too, and a moment's pause keeps it from spinning
            if (sl->timeoutMs >= 0 && nowMs() - progress >= sl->timeoutMs)
                return NOV_ETIMEDOUT;
            ::poll(nullptr, 0, 1);
        }
        struct pollfd p[2] = {{sl->fd, POLLOUT, 0}, {source ? ::fileno(source) : -1, POLLIN, 0}};
        int pr = pollRetry(p, source != nullptr ? 2 : 1, sl->timeoutMs);
        if (pr == 0)
            return NOV_ETIMEDOUT;
        if (pr < 0)
            return translate(errno);
        if (source != nullptr && p[1].revents != 0) {
            if (!sourceDry(source, sl->chunk))
                return 0;
            // a few bytes, not a chunk: watch the socket alone, so this cannot spin
            source = nullptr;
        }
    }
}

// The source has no next chunk ready: sends what the slot holds, past the cork too, waiting
// for the system to take it until the source has a chunk. A wait that passes, or a failure,
// leaves the rest to the next write or the close, which judge it.
void pushHeld(Slot *sl) {
    if (consoleIsTty)
        std::fflush(stdout); // the user sees where the transfer stands while the source waits
    if (drain(sl, true, sl->source) == 0 && sl->shead == sl->stail)
        push(sl);
}

} // namespace

int16_t loaded() {
    if (hooks.loaded)
        return hooks.loaded();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    ::close(fd);
    return 1;
}

int16_t socket(int16_t domain, int16_t type, int16_t protocol) {
    if (hooks.socket)
        return hooks.socket(domain, type, protocol);
    if (domain != 2 || type != 1)
        return fail(43);
    if (!slotsReady) {
        for (int i = 0; i < NOV_MAXSOCK; ++i) {
            slots[i].fd = -1;
            slots[i].rbuf = rbufs[i];
            slots[i].sbuf = sbufs[i];
        }
        slotsReady = true;
    }
    int16_t s = 1;
    while (s < NOV_MAXSOCK && slots[s].fd >= 0)
        ++s;
    if (s == NOV_MAXSOCK)
        return fail(NOV_ENORCB);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, protocol);
    if (fd < 0)
        return failSys();
    // Commands go out as two sends (text, then CR LF); without this the second waits for an ACK.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Segments of whole pages. A server that reads an upload into a page-aligned buffer then
    // copies page-aligned data: where a read ends a few bytes past a page boundary, some CPUs
    // copy the rest of the transfer several times slower. The system takes the 12 bytes of
    // the timestamp option off this value; where the path allows less, this changes nothing.
    int mss = SEGMENT + 12;
    ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
#ifdef SO_NOSIGPIPE
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    Slot &sl = slots[s];
    sl.fd = fd;
    sl.rhead = sl.rtail = sl.shead = sl.stail = 0;
    sl.timeoutMs = 0;
    sl.serr = 0;
    sl.stalled = false;
    sl.blocked = false;
    sl.corked = false;
    sl.source = nullptr;
    sl.chunk = 0;
    return s;
}

uint32_t rhost(const char **name) {
    static char official[256];
    const char *text = *name;
    struct ::in_addr a;
    soerrno = 0;
    if (text[0] >= '0' && text[0] <= '9' && ::inet_aton(text, &a) != 0)
        return a.s_addr;
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    struct addrinfo *res = nullptr;
    if (::getaddrinfo(text, nullptr, &hints, &res) != 0 || res == nullptr) {
        soerrno = NOV_EHOSTNOTFOUND;
        return 0xFFFFFFFFu;
    }
    uint32_t addr = reinterpret_cast<struct ::sockaddr_in *>(res->ai_addr)->sin_addr.s_addr;
    if (res->ai_canonname != nullptr) {
        std::snprintf(official, sizeof official, "%s", res->ai_canonname);
        *name = official;
    }
    ::freeaddrinfo(res);
    return addr;
}

uint16_t htons(uint16_t v) {
    return ::htons(v);
}

void bzero(void *p, int16_t len) {
    if (len > 0)
        std::memset(p, 0, static_cast<size_t>(len));
}

char *inet_ntoa(in_addr a) {
    static char text[16];
    unsigned char b[4];
    std::memcpy(b, &a.s_addr, 4);
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

int16_t connect(int16_t s, sockaddr_in *addr, int16_t len) {
    if (hooks.connect)
        return hooks.connect(s, addr, len);
    Slot *sl = slotOf(s);
    if (sl == nullptr)
        return fail(NOV_ENOTSOCK);
    if (len != 16 || addr->sin_family != 2)
        return fail(NOV_EINVAL);
    struct ::sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = addr->sin_port;
    sa.sin_addr.s_addr = addr->sin_addr.s_addr;
    if (::connect(sl->fd, reinterpret_cast<struct ::sockaddr *>(&sa), sizeof sa) == 0)
        return 0;
    if (errno != EINTR)
        return failSys();
    // Interrupted: the connection goes on in the background; wait for its outcome.
    struct pollfd p = {sl->fd, POLLOUT, 0};
    if (pollRetry(&p, 1, -1) < 0)
        return failSys();
    int err = 0;
    socklen_t elen = sizeof err;
    if (::getsockopt(sl->fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0)
        return failSys();
    return err == 0 ? 0 : fail(translate(err));
}

namespace {

// Returns select's result for the descriptors below n, waiting on the system when the layer
// cannot answer at once. Out of line: its arrays would give every wait a large stack frame.
NOINLINE int16_t waitSets(int n, fd_set *rd, fd_set *wr, fd_set *ex, int timeoutMs) {
    fd_set rdOut = {}, wrOut = {};
    struct pollfd pfd[128];
    int16_t which[128];
    nfds_t np = 0;
    int16_t ready = 0;
    // Visit only the descriptors asked for: the usual wait names one among 128.
    for (int word = 0; word < 4; ++word) {
        for (uint32_t m = askedIn(rd, wr, word, n); m != 0; m &= m - 1) {
            int d = 32 * word + __builtin_ctz(m);
            bool r = bitOf(rd, d), w = bitOf(wr, d);
            Slot *sl = slotOf(static_cast<int16_t>(d));
            if (sl == nullptr)
                return fail(9);
            if (timeoutMs >= 0)
                sl->timeoutMs = timeoutMs;
            bool now = false;
            if (r && sl->rhead < sl->rtail) {
                setBit(&rdOut, d);
                now = true;
            }
            if (w && writeReadyNow(sl)) {
                setBit(&wrOut, d);
                now = true;
            }
            if (now)
                ++ready;
            pfd[np].fd = sl->fd;
            pfd[np].events = static_cast<short>((r ? POLLIN : 0) | (w ? POLLOUT : 0));
            pfd[np].revents = 0;
            which[np++] = static_cast<int16_t>(d);
        }
    }
    long deadline = 0;
    int waitMs = timeoutMs;
    if (ready == 0 && timeoutMs >= 0)
        deadline = nowMs() + timeoutMs;
    while (ready == 0 && np > 0) {
        int pr = pollRetry(pfd, np, waitMs);
        if (pr < 0)
            return failSys();
        bool late = pr == 0;
        if (!late && timeoutMs >= 0) {
            long left = deadline - nowMs();
            late = left <= 0;
            waitMs = late ? 0 : static_cast<int>(left);
        }
        for (nfds_t i = 0; i < np; ++i) {
            short ev = pfd[i].revents;
            int d = which[i];
            bool now = false;
            if ((pfd[i].events & POLLIN) && (ev & (POLLIN | POLLHUP | POLLERR))) {
                setBit(&rdOut, d);
                now = true;
            }
            if (pfd[i].events & POLLOUT) {
                Slot *sl = &slots[d];
                if ((ev & (POLLOUT | POLLHUP | POLLERR)) && writeReadyNow(sl)) {
                    setBit(&wrOut, d);
                    now = true;
                } else if (late && sl->shead < sl->stail) {
                    sl->stalled = true;
                }
            }
            if (now)
                ++ready;
        }
        if (late)
            break;
        // The system called a socket writable and then refused the data (short of memory).
        // That is no time-out: wait again, a moment first so this cannot spin.
        if (ready == 0)
            ::poll(nullptr, 0, 1);
    }
    if (rd != nullptr)
        *rd = rdOut;
    if (wr != nullptr)
        *wr = wrOut;
    if (ex != nullptr)
        *ex = fd_set{};
    return ready;
}

} // namespace

int16_t select(int16_t nfds, fd_set *rd, fd_set *wr, fd_set *ex, timeval *tv) {
    if (hooks.select)
        return hooks.select(nfds, rd, wr, ex, tv);
    int n = nfds < 0 ? 0 : (nfds > 128 ? 128 : nfds);
    if (tv != nullptr && (tv->tv_sec < 0 || tv->tv_usec < 0)) {
        unbound(n, rd, wr);
        return fail(NOV_EINVAL);
    }
    int timeoutMs = -1;
    if (tv != nullptr) {
        long ms = static_cast<long>(tv->tv_sec) * 1000L + tv->tv_usec / 1000;
        timeoutMs = ms > 0x7fffffffL ? 0x7fffffff : static_cast<int>(ms);
    }
    if (n > 0 && readyAlone(n - 1, rd, wr, ex, timeoutMs))
        return 1;
    return waitSets(n, rd, wr, ex, timeoutMs);
}

int16_t soread(int16_t s, char *buf, int16_t len) {
    if (hooks.soread)
        return hooks.soread(s, buf, len);
    Slot *sl = slotOf(s);
    if (sl == nullptr)
        return fail(NOV_ENOTSOCK);
    if (len <= 0)
        return 0;
    if (sl->rhead == sl->rtail) {
        ssize_t r;
        do {
            r = ::recv(sl->fd, sl->rbuf, RBUF, 0);
        } while (r < 0 && errno == EINTR);
        if (r < 0)
            return failSys();
        if (r == 0)
            return 0;
        sl->rhead = 0;
        sl->rtail = static_cast<int>(r);
    }
    int n = sl->rtail - sl->rhead;
    if (n > len)
        n = len;
    std::memcpy(buf, sl->rbuf + sl->rhead, static_cast<size_t>(n));
    sl->rhead += n;
    return static_cast<int16_t>(n);
}

int16_t sowrite(int16_t s, const char *buf, int16_t len) {
    if (hooks.sowrite)
        return hooks.sowrite(s, buf, len);
    Slot *sl = slotOf(s);
    if (sl == nullptr)
        return fail(NOV_ENOTSOCK);
    if (sl->serr != 0)
        return fail(sl->serr);
    if (len <= 0)
        return 0;
    int n = roomOf(sl);
    if (n == 0) {
        // only a write made after a failed wait finds the buffer full: it waits, as a blocking
        // stack's write would
        int16_t err = drain(sl, false);
        if (err == NOV_ETIMEDOUT && sl->serr == 0)
            return 0;
        if (err != 0)
            return fail(err);
        n = roomOf(sl);
    }
    if (n > len)
        n = len;
    std::memcpy(sl->sbuf + sl->stail, buf, static_cast<size_t>(n));
    sl->stail += n;
    // Send in batches while the system takes them, so the data moves on while the buffer fills;
    // once it refuses, the buffer fills up and the next wait sends when there is room.
    if (sl->stail - sl->shead >= SEND_BATCH && !sl->blocked)
        flushSome(sl);
    if (sl->source != nullptr && sl->shead < sl->stail) {
        if (len > sl->chunk)
            sl->chunk = len;
        // rather than sit on what the source gave while the client waits for more
        if (sourceDry(sl->source, sl->chunk))
            pushHeld(sl);
    }
    return static_cast<int16_t>(n);
}

int16_t send(int16_t s, const char *buf, int16_t len, int16_t flags) {
    if (hooks.send)
        return hooks.send(s, buf, len, flags);
    Slot *sl = slotOf(s);
    if (sl == nullptr)
        return fail(NOV_ENOTSOCK);
    if (len < 0)
        return fail(NOV_EINVAL);
    ssize_t r;
    do {
        r = ::send(sl->fd, buf, static_cast<size_t>(len), MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        return failSys();
    return static_cast<int16_t>(r);
}

int16_t soclose(int16_t s) {
    if (hooks.soclose)
        return hooks.soclose(s);
    Slot *sl = slotOf(s);
    if (sl == nullptr)
        return fail(NOV_ENOTSOCK);
    int16_t result = 0;
    if (sl->shead < sl->stail) {
        // Deliver what the writes left buffered, each wait bounded by the time-out in force.
        int16_t err = sl->serr != 0 ? sl->serr
                                    : (sl->stalled ? static_cast<int16_t>(NOV_ETIMEDOUT)
                                                   : static_cast<int16_t>(0));
        if (err == 0)
            err = drain(sl, true);
        if (err != 0) {
            resetClose(sl);
            return fail(err);
        }
    }
    // The close sends what the cork still holds back, then the end of the stream.
    if (::close(sl->fd) != 0)
        result = failSys();
    sl->fd = -1;
    return result;
}

int16_t soabort(int16_t s) {
    if (hooks.soclose)
        return hooks.soclose(s);
    Slot *sl = slotOf(s);
    if (sl == nullptr)
        return fail(NOV_ENOTSOCK);
    resetClose(sl);
    return 0;
}

void feedFrom(int16_t s, std::FILE *f) {
    Slot *sl = slotOf(s);
    struct stat st;
    if (sl != nullptr)
        sl->source = ::fstat(::fileno(f), &st) == 0 && S_ISREG(st.st_mode) ? nullptr : f;
}

int16_t getpeeraddr(int16_t s, in_addr *a) {
    Slot *sl = slotOf(s);
    if (sl == nullptr)
        return fail(NOV_ENOTSOCK);
    struct ::sockaddr_in sa;
    socklen_t len = sizeof sa;
    if (::getpeername(sl->fd, reinterpret_cast<struct ::sockaddr *>(&sa), &len) != 0 ||
        sa.sin_family != AF_INET)
        return failSys();
    a->s_addr = sa.sin_addr.s_addr;
    return 0;
}

void consoleSetup() {
    static char outbuf[16 * 1024];
    std::signal(SIGPIPE, SIG_IGN);
    consoleIsTty = ::isatty(STDOUT_FILENO) != 0;
    // A terminal sees each line as it ends; a file or pipe gets large writes.
    std::setvbuf(stdout, outbuf, consoleIsTty ? _IOLBF : _IOFBF, sizeof outbuf);
    clock_gettime(CLOCK_MONOTONIC, &lastFlush);
}

void consoleTick() {
    if (!consoleIsTty)
        return;
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    long ms = (t.tv_sec - lastFlush.tv_sec) * 1000L + (t.tv_nsec - lastFlush.tv_nsec) / 1000000L;
    if (ms >= 100) {
        std::fflush(stdout);
        lastFlush = t;
    }
}

void consolePut(const char *text, int len) {
    for (int i = 0; i < len; ++i)
        putc_unlocked(text[i], stdout); // one thread: no lock to take
    consoleTick();
}

void holdFile(std::FILE *f) {
    ::flockfile(f);
}

void releaseFile(std::FILE *f) {
    ::funlockfile(f);
}

} // namespace nov
