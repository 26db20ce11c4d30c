/*
 * Replaces the network stack with functions that answer from a script and record what they were
 * asked, so that the client runs without a network. SetUp points nov::hooks at these functions and
 * FakeStack::current at the test's own script, then starts capturing the console. The client's
 * calls reach the script through that shared pointer, as the hooks carry no context of their own.
 * output() hands over the text since the last call and captures anew; TearDown ends the capture
 * and detaches the script.
 */
#include "fakestack.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

FakeStack *FakeStack::current;

namespace {

int16_t fakeLoaded() {
    return FakeStack::current->loadedResult;
}

int16_t fakeSocket(int16_t domain, int16_t, int16_t) {
    FakeStack *f = FakeStack::current;
    f->socketDomains.push_back(domain);
    size_t i = static_cast<size_t>(f->socketCalls++);
    // Scripted results are used up one per call; later calls get socketResult. A failed call is
    // recorded too, as "socket -1".
    int16_t s = i < f->socketResults.size() ? f->socketResults[i] : f->socketResult;
    if (s < 0)
        nov::soerrno = f->socketErrno;
    f->events.push_back("socket " + std::to_string(s));
    return s;
}

// Returns the call as the stack got it, read by the record's length as a real stack would.
ConnectCall describe(int16_t s, const nov::sockaddr_in *addr, int16_t len, int16_t secs) {
    // The address stays "?" for a length that fits neither record, so a wrong length shows up in
    // the test's comparison.
    ConnectCall c{s, len, addr->sin_family, "?", ntohs(addr->sin_port), 0, secs};
    char text[INET6_ADDRSTRLEN];
    if (len == nov::NOV_ADDRLEN) {
        if (::inet_ntop(AF_INET, &addr->sin_addr.s_addr, text, sizeof text) != nullptr)
            c.address = text;
    } else if (len == nov::NOV_ADDRLEN6) {
        nov::sockaddr_in6 a6;
        // The hook's parameter has the IPv4 type even for an IPv6 address, so the bytes are copied
        // into the right record before its fields are read.
        std::memcpy(&a6, addr, sizeof a6);
        if (::inet_ntop(AF_INET6, a6.sin6_addr, text, sizeof text) != nullptr)
            c.address = text;
        c.port = ntohs(a6.sin6_port);
        c.scope = a6.sin6_scope_id;
    }
    return c;
}

int16_t fakeConnect(int16_t s, nov::sockaddr_in *addr, int16_t len, int16_t secs) {
    FakeStack *f = FakeStack::current;
    // The index is taken before this call is recorded. With connectErrnos {61, 0} the first call
    // fails with 61, the second connects, and a third falls back to connectResult.
    size_t i = f->connects.size();
    f->connects.push_back(describe(s, addr, len, secs));
    f->events.push_back("connect " + std::to_string(s));
    if (i < f->connectErrnos.size()) {
        if (f->connectErrnos[i] == 0)
            return 0;
        nov::soerrno = f->connectErrnos[i];
        return -1;
    }
    if (f->connectResult != 0)
        nov::soerrno = f->connectErrno;
    return f->connectResult;
}

int16_t fakeSelect(int16_t nfds, nov::fd_set *rd, nov::fd_set *wr, nov::fd_set *,
                   nov::timeval *tv) {
    FakeStack *f = FakeStack::current;
    // One of the two sets must be given: the write set is read when there is no read set. The sets
    // are left as they came, so readiness is told by the result alone.
    f->selects.push_back({nfds, rd != nullptr, rd != nullptr ? *rd : *wr, *tv});
    if (f->selectResult < 0)
        nov::soerrno = f->selectErrno;
    return f->selectResult;
}

int16_t fakeSoread(int16_t, char *buf, int16_t len, int16_t) {
    FakeStack *f = FakeStack::current;
    // At the end of the input this gives 0, the end of the stream. pos must not exceed the input's
    // size, or the subtraction wraps.
    size_t n = std::min(static_cast<size_t>(len), f->input.size() - f->pos);
    f->input.copy(buf, n, f->pos);
    f->pos += n;
    return static_cast<int16_t>(n);
}

// Returns how many of len bytes the scripted limit for call i accepts, or -1 for a failure.
int accepted(const std::vector<int> &limits, size_t i, int len) {
    // Calls past the end of the list are accepted whole, so a test lists limits only up to the
    // last call it wants to disturb.
    if (i >= limits.size() || limits[i] == -1)
        return len;
    if (limits[i] == -2)
        return -1;
    return std::min(limits[i], len);
}

int16_t fakeSend(int16_t, const char *buf, int16_t len, int16_t, int16_t) {
    FakeStack *f = FakeStack::current;
    int n = accepted(f->sendLimit, f->sends.size(), len);
    // The whole text offered is recorded, even when the limit cuts or fails the call.
    f->sends.emplace_back(buf, static_cast<size_t>(len));
    if (n < 0) {
        nov::soerrno = 54;
        return -1;
    }
    return static_cast<int16_t>(n);
}

int16_t fakeSowrite(int16_t, const char *buf, int16_t len, int16_t) {
    FakeStack *f = FakeStack::current;
    // Data writes need a counter of their own, since written joins the accepted bytes and does not
    // show how many calls brought them.
    int n = accepted(f->writeLimit, static_cast<size_t>(f->sowriteCalls++), len);
    if (n < 0) {
        nov::soerrno = 32;
        return -1;
    }
    f->written.append(buf, static_cast<size_t>(n));
    return static_cast<int16_t>(n);
}

int16_t fakeSoflush(int16_t, int16_t) {
    return 0;
}

int16_t fakeSoclose(int16_t s, int16_t) {
    FakeStack::current->closed.push_back(s);
    FakeStack::current->events.push_back("close " + std::to_string(s));
    return 0;
}

int16_t fakeSoabort(int16_t s) {
    // Aborted sockets join closed as well; only events tells an abort from a close.
    FakeStack::current->closed.push_back(s);
    FakeStack::current->events.push_back("abort " + std::to_string(s));
    return 0;
}

} // namespace

void StackTest::SetUp() {
    FakeStack::current = &fake;
    nov::hooks = {fakeLoaded,  fakeSocket, fakeConnect, fakeSelect,  fakeSoread,
                  fakeSowrite, fakeSend,   fakeSoclose, fakeSoflush, fakeSoabort};
    resetRun();
    controlSocket = 3;
    dataSocket = 4;
    timeout = 2;
    // Text still buffered from before the test is flushed first, or it would land in this test's
    // capture.
    consoleFlush();
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
}

void StackTest::TearDown() {
    // The capture must end here even if its text goes unused, because GoogleTest allows one stdout
    // capture at a time.
    consoleFlush();
    std::fflush(stdout);
    ::testing::internal::GetCapturedStdout();
    nov::hooks = {};
    FakeStack::current = nullptr;
}

std::string StackTest::output() {
    consoleFlush();
    std::fflush(stdout);
    std::string out = ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
    return out;
}
