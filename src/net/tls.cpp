// TLS over the slots: one transport per slot holding its OpenSSL connection, the context every
// connection shares (trust store, client certificate, pins) and the session data connections
// resume. A TLS descriptor is non-blocking; every wait goes through the layer's poll.
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "net/layer.h"
#include "net/openssl.h"

namespace nov {

namespace {

constexpr int MAXPINS = 16;
constexpr int PINLEN = 32; // SHA-256
constexpr size_t READAHEAD = 64 * 1024;

SSL_CTX *ctx;
const char *certFile;
const char *keyFile;
const char *pinText;
unsigned char pins[MAXPINS][PINLEN];
int npins;
constexpr int KEPT = 4;
SSL_SESSION *kept[KEPT]; // the newest sessions any connection was handed, newest last
bool pinMatched;      // the last handshake's key was accepted by a pin
bool pinMissed;       // the last handshake's key matched no pin
char reason[320];

// Appends the printable bytes of text to reason, the rest as '?'.
void addReason(const char *text) {
    size_t n = std::strlen(reason);
    for (; *text != '\0' && n < sizeof reason - 1; ++text)
        reason[n++] = (*text >= 32 && *text <= 126) ? *text : '?';
    reason[n] = '\0';
}

// Sets reason to the concatenation of up to four texts (nulls skipped).
void setReason(const char *a, const char *b = nullptr, const char *c = nullptr,
               const char *d = nullptr) {
    const char *parts[] = {a, b, c, d};
    reason[0] = '\0';
    for (const char *t : parts)
        if (t != nullptr)
            addReason(t);
}

// Returns OpenSSL's text for the first error it queued, or fallback when there is none.
const char *queuedReason(const char *fallback) {
    unsigned long e = ERR_peek_error();
    const char *text = e != 0 ? ERR_reason_error_string(e) : nullptr;
    return text != nullptr ? text : fallback;
}

// Returns true once fd is ready for what OpenSSL asked for (err, from SSL_get_error); false
// with errno set when waitMs passed (ETIMEDOUT) or the wait failed.
bool waitFor(int fd, int err, int waitMs) {
    struct pollfd p = {fd, static_cast<short>(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    int r = pollRetry(&p, 1, waitMs);
    if (r == 0)
        errno = ETIMEDOUT;
    return r > 0;
}

// Returns -1 with errno set for a failed OpenSSL call whose SSL_get_error was err.
// Returns true when the OpenSSL call that gave err (SSL_get_error's) is to be made again, once
// fd is ready for it; false with errno set when it failed or the wait passed. A failure of TLS
// itself (an alert, a bad record) leaves EPROTO, which the layer reports as NOV_ETLS with its
// reason; one of the system's keeps the system's errno.
bool again(int fd, int err, int waitMs) {
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
        return waitFor(fd, err, waitMs);
    if (err != SSL_ERROR_SYSCALL || errno == 0) {
        setReason(queuedReason("the connection broke"));
        errno = EPROTO;
    }
    return false;
}

// Frees a connection's OpenSSL state.
void freeSsl(SSL *&ssl) {
    SSL_free(ssl);
    ssl = nullptr;
}

class TlsTransport final : public Transport {
  public:
    SSL *ssl = nullptr;
    bool ended = false; // a read met the end or a failure: every later recv returns at once

    long recv(int fd, char *buf, size_t len, int waitMs) override {
        int n = len > INT_MAX ? INT_MAX : static_cast<int>(len);
        for (;;) {
            ERR_clear_error();
            int r = SSL_read(ssl, buf, n);
            if (r > 0)
                return r + more(buf + r, n - r);
            int e = SSL_get_error(ssl, r);
            if (e == SSL_ERROR_ZERO_RETURN) {
                ended = true;
                return 0; // close_notify, or the end of the stream: see the context's options
            }
            if (!again(fd, e, waitMs)) {
                ended = errno != ETIMEDOUT;
                return -1;
            }
        }
    }

    long send(int fd, const char *buf, size_t len, bool wait, int waitMs) override {
        if (len == 0)
            return 0;
        int n = len > INT_MAX ? INT_MAX : static_cast<int>(len);
        for (;;) {
            ERR_clear_error();
            int r = SSL_write(ssl, buf, n);
            if (r > 0)
                return r;
            int e = SSL_get_error(ssl, r);
            if (!wait && (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ)) {
                // the record stays with OpenSSL; the next send offers the same bytes again
                errno = EAGAIN;
                return -1;
            }
            if (!again(fd, e, waitMs))
                return -1;
        }
    }

    size_t pending(int) const override {
        int n = SSL_pending(ssl);
        if (n > 0)
            return static_cast<size_t>(n);
        // The peer's close_notify, taken along with the last records or by an earlier read:
        // a server that waits for ours before it closes would leave the wait without an end.
        if (ended)
            return 1;
        // a record read ahead but not yet decrypted
        return SSL_has_pending(ssl) ? 1 : 0;
    }

    size_t frame() const override { return SSL3_RT_MAX_PLAIN_LENGTH; }

    int close(int fd, int waitMs, bool awaitPeer) override {
        long result = 0;
        if (awaitPeer)
            takeWaiting();
        if ((SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) == 0)
            result = sendCloseNotify(fd, waitMs, awaitPeer);
        if (awaitPeer && result == 0) {
            // A peer that still sends (TLS 1.3 session tickets) and finds the stream closed
            // unread gets a reset, and a reset makes a server drop the upload.
            ::shutdown(fd, SHUT_WR);
            result = awaitEnd(fd, waitMs);
        }
        int saved = errno;
        freeSsl(ssl);
        if (::close(fd) != 0 && result == 0)
            return -1;
        errno = saved;
        return result == 0 ? 0 : -1;
    }

    void abort(int fd) override {
        freeSsl(ssl);
        plainTransport().abort(fd);
    }

  private:
    // Returns the bytes of the records already read ahead that fit into n more bytes at buf:
    // one call of ours then takes several records without asking the system again. What ends
    // the stream, or breaks it, is left for the next call to report.
    int more(char *buf, int n) {
        int got = 0;
        while (got < n && SSL_has_pending(ssl) == 1) {
            ERR_clear_error();
            int r = SSL_read(ssl, buf + got, n - got);
            if (r <= 0) {
                int e = SSL_get_error(ssl, r);
                ended = e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
                break;
            }
            got += r;
        }
        return got;
    }

    // Takes the records that have already arrived, without waiting: the session tickets a
    // server sends after the handshake count only when read before our close_notify.
    void takeWaiting() {
        char sink[4096];
        for (;;) {
            ERR_clear_error();
            if (SSL_read(ssl, sink, sizeof sink) <= 0)
                return;
        }
    }

    // Returns 0 once close_notify has gone, -1 with errno set when it could not go. Only a
    // close that must be whole (must) waits for room; otherwise one try is enough.
    long sendCloseNotify(int fd, int waitMs, bool must) {
        for (;;) {
            ERR_clear_error();
            int r = SSL_shutdown(ssl);
            if (r >= 0)
                return 0;
            if (!must)
                return 0;
            if (!again(fd, SSL_get_error(ssl, r), waitMs))
                return -1;
        }
    }

    // Returns 0 at the peer's close_notify or the end of its stream, -1 with errno set when a
    // wait passed or the connection broke. What the peer still sends is dropped.
    long awaitEnd(int fd, int waitMs) {
        char sink[4096];
        for (;;) {
            ERR_clear_error();
            int r = SSL_read(ssl, sink, sizeof sink);
            if (r > 0)
                continue;
            int e = SSL_get_error(ssl, r);
            if (e == SSL_ERROR_ZERO_RETURN)
                return 0;
            if (!again(fd, e, waitMs))
                return -1;
        }
    }
};

TlsTransport tls[NOV_MAXSOCK];

// Returns 1 when cert's public key matches one of the pins.
bool pinMatches(X509 *cert) {
    unsigned char *der = nullptr;
    int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    if (len <= 0)
        return false;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    bool ok = EVP_Digest(der, static_cast<size_t>(len), md, &mdLen, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    for (int i = 0; ok && i < npins; ++i)
        if (mdLen == PINLEN && std::memcmp(md, pins[i], PINLEN) == 0)
            return true;
    return false;
}

// With pins, the server's own key decides, whatever the chain and the name say.
int verifyPeer(int ok, X509_STORE_CTX *x) {
    if (npins == 0)
        return ok;
    if (X509_STORE_CTX_get_error_depth(x) > 0)
        return 1;
    X509 *cert = X509_STORE_CTX_get_current_cert(x);
    if (cert != nullptr && pinMatches(cert)) {
        X509_STORE_CTX_set_error(x, X509_V_OK);
        pinMatched = true;
        return 1;
    }
    pinMissed = true;
    X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

// Keeps the newest sessions. With TLS 1.3 they arrive after the handshake, and a ticket is good
// for one resumption: a connection that resumed and then ends before it reads its fresh tickets
// (an empty upload) leaves a spent one, and the next connection takes an older ticket.
int keepSession(SSL *, SSL_SESSION *session) {
    if (kept[0] != nullptr)
        SSL_SESSION_free(kept[0]);
    for (int i = 1; i < KEPT; ++i)
        kept[i - 1] = kept[i];
    kept[KEPT - 1] = session;
    return 1;
}

// Returns the newest kept session that can still be resumed, or null.
SSL_SESSION *resumable() {
    for (int i = KEPT - 1; i >= 0; --i)
        if (kept[i] != nullptr && SSL_SESSION_is_resumable(kept[i]) == 1)
            return kept[i];
    return nullptr;
}

// Nothing may prompt for a passphrase in an unattended run: an encrypted key is unusable.
int noPassphrase(char *, int, int, void *) {
    return 0;
}

// Returns true after storing the pins of pinText; false with reason set for a malformed one, too
// many, or a list that is set and holds none: that must never turn pinning off.
bool parsePins() {
    npins = 0;
    if (pinText == nullptr)
        return true;
    const char *p = pinText;
    while (*p != '\0') {
        while (*p == ' ' || *p == ';')
            ++p;
        const char *end = p;
        while (*end != '\0' && *end != ';')
            ++end;
        const char *last = end;
        while (last > p && last[-1] == ' ')
            --last;
        if (last == p)
            break;
        size_t n = static_cast<size_t>(last - p);
        char item[128];
        if (npins == MAXPINS) {
            setReason("VELKFTP_TLS_PIN cannot be used: it holds more than 16 pins");
            return false;
        }
        bool ok = n < sizeof item && n == 8 + 44 && std::strncmp(p, "sha256//", 8) == 0;
        if (n < sizeof item) {
            std::memcpy(item, p, n);
            item[n] = '\0';
        } else {
            std::memcpy(item, p, sizeof item - 4);
            std::strcpy(item + sizeof item - 4, "...");
        }
        unsigned char raw[48];
        // 44 characters of base64, the last one '=', hold exactly 32 bytes
        if (ok && (item[51] != '=' || item[50] == '=' ||
                   EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char *>(item + 8), 44) != 33))
            ok = false;
        if (!ok) {
            setReason("VELKFTP_TLS_PIN cannot be used: [", item, "] is not sha256//<base64>");
            return false;
        }
        std::memcpy(pins[npins++], raw, PINLEN);
        p = end;
    }
    if (npins == 0) {
        setReason("VELKFTP_TLS_PIN cannot be used: it holds no pins");
        return false;
    }
    return true;
}

// Returns true when path is a regular file that can be opened for reading; false with reason
// set to what names it. The open never waits, as a FIFO's would for a writer.
bool readable(const char *what, const char *path) {
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        setReason(what, path, "] cannot be used: ", std::strerror(errno));
        return false;
    }
    struct stat st;
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular)
        setReason(what, path, "] cannot be used: not a regular file");
    return regular;
}

// Returns true once c holds the client certificate and key; false with reason set.
bool loadClientCert(SSL_CTX *c) {
    const char *certWhat = "TLS client certificate [";
    const char *keyWhat = "TLS client key [";
    if (certFile == nullptr) {
        if (keyFile == nullptr)
            return true;
        setReason(keyWhat, keyFile, "] cannot be used: no client certificate is set");
        return false;
    }
    const char *key = keyFile != nullptr ? keyFile : certFile;
    if (!readable(certWhat, certFile) || !readable(keyWhat, key))
        return false;
    if (SSL_CTX_use_certificate_chain_file(c, certFile) != 1) {
        setReason(certWhat, certFile, "] cannot be used: ", queuedReason("not a PEM certificate"));
        return false;
    }
    ERR_clear_error();
    if (SSL_CTX_use_PrivateKey_file(c, key, SSL_FILETYPE_PEM) != 1) {
        setReason(keyWhat, key, "] cannot be used: ", queuedReason("not a PEM key"));
        return false;
    }
    if (SSL_CTX_check_private_key(c) != 1) {
        setReason(keyWhat, key, "] cannot be used: it does not match the certificate");
        return false;
    }
    return true;
}

// Returns the shared context, made at the first handshake; null with reason set when the local
// settings cannot be used.
SSL_CTX *context() {
    if (ctx != nullptr)
        return ctx;
    const char *why = nullptr;
    if (!osslLoad(&why)) {
        setReason("TLS cannot start: ", why);
        return nullptr;
    }
    ERR_clear_error();
    if (!parsePins())
        return nullptr;
    SSL_CTX *c = SSL_CTX_new(TLS_client_method());
    if (c == nullptr) {
        setReason("TLS cannot start: ", queuedReason("out of memory"));
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    // Many servers end a data connection without close_notify: the end of the stream is then
    // the end, and the reply on the protected control connection proves the file whole.
    SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_default_read_buffer_len(c, READAHEAD);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, verifyPeer);
    SSL_CTX_set_default_verify_paths(c);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(c, keepSession);
    SSL_CTX_set_default_passwd_cb(c, noPassphrase);
    if (!loadClientCert(c)) {
        SSL_CTX_free(c);
        return nullptr;
    }
    ctx = c;
    return ctx;
}

// Returns true when nothing but one LF came in on sl before its handshake, and takes the LF.
// Anything else was sent before the server could know our hello: an injection, never to be
// taken for the server's own protected words.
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
    ssize_t n = ::recv(sl->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 1 && c == '\n' && !lf) {
        ::recv(sl->fd, &c, 1, MSG_DONTWAIT);
        n = ::recv(sl->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    }
    return n <= 0; // the end of the stream is for the handshake to report
}

// Returns the stack's error number for a failed handshake, with reason set.
int16_t handshakeError(SSL *ssl, int err) {
    long vr = SSL_get_verify_result(ssl);
    if (pinMissed) {
        setReason("certificate verify failed: public key matches no pin in VELKFTP_TLS_PIN");
        return NOV_ETLSTRUST;
    }
    if (vr != X509_V_OK) {
        setReason("certificate verify failed: ", X509_verify_cert_error_string(vr));
        return NOV_ETLSTRUST;
    }
    unsigned long e = ERR_peek_error();
    // the end of the stream comes as ZERO_RETURN: see the context's options
    if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0) ||
        (e != 0 && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
        setReason("the server closed the connection");
    } else if (err == SSL_ERROR_SYSCALL && e == 0) {
        setReason(std::strerror(errno));
    } else {
        setReason(queuedReason("handshake failed"));
    }
    return NOV_ETLS;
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

// Returns the deadline (monotonic ms) of a wait of secs seconds, -1 for none (a negative secs).
// 0 is no waiting at all, as for every other wait: only what is ready at once goes.
long deadlineOf(int16_t secs) {
    return secs >= 0 ? nowMs() + secs * 1000L : -1;
}

// Returns true once fd is ready for what OpenSSL asked for (err) before deadline (-1: none);
// false with reason set when the deadline passed or the wait failed.
bool waitBefore(int fd, int err, long deadline) {
    long left = deadline < 0 ? -1 : deadline - nowMs();
    if (deadline >= 0 && left < 0)
        left = 0;
    if (waitFor(fd, err, static_cast<int>(left)))
        return true;
    setReason(errno == ETIMEDOUT ? "timed out" : std::strerror(errno));
    return false;
}

// Returns 0 once the handshake on fd has ended well, else the stack's error number.
int16_t handshake(SSL *ssl, int fd, int16_t secs) {
    long deadline = deadlineOf(secs);
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int r = SSL_connect(ssl);
        if (r == 1)
            return 0;
        int e = SSL_get_error(ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
            return handshakeError(ssl, e);
        if (!waitBefore(fd, e, deadline))
            return NOV_ETLS;
    }
}

} // namespace

void tlsconfig(const char *cert, const char *key, const char *pinList) {
    certFile = cert;
    keyFile = key;
    pinText = pinList;
}

int16_t sotlsstart(int16_t s, const char *name, bool forData, int16_t secs) {
    Slot *sl = slotOf(s);
    if (sl == nullptr)
        return fail(NOV_ENOTSOCK);
    if (sl->tp != &plainTransport()) {
        setReason("TLS is already active");
        return fail(NOV_ETLS);
    }
    SSL_CTX *c = context();
    if (c == nullptr)
        return fail(NOV_ETLSLOCAL);
    if (!quietBefore(sl)) {
        setReason("the server sent data before the TLS handshake");
        return fail(NOV_ETLS);
    }
    SSL *ssl = SSL_new(c);
    if (ssl == nullptr || SSL_set_fd(ssl, sl->fd) != 1 || !setNonBlocking(sl->fd, true)) {
        setReason("TLS cannot start: ", queuedReason(std::strerror(errno)));
        SSL_free(ssl);
        return fail(NOV_ETLS);
    }
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    char bare[64];
    if (ipLiteral(name, bare, sizeof bare)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), bare);
    } else {
        SSL_set1_host(ssl, name);
        SSL_set_tlsext_host_name(ssl, name);
    }
    if (forData) {
        if (SSL_SESSION *session = resumable())
            SSL_set_session(ssl, session);
        // Bulk data: one system read may fetch several records. Never on a control connection,
        // where CCC hands the stream back in clear text after the peer's close_notify.
        SSL_set_read_ahead(ssl, 1);
    }
    pinMatched = pinMissed = false;
    // the handshake's wait is the last wait: it bounds the sends and the close that follow,
    // also on a stream that no readiness wait names before its end (an empty upload)
    sl->timeoutMs = secs >= 0 ? secs * 1000 : -1;
    int16_t err = handshake(ssl, sl->fd, secs);
    if (err != 0) {
        freeSsl(ssl);
        setNonBlocking(sl->fd, false);
        return fail(err);
    }
    tls[s].ssl = ssl;
    tls[s].ended = false;
    sl->tp = &tls[s];
    return 0;
}

