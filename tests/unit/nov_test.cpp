// The socket layer over real loopback sockets: buffering, time-outs, descriptors, resets.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "net/nov.h"

namespace {

// A listening socket on 127.0.0.1 with an ephemeral port.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        ::listen(fd, 8);
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~Listener() { ::close(fd); }
    int accept() { return ::accept(fd, nullptr, nullptr); }
};

// Returns a layer descriptor connected to port on 127.0.0.1, or -1.
int16_t dial(uint16_t port) {
    int16_t s = nov::socket(2, 1, 0);
    if (s < 0)
        return -1;
    nov::sockaddr_in sa = {};
    sa.sin_family = 2;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (nov::connect(s, &sa, 16) != 0) {
        nov::soclose(s, 2);
        return -1;
    }
    return s;
}

// Returns select's result for s alone with the given time-out in seconds.
int16_t waitOn(int16_t s, bool write, int32_t secs) {
    nov::fd_set set = {};
    set.fds_bits[s / 32] |= 1 << (s % 32);
    nov::timeval tv = {secs, 0};
    return write ? nov::select(static_cast<int16_t>(s + 1), nullptr, &set, nullptr, &tv)
                 : nov::select(static_cast<int16_t>(s + 1), &set, nullptr, nullptr, &tv);
}

// Returns everything the peer sends until it closes; sets *reset when it ended with a reset.
std::string drain(int fd, bool *reset) {
    std::string got;
    char buf[65536];
    *reset = false;
    for (;;) {
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r > 0) {
            got.append(buf, static_cast<size_t>(r));
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        *reset = r < 0 && errno == ECONNRESET;
        return got;
    }
}

} // namespace

TEST(Nov, ReadsAreServedFromTheBufferAndNothingIsLost) {
    Listener l;
    int16_t s = dial(l.port);
    ASSERT_GT(s, 0);
    int peer = l.accept();
    std::string replies = "220 a\r\n331 b\r\n";
    ASSERT_EQ(::send(peer, replies.data(), replies.size(), 0),
              static_cast<ssize_t>(replies.size()));
    ASSERT_EQ(waitOn(s, false, 2), 1);
    std::string got;
    char c;
    while (got.size() < replies.size()) {
        // With bytes buffered a zero time-out still reports readiness.
        ASSERT_EQ(waitOn(s, false, got.empty() ? 2 : 0), 1);
        ASSERT_EQ(nov::soread(s, &c, 1, 2), 1);
        got += c;
    }
    EXPECT_EQ(got, replies);
    EXPECT_EQ(waitOn(s, false, 0), 0); // empty again: a real wait, which times out
    ::close(peer);
    ASSERT_EQ(waitOn(s, false, 2), 1);
    EXPECT_EQ(nov::soread(s, &c, 1, 2), 0);
    EXPECT_EQ(nov::soclose(s, 2), 0);
}

TEST(Nov, TimeoutArgumentsAndRefusal) {
    Listener l;
    int16_t s = dial(l.port);
    ASSERT_GT(s, 0);
    nov::fd_set set = {};
    set.fds_bits[0] = 1 << s;
    nov::timeval tv = {-1, 0};
    EXPECT_EQ(nov::select(static_cast<int16_t>(s + 1), &set, nullptr, nullptr, &tv), -1);
    EXPECT_EQ(nov::soerrno, 22);
    nov::soclose(s, 2);

    uint16_t closedPort = l.port;
    {
        Listener gone;
        closedPort = gone.port;
    }
    int16_t r = nov::socket(2, 1, 0);
    nov::sockaddr_in sa = {};
    sa.sin_family = 2;
    sa.sin_port = htons(closedPort);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(nov::connect(r, &sa, 16), -1);
    EXPECT_EQ(nov::soerrno, nov::NOV_ECONNREFUSED);
    nov::soclose(r, 2);
}

TEST(Nov, DescriptorsStaySmallWithManySystemDescriptorsOpen) {
    std::vector<int> extra;
    for (int i = 0; i < 200; ++i) {
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        extra.push_back(fd);
    }
    Listener l;
    // the system's descriptor for the next socket lies beyond what a set can hold
    ASSERT_GE(l.fd, 128);
    int16_t s = dial(l.port);
    EXPECT_GT(s, 0);
    int peer = l.accept();
    ::send(peer, "x", 1, 0);
    EXPECT_EQ(waitOn(s, false, 2), 1);
    nov::soclose(s, 2);
    ::close(peer);
    for (int fd : extra)
        ::close(fd);
}

TEST(Nov, RunningOutOfSlotsIsNoRcb) {
    std::vector<int16_t> held;
    int16_t s;
    while ((s = nov::socket(2, 1, 0)) >= 0)
        held.push_back(s);
    EXPECT_EQ(nov::soerrno, nov::NOV_ENORCB);
    EXPECT_EQ(held.size(), static_cast<size_t>(nov::NOV_MAXSOCK - 1));
    for (int16_t h : held)
        nov::soclose(h, 2);
}

