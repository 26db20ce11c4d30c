// TLS over the slots: one transport per slot, holding its OpenSSL connection, and the layer's
// TLS calls. A TLS descriptor is non-blocking; every wait goes through the layer's poll, and
// every OpenSSL call that may have to wait goes through one retry loop.
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "net/layer.h"
#include "net/tls.h"

namespace nov {

namespace {

TlsTransport tls[NOV_MAXSOCK];

// The deadline of a call that makes one try and never waits, not even for what is ready.
constexpr long ONE_TRY = -2;

// Returns the deadline (monotonic ms) of a wait of waitMs, -1 for none (a negative waitMs).
long deadlineOf(int waitMs) {
    return waitMs >= 0 ? nowMs() + waitMs : -1;
}

// Returns true once fd is ready for what OpenSSL asked for (err, SSL_get_error's) before
// deadline (-1: none); false with errno set when it passed (ETIMEDOUT) or the wait failed.
bool waitBefore(int fd, int err, long deadline) {
    long left = deadline < 0 ? -1 : deadline - nowMs();
    if (deadline >= 0 && left < 0)
        left = 0;
    struct pollfd p = {fd, static_cast<short>(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    int r = pollRetry(&p, 1, static_cast<int>(left));
    if (r == 0)
        errno = ETIMEDOUT;
    return r > 0;
}

// Calls op (an OpenSSL call on ssl; above 0 when it is done) again each time OpenSSL asks to
// wait for fd, until it is done, fails, or its waits pass deadline (-1: none; ONE_TRY: op is
// called once). Returns op's
// last result, and in *err SSL_get_error's answer to a result of 0 or less; after a wait that
// passed or failed that is SSL_ERROR_WANT_READ or _WRITE, with errno ETIMEDOUT or poll's.
template <class Op> int retry(SSL *ssl, int fd, long deadline, int *err, Op op) {
    for (;;) {
        ossl.ERR_clear_error();
        errno = 0;
        int r = op();
        if (r > 0)
            return r;
        int e = ossl.SSL_get_error(ssl, r);
        *err = e;
        if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || deadline == ONE_TRY ||
            !waitBefore(fd, e, deadline))
            return r;
    }
}

// Returns -1 for a failed OpenSSL call whose SSL_get_error was err. A failure of TLS itself (an
// alert, a bad record) leaves EPROTO, which the layer reports as NOV_ETLS with its reason; a
// system failure or a wait that passed keeps its errno.
long failed(int err) {
    bool waited = err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
    if (!waited && (err != SSL_ERROR_SYSCALL || errno == 0)) {
        setReason(queuedReason("the connection broke"));
        errno = EPROTO;
    }
    return -1;
}

// Returns true and the address text to check against the certificate's IPs when name is an
// IPv4 or IPv6 literal: an IPv6 zone is not part of the address.
bool ipLiteral(const char *name, char *bare, size_t size) {
    size_t n = std::strlen(name);
    const char *zone = static_cast<const char *>(std::memchr(name, '%', n));
    if (zone != nullptr)
        n = static_cast<size_t>(zone - name);
    if (n >= size)
        return false;
    std::memcpy(bare, name, n);
    bare[n] = '\0';
    unsigned char a[16];
    return ::inet_pton(AF_INET, bare, a) == 1 || ::inet_pton(AF_INET6, bare, a) == 1;
}

// Returns the TLS transport of descriptor s, or null when s is not open or has no TLS.
TlsTransport *tlsOf(int16_t s) {
    Slot *sl = slotOf(s);
    return sl != nullptr ? sl->tp->tls() : nullptr;
}

} // namespace

long TlsTransport::recv(int fd, char *buf, size_t len, int waitMs) {
    int n = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    int e = 0;
    int r = retry(ssl_, fd, deadlineOf(waitMs), &e, [&] { return ossl.SSL_read(ssl_, buf, n); });
    if (r > 0)
        return r + more(buf + r, n - r);
    if (e == SSL_ERROR_ZERO_RETURN) {
        ended_ = true;
        return 0; // close_notify, or the end of the stream: see the context's options
    }
    failed(e);
    ended_ = errno != ETIMEDOUT;
    return -1;
}

long TlsTransport::recvNow(int fd, char *buf, size_t len) {
    int n = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    int e = 0;
    int r = retry(ssl_, fd, ONE_TRY, &e, [&] { return ossl.SSL_read(ssl_, buf, n); });
    if (r > 0)
        return r + more(buf + r, n - r);
    if (e == SSL_ERROR_ZERO_RETURN) {
        ended_ = true;
        return 0;
    }
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        errno = EAGAIN; // the rest of a record, or nothing yet
        return -1;
    }
    failed(e);
    ended_ = true;
    return -1;
}

long TlsTransport::send(int fd, const char *buf, size_t len, bool wait, int waitMs) {
    if (len == 0)
        return 0;
    int n = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    int e = 0;
    // without wait, one try: the record stays with OpenSSL, the next send offers the same bytes
    long deadline = wait ? deadlineOf(waitMs) : ONE_TRY;
    int r = retry(ssl_, fd, deadline, &e, [&] { return ossl.SSL_write(ssl_, buf, n); });
    if (r > 0)
        return r;
    if (!wait && (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ)) {
        errno = EAGAIN;
        return -1;
    }
    return failed(e);
}

long TlsTransport::sendBatch(int fd, const char *buf, size_t len) {
    size_t whole = len / SSL3_RT_MAX_PLAIN_LENGTH * SSL3_RT_MAX_PLAIN_LENGTH;
    return whole == 0 ? 0 : send(fd, buf, whole, false, 0);
}

size_t TlsTransport::pending(int) const {
    int n = ossl.SSL_pending(ssl_);
    if (n > 0)
        return static_cast<size_t>(n);
    // The peer's close_notify, taken along with the last records or by an earlier read: a
    // server that waits for ours before it closes would leave the wait without an end.
    if (ended_)
        return 1;
    // a record read ahead but not yet decrypted
    return ossl.SSL_has_pending(ssl_) ? 1 : 0;
}

long TlsTransport::peek(int, char *buf, size_t len) {
    int n = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    ossl.ERR_clear_error();
    int r = ossl.SSL_peek(ssl_, buf, n);
    if (r > 0)
        return r;
    int e = ossl.SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_ZERO_RETURN)
        return 0;
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        errno = EAGAIN;
        return -1;
    }
    return failed(e);
}

