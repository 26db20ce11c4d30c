// connectSocket's tries: every address of the argument in the resolver's order, each with a
// socket of its own, its own time-out and its own console lines, against the scripted stack.
//
// Names of several addresses come from a hosts file of the test's own, seen by a child process
// alone (a private mount namespace): nothing changes for the rest of the machine, and no name
// ever reaches a name server. Only loopback addresses appear, though the scripted stack
// contacts nothing anyway.
#include "consoletext.h"
#include "fakestack.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <net/if.h>
#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using TriesTest = StackTest;

// Returns a connect call as a line that is easy to compare: "[addr]:port len N family F ...".
std::string shown(const ConnectCall &c) {
    std::string out = "[" + c.address + "]:" + std::to_string(c.port) + " len " +
                      std::to_string(c.len) + " family " + std::to_string(c.family);
    if (c.scope != 0)
        out += " scope " + std::to_string(c.scope);
    return out + " secs " + std::to_string(c.secs);
}

// --- literals: one address each, no name lookup ---------------------------------------------

TEST_F(TriesTest, LiteralsOfEitherFamilyGiveOneTry) {
    const unsigned lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0u) << "no loopback interface";
    const std::string byIndex = "fe80::1%" + std::to_string(lo);
    const std::string zoned =
        "[fe80::1]:21 len 28 family 10 scope " + std::to_string(lo) + " secs 7";
    struct {
        std::string arg;
        const char *console; // address as the try shows it
        std::string call;    // the connect call as shown()
    } rows[] = {
        {"127.0.0.1", "127.0.0.1", "[127.0.0.1]:21 len 16 family 2 secs 7"},
        {"127.1", "127.0.0.1", "[127.0.0.1]:21 len 16 family 2 secs 7"},
        {"::1", "::1", "[::1]:21 len 28 family 10 secs 7"},
        {"[::1]", "::1", "[::1]:21 len 28 family 10 secs 7"},
        {"0:0:0:0:0:0:0:1", "::1", "[::1]:21 len 28 family 10 secs 7"},
        {"[0000::0001]", "::1", "[::1]:21 len 28 family 10 secs 7"},
        {"::ffff:127.0.0.1", "::ffff:127.0.0.1", "[::ffff:127.0.0.1]:21 len 28 family 10 secs 7"},
        // a zone by name or by number is shown by its name
        {"fe80::1%lo", "fe80::1%lo", zoned},
        {"[fe80::1%lo]", "fe80::1%lo", zoned},
        {byIndex, "fe80::1%lo", zoned},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.arg);
        fake = FakeStack();
        fake.socketResult = 5;
        timeout = 7;
        EXPECT_EQ(connectSocket(r.arg.c_str(), 21), 5);
        EXPECT_EQ(output(), std::string("Creating socket...\r\nConnecting to [") + r.console +
                                "]:[21]...\r\nConnected!\r\n");
        ASSERT_EQ(fake.connects.size(), 1u);
        EXPECT_EQ(shown(fake.connects[0]), r.call);
        EXPECT_EQ(fake.events, (std::vector<std::string>{"socket 5", "connect 5"}));
        // the socket is of the address's own family
        EXPECT_EQ(fake.socketDomains, (std::vector<int16_t>{fake.connects[0].family}));
    }
}

TEST_F(TriesTest, MalformedLiteralsAreNotFoundAndNoSocketIsMade) {
    // each has a bracket or a colon, so none is looked up as a name
    const char *rows[] = {"[127.0.0.1]", "[::1",    "::1]",           "[x]",
                          "[::1]:21",    "1::2::3", "::1%nosuchzone", "::g"};
    for (const char *arg : rows) {
        SCOPED_TRACE(arg);
        fake = FakeStack();
        EXPECT_EQ(connectSocket(arg, 21), -1);
        EXPECT_EQ(output(), std::string("Creating socket...\r\nHost [") + arg + "] not found.\r\n");
        // a socket is made for the family of an address: a text that names none makes none
        EXPECT_TRUE(fake.events.empty());
    }
}

// --- names of several addresses, in a private mount namespace --------------------------------

// Appends a length-prefixed field, so that any bytes travel back from the child.
void putField(std::string *out, const std::string &field) {
    *out += std::to_string(field.size()) + ":" + field;
}

// Takes the next field of in from *pos; false when there is none.
bool takeField(const std::string &in, size_t *pos, std::string *field) {
    size_t colon = in.find(':', *pos);
    if (colon == std::string::npos)
        return false;
    size_t n = std::strtoul(in.c_str() + *pos, nullptr, 10);
    if (colon + 1 + n > in.size())
        return false;
    *field = in.substr(colon + 1, n);
    *pos = colon + 1 + n;
    return true;
}

