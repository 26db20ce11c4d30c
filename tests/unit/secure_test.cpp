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
    {"PROT P", 202, false, false}, // accepted, but not carried out
    {"PROT C", 250, true, true},
    {"PROT S", 200, false, false}, // levels other than P and C change nothing
    {"PROT E", 200, true, true},
    {"PROT", 200, false, false},
    {"PROTP", 200, false, false},
    {"PROT P X", 200, false, false},
    {"NOOP", 200, true, true},
    {"AUTH TLS", 200, false, false}, // only 234 starts TLS
    {"CCC", 200, true, true},        // nothing to end on a clear connection; protection stays
};

} // namespace

using SecureTest = StackTest;

TEST_F(SecureTest, ProtectionFollowsTheCommandItsReplyAccepts) {
    for (const ProtectionCase &c : protectionCases) {
        protectData = c.before;
        noteCommand(c.command);
        EXPECT_EQ(tlsReply(c.code), ST_OK) << c.command;
        EXPECT_EQ(protectData, c.after) << c.command << " answered " << c.code;
    }
    EXPECT_EQ(output(), "");
}

TEST_F(SecureTest, AReplyCarriesOutOnlyTheCommandInFlight) {
    protectData = false;
    noteCommand("PROT P");
    EXPECT_EQ(tlsReply(331), ST_OK); // a 3yz ends what PROT P asked
    EXPECT_EQ(tlsReply(200), ST_OK); // a later, stray 200 carries nothing out
    EXPECT_FALSE(protectData);
}
