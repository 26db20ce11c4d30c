// The transport seam: the one place where bytes meet a system descriptor. The slots' buffering
// and readiness logic run above it, so a transport that encrypts takes the plain one's place
// without the client's logic noticing.
#ifndef VELKFTP_NET_TRANSPORT_H
#define VELKFTP_NET_TRANSPORT_H

#include <cstddef>

namespace nov {

class TlsTransport;

class Transport {
  public:
    // Returns bytes read (1 or more), 0 at the end of the stream, -1 with errno set. Blocks
    // until the system has something; a transport that must wait for more than the system
    // has (a whole record) bounds each such wait by waitMs (-1: no limit), ETIMEDOUT after.
    virtual long recv(int fd, char *buf, size_t len, int waitMs) = 0;
    // As recv, in one try that never waits: -1 with EAGAIN when nothing can be read now.
    virtual long recvNow(int fd, char *buf, size_t len) = 0;
    // Returns bytes taken, -1 with errno set. Without wait it never blocks: EAGAIN when
    // nothing can be taken now. With wait, a transport of its own buffering bounds each wait
    // by waitMs.
    virtual long send(int fd, const char *buf, size_t len, bool wait, int waitMs) = 0;
    // As send with wait, for bytes that the next send continues at once (a command's text before
    // its line end): a transport may hold them back to send both in one segment.
    virtual long sendMore(int fd, const char *buf, size_t len, int waitMs) {
        return send(fd, buf, len, true, waitMs);
    }
    // Sends, without waiting, what of a batch of len bytes goes well now: a transport that
    // frames its data (TLS records) sends whole frames only, since the peer pays per frame,
    // whatever its size. Returns bytes taken, 0 when it holds all of them back for more, -1
    // with errno set (EAGAIN: nothing can be taken now).
    virtual long sendBatch(int fd, const char *buf, size_t len) = 0;
    // Returns bytes the transport holds that a recv can deliver without the system.
    virtual size_t pending(int fd) const = 0;
    // Returns up to len bytes that have arrived on fd and not been read, without taking them or
    // waiting: 0 at the end of the stream, -1 with errno set (EAGAIN: none).
    virtual long peek(int fd, char *buf, size_t len) = 0;
    // Ends the stream in order and frees the descriptor; returns 0, or -1 with errno set.
    // With awaitPeer the end waits (each wait bounded by waitMs) for the peer's own end first,
    // so that nothing it still sends is left unread when the descriptor goes.
    virtual int close(int fd, int waitMs, bool awaitPeer) = 0;
    // Drops the connection with a reset and frees the descriptor and the transport's state.
    virtual void abort(int fd) = 0;
    // Returns the TLS transport this is, or null for plain TCP.
    virtual TlsTransport *tls() { return nullptr; }

  protected:
    // Transports live as long as the program and are never deleted through this interface,
    // which keeps the program free of the C++ runtime's operator delete.
    ~Transport() = default;
};

// Returns the transport of plain TCP, shared by every plain connection. Its abort is safe in a
// signal handler.
Transport &plainTransport();

} // namespace nov

#endif