// Writes the whole of text to fd; false when it cannot.
bool writeAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool writeFile(const char *path, const std::string &text) {
    int fd = ::open(path, O_WRONLY | O_TRUNC | O_CREAT, 0644);
    if (fd < 0)
        return false;
    bool ok = writeAll(fd, text);
    return ::close(fd) == 0 && ok;
}

std::string readFile(const char *path) {
    std::string out;
    int fd = ::open(path, O_RDONLY);
    if (fd < 0)
        return out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

// In the child: makes /etc/hosts the file at hostsPath for this process alone; returns why
// not, or "" once the file in place is the one meant.
std::string privateHosts(const char *hostsPath, const std::string &hosts) {
    if (::unshare(CLONE_NEWNS) != 0) {
        // without privilege, a user namespace of our own grants the mount
        uid_t uid = ::getuid();
        gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return std::string("no private mount namespace: ") + std::strerror(errno);
        if (!writeFile("/proc/self/setgroups", "deny") ||
            !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return "cannot map the user namespace";
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("cannot make the mounts private: ") + std::strerror(errno);
    if (::mount(hostsPath, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        return std::string("cannot bind a hosts file: ") + std::strerror(errno);
    // never resolve a name unless the file is really ours
    if (readFile("/etc/hosts") != hosts)
        return "the hosts file in place is not the test's";
    return "";
}

// Runs body in a child process that sees hosts as /etc/hosts; returns what body returned.
// *skip gets why when the machine cannot give the child its own hosts file.
std::string withHosts(const std::string &hosts, const std::function<std::string()> &body,
                      std::string *skip) {
    char path[] = "/tmp/velkftp-hosts-XXXXXX";
    int tfd = ::mkstemp(path);
    if (tfd < 0 || !writeAll(tfd, hosts) || ::close(tfd) != 0) {
        ADD_FAILURE() << "cannot write a hosts file";
        return "";
    }
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        ::unlink(path);
        ADD_FAILURE() << "no pipe";
        return "";
    }
    consoleFlush();
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        std::string why = privateHosts(path, hosts);
        std::string report = why.empty() ? "R" + body() : "S" + why;
        _exit(writeAll(pipeFds[1], report) ? 0 : 1);
    }
    ::close(pipeFds[1]);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            got.append(buf, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::unlink(path);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    if (got.empty()) {
        ADD_FAILURE() << "the child reported nothing";
        return "";
    }
    if (got[0] == 'S') {
        *skip = got.substr(1);
        return "";
    }
    return got.substr(1);
}

// The system resolver's addresses for name, in its order, each once: what the client must try.
std::vector<std::string> resolverOrder(const char *name) {
    std::vector<std::string> out;
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &res) != 0)
        return out;
    for (struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        char text[INET6_ADDRSTRLEN] = "?";
        const void *a = ai->ai_family == AF_INET6
                            ? static_cast<const void *>(
                                  &reinterpret_cast<struct sockaddr_in6 *>(ai->ai_addr)->sin6_addr)
                            : &reinterpret_cast<struct sockaddr_in *>(ai->ai_addr)->sin_addr;
        ::inet_ntop(ai->ai_family, a, text, sizeof text);
        bool seen = false;
        for (auto &o : out)
            seen = seen || o == text;
        if (!seen)
            out.push_back(text);
    }
    ::freeaddrinfo(res);
    return out;
}

// One run of connectSocket in the child, all of it as data for the parent to judge.
struct Outcome {
    int result = 0;
    std::string console;
    std::vector<std::string> events;
    std::vector<std::string> calls; // shown() of every connect call
    std::vector<std::string> order; // the resolver's order for the name
};

std::string pack(const Outcome &o) {
    std::string out;
    putField(&out, std::to_string(o.result));
    putField(&out, o.console);
    for (const auto *list : {&o.events, &o.calls, &o.order}) {
        putField(&out, std::to_string(list->size()));
        for (auto &e : *list)
            putField(&out, e);
    }
    return out;
}

bool unpack(const std::string &in, Outcome *o) {
    size_t pos = 0;
    std::string f;
    if (!takeField(in, &pos, &f))
        return false;
    o->result = std::atoi(f.c_str());
    if (!takeField(in, &pos, &o->console))
        return false;
    for (auto *list : {&o->events, &o->calls, &o->order}) {
        if (!takeField(in, &pos, &f))
            return false;
        for (int i = std::atoi(f.c_str()); i > 0; --i) {
            if (!takeField(in, &pos, &f))
                return false;
            list->push_back(f);
        }
    }
    return pos == in.size();
}

const char HOSTS[] = "127.0.0.1 localhost\n"
                     "::1 many.test\n"
                     "127.0.0.1 many.test\n"
                     "127.0.0.2 many.test\n"
                     "127.0.0.3 many.test\n"
                     "127.0.0.5 twice.test\n"
                     "127.0.0.5 twice.test\n";

// One scripted run against a name: descriptors the socket calls give, errors the connects
// meet (0 connects), what connectSocket returns, and how many tries the console shows.
struct Script {
    const char *label;
    const char *name;
    std::vector<int16_t> sockets;
    std::vector<int16_t> connects;
    int result;
    size_t tries;
};

// Returns the console connectSocket must print for the script, given the resolver's order.
std::string expectedConsole(const Script &sc, const std::vector<std::string> &order) {
    std::vector<std::pair<std::string, int16_t>> tries;
    for (size_t i = 0; i < sc.tries; ++i) {
        if (i > 0 && sc.sockets[i] < 0)
            return triesConsole(tries, "2121") + "Error creating control socket 69.\r\n";
        tries.emplace_back(order[i], i < sc.connects.size() ? sc.connects[i] : 61);
    }
    return triesConsole(tries, "2121");
}

// Returns the socket, connect and close calls the script must lead to.
std::vector<std::string> expectedEvents(const Script &sc) {
    std::vector<std::string> out;
    for (size_t i = 0; i < sc.tries; ++i) {
        std::string s = std::to_string(sc.sockets[i]);
        out.push_back("socket " + s);
        if (sc.sockets[i] < 0)
            break;
        out.push_back("connect " + s);
        // a failed try's socket is closed before the next is made
        if (sc.connects[i] != 0)
            out.push_back("close " + s);
    }
    return out;
}

TEST_F(TriesTest, EveryAddressOfANameIsTriedInTheResolversOrder) {
    const Script scripts[] = {
        {"all refuse", "many.test", {3, 4, 5, 6}, {61, 61, 61, 61}, -1, 4},
        {"third connects, fourth never tried", "many.test", {3, 4, 5, 6}, {61, 61, 0}, 5, 3},
        {"a time-out passes to the next", "many.test", {3, 4, 5, 6}, {60, 0}, 4, 2},
        {"every try times out", "many.test", {3, 4, 5, 6}, {60, 60, 60, 60}, -1, 4},
        {"first connects", "many.test", {7}, {0}, 7, 1},
        {"no socket for the second try", "many.test", {3, -1}, {61}, -1, 2},
        {"one address listed twice is tried once", "twice.test", {3, 4}, {61, 0}, -1, 1},
    };
    for (const Script &sc : scripts) {
        SCOPED_TRACE(sc.label);
        std::string skip;
        std::string packed = withHosts(
            HOSTS,
            [&]() {
                fake = FakeStack();
                fake.socketResults = sc.sockets;
                fake.socketResult = -1;
                fake.socketErrno = 69;
                fake.connectErrnos = sc.connects;
                fake.connectResult = -1;
                fake.connectErrno = 61;
                timeout = 7;
                Outcome o;
                // gtest's capture belongs to the parent: the child prints to memory instead
                char *text = nullptr;
                size_t len = 0;
                stdout = ::open_memstream(&text, &len);
                o.result = connectSocket(sc.name, 2121);
                consoleFlush();
                std::fflush(stdout);
                o.console.assign(text, len);
                o.events = fake.events;
                for (auto &c : fake.connects)
                    o.calls.push_back(shown(c));
                o.order = resolverOrder(sc.name);
                return pack(o);
            },
            &skip);
        if (!skip.empty())
            GTEST_SKIP() << skip;
        Outcome o;
        ASSERT_TRUE(unpack(packed, &o)) << "garbled report from the child";
        const size_t names = std::string(sc.name) == "twice.test" ? 1 : 4;
        ASSERT_EQ(o.order.size(), names) << "the resolver did not read the test's hosts file";
        EXPECT_EQ(o.result, sc.result);
        EXPECT_EQ(o.console, expectedConsole(sc, o.order));
        EXPECT_EQ(o.events, expectedEvents(sc));
        // each connect goes to the next address, with the whole time-out
        size_t made = std::min(o.calls.size(), o.order.size());
        for (size_t i = 0; i < made; ++i) {
            bool v6 = o.order[i].find(':') != std::string::npos;
            EXPECT_EQ(o.calls[i], "[" + o.order[i] + "]:2121 len " + (v6 ? "28" : "16") +
                                      " family " + (v6 ? "10" : "2") + " secs 7");
        }
    }
}

} // namespace