int TlsTransport::close(int fd, int waitMs, bool awaitPeer) {
    long result = 0;
    if (awaitPeer)
        takeWaiting();
    if ((ossl.SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) == 0)
        result = sendCloseNotify(fd, waitMs, awaitPeer);
    if (awaitPeer && result == 0) {
        // A peer that still sends (TLS 1.3 session tickets) and finds the stream closed unread
        // gets a reset, and a reset makes a server drop the upload.
        ::shutdown(fd, SHUT_WR);
        result = awaitEnd(fd, waitMs);
        if (result == 0)
            awaitFin(fd, waitMs);
    }
    int saved = errno;
    freeSsl();
    if (::close(fd) != 0 && result == 0)
        return -1;
    errno = saved;
    return result == 0 ? 0 : -1;
}

void TlsTransport::abort(int fd) {
    freeSsl();
    plainTransport().abort(fd);
}

void TlsTransport::freeSsl() {
    ossl.SSL_free(ssl_);
    ssl_ = nullptr;
}

// Returns the bytes of the records already read ahead that fit into n more bytes at buf: one
// call of ours then takes several records without asking the system again. What ends the
// stream, or breaks it, is left for the next call to report.
int TlsTransport::more(char *buf, int n) {
    int got = 0;
    while (got < n && ossl.SSL_has_pending(ssl_) == 1) {
        ossl.ERR_clear_error();
        int r = ossl.SSL_read(ssl_, buf + got, n - got);
        if (r <= 0) {
            int e = ossl.SSL_get_error(ssl_, r);
            ended_ = e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
            break;
        }
        got += r;
    }
    return got;
}

// Takes the records that have already arrived, without waiting: the session tickets a server
// sends after the handshake count only when read before our close_notify.
void TlsTransport::takeWaiting() {
    char sink[4096];
    for (;;) {
        ossl.ERR_clear_error();
        if (ossl.SSL_read(ssl_, sink, sizeof sink) <= 0)
            return;
    }
}

