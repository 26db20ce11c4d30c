// Socket connections, readiness waits and shutdown.
#include "nov_err.h"
#include "velkftp.h"

nov::fd_set fdset;
nov::timeval seltime;

static_assert(sizeof(nov::sockaddr_in) == 16, "the stack takes a 16-byte address record");
static_assert(sizeof(nov::fd_set) == 16, "the descriptor set covers descriptors 0 to 127");

int16_t connectSocket(const char *address, uint16_t port) {
    std::printf("Creating socket...\r\n");
    int16_t s = nov::socket(2, 1, 0);
    if (s < 0) {
        std::printf("Error creating control socket %d.\r\n", nov::soerrno);
        return -1;
    }
    const char *name = address;
    uint32_t addr = nov::rhost(&name);
    // An unknown name must not turn into a connection attempt to 255.255.255.255.
    if (addr == 0xFFFFFFFFu && nov::soerrno == nov::NOV_EHOSTNOTFOUND) {
        std::printf("Host [%s] not found.\r\n", address);
        nov::soclose(s);
        return -1;
    }
    nov::sockaddr_in sa;
    nov::bzero(&sa, 16);
    sa.sin_family = 2;
    sa.sin_port = nov::htons(port);
    sa.sin_addr.s_addr = addr;
    std::printf("Connecting to [%s]:[%u]...\r\n", nov::inet_ntoa(sa.sin_addr),
                static_cast<unsigned>(port));
    if (nov::connect(s, &sa, 16) == 0) {
        std::printf("Connected!\r\n");
        return s;
    }
    std::printf("Connection Error: %s\r\n", nov_err(nov::soerrno));
    nov::soclose(s);
    return -1;
}

// Returns select's result for s alone, in the read set or the write set.
static int16_t waitReady(int16_t s, int16_t secs, bool forWrite) {
    nov::bzero(&fdset, 16);
    int32_t d = s;
    if (d < 0 || d >= 128) {
        nov::soerrno = 9;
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
        std::printf("\r\nShutting down control connection...");
        nov::soclose(controlSocket);
        std::printf("Done\r\n");
        controlState = 0;
    }
    if (dataState == 1) {
        std::printf("\r\nShutting down data connection...");
        nov::soclose(dataSocket);
        std::printf("Done\r\n");
        dataState = 0;
    }
}
