// Which commands and replies change data protection; none of them touches a connection.
#include "fakestack.h"

namespace {

struct ProtectionCase {
    const char *command;
    int16_t code;
    bool before;
    bool after;
};

// The script's words decide, letter case aside; only a 200 carries them out.
const ProtectionCase protectionCases[] = {
    {"PROT P", 200, false, true},
    {"prot p", 200, false, true},
    {"PROT  P ", 200, false, true},
    {"PROT C", 200, true, false},
    {"Prot c", 200, true, false},
    {"PROT C", 250, true, true},
    {"PROT S", 200, false, false}, // levels other than P and C change nothing
    {"PROT E", 200, true, true},
    {"PROT", 200, false, false},
    {"PROTP", 200, false, false},
    {"PROT P X", 200, false, false},
    {"NOOP", 200, true, true},
    {"CCC", 200, true, true}, // nothing to end on a clear connection; protection stays
};

} // namespace

using SecureTest = StackTest;

TEST_F(SecureTest, ProtectionFollowsTheCommandItsReplyAccepts) {
    for (const ProtectionCase &c : protectionCases) {
        tlsPolicy.protectData = c.before;
        EXPECT_EQ(tlsReply(askOf(c.command).ask, c.code), ST_OK) << c.command;
        EXPECT_EQ(tlsPolicy.protectData, c.after) << c.command << " answered " << c.code;
    }
    EXPECT_EQ(output(), "");
}

TEST_F(SecureTest, AReplyCarriesOutOnlyTheCommandInFlight) {
    tlsPolicy.protectData = false;
    fake.input = "331 more\r\n200 ok\r\n";
    EXPECT_EQ(ftpCommand("PROT C"), ST_OK); // a 3yz ends what the command asked
    tlsPolicy.protectData = true;
    EXPECT_EQ(ftpCommand("NOOP"), ST_OK); // a later 200 answers the later command
    EXPECT_TRUE(tlsPolicy.protectData);
}

struct RefusalCase {
    const char *command;
    int16_t code;
    int16_t status;
    const char *line;
};

// A protection the script asked for and the server let pass without is a failure, never a
// clear-text session.
const RefusalCase refusalCases[] = {
    {"AUTH TLS", 200, ST_TLS_CONTROL,
     "TLS negotiation failed: the server answered AUTH with 200, not 234\r\n"},
    {"auth ssl", 334, ST_TLS_CONTROL,
     "TLS negotiation failed: the server answered AUTH with 334, not 234\r\n"},
    {"PROT P", 202, ST_TLS_DATA,
     "TLS negotiation failed on data socket: the server answered PROT P with 202, not 200\r\n"},
    {"PROT P", 350, ST_TLS_DATA,
     "TLS negotiation failed on data socket: the server answered PROT P with 350, not 200\r\n"},
};

TEST_F(SecureTest, ProtectionAskedForAndNotGivenFails) {
    for (const RefusalCase &c : refusalCases) {
        tlsPolicy.protectData = false;
        EXPECT_EQ(tlsReply(askOf(c.command).ask, c.code), c.status) << c.command;
        EXPECT_EQ(output(), c.line);
        EXPECT_FALSE(tlsPolicy.protectData);
        EXPECT_TRUE(fake.sends.empty());
    }
}
