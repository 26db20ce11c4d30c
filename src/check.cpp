// The script's check: a model of what the run would do, step by step, with no connection.
#include "check.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console.h"
#include "status.h"
#include "transfer.h"
#include "verbs.h"

namespace {

// One record for the whole check, zeroed by checkBegin. checkCommand and checkAnnouncement write
// what each item leaves behind, judgeTransfer reads it and uses up the parts that serve a single
// transfer, and checkEnd judges what is left over. Places are kept as copied text because where
// moves on before a finding may need to name them.
struct CheckState {
    bool on;
    char where[600]; // "argument 5", "FILE line 3"
    int errors;
    bool dataOpen; // a PASV or EPSV since the last transfer command
    char dataAt[600];
    int16_t direction; // the announced transfer
    char name[MAX_LOCAL_NAME + 1];
    char announcedAt[600];
    Restart restart; // what a REST the server accepts would leave for the next transfer
    bool restLast;   // the last command was a REST
    bool typed, typeWarned;
    bool user, pass, auth, protP;
    // Place of the first PASS seen while auth was false; an empty string means none yet, which
    // works because checkBegin gives where a text before any command is judged.
    char passAt[600];
} st;

// Returns true when the directory that local name lies in may be written to.
bool dirWritable(const char *name) {
    // Cuts a copy of the name at its last slash: "out/a.bin" tests "out", "a.bin" tests ".", and
    // "/a.bin" keeps its slash and tests "/", since cutting there would leave an empty path.
    char dir[MAX_LOCAL_NAME + 1];
    std::snprintf(dir, sizeof dir, "%s", name);
    char *slash = std::strrchr(dir, '/');
    if (slash == nullptr)
        return ::access(".", W_OK | X_OK) == 0;
    if (slash == dir)
        slash[1] = '\0';
    else
        *slash = '\0';
    // Creating an entry in a directory takes both write and search permission on it.
    return ::access(dir, W_OK | X_OK) == 0;
}

// Judges the transfer command s going the way way.
void judgeTransfer(const char *s, Way way, const char *verb) {
    // This test, the announcement chain, the listing test and the TYPE test are independent, so
    // one transfer can give several findings.
    if (!st.dataOpen)
        checkFinding(true,
                     "%s with no PASV or EPSV since the last transfer: the run would end "
                     "with 12",
                     verb);
    // The order of this chain matters: the later branches use st.name and st.announcedAt, which
    // mean something only once an announcement is pending, and look at the disk only when its
    // direction fits.
    if (st.direction == COPY_NONE) {
        checkFinding(true,
                     "%s with no +name or -name announcing its local file: the run would "
                     "end with 7",
                     verb);
    } else if ((way == Way::UPLOAD) != (st.direction == COPY_SEND)) {
        checkFinding(true,
                     "%s goes the other way from the announced transfer (%c%s, %s): the "
                     "run would end with 28",
                     verb, st.direction == COPY_SEND ? '+' : '-', st.name, st.announcedAt);
    } else if (way == Way::UPLOAD) {
        // The size counts only for a regular file with a known offset. With REST 500, a file of
        // 499 bytes is an error, while one of 500 passes because nothing is missing before the
        // offset.
        struct stat f;
        if (::stat(st.name, &f) != 0 || ::access(st.name, R_OK) != 0)
            checkFinding(true,
                         "the local file %s of %s cannot be read: %s; the run would end "
                         "with 16",
                         st.name, verb, std::strerror(errno));
        else if (S_ISDIR(f.st_mode))
            // it opens, and its read fails only once the server has truncated its copy
            checkFinding(true, "the local file %s of %s is a directory: the run would end with 17",
                         st.name, verb);
        else if (st.restart.kind == Restart::AT_OFFSET && S_ISREG(f.st_mode) &&
                 f.st_size < st.restart.offset)
            checkFinding(true,
                         "the local file %s holds %lld bytes, fewer than the REST offset "
                         "%lld: the run would end with 16",
                         st.name, static_cast<long long>(f.st_size),
                         static_cast<long long>(st.restart.offset));
    } else if (!dirWritable(st.name)) {
        checkFinding(true,
                     "the local file %s of %s cannot be created there: the run would end "
                     "with 13",
                     st.name, verb);
    }
    if (st.restart.kind != Restart::FROM_START && listingVerb(s) != nullptr)
        checkFinding(true,
                     "%s after a REST: a listing does not restart, and the run would end "
                     "with 13",
                     verb);
    // typeWarned holds this to one warning per script, however many transfers follow without a
    // TYPE.
    if (!st.typed && !st.typeWarned) {
        st.typeWarned = true;
        checkFinding(false,
                     "%s is the first transfer and no TYPE came before it: the server's "
                     "default type may change the line ends of a binary file",
                     verb);
    }
    (void)s;
    // A transfer uses up its data connection, announcement and restart even when it was found
    // faulty, so the next one is judged on its own: a second RETR with no new PASV gets the
    // finding above. The TYPE stays in force.
    st.dataOpen = false;
    st.direction = COPY_NONE;
    st.restart = {Restart::FROM_START, 0};
}

} // namespace

bool checking() {
    return st.on;
}

void checkBegin(bool implicitTls) {
    // Clears the error count and everything else a former check left, so it must come before the
    // other assignments.
    st = {};
    st.on = true;
    std::snprintf(st.where, sizeof st.where, "the settings");
    st.auth = implicitTls; // ftps://: TLS before the first command
    consoleMute(true);
}

