// A scripted stand-in for the stack, installed through the socket layer's hooks.
#ifndef VELKFTP_TEST_FAKESTACK_H
#define VELKFTP_TEST_FAKESTACK_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velkftp.h"

struct SelectCall {
    int16_t nfds;
    bool read;
    nov::fd_set set;
    nov::timeval tv;
};

struct FakeStack {
    std::string input; // bytes soread serves, in order
    size_t pos = 0;
    int16_t selectResult = 1; // what every wait returns
    int16_t selectErrno = 0;
    std::vector<SelectCall> selects;
    std::vector<std::string> sends; // one entry per send call
    std::vector<int> sendLimit;     // per send call: max bytes accepted (-1 all, -2 fail)
    std::vector<int> writeLimit;    // per sowrite call: as sendLimit
    std::string written;            // bytes sowrite accepted
    int sowriteCalls = 0;
    int16_t socketResult = 3;
    int16_t socketErrno = 0;
    int16_t connectResult = 0;
    int16_t connectErrno = 0;
    int16_t loadedResult = 1;
    std::vector<int16_t> closed;

    static FakeStack *current;
};

// Installs a FakeStack for one test and captures standard output.
class StackTest : public ::testing::Test {
  protected:
    FakeStack fake;
    void SetUp() override;
    void TearDown() override;
    // Returns everything printed since SetUp (or the last call).
    std::string output();
};

#endif