TEST(Nov, CloseDeliversBufferedWrites) {
    Listener l;
    int16_t s = dial(l.port);
    ASSERT_GT(s, 0);
    int peer = l.accept();
    std::string data(300000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 31 + 7);
    size_t sent = 0;
    bool reset = true;
    std::string got;
    // The peer reads alongside while the writes fill the layer's buffer.
    std::thread reader([&] { got = drain(peer, &reset); });
    while (sent < data.size()) {
        ASSERT_GT(waitOn(s, true, 5), 0);
        int16_t n =
            nov::sowrite(s, data.data() + sent,
                         static_cast<int16_t>(std::min<size_t>(1000, data.size() - sent)), 5);
        ASSERT_GE(n, 0);
        sent += static_cast<size_t>(n);
    }
    EXPECT_EQ(nov::soclose(s, 5), 0);
    reader.join();
    ::close(peer);
    EXPECT_FALSE(reset);
    EXPECT_TRUE(got == data) << "peer got " << got.size() << " bytes";
}

TEST(Nov, WritesThatOutrunASlowPeerArriveWhole) {
    // A small receive window and a reader that pauses keep the layer's buffer full, so it
    // moves unsent bytes forward again and again.
    Listener l;
    int small = 16384;
    ::setsockopt(l.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    int16_t s = dial(l.port);
    ASSERT_GT(s, 0);
    int peer = l.accept();
    std::string data(3 * 1024 * 1024 + 777, '\0');
    uint32_t x = 12345;
    for (char &c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    std::string got;
    std::thread reader([&] {
        char buf[5000];
        size_t pauseAt = 512 * 1024;
        for (;;) {
            ssize_t r = ::recv(peer, buf, sizeof buf, 0);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return;
            got.append(buf, static_cast<size_t>(r));
            // Stop now and then, long enough for the writer to fill every buffer.
            if (got.size() >= pauseAt) {
                ::usleep(20000);
                pauseAt += 512 * 1024;
            }
        }
    });
    // Writes of uneven sizes, as a short last chunk of a file would make them.
    static const int16_t sizes[] = {1000, 999, 1, 4096, 1000, 333};
    size_t sent = 0;
    for (int i = 0; sent < data.size(); ++i) {
        ASSERT_GT(waitOn(s, true, 10), 0);
        size_t want = std::min<size_t>(static_cast<size_t>(sizes[i % 6]), data.size() - sent);
        int16_t n = nov::sowrite(s, data.data() + sent, static_cast<int16_t>(want), 10);
        ASSERT_GE(n, 0);
        sent += static_cast<size_t>(n);
    }
    EXPECT_EQ(nov::soclose(s, 10), 0);
    reader.join();
    ::close(peer);
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "the bytes differ from offset "
                             << std::mismatch(got.begin(), got.end(), data.begin()).first -
                                    got.begin();
}

TEST(Nov, PeerThatStopsReadingGetsAResetNotAnEnd) {
    Listener l;
    int16_t s = dial(l.port);
    ASSERT_GT(s, 0);
    int peer = l.accept();
    std::string chunk(1000, 'q');
    int16_t ready;
    // Fill the layer and the system buffers until a wait times out.
    while ((ready = waitOn(s, true, 1)) > 0)
        ASSERT_EQ(nov::sowrite(s, chunk.data(), 1000, 1) >= 0, true);
    EXPECT_EQ(ready, 0);
    EXPECT_EQ(nov::soclose(s, 1), -1);
    EXPECT_EQ(nov::soerrno, nov::NOV_ETIMEDOUT);
    bool reset = false;
    drain(peer, &reset);
    EXPECT_TRUE(reset);
    ::close(peer);
}

namespace {
void onAlarm(int) {}
} // namespace

TEST(Nov, SignalsDuringWaitsAndReadsAreRetried) {
    Listener l;
    int16_t s = dial(l.port);
    ASSERT_GT(s, 0);
    int peer = l.accept();
    // A handler without SA_RESTART makes every blocked call return EINTR.
    struct sigaction sa = {};
    sa.sa_handler = onAlarm;
    ::sigaction(SIGALRM, &sa, nullptr);
    struct itimerval every10ms = {{0, 10000}, {0, 10000}};
    ::setitimer(ITIMER_REAL, &every10ms, nullptr);
    std::thread late([peer] {
        ::usleep(300000);
        ::send(peer, "Z", 1, 0);
    });
    EXPECT_EQ(waitOn(s, false, 3), 1);
    char c = 0;
    EXPECT_EQ(nov::soread(s, &c, 1, 3), 1);
    EXPECT_EQ(c, 'Z');
    // A wait that times out still lasts its whole time-out.
    EXPECT_EQ(waitOn(s, false, 1), 0);
    struct itimerval off = {};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    late.join();
    nov::soclose(s, 1);
    ::close(peer);
}

TEST(Nov, SetsWithSeveralDescriptorsReportEachOnItsOwn) {
    Listener l;
    int16_t a = dial(l.port);
    int pa = l.accept();
    int16_t b = dial(l.port);
    int pb = l.accept();
    ASSERT_GT(a, 0);
    ASSERT_GT(b, a);
    char c;
    ASSERT_EQ(::send(pa, "x", 1, 0), 1);
    ASSERT_EQ(waitOn(a, false, 2), 1);
    ASSERT_EQ(nov::soread(a, &c, 1, 2), 1); // a's buffer is empty again
    ASSERT_EQ(::send(pb, "12", 2, 0), 2);
    ASSERT_EQ(waitOn(b, false, 2), 1);
    ASSERT_EQ(nov::soread(b, &c, 1, 2), 1); // b still holds "2" in its buffer
    nov::timeval tv = {0, 0};

    // Both in the read set, only b has data: only b's bit comes back.
    nov::fd_set rd = {};
    rd.fds_bits[0] = static_cast<int32_t>((1u << a) | (1u << b));
    EXPECT_EQ(nov::select(static_cast<int16_t>(b + 1), &rd, nullptr, nullptr, &tv), 1);
    EXPECT_EQ(static_cast<uint32_t>(rd.fds_bits[0]), 1u << b);

    // Only a asked for, with a count that also covers b: b's data does not answer for a.
    nov::fd_set rd2 = {};
    rd2.fds_bits[0] = static_cast<int32_t>(1u << a);
    EXPECT_EQ(nov::select(static_cast<int16_t>(b + 1), &rd2, nullptr, nullptr, &tv), 0);
    EXPECT_EQ(rd2.fds_bits[0], 0);

    // A descriptor at or above the count is not asked for, whatever its bit says.
    nov::fd_set rd4 = {};
    rd4.fds_bits[0] = static_cast<int32_t>((1u << a) | (1u << b));
    EXPECT_EQ(nov::select(static_cast<int16_t>(a + 1), &rd4, nullptr, nullptr, &tv), 0);
    EXPECT_EQ(rd4.fds_bits[0], 0);

    // a in both sets: writable, not readable.
    nov::fd_set rd3 = {}, wr3 = {};
    rd3.fds_bits[0] = static_cast<int32_t>(1u << a);
    wr3.fds_bits[0] = static_cast<int32_t>(1u << a);
    EXPECT_EQ(nov::select(static_cast<int16_t>(a + 1), &rd3, &wr3, nullptr, &tv), 1);
    EXPECT_EQ(rd3.fds_bits[0], 0);
    EXPECT_EQ(static_cast<uint32_t>(wr3.fds_bits[0]), 1u << a);

    // One descriptor asked for and answered at once, for reading and for writing: every set
    // comes back whole, with that one bit and nothing else, bits beyond the count included.
    auto words = [](const nov::fd_set &s) {
        return std::vector<uint32_t>(s.fds_bits, s.fds_bits + 4);
    };
    const std::vector<uint32_t> none = {0, 0, 0, 0};
    nov::fd_set rd5 = {}, wr5 = {}, ex5 = {};
    rd5.fds_bits[0] = static_cast<int32_t>(1u << b);
    rd5.fds_bits[3] = 1;
    wr5.fds_bits[2] = 1;
    ex5.fds_bits[0] = static_cast<int32_t>(1u << b);
    EXPECT_EQ(nov::select(static_cast<int16_t>(b + 1), &rd5, &wr5, &ex5, &tv), 1);
    EXPECT_EQ(words(rd5), (std::vector<uint32_t>{1u << b, 0, 0, 0}));
    EXPECT_EQ(words(wr5), none);
    EXPECT_EQ(words(ex5), none);
    nov::fd_set rd6 = {}, wr6 = {}, ex6 = {};
    rd6.fds_bits[1] = 1;
    wr6.fds_bits[0] = static_cast<int32_t>(1u << a);
    wr6.fds_bits[3] = 1;
    ex6.fds_bits[0] = static_cast<int32_t>(1u << a);
    EXPECT_EQ(nov::select(static_cast<int16_t>(a + 1), &rd6, &wr6, &ex6, &tv), 1);
    EXPECT_EQ(words(rd6), none);
    EXPECT_EQ(words(wr6), (std::vector<uint32_t>{1u << a, 0, 0, 0}));
    EXPECT_EQ(words(ex6), none);
    ::close(pa);
    ::close(pb);
    nov::soclose(a, 2);
    nov::soclose(b, 2);
}
