// Command dispatch and command files.
#include "command.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "check.h"
#include "console.h"
#include "control.h"
#include "report.h"
#include "status.h"
#include "transfer.h"
#include "verbs.h"

// The line fgetline read last: a sign and the longest local name, at most.
static char commandBuffer[MAX_LOCAL_NAME + 2];

// Returns true with VELKFTP_LONG_NAMES=1.
static bool longNames() {
    const char *v = std::getenv("VELKFTP_LONG_NAMES");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

// Returns the longest local name an announcement takes: the classic 12 characters, or what
// the system allows for a path with VELKFTP_LONG_NAMES=1.
static int nameLimit() {
    return longNames() ? MAX_LOCAL_NAME : 12;
}

// Returns the longest command-file line: the classic 128 characters, or a sign and the longest
// name with VELKFTP_LONG_NAMES=1, so that every name an argument may give fits a line too.
static int lineLimit() {
    return longNames() ? MAX_LOCAL_NAME + 1 : 128;
}

// Returns status, which ends a run; a check reports it and goes on (0).
static int16_t ending(int16_t status) {
    return checking() ? checkFailed(status) : status;
}

// Returns processCommand's status for s, as a run has it.
static int16_t dispatch(const char *s) {
    // whatever ends the run from here on, the reply before did not
    reportNoReply();
    if (checking() && (slipsOf(s) & SLIP_LINE_BREAK))
        return ST_OK; // the run would not start: judged with the other arguments first
    if (s[0] != '+' && s[0] != '-') {
        if (checking())
            checkCommand(s);
        return ftpCommand(s);
    }
    const char *fname = s + 1;
    int limit = nameLimit();
    if (std::strlen(fname) > static_cast<size_t>(limit)) {
        // the earlier announcement stays pending
        say("Filename must be %d chars or less.\r\n", limit);
        if (limit == 12)
            warn("hint: local file names are limited to 12 characters; VELKFTP_LONG_NAMES=1 "
                 "lets them be as long as a path may be");
        return ST_NAME_TOO_LONG;
    }
    if (checking())
        checkAnnouncement(s[0] == '+' ? COPY_SEND : COPY_RECEIVE, fname);
    std::strcpy(transferfname, fname);
    if (s[0] == '+') {
        copyDirection = COPY_SEND;
        say("Next transfer will send filename:%s.\r\n", fname);
    } else {
        copyDirection = COPY_RECEIVE;
        // "recieve": kept as the classic client printed it
        say("Next transfer will recieve filename:%s.\r\n", fname);
    }
    return ST_OK;
}

int16_t processCommand(const char *s) {
    return ending(dispatch(s));
}

char *fgetline(FILE *f, LineInfo *info) {
    int16_t len = 0;
    const int limit = lineLimit();
    bool over = false;
    for (;;) {
        int x = std::getc(f);
        if (x == EOF)
            break;
        if (x == '\r' || x == '\n') {
            // CR LF ends one line, a CR or an LF alone ends one too
            if (info != nullptr && !(x == '\n' && info->lastCR))
                ++info->ends;
            if (info != nullptr)
                info->lastCR = x == '\r';
            if (len > 0 || over)
                break;
            continue; // line ends before a line's first character: blank lines vanish
        }
        if (info != nullptr) {
            if (len == 0 && !over)
                info->number = info->ends + 1;
            info->lastCR = false;
        }
        if (len < limit)
            commandBuffer[len++] = static_cast<char>(x);
        else
            over = true;
    }
    if (info != nullptr)
        info->tooLong = over;
    if (len == 0)
        return nullptr;
    commandBuffer[len] = '\0';
    return commandBuffer;
}

// Returns true when the command file f can be read by others than its owner and holds a PASS
// line; leaves f at its start. Only a regular file can be read twice.
static bool exposesPassword(FILE *f) {
    struct stat st;
    if (::fstat(::fileno(f), &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_mode & (S_IRGRP | S_IROTH)) == 0)
        return false;
    bool found = false;
    for (const char *line; !found && (line = fgetline(f)) != nullptr;)
        found = secretAt(line) != 0;
    std::rewind(f);
    return found;
}

// A command file opened before the run reaches it.
struct Opened {
    const char *name; // the argument after its '!': what readCommandFile is called with
    FILE *f;          // null when the open failed
    int error;        // errno of the failed open
};
static Opened *opened;
static int openedCount;

void openCommandFiles(int argc, char **argv, void (*fifo)(const char *name)) {
    for (int arg = 4; arg < argc; ++arg) {
        const char *name = argv[arg] + 1;
        struct stat st;
        if (argv[arg][0] != '!')
            continue;
        // its open would wait for a writer that may come only once the run is under way
        if (::stat(name, &st) == 0 && S_ISFIFO(st.st_mode)) {
            fifo(name);
            continue;
        }
        auto *more =
            static_cast<Opened *>(std::realloc(opened, (openedCount + 1) * sizeof *opened));
        if (more == nullptr)
            return; // the rest are opened at their turn, and the confinement refuses them
        opened = more;
        FILE *f = std::fopen(name, "rb");
        opened[openedCount++] = {name, f, errno};
    }
}

// Returns the entry openCommandFiles made for fname, null when it made none.
static Opened *openedFor(const char *fname) {
    for (int i = 0; i < openedCount; ++i)
        if (opened[i].name == fname)
            return &opened[i];
    return nullptr;
}

void eachScriptLine(int argc, char **argv, void (*each)(const char *, void *), void *arg) {
    for (int a = 4; a < argc; ++a) {
        const char *s = argv[a];
        Opened *o = s[0] == '!' ? openedFor(s + 1) : nullptr;
        if (s[0] != '!') {
            each(s, arg);
            continue;
        }
        struct stat st;
        // only a regular file can be read twice
        if (o == nullptr || o->f == nullptr || ::fstat(::fileno(o->f), &st) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        LineInfo at = {0, 0, false, false};
        while (const char *line = fgetline(o->f, &at)) {
            if (line[0] != '#' && !at.tooLong)
                each(line, arg);
        }
        std::clearerr(o->f);
        std::rewind(o->f);
    }
}

void resetCommandFiles() {
    for (int i = 0; i < openedCount; ++i) {
        if (opened[i].f != nullptr)
            std::fclose(opened[i].f);
    }
    std::free(opened);
    opened = nullptr;
    openedCount = 0;
}

int16_t readCommandFile(const char *fname) {
    reportNoReply();
    say("Reading commands from file %s...\r\n", fname);
    if (checking())
        consoleKept(); // a finding names the file by its place
    Opened *o = openedFor(fname);
    FILE *f = o != nullptr ? o->f : std::fopen(fname, "rb");
    if (o != nullptr) {
        errno = o->error;
        o->f = nullptr; // this run's now
        o->name = nullptr;
    }
    if (f == nullptr) {
        say("Error opening local command file.\r\n");
        return ending(ST_COMMAND_FILE);
    }
    // It may be meant so; the run goes on, but whoever reads the log learns of it.
    if (exposesPassword(f)) {
        say("Warning: command file %s holds a password and can be read by other users.\r\n", fname);
        if (checking())
            checkFinding(false,
                         "the command file %s holds a password and others can read it; "
                         "chmod 600 it",
                         fname);
    }
    int16_t error = ST_OK;
    LineInfo at = {0, 0, false, false};
    while (error == ST_OK) {
        char *nextLine = fgetline(f, &at);
        if (nextLine == nullptr)
            break;
        // No FTP command starts with '#': such a line is a comment, never sent.
        if (nextLine[0] == '#')
            continue;
        if (checking())
            checkAtLine(fname, at.number);
        // A cut line would still be sent, and store a file under a cut name.
        if (at.tooLong) {
            reportNoReply();
            say("Line %ld of command file %s is longer than %d characters.\r\n", at.number, fname,
                lineLimit());
            error = ending(ST_COMMAND_FILE);
            continue;
        }
        if (std::strlen(commandBuffer) > 0)
            error = processCommand(commandBuffer);
    }
    // A file that cannot be read (a directory, an I/O error) must not pass for a finished script.
    if (error == ST_OK && std::ferror(f)) {
        reportNoReply();
        say("Error reading local command file.\r\n");
        error = ending(ST_COMMAND_FILE);
    }
    std::fclose(f);
    return error;
}
