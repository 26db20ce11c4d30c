// The layer's TLS room, shared by its two files: the context that every TLS connection is held
// to (tlsctx.cpp) and the transport of one connection (tls.cpp). Not for the client.
#ifndef VELKFTP_NET_TLS_H
#define VELKFTP_NET_TLS_H

#include <cstddef>
#include <cstdint>

#include "net/openssl.h"
#include "net/transport.h"

namespace nov {

// Bytes one system read of a protected data connection may fetch at once.
constexpr size_t TLS_READAHEAD = 64 * 1024;

// Sets the printable reason of the last TLS failure to the texts (nulls skipped) one after
// another; tlsreason() gives it.
void setReason(const char *a, const char *b = nullptr, const char *c = nullptr,
               const char *d = nullptr);
// Sets the reason as setReason does, for a failure of the connection rather than of TLS (a
// time-out, the peer's close, a reset): nov::tlsbroken() then tells so.
void setBrokenReason(const char *text);
// Forgets the certificate names the last handshake noted (see nov::tlscertnames).
void forgetCertNames();
// Returns OpenSSL's text for the first error it queued, or fallback when there is none.
const char *queuedReason(const char *fallback);

// How a handshake's peer key met the pins.
enum class PinOutcome : int8_t { NONE, MATCHED, MISSED };

// Trust for every TLS connection: the system's trust store, the public-key pins, the client
// certificate and key, and the sessions that data connections resume.
class TlsContext {
  public:
    // Takes the settings of every later handshake (see nov::tlsconfig); checks nothing yet.
    void configure(const char *certFile, const char *keyFile, const char *pins);
    // Returns the OpenSSL context, made at the first call; null with the reason set when the
    // local settings cannot be used.
    SSL_CTX *get();
    // Returns the newest kept session that can still be resumed, or null.
    SSL_SESSION *resumable();
    // Watches the handshake of ssl, a control connection's, for the groups its hello offers.
    void watchGroups(SSL *ssl);
    // Remembers the key exchange group that the handshake of ssl agreed, and stops watching.
    void noteGroup(SSL *ssl);
    // Puts the remembered group first in the groups ssl offers, the others in the order the
    // control connection offered them: a client sends a key share for its first group alone.
    void offerGroupFirst(SSL *ssl);
    // Calls each(path, false, arg) for the client certificate and key files that are set.
    void files(void (*each)(const char *path, bool directory, void *arg), void *arg) const;

  private:
    static constexpr int MAXPINS = 16;
    static constexpr int PINLEN = 32; // SHA-256
    static constexpr int KEPT = 4;

    SSL_CTX *ctx_ = nullptr;
    const char *certFile_ = nullptr;
    const char *keyFile_ = nullptr;
    const char *pinText_ = nullptr;
    unsigned char pins_[MAXPINS][PINLEN];
    int npins_ = 0;
    SSL_SESSION *kept_[KEPT] = {}; // the newest sessions any connection was handed, newest last
    static constexpr int MAXGROUPS = 64;
    int group_ = 0;               // the NID of the group the control connection agreed, 0: none
    uint16_t offered_[MAXGROUPS]; // the groups its hello offered, as TLS numbers them
    int noffered_ = 0;

    bool parsePins();
    bool loadClientCert(SSL_CTX *c);
    bool pinMatches(X509 *cert);
    static int verifyPeer(int ok, X509_STORE_CTX *x);
    static int keepSession(SSL *ssl, SSL_SESSION *session);
    static void watchHello(int write, int version, int type, const void *buf, size_t len, SSL *ssl,
                           void *arg);
};

extern TlsContext tlsContext;

// TLS over one slot's descriptor: its OpenSSL connection, whether its stream has ended, and
// how its handshake went. The descriptor is non-blocking; every wait goes through the layer's
// poll.
class TlsTransport final : public Transport {
  public:
    long recv(int fd, char *buf, size_t len, int waitMs) override;
    long recvNow(int fd, char *buf, size_t len) override;
    long send(int fd, const char *buf, size_t len, bool wait, int waitMs) override;
    long sendBatch(int fd, const char *buf, size_t len) override;
    size_t pending(int fd) const override;
    long peek(int fd, char *buf, size_t len) override;
    int close(int fd, int waitMs, bool awaitPeer) override;
    void abort(int fd) override;
    TlsTransport *tls() override { return this; }

    // Returns 0 once a client handshake on fd has ended well, verifying the peer for name,
    // all its waits bounded by secs (negative: none); else the stack's error number with the
    // reason set. A data connection (forData) offers the newest resumable session.
    int16_t start(int fd, const char *name, bool forData, int16_t secs);
    // Returns 0 once TLS has ended both ways on fd, its waits bounded by secs; else NOV_ETLS
    // with the reason set. The transport is free then.
    int16_t stop(int fd, int16_t secs);
    // Returns a static text of the protocol version and, withCipher, the cipher.
    const char *info(bool withCipher) const;
    // Returns true when the handshake resumed an earlier session.
    bool resumed() const;
    // Returns true when the peer's key was accepted by a pin.
    bool pinned() const { return pin_ == PinOutcome::MATCHED; }
    // Records how the peer's key met the pins; called while the handshake verifies it.
    void notePin(PinOutcome outcome) { pin_ = outcome; }

  private:
    SSL *ssl_ = nullptr;
    bool ended_ = false; // a read met the end or a failure: every later recv returns at once
    PinOutcome pin_ = PinOutcome::NONE;

    int more(char *buf, int n);
    void takeWaiting();
    long sendCloseNotify(int fd, int waitMs, bool must);
    long awaitEnd(int fd, int waitMs);
    void awaitFin(int fd, int waitMs);
    int16_t handshakeError(int err);
    void freeSsl();
};

} // namespace nov

#endif
