// The class of a run's end, the one rule a wrapper reads from the report's end line; the JSON
// string writer's UTF-8.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "report.h"
#include "status.h"

namespace {

struct ClassCase {
    int16_t status;
    int16_t reply;   // the last final reply, 0 for none
    bool tlsBroken;  // the last TLS failure was the connection's
    const char *cls; // what the end line says
};

// clang-format off
const ClassCase kCases[] = {
    {ST_OK,              226, false, "success"},
    // 5 by its reply: a 4xx is for now, a 5xx until someone acts
    {ST_REPLY_REFUSED,   421, false, "retry"},
    {ST_REPLY_REFUSED,   450, false, "retry"},
    {ST_REPLY_REFUSED,   530, false, "person"},
    {ST_REPLY_REFUSED,   550, false, "person"},
    // a failed data side by the server's reason after it
    {ST_DATA_READ,       426, false, "retry"},
    {ST_DATA_READ,       0,   false, "retry"},
    {ST_DATA_READ,       550, false, "person"},
    {ST_WRITE_TIMEOUT,   451, false, "retry"},
    {ST_WRITE_TIMEOUT,   552, false, "person"},
    {ST_DATA_WRITE,      452, false, "person"},
    {ST_DATA_WRITE,      553, false, "person"},
    {ST_DATA_WRITE,      451, false, "retry"},
    {ST_DATA_SHORT,      226, false, "retry"},
    {ST_DATA_SHORT,      550, false, "person"},
    // TLS: the connection's failure may pass, a fault of TLS comes back
    {ST_TLS_CONTROL,     220, true,  "retry"},
    {ST_TLS_CONTROL,     234, false, "person"},
    {ST_TLS_DATA,        227, true,  "retry"},
    {ST_TLS_DATA,        227, false, "person"},
    // the rest by the status alone; a broken TLS or a reply does not move them
    {ST_CONTROL_CONNECT, 0,   true,  "retry"},
    {ST_REPLY_SHORT,     230, false, "retry"},
    {ST_TLS_TRUST,       0,   true,  "person"},
    {ST_LOCAL_WRITE,     552, false, "person"},
    {ST_NAME_TOO_LONG,   421, false, "person"},
    {ST_CHECK_FAILED,    0,   false, "person"},
    {ST_CONTROL_READ,    0,   false, "unused"},
    {-1,                 0,   false, "person"},
    {99,                 0,   false, "person"},
};
// clang-format on

TEST(ReportClass, FromStatusReplyAndTlsCause) {
    for (const ClassCase &c : kCases)
        EXPECT_STREQ(statusClass(c.status, c.reply, c.tlsBroken), c.cls)
            << "status " << c.status << ", reply " << c.reply << ", broken " << c.tlsBroken;
}

struct StringCase {
    const char *in;
    const char *out; // the JSON string, quotes included
    bool replaced;   // a byte of it was not UTF-8
};

// clang-format off
const StringCase kStrings[] = {
    {"M\xc3\xbcller.pdf",        "\"M\xc3\xbcller.pdf\"",              false},
    {"\xe2\x98\x83 \xf0\x9f\x98\x80",   "\"\xe2\x98\x83 \xf0\x9f\x98\x80\"",          false},
    {"\x01\x1b\x7f\"\\",            "\"\\u0001\\u001b\\u007f\\\"\\\\\"",        false},
    // Latin-1: one U+FFFD for the byte
    {"caf\xe9.txt",              "\"caf\xef\xbf\xbd.txt\"",             true},
    // a cut sequence is one U+FFFD for all its bytes, also before an ASCII byte
    {"\xe2\x82",                 "\"\xef\xbf\xbd\"",                    true},
    {"\xe2\x82z",                "\"\xef\xbf\xbdz\"",                   true},
    {"\xf0\x9f\x98",             "\"\xef\xbf\xbd\"",                    true},
    // overlong, surrogate, past U+10FFFF, no lead at all: each byte on its own
    {"\xc0\xaf",                 "\"\xef\xbf\xbd\xef\xbf\xbd\"",          true},
    {"\xed\xa0\x80",             "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"",    true},
    {"\xf4\x90\x80\x80",         "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"", true},
    {"\xf8\x88",                 "\"\xef\xbf\xbd\xef\xbf\xbd\"",          true},
};
// clang-format on

TEST(ReportString, Utf8AsItIsEachBadRunAsOneReplacement) {
    for (const StringCase &c : kStrings) {
        char out[256];
        bool replaced = !c.replaced;
        size_t n = jsonString(out, sizeof out, c.in, std::strlen(c.in), &replaced);
        EXPECT_EQ(std::string(out, n), c.out) << c.in;
        EXPECT_EQ(replaced, c.replaced) << c.in;
    }
}

TEST(ReportString, HexOfTheExactBytes) {
    char out[32];
    ASSERT_EQ(hexString(out, sizeof out, "caf\xe9\0", 5), 12u);
    EXPECT_STREQ(out, "\"636166e900\"");
    EXPECT_EQ(hexString(out, 12, "caf\xe9\0", 5), 0u); // no room for the quotes' end
}

} // namespace