void checkAtArgument(int n) {
    std::snprintf(st.where, sizeof st.where, "argument %d", n);
}

void checkAtLine(const char *file, long n) {
    std::snprintf(st.where, sizeof st.where, "%s line %ld", file, n);
}

// The message is formatted first, cut at 799 characters, and then handed to warn as an argument,
// so a percent sign in a file name is not read as a format. Only errors raise the count that
// checkEnd turns into the status.
void checkFinding(bool error, const char *format, ...) {
    char text[800];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (error)
        ++st.errors;
    warn("check: %s: %s: %s", st.where, error ? "error" : "warning", text);
}

void checkCommand(const char *s) {
    const char *verb = nullptr;
    Way way = transferWay(s, &verb);
    Asked asked = askOf(s);
    // Saved before the flag is cleared, because the tests at the end ask about the previous
    // command while the REST branch sets the flag for the next one.
    bool wasRest = st.restLast;
    st.restLast = false;
    if (isType(s))
        st.typed = true;
    // EPSV ALL only announces that the script uses EPSV alone: no data connection opens
    bool epsvAll = verbIs(s, "EPSV") && ::strcasecmp(s + 4 + std::strspn(s + 4, " "), "ALL") == 0;
    // "EPSV 2" and a bare EPSV count as opening a connection; "EPSV  all" does not, as the spaces
    // are skipped and case is ignored.
    if ((verbIs(s, "PASV") || verbIs(s, "EPSV")) && !epsvAll) {
        if (st.dataOpen)
            checkFinding(true,
                         "a second PASV or EPSV while the data connection of the one at "
                         "%s is unused: the run would end with 8",
                         st.dataAt);
        // Set again even after the finding, so dataAt names the latest PASV or EPSV.
        st.dataOpen = true;
        std::snprintf(st.dataAt, sizeof st.dataAt, "%s", st.where);
    } else if (asked.ask == Ask::REST) {
        if (asked.restart.kind == Restart::UNKNOWN)
            checkFinding(true, "the REST offset is not plain digits (no leading zero, at most 15): "
                               "the next transfer would end the run with 13 or 16");
        // An unknown offset is stored too: a listing after it is still reported, while the file
        // size test, which needs a number, is skipped.
        st.restart = asked.restart;
        st.restLast = true;
    } else if (asked.ask == Ask::AUTH || asked.ask == Ask::AUTH_PROTECTED) {
        if (st.user || st.pass)
            checkFinding(true, "AUTH comes after USER or PASS: the login went out in clear text");
        // Set even when AUTH came too late. That error is already counted, and checkEnd then does
        // not report the same login again.
        st.auth = true;
    } else if (asked.ask == Ask::PROT_P) {
        st.protP = true;
    } else if (verbIs(s, "USER")) {
        st.user = true;
    } else if (isPass(s) || verbIs(s, "PASS")) {
        st.pass = true;
        if (!st.auth && st.passAt[0] == '\0')
            std::snprintf(st.passAt, sizeof st.passAt, "%s", st.where);
    }
    // Runs after the chain above, so the transfer is judged against state that includes this
    // command.
    if (way != Way::NONE) {
        if (wasRest && std::strcmp(verb, "APPE") == 0)
            checkFinding(false, "APPE after a REST: servers treat it in different ways "
                                "(pyftpdlib refuses it); resume with STOR");
        judgeTransfer(s, way, verb);
    } else if (wasRest && asked.ask != Ask::REST) {
        // A REST right after a REST is not reported, as it merely replaces the offset. Any other
        // command in between draws the warning, but the restart stays pending for the next
        // transfer.
        checkFinding(false, "the REST before this is not directly followed by RETR or STOR, as "
                            "RFC 959 asks; some servers drop it");
    }
}

// processCommand turns away names over its limit, at most MAX_LOCAL_NAME, before calling this, so
// the name fits st.name whole. The old announcement must be reported before it is overwritten.
void checkAnnouncement(int16_t direction, const char *name) {
    if (st.direction != COPY_NONE)
        checkFinding(false,
                     "%c%s replaces the announcement %c%s of %s, which no transfer "
                     "command used",
                     direction == COPY_SEND ? '+' : '-', name,
                     st.direction == COPY_SEND ? '+' : '-', st.name, st.announcedAt);
    st.direction = direction;
    std::snprintf(st.name, sizeof st.name, "%s", name);
    std::snprintf(st.announcedAt, sizeof st.announcedAt, "%s", st.where);
}

int16_t checkEnd() {
    std::snprintf(st.where, sizeof st.where, "end of the script");
    if (st.direction != COPY_NONE)
        checkFinding(false, "the announcement %c%s of %s is followed by no transfer command",
                     st.direction == COPY_SEND ? '+' : '-', st.name, st.announcedAt);
    // Decided only here because PROT P may come after PASS. auth never goes back to false during a
    // check, so if it is false now, every PASS came without it and passAt is filled.
    if (st.protP && st.pass && !st.auth)
        checkFinding(true,
                     "PASS at %s goes out with no AUTH before it, in a script that asks "
                     "for PROT P: the password would go out in clear text",
                     st.passAt);
    consoleMute(false);
    // From here checking() is false, and processCommand sends commands again instead of judging
    // them.
    st.on = false;
    return st.errors > 0 ? static_cast<int16_t>(ST_CHECK_FAILED) : static_cast<int16_t>(ST_OK);
}