// Returns 0 once close_notify has gone, -1 with errno set when it could not go. Only a close
// that must be whole (must) waits for room; otherwise one try is enough.
long TlsTransport::sendCloseNotify(int fd, int waitMs, bool must) {
    int e = 0;
    long deadline = must ? deadlineOf(waitMs) : ONE_TRY;
    int r = retry(ssl_, fd, deadline, &e, [&] {
        int done = ossl.SSL_shutdown(ssl_);
        return done >= 0 ? 1 : done; // 0: ours has gone, the peer's is still to come
    });
    return r > 0 || !must ? 0 : failed(e);
}

// Returns 0 at the peer's close_notify or the end of its stream, -1 with errno set when a wait
// passed or the connection broke. What the peer still sends is dropped.
long TlsTransport::awaitEnd(int fd, int waitMs) {
    char sink[4096];
    for (;;) {
        int e = 0;
        int r = retry(ssl_, fd, deadlineOf(waitMs), &e,
                      [&] { return ossl.SSL_read(ssl_, sink, sizeof sink); });
        if (r > 0)
            continue;
        return e == SSL_ERROR_ZERO_RETURN ? 0 : failed(e);
    }
}

// Waits, at most waitMs and 50 ms, for the end of the peer's stream after its close_notify. A
// close that meets the peer's FIN on its way in may leave it unacknowledged, and the server
// then waits for its retransmission (about 200 ms a file, vsftpd over loopback;
// bench/RESULTS.md); once the FIN is read, the close has nothing left to meet. A server's FIN
// follows its close_notify at once; one that keeps the connection open costs the 50 ms.
void TlsTransport::awaitFin(int fd, int waitMs) {
    constexpr int MOST = 50;
    long deadline = nowMs() + (waitMs >= 0 && waitMs < MOST ? waitMs : MOST);
    char sink[512];
    for (;;) {
        ssize_t r = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return;
        if (r > 0)
            continue; // nothing may follow a close_notify; dropped, as awaitEnd drops it
        long left = deadline - nowMs();
        struct pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || pollRetry(&p, 1, static_cast<int>(left)) <= 0)
            return;
    }
}

// Returns the stack's error number for a handshake that failed with err, with reason set.
int16_t TlsTransport::handshakeError(int err) {
    long vr = ossl.SSL_get_verify_result(ssl_);
    if (pin_ == PinOutcome::MISSED) {
        setReason("certificate verify failed: public key matches no pin in VELKFTP_TLS_PIN");
        return NOV_ETLSTRUST;
    }
    if (vr != X509_V_OK) {
        setReason("certificate verify failed: ", ossl.X509_verify_cert_error_string(vr));
        return NOV_ETLSTRUST;
    }
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        setBrokenReason(errno == ETIMEDOUT ? "timed out" : std::strerror(errno));
        return NOV_ETLS;
    }
    unsigned long e = ossl.ERR_peek_error();
    // the end of the stream comes as ZERO_RETURN: see the context's options
    if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0) ||
        (e != 0 && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
        setBrokenReason("the server closed the connection");
    } else if (err == SSL_ERROR_SYSCALL && e == 0) {
        setBrokenReason(std::strerror(errno));
    } else {
        setReason(queuedReason("handshake failed"));
    }
    return NOV_ETLS;
}

