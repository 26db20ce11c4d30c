// Connection set-up, readiness waits and shutdown, against the scripted stack.
#include "fakestack.h"

using ConnectTest = StackTest;

TEST_F(ConnectTest, ConnectsAndReportsEachStep) {
    fake.socketResult = 5;
    EXPECT_EQ(connectSocket("192.168.1.10", 21), 5);
    EXPECT_EQ(output(),
              "Creating socket...\r\nConnecting to [192.168.1.10]:[21]...\r\nConnected!\r\n");
}

// The expected console has no "Connecting to" line, which shows that the address was never used
// once the socket failed.
TEST_F(ConnectTest, SocketCreationFailureStopsBeforeResolving) {
    fake.socketResult = -1;
    fake.socketErrno = 69;
    EXPECT_EQ(connectSocket("192.168.1.10", 21), -1);
    EXPECT_EQ(output(), "Creating socket...\r\nError creating control socket 69.\r\n");
}

TEST_F(ConnectTest, ConnectFailureShowsTheStackText) {
    struct {
        int16_t err;
        const char *text;
    } rows[] = {
        {61, "Connection refused"}, {60, "Connection timed out"}, {22, "022 Unknown Error"}};
    // Each call of output() takes the text printed since the last one, so every row is compared
    // with its own console alone. An error number without a text of its own, such as 22, is
    // printed with three digits.
    for (auto &r : rows) {
        fake.connectResult = -1;
        fake.connectErrno = r.err;
        EXPECT_EQ(connectSocket("10.0.0.5", 65535), -1);
        EXPECT_EQ(output(),
                  std::string("Creating socket...\r\nConnecting to [10.0.0.5]:[65535]...\r\n"
                              "Connection Error: ") +
                      r.text + "\r\n");
    }
}

TEST_F(ConnectTest, WaitSetsOneBitAndPassesDescriptorPlusOne) {
    // A descriptor's bit lies in word s / 32 at position s % 32. For 33 that is word 1, bit 1,
    // hence the value 2, with 34 passed as the descriptor count. 31 and 127 take the top bit of
    // their word, where a signed shift could go wrong.
    struct {
        int16_t s;
        int word;
        uint32_t value;
    } rows[] = {{0, 0, 1u}, {5, 0, 32u}, {31, 0, 0x80000000u}, {33, 1, 2u}, {127, 3, 0x80000000u}};
    for (auto &r : rows) {
        fake.selects.clear();
        EXPECT_EQ(waitForReadReady(r.s, 7), 1);
        EXPECT_EQ(waitForWriteReady(r.s, 7), 1);
        ASSERT_EQ(fake.selects.size(), 2u);
        // The read wait was made first, so call 0 must carry a read set and call 1 a write set.
        for (int i = 0; i < 2; ++i) {
            const SelectCall &c = fake.selects[static_cast<size_t>(i)];
            EXPECT_EQ(c.read, i == 0);
            EXPECT_EQ(c.nfds, r.s + 1);
            for (int w = 0; w < 4; ++w)
                EXPECT_EQ(static_cast<uint32_t>(c.set.fds_bits[w]), w == r.word ? r.value : 0u)
                    << "descriptor " << r.s << " word " << w;
            EXPECT_EQ(c.tv.tv_sec, 7);
            EXPECT_EQ(c.tv.tv_usec, 0);
        }
    }
}

// The seconds widen from 16 bits to the timeval's field: -1 must stay -1 and not turn into 65535.
TEST_F(ConnectTest, NegativeTimeoutIsSignExtended) {
    EXPECT_EQ(waitForReadReady(3, -1), 1);
    ASSERT_EQ(fake.selects.size(), 1u);
    EXPECT_EQ(fake.selects[0].tv.tv_sec, -1);
}

// The set has four words of 32 bits, so 127 is the last descriptor it can hold. 128 and -1 would
// touch memory outside it, and must be turned down before select is called.
TEST_F(ConnectTest, DescriptorOutsideTheSetFailsWithoutWaiting) {
    EXPECT_LT(waitForReadReady(128, 1), 0);
    EXPECT_LT(waitForWriteReady(-1, 1), 0);
    EXPECT_TRUE(fake.selects.empty());
}

TEST_F(ConnectTest, ShutdownClosesControlFirst) {
    // With both states at 0 nothing is printed or closed; the slots' numbers alone do not count as
    // open connections.
    shutdownState();
    EXPECT_EQ(output(), "");
    controlState = 1;
    dataState = 1;
    shutdownState();
    EXPECT_EQ(output(), "\r\nShutting down control connection...Done\r\n"
                        "\r\nShutting down data connection...Done\r\n");
    // 3 and 4 are the control and data sockets that SetUp put in the slots, so this list also
    // proves the order.
    EXPECT_EQ(fake.closed, (std::vector<int16_t>{3, 4}));
    EXPECT_EQ(controlState, 0);
    EXPECT_EQ(dataState, 0);
}

TEST_F(ConnectTest, StackNotLoadedEndsWithOneBeforeAnyConnection) {
    fake.loadedResult = 0;
    char prog[] = "velkftp", a[] = "127.0.0.1", p[] = "21", t[] = "5";
    char *argv[] = {prog, a, p, t, nullptr};
    EXPECT_EQ(velkftp(4, argv), 1);
    EXPECT_EQ(output(), "velkftp 1.0 - unattended scripted FTP client\r\n"
                        "IP=[127.0.0.1], PORT=[21] TIMEOUT=[5]\r\n"
                        "Checking for TCP/IP stack...\r\n"
                        "Novell TCP/IP stack not loaded!\r\n");
}
