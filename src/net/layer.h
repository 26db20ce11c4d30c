// What the socket layer's files share: the slot table, error recording and the blocking wait.
// Not for the client: it sees only nov.h.
#ifndef VELKFTP_NET_LAYER_H
#define VELKFTP_NET_LAYER_H

#include <cstdint>
#include <poll.h>

#include "net/nov.h"
#include "net/transport.h"

namespace nov {

constexpr int RBUF = 512 * 1024;
constexpr int SBUF = 256 * 1024;
constexpr int SEND_BATCH = 64 * 1024;
constexpr int PAGE = 4096;

struct Slot {
    int fd;        // system descriptor, -1 when the slot is free
    int family;    // fd's system address family
    Transport *tp; // how bytes reach fd
    int rhead;     // unread bytes are rbuf[rhead, rtail)
    int rtail;
    int shead; // unsent bytes are sbuf[shead, stail)
    int stail;
    long sent;           // bytes handed to the system so far
    int16_t serr;        // send error met while flushing, reported by the next write or the close
    bool stalled;        // a write wait timed out with data pending
    bool blocked;        // the system refused more data at the last try: wait before trying again
    volatile bool armed; // reset if the process ends before the close
    bool sender;         // this end sends the stream: its close waits for the peer's end
    int16_t rerr;        // a reset met while connecting, reported by the read after the data
    char *rbuf;
    char *sbuf;
};

extern Slot slots[NOV_MAXSOCK];

// Returns the open slot of descriptor s, or null.
Slot *slotOf(int16_t s);
// Returns the lowest free descriptor, or -1 with NOV_ENORCB when every slot is taken.
int16_t freeSlot();
// Makes fd's close a reset (on) or the orderly end of the stream (off); false when refused.
bool setResetOnClose(int fd, bool on);
// Returns the stack's number for a system errno; one without a counterpart stays off the table.
int16_t translate(int e);
// Returns -1 after recording err as the stack's error number.
int16_t fail(int16_t err);
// Returns -1 after recording the system's errno.
int16_t failSys();
// Returns the monotonic clock in milliseconds.
long nowMs();
// Returns the milliseconds of a wait of secs seconds: -1 (no limit) for a negative secs.
inline int msOf(int16_t secs) {
    return secs < 0 ? -1 : secs * 1000;
}
// Returns true when nothing but one LF came in on sl so far, and takes the LF: what a TLS
// handshake must find, since bytes sent before the server could know our hello are an
// injection, never to be taken for the server's own protected words.
bool quietBefore(Slot *sl);
// Returns poll's result, retrying after signals with what is left of timeoutMs (-1: no limit).
// Runs the block hook first: this wait may really block.
int pollRetry(struct pollfd *p, nfds_t n, int timeoutMs);
// Sends what the slot holds without blocking, as a batch (see Transport::sendBatch) or all of
// it; returns false on a hard error (kept in serr).
bool flushSome(Slot *sl, bool batch = false);
// Returns the room left for writes, moving unsent bytes to the front when that makes room.
int roomOf(Slot *sl);
// Sends until the slot holds nothing (all) or has room for more writes, each wait bounded by
// waitMs (-1: none); also until wakeFd (when not -1) turns readable. Returns 0 when done, else
// the stack's error number: NOV_ETIMEDOUT when a wait passed, or the failure met.
int16_t drain(Slot *sl, bool all, int wakeFd, int waitMs);
// Returns true when a write to the slot would make progress or report an error at once.
bool writeReadyNow(Slot *sl);
// Sets or clears O_NONBLOCK on fd; returns false when the system refuses.
bool setNonBlocking(int fd, bool on);
// Closes the slot's connection with a reset and frees the slot.
void resetClose(Slot *sl);

} // namespace nov

#endif
