/*
 * Checks the text nov_err gives for an error number: a fixed phrase for a known one, otherwise its
 * last three digits, zero-padded, before "Unknown Error", so 1000 reads as 000.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/nov_err.h"

TEST(NovErr, TableAndUnknownNumbers) {
    struct {
        int16_t err;
        const char *text;
    } rows[] = {
        {0, "No error"},
        {35, "Operation would block"},
        {54, "Connection reset by peer"},
        {60, "Connection timed out"},
        {61, "Connection refused"},
        {69, "no RCB available"},
        {34, "034 Unknown Error"},
        {70, "070 Unknown Error"},
        {22, "022 Unknown Error"},
        {1000, "000 Unknown Error"},
        {1234, "234 Unknown Error"},
    };
    for (auto &r : rows)
        EXPECT_EQ(std::string(nov_err(r.err)), r.text) << r.err;
}

TEST(NovErr, UnknownNumbersShareOneText) {
    const char *a = nov_err(7);
    const char *b = nov_err(123);
    // The second call overwrote the first text, so a caller must copy it before asking again.
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::string(a), "123 Unknown Error");
}
