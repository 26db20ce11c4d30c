// Plain TCP: the system's recv, send and close, with no state of its own.
#include "net/transport.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0 // where it is missing, SO_NOSIGPIPE or the ignored SIGPIPE stands in
#endif

namespace nov {

namespace {

class PlainTransport final : public Transport {
  public:
    long recv(int fd, char *buf, size_t len, int) override {
        ssize_t r;
        // A signal handler that interrupts the call before any byte arrives gives EINTR; retrying
        // keeps that from looking like a broken connection.
        do {
            r = ::recv(fd, buf, len, 0);
        } while (r < 0 && errno == EINTR);
        return r;
    }

    long recvNow(int fd, char *buf, size_t len) override {
        ssize_t r;
        do {
            // MSG_DONTWAIT applies to this call alone, so the descriptor itself stays blocking for
            // recv.
            r = ::recv(fd, buf, len, MSG_DONTWAIT);
        } while (r < 0 && errno == EINTR);
        return r;
    }

    long send(int fd, const char *buf, size_t len, bool wait, int) override {
        // MSG_NOSIGNAL turns a vanished peer into -1 with EPIPE instead of a SIGPIPE.
        int flags = MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT);
        ssize_t r;
        do {
            r = ::send(fd, buf, len, flags);
        } while (r < 0 && errno == EINTR);
        return r;
    }

    long sendMore(int fd, const char *buf, size_t len, int) override {
        ssize_t r;
        do {
            // MSG_MORE lets the kernel hold a partial segment until a send without the flag
            // completes it.
            r = ::send(fd, buf, len, MSG_NOSIGNAL | MSG_MORE);
        } while (r < 0 && errno == EINTR);
        return r;
    }

    long sendBatch(int fd, const char *buf, size_t len) override {
        // Plain TCP has no frames to fill, so any part the socket takes now counts.
        return send(fd, buf, len, false, 0);
    }

    size_t pending(int) const override { return 0; }

    long peek(int fd, char *buf, size_t len) override {
        ssize_t r;
        do {
            r = ::recv(fd, buf, len, MSG_PEEK | MSG_DONTWAIT);
        } while (r < 0 && errno == EINTR);
        return r;
    }

    // Not retried on EINTR: Linux has freed the descriptor by then, and its number may already be
    // reused.
    int close(int fd, int, bool) override { return ::close(fd); }

    void abort(int fd) override {
        struct linger l;
        // Lingering for zero seconds makes close discard unsent data and send a reset, not an
        // orderly end.
        l.l_onoff = 1;
        l.l_linger = 0;
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd);
    }
};

PlainTransport plain;

} // namespace

Transport &plainTransport() {
    return plain;
}

} // namespace nov
