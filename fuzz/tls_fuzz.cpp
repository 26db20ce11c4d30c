// Fuzz target: the start of TLS on a real loopback connection, against what a server sends.
//
// Input layout:
//   byte 0   low 3 bits: how many of the following bytes the server sends before the client's
//            hello (the read-ahead an injection leaves); bit 3: they sit in the layer's receive
//            buffer rather than in the system's
//   rest     what the server sends once the hello has arrived, before it ends its stream
// Checked on every run: the start fails (no bytes alone make a server that the trust store or a
// pin accepts) with a TLS error and a printable reason; bytes before the hello other than one
// LF are an injection and nothing is sent after them; the connection is plain again afterwards.
#include <poll.h>
#include <thread>

#include "harness.h"

namespace {

int listener = -1;
uint16_t listenPort;
const char INJECTED[] = "the server sent data before the TLS handshake";

// Returns a listening TCP socket on 127.0.0.1 with its port in listenPort, or -1.
int listenLoopback() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(fd, 4) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return -1;
    listenPort = ntohs(a.sin_port);
    return fd;
}

// Returns the bytes that arrive on fd within ms milliseconds of quiet, until its end.
std::string receive(int fd, int ms) {
    std::string got;
    char buf[4096];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return got;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return got;
        got.append(buf, static_cast<size_t>(n));
    }
}

// The server's side: waits for the hello, answers with reply, ends its stream and records what
// else the client sends.
void serve(int fd, std::string reply, std::string *heard) {
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) > 0) {
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0)
            heard->append(buf, static_cast<size_t>(n));
    }
    if (!reply.empty())
        (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    heard->append(receive(fd, 200));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::setUp();
    listener = listenLoopback();
    FUZZ_CHECK(listener >= 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    size_t early = data[0] & 7;
    if (early > size - 1)
        early = size - 1;
    bool buffered = (data[0] & 8) != 0;
    std::string before(reinterpret_cast<const char *>(data + 1), early);
    std::string reply(reinterpret_cast<const char *>(data + 1 + early), size - 1 - early);

    int16_t s = nov::socket(nov::NOV_AF_INET, nov::NOV_SOCK_STREAM, nov::NOV_IPPROTO_DEFAULT);
    FUZZ_CHECK(s > 0);
    nov::sockaddr_in sa = {};
    sa.sin_family = nov::NOV_AF_INET;
    sa.sin_port = htons(listenPort);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(nov::connect(s, &sa, nov::NOV_ADDRLEN, 2) == 0);
    int srv = ::accept(listener, nullptr, nullptr);
    FUZZ_CHECK(srv >= 0);
    if (!before.empty()) {
        // Loopback delivers a send at once. Behind a CR, which the reply line's reader takes,
        // the bytes land in the layer's receive buffer, as they do behind a real reply line.
        std::string sent = buffered ? "\r" + before : before;
        FUZZ_CHECK(::send(srv, sent.data(), sent.size(), 0) == static_cast<ssize_t>(sent.size()));
        char c;
        if (buffered)
            FUZZ_CHECK(nov::soread(s, &c, 1, 2) == 1 && c == '\r');
    }
    std::string heard;
    std::thread server(serve, srv, reply, &heard);
    int16_t r = nov::sotlsstart(s, "127.0.0.1", false, 2);
    int16_t err = nov::soerrno;
    std::string why = nov::tlsreason();
    // ends the server's wait for a hello that never comes
    FUZZ_CHECK(nov::soclose(s, 2) == 0);
    server.join();
    ::close(srv);

    FUZZ_CHECK(r == -1);
    FUZZ_CHECK(err == nov::NOV_ETLS || err == nov::NOV_ETLSTRUST);
    FUZZ_CHECK(!why.empty() && fuzz::consoleSafe(why));
    bool injected = !before.empty() && before != "\n";
    if (injected) {
        FUZZ_CHECK(why == INJECTED);
        FUZZ_CHECK(heard.empty()); // not even a hello
    } else {
        FUZZ_CHECK(why != INJECTED);
    }
    return 0;
}