int16_t sotlsstop(int16_t s, int16_t secs) {
    Slot *sl = slotOf(s);
    if (sl == nullptr)
        return fail(NOV_ENOTSOCK);
    if (sl->tp != &tls[s]) {
        setReason("TLS is not active");
        return fail(NOV_ETLS);
    }
    SSL *ssl = tls[s].ssl;
    long deadline = deadlineOf(secs);
    // The first call sends our close_notify, the next ones wait for the peer's.
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int r = SSL_shutdown(ssl);
        if (r == 1)
            break;
        if (r == 0)
            continue;
        int e = SSL_get_error(ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            bool closed = e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0);
            setReason(closed ? "the server closed the connection" : queuedReason("shutdown failed"));
            return fail(NOV_ETLS);
        }
        if (!waitBefore(sl->fd, e, deadline))
            return fail(NOV_ETLS);
    }
    freeSsl(tls[s].ssl);
    sl->tp = &plainTransport();
    if (!setNonBlocking(sl->fd, false))
        return failSys();
    return 0;
}

const char *sotlsinfo(int16_t s, bool withCipher) {
    static char info[128];
    Slot *sl = slotOf(s);
    if (sl == nullptr || sl->tp != &tls[s])
        return nullptr;
    const char *version = SSL_get_version(tls[s].ssl);
    const char *cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(tls[s].ssl));
    info[0] = '\0';
    std::strncat(info, version, 40);
    if (withCipher) {
        std::strcat(info, ", ");
        std::strncat(info, cipher, 80);
    }
    return info;
}

bool sotlsresumed(int16_t s) {
    Slot *sl = slotOf(s);
    return sl != nullptr && sl->tp == &tls[s] && SSL_session_reused(tls[s].ssl) == 1;
}

bool tlspinned() {
    return pinMatched;
}

const char *tlsreason() {
    return reason;
}

} // namespace nov
