// Commands read as a server splits them: the verb, the argument, the secret and the slips.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "verbs.h"

namespace {

struct SplitCase {
    const char *command;
    const char *verb; // as written
    const char *arg;  // null: none
};

// A null arg and an empty one are different results: "NOOP" has no argument at all, while the
// blank in "NOOP " starts an argument of length zero.
TEST(VerbsTest, SplitTakesTheFirstWordAndTheRestAfterOneBlank) {
    const SplitCase cases[] = {
        {"STOR f", "STOR", "f"},
        {"STOR\tf", "STOR", "f"},
        {"  retr f", "retr", "f"},
        {"\t STOR  f008.dat", "STOR", " f008.dat"}, // the second blank is the name's
        {"STOR f011.dat ", "STOR", "f011.dat "},
        {"NOOP", "NOOP", nullptr},
        {"NOOP ", "NOOP", ""},
        {"", "", nullptr},
        {"   ", "", nullptr},
    };
    for (const SplitCase &c : cases) {
        Split s = splitCommand(c.command);
        // The verb is compared by its length, since the argument may follow it in the same text;
        // arg runs to the terminating null.
        EXPECT_EQ(std::string(s.verb, s.verbLen), c.verb) << c.command;
        if (c.arg == nullptr)
            EXPECT_EQ(s.arg, nullptr) << c.command;
        else
            EXPECT_STREQ(s.arg, c.arg) << c.command;
    }
}

TEST(VerbsTest, EveryCheckUsesTheSameVerb) {
    // Only an upload's verb is checked through this pointer; after Way::NONE its value is not
    // looked at.
    const char *verb = nullptr;
    EXPECT_EQ(transferWay("STOR\tvictim.txt", &verb), Way::UPLOAD);
    EXPECT_STREQ(verb, "STOR");
    EXPECT_EQ(transferWay(" appe x", &verb), Way::UPLOAD);
    // The whole word has to match, so a longer word that begins with STOR is no upload.
    EXPECT_EQ(transferWay("STORE x", &verb), Way::NONE);
    EXPECT_STREQ(listingVerb("\tLIST -a"), "LIST");
    EXPECT_TRUE(isType(" TYPE\tI"));
    EXPECT_TRUE(isEpsvAll("epsv all"));
    EXPECT_FALSE(isEpsvAll("EPSV"));
    EXPECT_EQ(askOf("AUTH\tTLS").ask, Ask::AUTH);
}

TEST(VerbsTest, OnlyOneSpaceAndDigitsSetAnOffset) {
    EXPECT_EQ(askOf("REST 100000").restart.kind, Restart::AT_OFFSET);
    EXPECT_EQ(askOf("REST 100000").restart.offset, 100000);
    // Each of these is still a REST, but a tab, a leading, doubled or trailing blank leaves its
    // offset unknown instead of 100000.
    for (const char *c : {"REST\t100000", " REST 100000", "REST  100000", "REST 100000 "}) {
        EXPECT_EQ(askOf(c).ask, Ask::REST) << c;
        EXPECT_EQ(askOf(c).restart.kind, Restart::UNKNOWN) << c;
    }
}

TEST(VerbsTest, TheSecretOfPassAndAcctStartsAfterTheVerbsBlank) {
    EXPECT_EQ(secretAt("PASS s"), 5u);
    EXPECT_EQ(secretAt("PASS\ts"), 5u);
    // Two blanks, four letters and one separating blank make 7, so the second blank belongs to the
    // secret. A result of 0 means there is none, whereas "PASS " gives 5, the text's own length.
    EXPECT_EQ(secretAt("  pass  s"), 7u);
    EXPECT_EQ(secretAt("ACCT s"), 5u);
    EXPECT_EQ(secretAt("PASS "), 5u);
    EXPECT_EQ(secretAt("PASS"), 0u);
    EXPECT_EQ(secretAt("PASSWORD s"), 0u);
    EXPECT_EQ(secretAt("USER PASS s"), 0u);
    EXPECT_TRUE(isPass("\tPASS s"));
    EXPECT_FALSE(isPass("ACCT s"));
}

struct SlipCase {
    const char *command;
    // SLIP_ flags joined by OR, as one command can have several.
    unsigned slips;
};

TEST(VerbsTest, SlipsAreWhatAServerReadsOtherwise) {
    const SlipCase cases[] = {
        {"STOR f", SLIP_NONE},
        {"SITE a#b", SLIP_NONE},
        {"", SLIP_EMPTY},
        {"STOR f ", SLIP_TRAILING},
        {"STOR f\t", SLIP_TRAILING},
        {"STOR  f", SLIP_DOUBLE},
        {" NOOP", SLIP_LEADING},
        {"STOR\tf", SLIP_VERB_TAB},
        {"SITE CHMOD\t644 f", SLIP_TAB},
        {"TYPE I # binary", SLIP_COMMENT},
        {"  # comment", SLIP_LEADING | SLIP_COMMENT},
        {"NOOP\nDELE x", SLIP_LINE_BREAK},
        {"NOOP\r", SLIP_LINE_BREAK},
        {"   ", SLIP_LEADING},
    };
    // The whole mask is compared, so an extra flag fails too: "   " must give SLIP_LEADING without
    // SLIP_EMPTY or SLIP_TRAILING.
    for (const SlipCase &c : cases)
        EXPECT_EQ(slipsOf(c.command), c.slips) << c.command;
}

} // namespace
