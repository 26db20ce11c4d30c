// Socket connections, readiness waits and shutdown, as the client asks them of the layer.
#include "connect.h"

#include <cstdlib>
#include <cstring>

#include "console.h"
#include "net/nov.h"
#include "net/nov_err.h"
#include "status.h"

int16_t controlSocket;
int16_t controlState;
int16_t dataSocket;
int16_t dataState;
int16_t timeout;

static_assert(sizeof(nov::sockaddr_in) == nov::NOV_ADDRLEN,
              "the stack takes a 16-byte address record");
static_assert(sizeof(nov::sockaddr_in6) == nov::NOV_ADDRLEN6, "and a 28-byte one for IPv6");
static_assert(sizeof(nov::fd_set) == 16, "the descriptor set covers descriptors 0 to 127");

namespace {

// The most addresses of one name that are tried.
constexpr int16_t MAX_TRIES = 16;

// Returns 0 once s is connected to a at port, -1 with the stack's error number set.
int16_t connectTo(int16_t s, const nov::hostaddr &a, uint16_t port) {
    if (a.family == nov::NOV_AF_INET) {
        nov::sockaddr_in sa;
        nov::bzero(&sa, nov::NOV_ADDRLEN);
        sa.sin_family = nov::NOV_AF_INET;
        sa.sin_port = nov::htons(port);
        std::memcpy(&sa.sin_addr.s_addr, a.addr, 4);
        return nov::connect(s, &sa, nov::NOV_ADDRLEN, timeout);
    }
    nov::sockaddr_in6 sa;
    nov::bzero(&sa, nov::NOV_ADDRLEN6);
    sa.sin6_family = nov::NOV_AF_INET6;
    sa.sin6_port = nov::htons(port);
    std::memcpy(sa.sin6_addr, a.addr, 16);
    sa.sin6_scope_id = a.scope;
    return nov::connect(s, reinterpret_cast<nov::sockaddr_in *>(&sa), nov::NOV_ADDRLEN6, timeout);
}

// Returns a new descriptor of the family of a, or -1 after printing why not.
int16_t newSocket(const nov::hostaddr &a) {
    int16_t s = nov::socket(a.family, nov::NOV_SOCK_STREAM, nov::NOV_IPPROTO_DEFAULT);
    if (s < 0) {
        // "control" for the data connection too, as the classic client printed it
        say("Error creating control socket %d.\r\n", nov::soerrno);
    }
    return s;
}

// Returns select's result for s alone, in the read set or the write set. Every caller takes
// only 0 for a time-out and reads or writes on any other result. A negative time-out is refused
// by the stack (-1), so the read or write that follows, given the same time-out, blocks until
// the system has something: that is the whole of the rule that it waits without a limit.
int16_t waitReady(int16_t s, int16_t secs, bool forWrite, int32_t usecs = 0) {
    nov::fd_set set;
    nov::bzero(&set, sizeof set);
    int32_t d = s;
    if (d < 0 || d >= 128) {
        nov::soerrno = nov::NOV_EBADF;
        return -1; // outside the set: never write past it
    }
    set.fds_bits[d / 32] =
        static_cast<int32_t>(static_cast<uint32_t>(set.fds_bits[d / 32]) | (1u << (d % 32)));
    nov::timeval tv = {secs, usecs};
    int16_t nfds = static_cast<int16_t>(s + 1);
    if (forWrite)
        return nov::select(nfds, nullptr, &set, nullptr, &tv);
    return nov::select(nfds, &set, nullptr, nullptr, &tv);
}

} // namespace

