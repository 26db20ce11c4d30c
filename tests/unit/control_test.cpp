// Command sending and line reading, against the scripted stack.
#include "fakestack.h"

using ControlTest = StackTest;

TEST_F(ControlTest, CommandTextThenLineEndInTwoSends) {
    fake.input = "200 ok\r\n";
    EXPECT_EQ(ftpCommand("USER me"), 0);
    // The fake records one entry per send call, so this fails if the text and its line end are
    // ever joined in one send.
    EXPECT_EQ(fake.sends, (std::vector<std::string>{"USER me", "\r\n"}));
    EXPECT_EQ(output(), "Sending >USER me<...Sent.\r\nReading control line...>200 ok< Read.\r\n");
}

TEST_F(ControlTest, EmptyCommandIsSent) {
    fake.input = "200 ok\r\n";
    EXPECT_EQ(ftpCommand(""), 0);
    EXPECT_EQ(fake.sends, (std::vector<std::string>{"", "\r\n"}));
}

TEST_F(ControlTest, SendFailuresGiveTwenty) {
    struct {
        // One limit per send call: -1 takes everything, -2 fails, and any other number is the
        // bytes accepted. With {3}, "USER me" loses four of its seven bytes, so the line end must
        // not follow.
        std::vector<int> limits;
        std::vector<std::string> sent;
        const char *message;
    } rows[] = {
        {{3}, {"USER me"}, "Error -1.\r\n"},              // short send of the text: no line end
        {{-2}, {"USER me"}, "Error -1.\r\n"},             // the stack fails the text
        {{-1, 1}, {"USER me", "\r\n"}, "Error -1.\r\n"},  // the line end is cut
        {{-1, -2}, {"USER me", "\r\n"}, "Error -1.\r\n"}, // the line end fails
    };
    for (auto &r : rows) {
        // The fake picks a limit by the number of recorded sends, so clearing them makes each row
        // start again at its first limit.
        fake.sends.clear();
        fake.sendLimit = r.limits;
        EXPECT_EQ(ftpCommand("USER me"), 20);
        EXPECT_EQ(fake.sends, r.sent);
        EXPECT_EQ(output(), std::string("Sending >USER me<...") + r.message);
    }
}

TEST_F(ControlTest, PasswordIsMaskedButSentWhole) {
    for (const char *cmd : {"PASS secret", "pass secret", "PaSs  two words"}) {
        fake.sends.clear();
        fake.input = "230 in\r\n";
        // The new reply replaces the old one, so reading has to start at its first byte again.
        fake.pos = 0;
        EXPECT_EQ(ftpCommand(cmd), 0);
        EXPECT_EQ(fake.sends[0], cmd);
        // Only the first five characters are shown, in the letter case given. In "PaSs  two words"
        // the second space already belongs to the hidden argument, and the mask has eight stars
        // whatever the password's length.
        EXPECT_EQ(output(), std::string("Sending >") + std::string(cmd, 5) +
                                "********<...Sent.\r\nReading control line...>230 in< Read.\r\n");
    }
}

// Only a wait result of 0 counts as a time-out; after a negative one the read goes ahead and
// decides the outcome.
TEST_F(ControlTest, FailedWaitStillReads) {
    fake.selectResult = -1;
    fake.selectErrno = 22;
    fake.input = "220 x\r";
    char buf[80];
    EXPECT_EQ(getline(3, buf, 80), 5);
    EXPECT_STREQ(buf, "220 x");
}

TEST_F(ControlTest, ReaderStoresUpToCapacityAndEchoesAll) {
    struct {
        std::string input;
        int16_t size;
        int16_t ret;
        std::string stored;
        std::string echo;
    } rows[] = {
        {"220 Ready\r\n", 80, 9, "220 Ready", "220 Ready"},
        {"\r", 80, 0, "", ""},
        {"22\n0 x\r", 80, 5, "220 x", "220 x"},
        {"a\tb\xE9\x7f\r", 80, 5, "a\tb\xE9\x7f",
         "a[unprintable 9]b[unprintable -23][unprintable 127]"},
        {"abc\r", 1, 0, "", "abc"},
        {std::string(100, 'x') + "\r", 80, 79, std::string(79, 'x'), std::string(100, 'x')},
    };
    for (auto &r : rows) {
        fake.input = r.input;
        fake.pos = 0;
        char buf[80];
        EXPECT_EQ(getline(3, buf, r.size), r.ret);
        EXPECT_EQ(std::string(buf), r.stored);
        EXPECT_EQ(output(), r.echo);
    }
}

TEST_F(ControlTest, ReaderTimeoutAndEndOfStream) {
    char buf[80];
    fake.input = "22";
    EXPECT_EQ(getline(3, buf, 80), 0); // the stream ends before a CR
    EXPECT_EQ(output(), "22");
    // A wait result of 0 ends the call before any read, which tells a time-out (-1) from the end
    // of the stream (0).
    fake.selectResult = 0;
    EXPECT_EQ(getline(3, buf, 80), -1);
    EXPECT_EQ(output(), "\r\nSelect timeout\r\n");
}
