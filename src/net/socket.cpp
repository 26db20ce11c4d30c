// Connections: socket creation, connect, close and reset.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/layer.h"

namespace nov {

namespace {

// Returns 0 once the connect started on fd has ended well, else the stack's error number;
// NOV_ETIMEDOUT after timeoutMs (-1: the system's own limit).
int16_t finishConnect(int fd, int timeoutMs) {
    struct pollfd p = {fd, POLLOUT, 0};
    int r = pollRetry(&p, 1, timeoutMs);
    if (r < 0)
        return translate(errno);
    if (r == 0)
        return NOV_ETIMEDOUT;
    int err = 0;
    socklen_t elen = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0)
        return translate(errno);
    return err == 0 ? 0 : translate(err);
}

// Returns a new system TCP socket of the system family, set up as every connection of ours
// is, or -1 with errno set. It starts non-blocking, for the connect (see nov::connect).
int systemSocket(int family) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    // Commands go out as two sends (text, then CR LF); without this the second waits for an ACK.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#ifdef SO_NOSIGPIPE
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    return fd;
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
    if ((domain != NOV_AF_INET && domain != NOV_AF_INET6) || type != NOV_SOCK_STREAM)
        return fail(NOV_EPROTONOSUPPORT);
    int16_t s = freeSlot();
    if (s < 0)
        return -1;
    (void)protocol; // TCP, whatever the caller names
    int family = domain == NOV_AF_INET6 ? AF_INET6 : AF_INET;
    int fd = systemSocket(family);
    if (fd < 0)
        return failSys();
    Slot &sl = slots[s];
    sl.fd = fd;
    sl.family = family;
    sl.tp = &plainTransport();
    sl.rhead = sl.rtail = sl.shead = sl.stail = 0;
    sl.sent = 0;
    sl.serr = 0;
    sl.stalled = false;
    sl.blocked = false;
    sl.armed = false;
    sl.sender = false;
    sl.rerr = 0;
    return s;
}

int16_t connect(int16_t s, sockaddr_in *addr, int16_t len, int16_t secs) {
    if (hooks.connect)
        return hooks.connect(s, addr, len, secs);
    Slot *sl = slotOf(s);
    if (sl == nullptr)
        return fail(NOV_ENOTSOCK);
    struct ::sockaddr_storage ss;
    std::memset(&ss, 0, sizeof ss);
    socklen_t ssLen;
    if (len == NOV_ADDRLEN && addr->sin_family == NOV_AF_INET) {
        auto *sa = reinterpret_cast<struct ::sockaddr_in *>(&ss);
        sa->sin_family = AF_INET;
        sa->sin_port = addr->sin_port;
        sa->sin_addr.s_addr = addr->sin_addr.s_addr;
        ssLen = sizeof *sa;
    } else if (len == NOV_ADDRLEN6 &&
               reinterpret_cast<sockaddr_in6 *>(addr)->sin6_family == NOV_AF_INET6) {
        const auto *in6 = reinterpret_cast<sockaddr_in6 *>(addr);
        auto *sa = reinterpret_cast<struct ::sockaddr_in6 *>(&ss);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = in6->sin6_port;
        sa->sin6_flowinfo = in6->sin6_flowinfo;
        std::memcpy(&sa->sin6_addr, in6->sin6_addr, 16);
        sa->sin6_scope_id = in6->sin6_scope_id;
        ssLen = sizeof *sa;
    } else {
        return fail(NOV_EINVAL);
    }
    if (sl->family != ss.ss_family)
        return fail(NOV_EINVAL); // the caller makes the socket for the address it tries
    // Non-blocking from its start, so that the wait for the peer is one wait that a time-out
    // can bound.
    int16_t err = 0;
    if (::connect(sl->fd, reinterpret_cast<struct ::sockaddr *>(&ss), ssLen) != 0) {
        if (errno == EINPROGRESS || errno == EINTR)
            err = finishConnect(sl->fd, secs > 0 ? secs * 1000 : -1);
        else
            err = translate(errno);
    }
    // A reset, not a refusal: the connection was made, and the peer reset it before we looked.
    // A blocking connect would have succeeded and met the reset at the first read after the
    // bytes that came before it; so does this one.
    if (err == NOV_ECONNRESET) {
        sl->rerr = err;
        err = 0;
    }
    // then blocking, as every later call expects: no other status flag was ever set on it
    if (::fcntl(sl->fd, F_SETFL, 0) != 0 && err == 0)
        err = translate(errno);
    return err == 0 ? 0 : fail(err);
}

int16_t soclose(int16_t s, int16_t secs) {
    if (hooks.soclose)
        return hooks.soclose(s, secs);
    Slot *sl = slotOf(s);
    if (sl == nullptr)
        return fail(NOV_ENOTSOCK);
    if (sl->shead < sl->stail) {
        // Deliver what the writes left buffered, each wait bounded by secs.
        int16_t err = sl->serr != 0 ? sl->serr
                                    : (sl->stalled ? static_cast<int16_t>(NOV_ETIMEDOUT)
                                                   : static_cast<int16_t>(0));
        if (err == 0)
            err = drain(sl, true, -1, msOf(secs));
        if (err != 0) {
            resetClose(sl);
            return fail(err);
        }
    }
    // A stream this end sends on (an upload, empty ones too) waits for the peer's end: see
    // Transport::close.
    bool sender = sl->sender || sl->sent > 0;
    if (sl->armed) {
        // everything has gone: from here on the end of the stream is the right end
        setResetOnClose(sl->fd, false);
        sl->armed = false;
    }
    int16_t result =
        sl->tp->close(sl->fd, msOf(secs), sender) != 0 ? failSys() : static_cast<int16_t>(0);
    sl->fd = -1;
    return result;
}

int16_t soabort(int16_t s) {
    if (hooks.soabort)
        return hooks.soabort(s);
    Slot *sl = slotOf(s);
    if (sl == nullptr)
        return fail(NOV_ENOTSOCK);
    resetClose(sl);
    return 0;
}

int16_t sokeepalive(int16_t s, int idle, int interval, int count) {
    Slot *sl = slotOf(s);
    if (sl == nullptr)
        return fail(NOV_ENOTSOCK);
    int one = 1;
    if (::setsockopt(sl->fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0)
        return failSys();
#ifdef TCP_KEEPIDLE
    if (::setsockopt(sl->fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        ::setsockopt(sl->fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
        ::setsockopt(sl->fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0)
        return failSys();
#else
    (void)idle, (void)interval, (void)count; // the system's own times
#endif
    return 0;
}

int16_t soarmreset(int16_t s, bool sender) {
    Slot *sl = slotOf(s);
    if (sl == nullptr)
        return fail(NOV_ENOTSOCK);
    sl->sender = sl->sender || sender;
    if (sl->armed)
        return 0; // armed when the connection opened
    // The system's close, also the one at the process's end, is then a reset.
    if (!setResetOnClose(sl->fd, true))
        return failSys();
    sl->armed = true;
    return 0;
}

void resetArmed() {
    for (int16_t s = 1; s < NOV_MAXSOCK; ++s) {
        Slot *sl = slotOf(s);
        if (sl != nullptr && sl->armed) {
            sl->armed = false;
            // the system's reset is all a dying process needs; a TLS transport's abort also
            // frees its state, which a signal handler must not
            plainTransport().abort(sl->fd);
        }
    }
}

} // namespace nov
