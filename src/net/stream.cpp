// Buffered streams: reads served from a receive buffer, data writes gathered into batches, and
// the sends that move those batches to the system.
#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/socket.h>
#ifdef __linux__
#include <linux/sockios.h>
#endif

#include "net/layer.h"

namespace nov {

namespace {

// Returns true once a send to the slot has failed; the error stays in serr.
bool sendFailed(Slot *sl, long r) {
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return false;
    sl->serr = r < 0 ? translate(errno) : static_cast<int16_t>(NOV_ECONNRESET);
    return true;
}

// Returns true when nothing has come from the peer that a write would meet: no reset, no end of
// its stream. Looks without waiting; data the peer sent (a TLS session ticket) does not count.
bool peerQuiet(const Slot *sl) {
#ifdef POLLRDHUP
    struct pollfd p = {sl->fd, POLLRDHUP, 0};
    const short ended = POLLRDHUP | POLLERR | POLLHUP;
#else
    struct pollfd p = {sl->fd, POLLIN, 0};
    const short ended = POLLIN | POLLERR | POLLHUP;
#endif
    int r;
    do {
        r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r == 0 || (r > 0 && (p.revents & ended) == 0);
}

} // namespace

bool flushSome(Slot *sl, bool batch) {
    sl->blocked = false;
    while (sl->shead < sl->stail) {
        const char *from = sl->sbuf + sl->shead;
        size_t n = static_cast<size_t>(sl->stail - sl->shead);
        long r =
            batch ? sl->tp->sendBatch(sl->fd, from, n) : sl->tp->send(sl->fd, from, n, false, 0);
        if (r > 0) {
            sl->shead += static_cast<int>(r);
            sl->sent += r;
            continue;
        }
        if (r == 0)
            break; // the transport holds the rest back for the next batch, or the end
        if (sendFailed(sl, r))
            return false;
        sl->blocked = true;
        break;
    }
    if (sl->shead == sl->stail)
        sl->shead = sl->stail = 0;
    return true;
}

int roomOf(Slot *sl) {
    if (sl->stail == SBUF && sl->shead > 0) {
        std::memmove(sl->sbuf, sl->sbuf + sl->shead, static_cast<size_t>(sl->stail - sl->shead));
        sl->stail -= sl->shead;
        sl->shead = 0;
    }
    return SBUF - sl->stail;
}

bool writeReadyNow(Slot *sl) {
    if (sl->serr != 0 || roomOf(sl) > 0)
        return true;
    if (!flushSome(sl))
        return true;
    return roomOf(sl) > 0;
}

int16_t drain(Slot *sl, bool all, int wakeFd, int waitMs) {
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
            if (waitMs >= 0 && nowMs() - progress >= waitMs)
                return NOV_ETIMEDOUT;
            ::poll(nullptr, 0, 1);
        }
        struct pollfd p[2] = {{sl->fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
        int pr = pollRetry(p, wakeFd >= 0 ? 2 : 1, waitMs);
        if (pr == 0)
            return NOV_ETIMEDOUT;
        if (pr < 0)
            return translate(errno);
        if (wakeFd >= 0 && p[1].revents != 0)
            return 0;
    }
}

bool quietBefore(Slot *sl) {
    bool lf = false;
    if (sl->rhead < sl->rtail && sl->rbuf[sl->rhead] == '\n') {
        ++sl->rhead;
        lf = true;
    }
    if (sl->rhead < sl->rtail)
        return false;
    sl->rhead = sl->rtail = 0;
    char c;
    long n = sl->tp->peek(sl->fd, &c, 1);
    if (n == 1 && c == '\n' && !lf) {
        sl->tp->recv(sl->fd, &c, 1, 0); // there: the read does not wait
        n = sl->tp->peek(sl->fd, &c, 1);
    }
    return n <= 0; // the end of the stream is for the handshake to report
}

int16_t soread(int16_t s, char *buf, int16_t len, int16_t secs) {
    if (hooks.soread)
        return hooks.soread(s, buf, len, secs);
    Slot *sl = slotOf(s);
    if (sl == nullptr)
        return fail(NOV_ENOTSOCK);
    if (len <= 0)
        return 0;
    if (sl->rhead == sl->rtail) {
        long r = sl->tp->recv(sl->fd, sl->rbuf, RBUF, msOf(secs));
        if (r < 0)
            return failSys();
        if (r == 0 && sl->rerr != 0) {
            int16_t err = sl->rerr;
            sl->rerr = 0;
            return fail(err);
        }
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

long soreadblock(int16_t s, char *buf, size_t len, int16_t secs, bool now) {
    if (hooks.soread) // the scripted stack serves reads of its own size, and never waits
        return hooks.soread(s, buf, static_cast<int16_t>(len > 16384 ? 16384 : len), secs);
    Slot *sl = slotOf(s);
    if (sl == nullptr)
        return fail(NOV_ENOTSOCK);
    if (len == 0)
        return 0;
    if (sl->rhead < sl->rtail) {
        size_t n = static_cast<size_t>(sl->rtail - sl->rhead);
        if (n > len)
            n = len;
        std::memcpy(buf, sl->rbuf + sl->rhead, n);
        sl->rhead += static_cast<int>(n);
        return static_cast<long>(n);
    }
    long r = now ? sl->tp->recvNow(sl->fd, buf, len) : sl->tp->recv(sl->fd, buf, len, msOf(secs));
    if (r < 0)
        return now && (errno == EAGAIN || errno == EWOULDBLOCK) ? fail(NOV_EWOULDBLOCK) : failSys();
    if (r == 0 && sl->rerr != 0) {
        int16_t err = sl->rerr;
        sl->rerr = 0;
        return fail(err);
    }
    return r;
}

bool sopeerquiet(int16_t s) {
    Slot *sl = hooks.sowrite ? nullptr : slotOf(s);
    return sl == nullptr || peerQuiet(sl);
}

int64_t sounacked(int16_t s) {
    Slot *sl = hooks.sowrite ? nullptr : slotOf(s);
    if (sl == nullptr)
        return 0;
    int64_t n = sl->stail - sl->shead;
#ifdef SIOCOUTQ
    int queued = 0;
    if (::ioctl(sl->fd, SIOCOUTQ, &queued) == 0 && queued > 0)
        n += queued;
#endif
    return n;
}

int16_t sosendblock(int16_t s, const char *buf, size_t len, int16_t secs, size_t *sent) {
    *sent = 0;
    if (hooks.sowrite) {
        // the scripted stack takes writes of its own size, and may take nothing for a while
        for (int idle = 0; *sent < len;) {
            size_t n = len - *sent > 16384 ? 16384 : len - *sent;
            int16_t r = hooks.sowrite(s, buf + *sent, static_cast<int16_t>(n), secs);
            if (r < 0)
                return -1;
            if (r == 0 && ++idle == 1000)
                return fail(NOV_ETIMEDOUT);
            if (r > 0)
                idle = 0;
            *sent += static_cast<size_t>(r);
        }
        return 0;
    }
    Slot *sl = slotOf(s);
    if (sl == nullptr)
        return fail(NOV_ENOTSOCK);
    if (sl->serr != 0)
        return fail(sl->serr);
    int waitMs = msOf(secs);
    if (sl->shead < sl->stail) {
        int16_t err = drain(sl, true, -1, waitMs);
        if (err != 0)
            return fail(err);
    }
    long progress = nowMs();
    bool polled = false;
    while (*sent < len) {
        long r = sl->tp->send(sl->fd, buf + *sent, len - *sent, false, 0);
        if (r > 0) {
            *sent += static_cast<size_t>(r);
            sl->sent += r;
            progress = nowMs();
            polled = false;
            continue;
        }
        if (sendFailed(sl, r))
            return fail(sl->serr);
        if (polled) {
            // writable, and then refused (short of memory): that counts against the time-out
            // too, and a moment's pause keeps it from spinning
            if (waitMs >= 0 && nowMs() - progress >= waitMs) {
                sl->stalled = true;
                return fail(NOV_ETIMEDOUT);
            }
            ::poll(nullptr, 0, 1);
        }
        struct pollfd p = {sl->fd, POLLOUT, 0};
        int pr = pollRetry(&p, 1, waitMs);
        if (pr == 0) {
            sl->stalled = true;
            return fail(NOV_ETIMEDOUT);
        }
        if (pr < 0)
            return failSys();
        polled = true;
    }
    return 0;
}

int16_t sowrite(int16_t s, const char *buf, int16_t len, int16_t secs) {
    if (hooks.sowrite)
        return hooks.sowrite(s, buf, len, secs);
    Slot *sl = slotOf(s);
    if (sl == nullptr)
        return fail(NOV_ENOTSOCK);
    if (sl->serr != 0)
        return fail(sl->serr);
    if (len <= 0)
        return 0;
    // Within the first batch, a peer that has already reset or closed the connection must be
    // found at the write where an unbuffered connection finds it, not only when the batch
    // leaves. So each write looks at the connection first: while nothing has come from the
    // peer it is buffered like any other (a small file then leaves in one send, not one per
    // chunk); once the peer has ended or reset, it goes to the system at once, after what is
    // buffered, and meets what an unbuffered write would.
    // Under TLS the first batch keeps going out write by write: sent at once with the
    // close_notify, before the server's session tickets arrive, it made vsftpd's end wait for
    // a retransmitted FIN (200 ms a file, bench/RESULTS.md).
    if (sl->sent + (sl->stail - sl->shead) < SEND_BATCH &&
        (sl->tp->tls() != nullptr || !peerQuiet(sl))) {
        if (sl->shead < sl->stail && !flushSome(sl))
            return fail(sl->serr);
        if (sl->shead == sl->stail) {
            long r = sl->tp->send(sl->fd, buf, static_cast<size_t>(len), false, 0);
            if (r > 0) {
                sl->sent += r;
                return static_cast<int16_t>(r);
            }
            if (sendFailed(sl, r))
                return fail(sl->serr);
        }
        // the system takes nothing now: buffered like any later write
    }
    int n = roomOf(sl);
    if (n == 0) {
        // only a write made after a failed wait finds the buffer full: it waits, as a blocking
        // stack's write would
        int16_t err = drain(sl, false, -1, msOf(secs));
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
    // once it refuses, the buffer fills up and the next wait sends when there is room. The
    // transport decides how much of a batch goes now (TLS: whole records).
    if (sl->stail - sl->shead >= SEND_BATCH && !sl->blocked && !flushSome(sl, true))
        return fail(sl->serr);
    return static_cast<int16_t>(n);
}

int16_t send(int16_t s, const char *buf, int16_t len, int16_t flags, int16_t secs) {
    if (hooks.send)
        return hooks.send(s, buf, len, flags, secs);
    Slot *sl = slotOf(s);
    if (sl == nullptr)
        return fail(NOV_ENOTSOCK);
    if (len < 0)
        return fail(NOV_EINVAL);
    long r = (flags & NOV_MSG_MORE) != 0
                 ? sl->tp->sendMore(sl->fd, buf, static_cast<size_t>(len), msOf(secs))
                 : sl->tp->send(sl->fd, buf, static_cast<size_t>(len), true, msOf(secs));
    if (r < 0)
        return failSys();
    return static_cast<int16_t>(r);
}

int16_t soflush(int16_t s, int16_t secs) {
    if (hooks.soflush)
        return hooks.soflush(s, secs);
    return sopush(s, -1, secs);
}

int16_t sopush(int16_t s, int wakeFd, int16_t secs) {
    Slot *sl = slotOf(s);
    if (sl == nullptr)
        return fail(NOV_ENOTSOCK);
    if (sl->serr != 0)
        return fail(sl->serr);
    int16_t err = sl->shead < sl->stail ? drain(sl, true, wakeFd, msOf(secs)) : 0;
    return err == 0 ? 0 : fail(err);
}

} // namespace nov
