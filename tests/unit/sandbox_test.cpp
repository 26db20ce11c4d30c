// The confinement's layers one at a time, each applied in a child process: Landlock's rules made
// from the names granted, and the seccomp filter's end of a process at a call it does not list.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sandbox.h"

namespace {

// Returns the kernel's Landlock ABI, 0 without Landlock.
int landlockAbi() {
    long v = ::syscall(444, nullptr, 0, 1U); // landlock_create_ruleset(..., VERSION)
    return v > 0 ? static_cast<int>(v) : 0;
}

// Returns 0 when open(path, flags) succeeds, else its errno.
int openError(const std::string &path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

// Returns 0 when a TCP socket binds to a loopback port, else the errno of the bind.
int bindError() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    int e = errno;
    ::close(s);
    return rc == 0 ? 0 : e;
}

// Returns 0 when a connect to the abstract UNIX socket name succeeds, else its errno.
int abstractError(const char *name) {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name, std::strlen(name));
    int rc =
        ::connect(s, reinterpret_cast<sockaddr *>(&a),
                  static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::strlen(name)));
    int e = errno;
    ::close(s);
    return rc == 0 ? 0 : e;
}

class SandboxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velkftp-sandbox-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(::mkdir((dir + "/up").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir((dir + "/down").c_str(), 0700), 0);
        for (const char *f : {"/up/src.bin", "/up/other.txt", "/down/kept.txt"})
            put(dir + f);
        resetSandbox();
    }
    void TearDown() override {
        resetSandbox();
        std::string rm = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(rm.c_str()), 0);
    }
    static void put(const std::string &path) {
        FILE *f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("some bytes\n", f);
        std::fclose(f);
    }
    // Runs body in a child confined as prepared; returns its wait status. The child's
    // findings come back as its exit code: 0 when body returned 0.
    static int confined(int (*body)(const std::string &), const std::string &dir) {
        pid_t pid = ::fork();
        if (pid == 0) {
            if (sandboxApply() != nullptr)
                ::_exit(100);
            ::_exit(body(dir));
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
    }
    std::string dir;
};

// Each check of the Landlock child, a bit of its exit code when it fails.
int landlockChecks(const std::string &dir) {
    int failed = 0;
    int abi = landlockAbi();
    if (openError(dir + "/up/src.bin", O_RDONLY) != 0)
        failed |= 1; // the upload source reads
    if (openError(dir + "/up/other.txt", O_RDONLY) != EACCES)
        failed |= 2; // a file beside it does not
    if (openError(dir + "/down/new.bin", O_WRONLY | O_CREAT | O_TRUNC) != 0)
        failed |= 4; // the download is made
    if (openError(dir + "/down/kept.txt", O_RDONLY) != EACCES)
        failed |= 8; // another file in its directory is not read
    if (openError("/etc/passwd", O_RDONLY) != EACCES)
        failed |= 16;
    if (abi >= 4 && bindError() != EACCES)
        failed |= 32;
    if (abi >= 6 && ::kill(::getppid(), 0) != -1)
        failed |= 64; // the parent is another process: scoped signals refuse it
    if (abi >= 6 && abstractError("velkftp-unit-sandbox") != EPERM)
        failed |= 128; // scoped: an abstract socket outside the domain is refused
    return failed;
}

TEST_F(SandboxTest, LandlockGrantsTheScriptsNamesAndRefusesTheRest) {
    if (landlockAbi() == 0)
        GTEST_SKIP() << "the kernel has no Landlock";
    // listening, so that an unconfined connect would succeed
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    const char *name = "velkftp-unit-sandbox";
    std::memcpy(a.sun_path + 1, name, std::strlen(name));
    ASSERT_EQ(
        ::bind(listener, reinterpret_cast<sockaddr *>(&a),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::strlen(name))),
        0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(abstractError(name), 0); // unconfined, the same connect succeeds
    ASSERT_EQ(landlockChecks(dir) & (1 | 4), 0) << "the grants' opens fail unconfined";
    sandboxGrant(Use::UPLOAD_SOURCE, (dir + "/up/src.bin").c_str());
    sandboxGrant(Use::DOWNLOAD_TARGET, (dir + "/down/new.bin").c_str());
    sandboxLayers(true, false);
    std::string said = sandboxPrepare();
    EXPECT_EQ(said, "landlock ABI " + std::to_string(landlockAbi()) + "; no seccomp");
    int status = confined(landlockChecks, dir);
    ::close(listener);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Each check of the child whose downloads exist already, a bit of its exit code when it fails.
int existingChecks(const std::string &dir) {
    int failed = 0;
    if (openError(dir + "/down/kept.txt", O_WRONLY | O_TRUNC) != 0)
        failed |= 1; // the existing target is written in place
    if (openError("/dev/null", O_WRONLY) != 0)
        failed |= 2;
    if (openError("/dev/zero", O_WRONLY) != EACCES)
        failed |= 4; // no other device
    if (openError(dir + "/down/new.bin", O_WRONLY | O_CREAT) != EACCES)
        failed |= 8; // nor a new file beside the target
    if (openError(dir + "/up/other.txt", O_WRONLY) != EACCES)
        failed |= 16;
    return failed;
}

TEST_F(SandboxTest, LandlockGrantsAnExistingDownloadTargetItselfAlone) {
    if (landlockAbi() == 0)
        GTEST_SKIP() << "the kernel has no Landlock";
    sandboxGrant(Use::DOWNLOAD_TARGET, (dir + "/down/kept.txt").c_str());
    sandboxGrant(Use::DOWNLOAD_TARGET, "/dev/null");
    sandboxLayers(true, false);
    sandboxPrepare();
    int status = confined(existingChecks, dir);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The checks of a child held to ABI 3: files as before, but bind and signals are not handled.
int olderChecks(const std::string &dir) {
    int failed = 0;
    if (openError(dir + "/up/src.bin", O_RDONLY) != 0)
        failed |= 1;
    if (openError(dir + "/up/other.txt", O_RDONLY) != EACCES)
        failed |= 2;
    if (openError(dir + "/down/new.bin", O_WRONLY | O_CREAT | O_TRUNC) != 0)
        failed |= 4; // TRUNCATE is ABI 3's and granted
    if (bindError() != 0)
        failed |= 8; // ABI 4's: not handled, so not refused
    if (::kill(::getppid(), 0) != 0)
        failed |= 16; // ABI 6's
    return failed;
}

TEST_F(SandboxTest, AnOlderAbiGetsWhatItOffers) {
    if (landlockAbi() < 3)
        GTEST_SKIP() << "the kernel's Landlock is older than ABI 3";
    sandboxGrant(Use::UPLOAD_SOURCE, (dir + "/up/src.bin").c_str());
    sandboxGrant(Use::DOWNLOAD_TARGET, (dir + "/down/new.bin").c_str());
    sandboxLayers(true, false, 3);
    EXPECT_STREQ(sandboxPrepare(), "landlock ABI 3; no seccomp");
    int status = confined(olderChecks, dir);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Writes, then calls getppid, which no run makes.
int seccompChecks(const std::string &) {
    if (::write(STDOUT_FILENO, "", 0) != 0)
        return 1;
    ::syscall(SYS_getppid);
    return 2; // not reached: the filter ends the process
}

TEST_F(SandboxTest, SeccompEndsTheProcessAtACallNotListed) {
    sandboxLayers(false, true);
    EXPECT_STREQ(sandboxPrepare(), "seccomp; no landlock");
    int status = confined(seccompChecks, dir);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSYS);
}

} // namespace