int16_t connectSocket(const char *address, uint16_t port) {
    say("Creating socket...\r\n");
    nov::hostaddr addrs[MAX_TRIES];
    int16_t n = nov::rhosts(address, addrs, MAX_TRIES);
    // An unknown name must not turn into a connection attempt anywhere.
    if (n <= 0) {
        say("Host [%s] not found.\r\n", address);
        return -1;
    }
    // Each address in the resolver's order, until one connects; a failed connect leaves its
    // socket unfit for another, so each try has one of its own, of the address's family.
    for (int16_t i = 0; i < n; ++i) {
        int16_t s = newSocket(addrs[i]);
        if (s < 0)
            return -1;
        say("Connecting to [%s]:[%u]...\r\n", nov::addrtext(addrs[i]), static_cast<unsigned>(port));
        if (connectTo(s, addrs[i], port) == 0) {
            say("Connected!\r\n");
            return s;
        }
        say("Connection Error: %s\r\n", nov_err(nov::soerrno));
        nov::soclose(s, timeout);
    }
    return -1;
}

int16_t waitForReadReady(int16_t s, int16_t secs) {
    return waitReady(s, secs, false);
}

int16_t waitForWriteReady(int16_t s, int16_t secs) {
    return waitReady(s, secs, true);
}

int16_t waitForReadReadyMs(int16_t s, int ms) {
    return waitReady(s, static_cast<int16_t>(ms / 1000), false, (ms % 1000) * 1000);
}

void sayTimeout() {
    say("\r\nSelect timeout\r\n");
}

int16_t readWhenReady(int16_t s, char *b, int16_t n) {
    if (waitForReadReady(s, timeout) == 0) {
        sayTimeout();
        return -1;
    }
    return nov::soread(s, b, n, timeout);
}

long readBlockWhenReady(int16_t s, char *b, size_t n) {
    long r = nov::soreadblock(s, b, n, timeout, true);
    if (r >= 0 || nov::soerrno != nov::NOV_EWOULDBLOCK)
        return r;
    if (waitForReadReady(s, timeout) == 0) {
        sayTimeout();
        return -1;
    }
    return nov::soreadblock(s, b, n, timeout, false);
}

int16_t sendBlock(int16_t s, const char *b, size_t n, size_t *sent) {
    if (nov::sosendblock(s, b, n, timeout, sent) == 0)
        return ST_OK;
    if (nov::soerrno != nov::NOV_ETIMEDOUT)
        return ST_DATA_WRITE;
    sayTimeout();
    return ST_WRITE_TIMEOUT;
}

bool haveDataConnection() {
    if (dataState != 0)
        return true;
    say("No data channel open yet. Use PASV first.\r\n");
    return false;
}

int16_t endData(bool whole) {
    // the layer armed the reset when the connection opened: a clean end is the exception
    int16_t result = whole ? nov::soclose(dataSocket, timeout) : nov::soabort(dataSocket);
    dataState = 0;
    return result;
}

void keepControlAlive() {
    int idle = 60;
    const char *v = std::getenv("VELKFTP_KEEPALIVE");
    if (v != nullptr && v[0] != '\0') {
        char *end = nullptr;
        long n = std::strtol(v, &end, 10);
        if (*end != '\0' || n < 0 || n > 32767 || v[0] < '0' || v[0] > '9')
            warn("warning: VELKFTP_KEEPALIVE [%s] is not a number of seconds from 0 to 32767; "
                 "using 60",
                 v);
        else
            idle = static_cast<int>(n);
    }
    if (idle == 0)
        return;
    if (nov::sokeepalive(controlSocket, idle, 15, 4) != 0)
        warn("warning: TCP keepalive cannot be set on the control connection: %s",
             nov_err(nov::soerrno));
}

void shutdownState() {
    if (controlState == 1) {
        say("\r\nShutting down control connection...");
        nov::soclose(controlSocket, timeout);
        say("Done\r\n");
        controlState = 0;
    }
    if (dataState == 1) {
        say("\r\nShutting down data connection...");
        // No transfer ended on it well: an upload that sent nothing, or never started, must
        // not reach the server as an empty file stored whole.
        endData(false);
        say("Done\r\n");
    }
}

void resetConnections() {
    controlSocket = controlState = dataSocket = dataState = 0;
    timeout = 0;
}
