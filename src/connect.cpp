// Socket connections, readiness waits and shutdown, as the client asks them of the layer.
#include "net/nov_err.h"
#include "velkftp.h"

nov::fd_set fdset;
nov::timeval seltime;

static_assert(sizeof(nov::sockaddr_in) == nov::NOV_ADDRLEN, "the stack takes a 16-byte address record");
static_assert(sizeof(nov::fd_set) == 16, "the descriptor set covers descriptors 0 to 127");

int16_t connectSocket(const char *address, uint16_t port) {
    say("Creating socket...\r\n");
    int16_t s = nov::socket(nov::NOV_AF_INET, nov::NOV_SOCK_STREAM, nov::NOV_IPPROTO_DEFAULT);
    if (s < 0) {
        // "control" for the data connection too, as the classic client printed it
        say("Error creating control socket %d.\r\n", nov::soerrno);
        return -1;
    }
    const char *name = address;
    uint32_t addr = nov::rhost(&name);
    // An unknown name must not turn into a connection attempt to 255.255.255.255.
    if (addr == 0xFFFFFFFFu && nov::soerrno == nov::NOV_EHOSTNOTFOUND) {
        say("Host [%s] not found.\r\n", address);
        nov::soclose(s);
        return -1;
    }
    nov::sockaddr_in sa;
    nov::bzero(&sa, nov::NOV_ADDRLEN);
    sa.sin_family = nov::NOV_AF_INET;
    sa.sin_port = nov::htons(port);
    sa.sin_addr.s_addr = addr;
    say("Connecting to [%s]:[%u]...\r\n", nov::inet_ntoa(sa.sin_addr),
                static_cast<unsigned>(port));
    if (nov::connect(s, &sa, nov::NOV_ADDRLEN, timeout) == 0) {
        say("Connected!\r\n");
        return s;
    }
    say("Connection Error: %s\r\n", nov_err(nov::soerrno));
    nov::soclose(s);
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
        nov::soclose(dataSocket);
        say("Done\r\n");
        dataState = 0;
    }
}
