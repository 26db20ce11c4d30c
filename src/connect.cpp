// Socket connections, readiness waits and shutdown, as the client asks them of the layer.
#include <cstring>

#include "net/nov_err.h"
#include "velkftp.h"

nov::fd_set fdset;
nov::timeval seltime;

static_assert(sizeof(nov::sockaddr_in) == nov::NOV_ADDRLEN, "the stack takes a 16-byte address record");
static_assert(sizeof(nov::sockaddr_in6) == nov::NOV_ADDRLEN6, "and a 28-byte one for IPv6");
static_assert(sizeof(nov::fd_set) == 16, "the descriptor set covers descriptors 0 to 127");

// The most addresses of one name that are tried.
constexpr int16_t MAX_TRIES = 16;

// Returns 0 once s is connected to a at port, -1 with the stack's error number set.
static int16_t connectTo(int16_t s, const nov::hostaddr &a, uint16_t port) {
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

// Returns a new descriptor, or -1 after printing why not.
static int16_t newSocket() {
    int16_t s = nov::socket(nov::NOV_AF_INET, nov::NOV_SOCK_STREAM, nov::NOV_IPPROTO_DEFAULT);
    if (s < 0) {
        // "control" for the data connection too, as the classic client printed it
        say("Error creating control socket %d.\r\n", nov::soerrno);
    }
    return s;
}

int16_t connectSocket(const char *address, uint16_t port) {
    say("Creating socket...\r\n");
    int16_t s = newSocket();
    if (s < 0)
        return -1;
    nov::hostaddr addrs[MAX_TRIES];
    int16_t n = nov::rhosts(address, addrs, MAX_TRIES);
    // An unknown name must not turn into a connection attempt anywhere.
    if (n <= 0) {
        say("Host [%s] not found.\r\n", address);
        nov::soclose(s);
        return -1;
    }
    // Each address in the resolver's order, until one connects; a failed connect leaves its
    // socket unfit for another, so each try has one of its own.
    for (int16_t i = 0; i < n; ++i) {
        if (i > 0 && (s = newSocket()) < 0)
            return -1;
        say("Connecting to [%s]:[%u]...\r\n", nov::addrtext(addrs[i]),
            static_cast<unsigned>(port));
        if (connectTo(s, addrs[i], port) == 0) {
            say("Connected!\r\n");
            return s;
        }
        say("Connection Error: %s\r\n", nov_err(nov::soerrno));
        nov::soclose(s);
    }
    return -1;
}

// Returns select's result for s alone, in the read set or the write set. Every caller takes
// only 0 for a time-out and reads or writes on any other result. A negative time-out is refused
// by the stack (-1), so the read or write that follows blocks until the system has something:
// that is the whole of the rule that a negative time-out waits without a limit.
static int16_t waitReady(int16_t s, int16_t secs, bool forWrite) {
    nov::bzero(&fdset, sizeof fdset);
    int32_t d = s;
    if (d < 0 || d >= 128) {
        nov::soerrno = nov::NOV_EBADF;
        return -1; // outside the set: never write past it
    }
    fdset.fds_bits[d / 32] =
        static_cast<int32_t>(static_cast<uint32_t>(fdset.fds_bits[d / 32]) | (1u << (d % 32)));
    seltime.tv_sec = secs;
    seltime.tv_usec = 0;
    int16_t nfds = static_cast<int16_t>(s + 1);
    if (forWrite)
        return nov::select(nfds, nullptr, &fdset, nullptr, &seltime);
    return nov::select(nfds, &fdset, nullptr, nullptr, &seltime);
}

int16_t waitForReadReady(int16_t s, int16_t secs) {
    return waitReady(s, secs, false);
}

int16_t waitForWriteReady(int16_t s, int16_t secs) {
    return waitReady(s, secs, true);
}

void shutdownState() {
    if (controlState == 1) {
        say("\r\nShutting down control connection...");
        nov::soclose(controlSocket);
        say("Done\r\n");
        controlState = 0;
    }
    if (dataState == 1) {
        say("\r\nShutting down data connection...");
        // No transfer ended on it well: an upload that sent nothing, or never started, must
        // not reach the server as an empty file stored whole.
        nov::soabort(dataSocket);
        say("Done\r\n");
        dataState = 0;
    }
}
