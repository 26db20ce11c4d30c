// Socket layer: the BSD-style interface the client expects from its TCP/IP stack, over POSIX.
// Descriptors are small slot numbers of our own (1..NOV_MAXSOCK-1; 0 is never handed out),
// whatever the system hands out, so they always fit the 128-bit descriptor sets the client
// builds. Like a real stack it buffers: reads are served from a receive buffer, and data
// writes are gathered into batches that go out when the buffer fills, when the client asks
// (soflush, sopush) or at the close.
#ifndef VELKFTP_NOV_H
#define VELKFTP_NOV_H

#include <cstddef>
#include <cstdint>

namespace nov {

constexpr int16_t NOV_MAXSOCK = 64;

// socket()'s arguments, as the stack numbers them.
constexpr int16_t NOV_AF_INET = 2;
constexpr int16_t NOV_AF_INET6 = 10;
constexpr int16_t NOV_SOCK_STREAM = 1;
constexpr int16_t NOV_IPPROTO_DEFAULT = 0;
// The sizes of sockaddr_in and sockaddr_in6, the address lengths the stack takes.
constexpr int16_t NOV_ADDRLEN = 16;
constexpr int16_t NOV_ADDRLEN6 = 28;

struct in_addr {
    uint32_t s_addr; // network byte order
};

struct sockaddr_in {
    int16_t sin_family;
    uint16_t sin_port; // network byte order
    in_addr sin_addr;
    char sin_zero[8];
};

struct sockaddr_in6 {
    int16_t sin6_family;
    uint16_t sin6_port; // network byte order
    uint32_t sin6_flowinfo;
    uint8_t sin6_addr[16];
    uint32_t sin6_scope_id; // the zone's interface index, 0 for none
};

// An address of either family, as a name or a connection's peer gives it.
struct hostaddr {
    int16_t family;   // NOV_AF_INET or NOV_AF_INET6
    uint8_t addr[16]; // network order; an IPv4 address fills the first 4 bytes
    uint32_t scope;   // IPv6 zone (interface index), 0 for none
};

struct fd_set {
    int32_t fds_bits[4];
};

struct timeval {
    int32_t tv_sec;
    int32_t tv_usec;
};

// Error numbers, as the stack numbers them (BSD numbering for 35..65).
enum : int16_t {
    NOV_EBADF = 9,
    NOV_EWOULDBLOCK = 35,
    NOV_EINVAL = 22,
    NOV_EPIPE = 32,
    NOV_ENOTSOCK = 38,
    NOV_EPROTONOSUPPORT = 43,
    NOV_ECONNRESET = 54,
    NOV_ETIMEDOUT = 60,
    NOV_ECONNREFUSED = 61,
    NOV_ENORCB = 69,
    NOV_EHOSTNOTFOUND = 1001, // outside the text table on purpose, like the TLS ones
    NOV_ETLS = 1002,          // a TLS handshake or shutdown failed; tlsreason() says why
    NOV_ETLSTRUST = 1003,     // the peer's certificate is not trusted (chain, name or pin)
    NOV_ETLSLOCAL = 1004,     // the local certificate, key or pins cannot be used
};

// Error number of the last failed call.
extern int16_t soerrno;

// Returns nonzero when an IPv4 TCP socket can be created, 0 when not.
int16_t loaded();
// Returns a new descriptor of domain NOV_AF_INET or NOV_AF_INET6, or -1 with soerrno set.
int16_t socket(int16_t domain, int16_t type, int16_t protocol);
// Stores in out up to max addresses that text names, in the resolver's order, and returns how
// many: a dotted IPv4 text, an IPv6 literal with or without brackets (a zone after '%'), or a
// host name of either family. Returns 0 with soerrno NOV_EHOSTNOTFOUND when it names none.
int16_t rhosts(const char *text, hostaddr *out, int16_t max);
uint16_t htons(uint16_t v);
void bzero(void *p, int16_t len);
// Returns a static text of the address in its usual form (dotted, or IPv6 with its zone),
// replaced by the next call.
const char *addrtext(const hostaddr &a);
// Returns 0 once connected, -1 with soerrno set. The address is a sockaddr_in (len
// NOV_ADDRLEN) or a sockaddr_in6 (NOV_ADDRLEN6) passed as one, of the descriptor's own family
// (NOV_EINVAL otherwise). A positive secs bounds the wait for the connection (NOV_ETIMEDOUT
// when it passes); otherwise the system's own limit applies.
int16_t connect(int16_t s, sockaddr_in *addr, int16_t len, int16_t secs = -1);
// Returns the count of ready descriptors, 0 when the time-out passed, -1 with soerrno set.
int16_t select(int16_t nfds, fd_set *rd, fd_set *wr, fd_set *ex, timeval *tv);
// Every call below that may wait takes secs, which bounds each of its waits: 0 lets none wait,
// a negative secs waits without a limit.

// Returns bytes read (1 or more), 0 when the peer has closed, -1 with soerrno set. Reads after
// a readiness wait: only a transport that must wait for more than the system has (the rest of
// a TLS record) waits, up to secs.
int16_t soread(int16_t s, char *buf, int16_t len, int16_t secs);
// Returns bytes accepted (possibly fewer than len), -1 with soerrno set: also when the peer has
// reset the connection, found at the write where a connection without buffering would find it.
// A full buffer waits for room up to secs; 0 when it passed.
int16_t sowrite(int16_t s, const char *buf, int16_t len, int16_t secs);
// Returns bytes read into buf (1 to len; a large block is read straight from the system), 0 when
// the peer has closed, -1 with soerrno set. With now, one try that never waits: -1 with
// NOV_EWOULDBLOCK when nothing has come. Otherwise as soread: after a readiness wait.
long soreadblock(int16_t s, char *buf, size_t len, int16_t secs, bool now);
// Sends the len bytes at buf straight to the system (after what earlier writes left buffered),
// each wait for room bounded by secs. Returns 0 once all have gone, else -1 with soerrno set
// (NOV_ETIMEDOUT when a wait passed); *sent is the bytes the system took either way.
int16_t sosendblock(int16_t s, const char *buf, size_t len, int16_t secs, size_t *sent);
// Returns true when nothing has come from the peer of s that a write would meet: no reset, no
// end of its stream (looks without waiting; data the peer sent does not count).
bool sopeerquiet(int16_t s);
// Returns the bytes given to s that its peer has not acknowledged yet: those the layer still
// holds and those in the system's send queue (0 where the system cannot tell).
int64_t sounacked(int16_t s);
// send's flags: the next send continues these bytes at once, and they may wait for it.
constexpr int16_t NOV_MSG_MORE = 0x40;
// Returns bytes accepted, -1 with soerrno set. Goes out at once (with NOV_MSG_MORE: with the
// next send); a plain connection blocks until the system takes it, a TLS one waits up to secs
// for each part of a record.
int16_t send(int16_t s, const char *buf, int16_t len, int16_t flags, int16_t secs);
// Hands the system everything the writes left buffered. Returns 0, or -1 with soerrno set
// (NOV_ETIMEDOUT when a wait passed).
int16_t soflush(int16_t s, int16_t secs);
// The source of the writes has nothing more for now: sends what is buffered, waiting for the
// peer to take it until all is gone or the system descriptor wakeFd (-1: none) turns readable.
// What a failed or passed wait leaves is judged by the next write, soflush or the close.
// Returns 0, or -1 with soerrno set.
int16_t sopush(int16_t s, int wakeFd, int16_t secs);
// Until the close, lets the system reset the connection should the process end, whatever ends
// it: a cut stream must never reach the peer as a whole one. A sender's close (an upload, an
// empty one too) waits for the peer's end; see soclose. Returns 0, or -1.
int16_t soarmreset(int16_t s, bool sender = false);
// Resets every connection that soarmreset armed. Safe to call from a signal handler.
void resetArmed();
// Returns 0, or -1 when data still buffered for sending could not be delivered; then the
// connection is reset rather than closed, so the peer never takes a cut stream for a whole one.
int16_t soclose(int16_t s, int16_t secs);
// Closes s with a reset, dropping what it still holds: for a transfer that failed, so that the
// peer never takes what it got for a whole file. Returns 0, or -1 for an unknown descriptor.
int16_t soabort(int16_t s);
// Turns TCP keepalive on for s: probes after idle seconds without traffic, then every interval
// seconds, count of them unanswered ending the connection. Returns 0, or -1 with soerrno set.
int16_t sokeepalive(int16_t s, int idle, int interval, int count);
// Returns 0 and the peer's address of a connected descriptor, -1 when there is none.
int16_t getpeer(int16_t s, hostaddr *a);
// TLS settings for every later handshake: the client certificate and key files (null: none;
// a null key with a certificate reads the key from the certificate's file) and public-key
// pins, "sha256//<base64>" separated by ';' (null: none). Nothing is checked before the first
// handshake.
void tlsconfig(const char *certFile, const char *keyFile, const char *pins);
// Returns 0 once the settings of tlsconfig can be used (OpenSSL loaded, pins read, client
// certificate and key loaded), -1 with soerrno NOV_ETLSLOCAL and tlsreason() when not.
int16_t tlsprepare();
// Returns 0 once OpenSSL is loaded (for TLS or the report's digest), -1 when it cannot be.
int16_t tlsload();
// Calls each(path, directory, arg) for every file and directory the TLS context reads: the
// trust store's file and hashed directories (from SSL_CERT_FILE and SSL_CERT_DIR, or
// OpenSSL's defaults), the client certificate and key. Nothing without OpenSSL.
void tlsfiles(void (*each)(const char *path, bool directory, void *arg), void *arg);
// Runs a TLS client handshake on s, all its waits bounded by secs (negative: no limit; 0: none
// may wait), verifying
// the peer for name (a host name, also sent as SNI, or an IP literal). A data connection
// (forData) offers the newest resumable session any TLS connection was handed. Bytes already
// received on s count as an attack (NOV_ETLS), a lone LF aside. Returns 0, or -1 with soerrno
// set: NOV_ETLS, NOV_ETLSTRUST or NOV_ETLSLOCAL; tlsreason() gives the reason. Nothing is sent
// on s after a failure.
int16_t sotlsstart(int16_t s, const char *name, bool forData, int16_t secs);
// Ends TLS on s with close_notify both ways, its waits bounded by secs (negative: no limit);
// s then carries clear text. Returns 0, or -1 with soerrno set (NOV_ETLS, tlsreason()).
int16_t sotlsstop(int16_t s, int16_t secs);
// Returns a static text naming the protocol version of s and, withCipher, its cipher
// ("TLSv1.3, TLS_AES_256_GCM_SHA384"); null when s has no TLS.
const char *sotlsinfo(int16_t s, bool withCipher);
// Returns true when the handshake of s resumed an earlier session.
bool sotlsresumed(int16_t s);
// Returns true when the peer's key of s was accepted by a pin, not by the trust store.
bool sotlspinned(int16_t s);
// Returns the printable reason of the last TLS failure.
const char *tlsreason();
// Returns true when the last TLS failure was the connection's (a time-out, the peer's close, a
// reset), which a later try may not meet; false for a fault of TLS itself or of its settings.
bool tlsbroken();
// Returns the DNS names and addresses, separated by ", ", of the certificate that the last
// handshake found made out to another name; empty when none was.
const char *tlscertnames();
// Installs what runs before every wait that really blocks (the console's flush); null for none.
void setBlockHook(void (*hook)());

// Test seam: a non-null hook replaces the real operation, so tests can make the layer fail in
// ways real sockets rarely do.
struct Hooks {
    int16_t (*loaded)();
    int16_t (*socket)(int16_t domain, int16_t type, int16_t protocol);
    int16_t (*connect)(int16_t s, sockaddr_in *addr, int16_t len, int16_t secs);
    int16_t (*select)(int16_t nfds, fd_set *rd, fd_set *wr, fd_set *ex, timeval *tv);
    int16_t (*soread)(int16_t s, char *buf, int16_t len, int16_t secs);
    int16_t (*sowrite)(int16_t s, const char *buf, int16_t len, int16_t secs);
    int16_t (*send)(int16_t s, const char *buf, int16_t len, int16_t flags, int16_t secs);
    int16_t (*soclose)(int16_t s, int16_t secs);
    int16_t (*soflush)(int16_t s, int16_t secs);
    int16_t (*soabort)(int16_t s);
};
extern Hooks hooks;

} // namespace nov

#endif
