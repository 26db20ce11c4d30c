// A scripted stand-in for the stack, installed through the socket layer's hooks.
#ifndef VELKFTP_TEST_FAKESTACK_H
#define VELKFTP_TEST_FAKESTACK_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command.h"
#include "connect.h"
#include "console.h"
#include "control.h"
#include "driver.h"
#include "net/nov.h"
#include "pasv.h"
#include "secure.h"
#include "status.h"
#include "transfer.h"
#include "verbs.h"

struct SelectCall {
    int16_t nfds;
    bool read;
    nov::fd_set set;
    nov::timeval tv;
};

// One connect call as the stack got it; the address in host order, as text.
struct ConnectCall {
    int16_t s;
    int16_t len;    // 16 for IPv4, 28 for IPv6
    int16_t family; // the address record's own family field
    std::string address;
    uint16_t port;
    uint32_t scope; // IPv6 zone index
    int16_t secs;   // the time-out the caller asked of this connect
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
    std::vector<int16_t> socketResults; // per socket call, before socketResult applies
    int socketCalls = 0;
    std::vector<int16_t> socketDomains; // the domain of each socket call
    int16_t connectResult = 0;
    int16_t connectErrno = 0;
    // per connect call, before connectResult applies: 0 connects, else fails with that error
    std::vector<int16_t> connectErrnos;
    std::vector<ConnectCall> connects;
    int16_t loadedResult = 1;
    std::vector<int16_t> closed; // closes and resets alike
    // socket, connect, close and reset calls in order: "socket 3", "connect 3", "close 3",
    // "abort 3"
    std::vector<std::string> events;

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