int16_t TlsTransport::start(int fd, const char *name, bool forData, int16_t secs) {
    SSL_CTX *c = tlsContext.get();
    if (c == nullptr)
        return NOV_ETLSLOCAL;
    SSL *ssl = ossl.SSL_new(c);
    if (ssl == nullptr || ossl.SSL_set_fd(ssl, fd) != 1 || !setNonBlocking(fd, true)) {
        setReason("TLS cannot start: ", queuedReason(std::strerror(errno)));
        ossl.SSL_free(ssl);
        return NOV_ETLS;
    }
    ssl_ = ssl;
    ended_ = false;
    pin_ = PinOutcome::NONE;
    forgetCertNames();
    ossl.SSL_set_ex_data(ssl, 0, this); // for the pins' verdict
    ossl.SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    char bare[64];
    if (ipLiteral(name, bare, sizeof bare)) {
        ossl.X509_VERIFY_PARAM_set1_ip_asc(ossl.SSL_get0_param(ssl), bare);
    } else {
        ossl.SSL_set1_host(ssl, name);
        ossl.SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                      const_cast<char *>(name));
    }
    if (forData) {
        if (SSL_SESSION *session = tlsContext.resumable())
            ossl.SSL_set_session(ssl, session);
        // Bulk data: one system read may fetch several records. Never on a control connection,
        // where CCC hands the stream back in clear text after the peer's close_notify.
        ossl.SSL_set_read_ahead(ssl, 1);
        tlsContext.offerGroupFirst(ssl);
    } else {
        tlsContext.watchGroups(ssl);
    }
    int e = 0;
    if (retry(ssl, fd, deadlineOf(msOf(secs)), &e, [&] { return ossl.SSL_connect(ssl); }) == 1) {
        if (!forData)
            tlsContext.noteGroup(ssl);
        return 0;
    }
    if (!forData)
        ossl.SSL_set_msg_callback(ssl, nullptr);
    int16_t err = handshakeError(e);
    freeSsl();
    setNonBlocking(fd, false);
    return err;
}

int16_t TlsTransport::stop(int fd, int16_t secs) {
    int e = 0;
    // The first call sends our close_notify, the next ones wait for the peer's.
    int r = retry(ssl_, fd, deadlineOf(msOf(secs)), &e, [&] {
        int done;
        while ((done = ossl.SSL_shutdown(ssl_)) == 0) {
        }
        return done;
    });
    if (r != 1) {
        bool closed = e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
            setBrokenReason(errno == ETIMEDOUT ? "timed out" : std::strerror(errno));
        else if (closed)
            setBrokenReason("the server closed the connection");
        else
            setReason(queuedReason("shutdown failed"));
        return NOV_ETLS;
    }
    freeSsl();
    return 0;
}

const char *TlsTransport::info(bool withCipher) const {
    static char text[128];
    const char *version = ossl.SSL_get_version(ssl_);
    const char *cipher = ossl.SSL_CIPHER_get_name(ossl.SSL_get_current_cipher(ssl_));
    text[0] = '\0';
    std::strncat(text, version, 40);
    if (withCipher) {
        std::strcat(text, ", ");
        std::strncat(text, cipher, 80);
    }
    return text;
}

bool TlsTransport::resumed() const {
    return ossl.SSL_session_reused(ssl_) == 1;
}

int16_t sotlsstart(int16_t s, const char *name, bool forData, int16_t secs) {
    Slot *sl = slotOf(s);
    if (sl == nullptr)
        return fail(NOV_ENOTSOCK);
    if (sl->tp->tls() != nullptr) {
        setReason("TLS is already active");
        return fail(NOV_ETLS);
    }
    // the local settings are judged before anything of the peer's
    if (tlsContext.get() == nullptr)
        return fail(NOV_ETLSLOCAL);
    if (!quietBefore(sl)) {
        setReason("the server sent data before the TLS handshake");
        return fail(NOV_ETLS);
    }
    int16_t err = tls[s].start(sl->fd, name, forData, secs);
    if (err != 0)
        return fail(err);
    sl->tp = &tls[s];
    return 0;
}

int16_t sotlsstop(int16_t s, int16_t secs) {
    Slot *sl = slotOf(s);
    if (sl == nullptr)
        return fail(NOV_ENOTSOCK);
    TlsTransport *t = sl->tp->tls();
    if (t == nullptr) {
        setReason("TLS is not active");
        return fail(NOV_ETLS);
    }
    int16_t err = t->stop(sl->fd, secs);
    if (err != 0)
        return fail(err);
    sl->tp = &plainTransport();
    if (!setNonBlocking(sl->fd, false))
        return failSys();
    return 0;
}

const char *sotlsinfo(int16_t s, bool withCipher) {
    TlsTransport *t = tlsOf(s);
    return t != nullptr ? t->info(withCipher) : nullptr;
}

bool sotlsresumed(int16_t s) {
    TlsTransport *t = tlsOf(s);
    return t != nullptr && t->resumed();
}

bool sotlspinned(int16_t s) {
    TlsTransport *t = tlsOf(s);
    return t != nullptr && t->pinned();
}

} // namespace nov
