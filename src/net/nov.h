// Socket layer: the BSD-style interface the client expects from its TCP/IP stack, over POSIX.
// Descriptors are small slot numbers of our own (1..NOV_MAXSOCK-1), whatever the system hands out,
// so they always fit the 128-bit descriptor sets the client builds.
#ifndef VELKFTP_NOV_H
#define VELKFTP_NOV_H

#include <cstdint>
#include <cstdio>

namespace nov {

constexpr int16_t NOV_MAXSOCK = 64;

struct in_addr {
    uint32_t s_addr; // network byte order
};

struct sockaddr_in {
    int16_t sin_family;
    uint16_t sin_port; // network byte order
    in_addr sin_addr;
    char sin_zero[8];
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
    NOV_EINVAL = 22,
    NOV_ENOTSOCK = 38,
    NOV_ECONNRESET = 54,
    NOV_ETIMEDOUT = 60,
    NOV_ECONNREFUSED = 61,
    NOV_ENORCB = 69,
    NOV_EHOSTNOTFOUND = 1001, // outside the text table on purpose
};

// Error number of the last failed call.
extern int16_t soerrno;

// Returns nonzero when an IPv4 TCP socket can be created, 0 when not.
int16_t loaded();
// Returns a new descriptor, or -1 with soerrno set.
int16_t socket(int16_t domain, int16_t type, int16_t protocol);
// Returns the IPv4 address (network order) of a dotted text or host name; all ones when not found.
// For a name it points *name at a static copy of the official name.
uint32_t rhost(const char **name);
uint16_t htons(uint16_t v);
void bzero(void *p, int16_t len);
// Returns a static dotted text of the address, replaced by the next call.
char *inet_ntoa(in_addr a);
// Returns 0 once connected, -1 with soerrno set.
int16_t connect(int16_t s, sockaddr_in *addr, int16_t len);
// Returns the count of ready descriptors, 0 when the time-out passed, -1 with soerrno set.
int16_t select(int16_t nfds, fd_set *rd, fd_set *wr, fd_set *ex, timeval *tv);
// Returns bytes read (1 or more), 0 when the peer has closed, -1 with soerrno set.
int16_t soread(int16_t s, char *buf, int16_t len);
// Returns bytes accepted (possibly fewer than len), -1 with soerrno set. A full buffer waits for
// room up to the time-out of the last wait, without limit after a refused one; 0 when it passed.
int16_t sowrite(int16_t s, const char *buf, int16_t len);
// Returns bytes accepted, -1 with soerrno set. Goes out at once.
int16_t send(int16_t s, const char *buf, int16_t len, int16_t flags);
// Returns 0, or -1 when data still buffered for sending could not be delivered; then the
// connection is reset rather than closed, so the peer never takes a cut stream for a whole one.
int16_t soclose(int16_t s);
// Closes s with a reset, dropping what it still holds: for a transfer that failed, so that the
// peer never takes what it got for a whole file. Returns 0, or -1 for an unknown descriptor.
int16_t soabort(int16_t s);
// Tells the layer that the writes to s come from f, which stays open while they are made. When
// f can stall (a pipe, a terminal, a device: anything but a regular file), a write after which
// f has no next chunk ready sends what the layer holds, waiting for the peer to take it while
// f has none, so that what the source has given reaches the peer while it waits for more.
void feedFrom(int16_t s, std::FILE *f);
// Returns 0 and the peer's address of a connected descriptor, -1 when there is none.
int16_t getpeeraddr(int16_t s, in_addr *a);

// Process set-up: ignores SIGPIPE and chooses how standard output is buffered.
void consoleSetup();
// Flushes standard output when it is a terminal and the last flush is 100 ms old.
void consoleTick();
// Writes len bytes of text to standard output, then ticks: cheaper than a stdio call for the
// few bytes of a chunk's mark.
void consolePut(const char *text, int len);
// Takes f's stdio lock until releaseFile: the program has one thread, and with the lock held
// each chunk's read or write of f costs no atomic operation.
void holdFile(std::FILE *f);
// Gives back the lock that holdFile took; call it before closing f.
void releaseFile(std::FILE *f);

// Test seam: a non-null hook replaces the real operation, so tests can make the layer fail in
// ways real sockets rarely do.
struct Hooks {
    int16_t (*loaded)();
    int16_t (*socket)(int16_t domain, int16_t type, int16_t protocol);
    int16_t (*connect)(int16_t s, sockaddr_in *addr, int16_t len);
    int16_t (*select)(int16_t nfds, fd_set *rd, fd_set *wr, fd_set *ex, timeval *tv);
    int16_t (*soread)(int16_t s, char *buf, int16_t len);
    int16_t (*sowrite)(int16_t s, const char *buf, int16_t len);
    int16_t (*send)(int16_t s, const char *buf, int16_t len, int16_t flags);
    int16_t (*soclose)(int16_t s);
};
extern Hooks hooks;

} // namespace nov

#endif
