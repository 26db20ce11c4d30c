// The process: standard descriptors, and the signals that stop a run.
#include "process.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/time.h>
#include <unistd.h>

#include "console.h"
#include "net/nov.h"
#include "report.h"
#include "transfer.h"
#include "verbs.h"

namespace {

// Returns the line that says the run was stopped by sig.
const char *stopLine(int sig) {
    switch (sig) {
    case SIGINT:
        return "\r\nRun stopped by SIGINT.\r\n";
    case SIGHUP:
        return "\r\nRun stopped by SIGHUP.\r\n";
    default:
        return "\r\nRun stopped by SIGTERM.\r\n";
    }
}

// The stop path's time: its writes get this long in all, whatever its outputs do.
constexpr int STOP_MS = 500;
// How often the stop path's timer cuts a write that waits.
constexpr long TICK_US = 20000;

// Does nothing: its signal only cuts a write of the stop path that waits.
void onTick(int) {}

// Sets the stop path's timer ticking (or, with on false, stops it): each tick cuts a write
// that waits for a full pipe or a stopped terminal, so that the stop path never waits on them.
void stopTicks(bool on) {
    struct itimerval it = {};
    if (on) {
        struct sigaction sa = {};
        sa.sa_handler = onTick; // no SA_RESTART: the cut write returns
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, nullptr);
        it.it_value.tv_usec = it.it_interval.tv_usec = TICK_US;
    }
    setitimer(ITIMER_REAL, &it, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    sigprocmask(on ? SIG_UNBLOCK : SIG_BLOCK, &set, nullptr);
}

// Ends the run at once: a cut upload is reset, the console written out as far as it goes
// within the stop path's time, and the process dies by the same signal, so that its caller
// sees what killed it.
void onStop(int sig) {
    stopBudget(STOP_MS);
    stopTicks(true);
    nov::resetArmed();
    saveDownload();
    reportSignal(sig);
    progressStop(); // the terminal's next line must not begin inside it
    consoleStop(stopLine(sig));
    stopTicks(false);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}

} // namespace

void hidePasswords(int argc, char **argv) {
    for (int i = 4; i < argc; ++i) {
        char *arg = argv[i];
        // as the console's mask takes it: the secret of a PASS or ACCT
        size_t secret = secretAt(arg);
        if (secret == 0)
            continue;
        char *copy = ::strdup(arg);
        if (copy == nullptr)
            continue; // out of memory: the argument stays as it was, and still works
        std::memset(arg + secret, 0, std::strlen(arg + secret));
        argv[i] = copy;
    }
}

void processSetup() {
    // A closed standard descriptor would be the next one handed out: the first socket or local
    // file would take it, and console text would land on the wire or in the file.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1)
            ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    }
    // A peer that goes away must give a failed send, not the end of the process.
    std::signal(SIGPIPE, SIG_IGN);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction old;
        // a signal ignored from the start (nohup, a background job) stays ignored
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        struct sigaction sa = {};
        sa.sa_handler = onStop;
        sigfillset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}
