// Readiness waits: select over the slots, answered from the layer's buffers where it can be,
// else by one poll of the system.
#include <cerrno>
#include <ctime>

#include "net/layer.h"

#if defined(__GNUC__)
#define NOINLINE __attribute__((noinline))
#else
#define NOINLINE
#endif

namespace nov {

namespace {

// Returns true when a read of the slot would return at once, from the layer or the transport.
bool readableNow(const Slot *sl) {
    return sl->rhead < sl->rtail || sl->tp->pending(sl->fd) > 0;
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

// Returns true when set holds descriptor d and no other. Read word by word: the caller has just
// stored the set as words, and one wide load would stall on those stores, once per chunk.
bool onlyBit(const fd_set *set, int d) {
    for (int w = 0; w < 4; ++w) {
        if (static_cast<uint32_t>(set->fds_bits[w]) != (w == d / 32 ? 1u << (d % 32) : 0u))
            return false;
    }
    return true;
}

// Returns true when the wait names descriptor d alone, in one set, and the layer can answer it
// at once: the usual wait of a transfer, once per chunk. The set given then already holds the
// answer.
bool readyAlone(int d, fd_set *rd, fd_set *wr, fd_set *ex) {
    if ((rd == nullptr) == (wr == nullptr) || !onlyBit(rd != nullptr ? rd : wr, d))
        return false;
    Slot *sl = slotOf(static_cast<int16_t>(d));
    // A full send buffer goes the long way, which tries the system once before it waits.
    if (sl == nullptr || (rd != nullptr ? !readableNow(sl) : sl->serr == 0 && roomOf(sl) == 0))
        return false;
    if (ex != nullptr)
        *ex = fd_set{};
    return true;
}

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
                return fail(NOV_EBADF);
            bool now = false;
            if (r && readableNow(sl)) {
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
    // refused; the reads and writes that follow are made all the same, with their own time-out
    if (tv != nullptr && (tv->tv_sec < 0 || tv->tv_usec < 0))
        return fail(NOV_EINVAL);
    int timeoutMs = -1;
    if (tv != nullptr) {
        long ms = static_cast<long>(tv->tv_sec) * 1000L + tv->tv_usec / 1000;
        timeoutMs = ms > 0x7fffffffL ? 0x7fffffff : static_cast<int>(ms);
    }
    if (n > 0 && readyAlone(n - 1, rd, wr, ex))
        return 1;
    return waitSets(n, rd, wr, ex, timeoutMs);
}

} // namespace nov
