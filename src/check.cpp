// The script's check: the run's own judges, applied with no connection (the console muted, every
// command answered as a server that takes it would answer), and the advice that no run acts on.
#include "check.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <strings.h>

#include "console.h"
#include "status.h"
#include "transfer.h"
#include "verbs.h"

namespace {

struct CheckState {
    bool on;
    bool strict;     // every warning is an error
    char where[600]; // "argument 5", "FILE line 3"
    bool inFile;     // where is a line of a command file
    int errors;
    char detail[1200]; // what the run wrote on standard error with the failure being judged
    // the advice's own memory of the script
    int16_t direction; // the announcement pending, as the run holds it
    char name[48];
    char announcedAt[600];
    bool restLast; // the last command was a REST
    bool user, pass, auth, protP, epsvAll;
    // Place of the first PASS seen while auth was false; an empty string means none yet, which
    // works because checkBegin gives where a text before any command is judged.
    char passAt[600];
} st;

// The verbs of RFC 959, 2228, 2389, 2428, 3659, 4217 and 7151, the common X-commands, SITE,
// HASH and MD5 (a checksum the run judges, as the X-commands): a verb outside them may be a
// typing slip.
const char *const knownVerbs[] = {
    "ABOR", "ACCT", "ADAT", "ALLO", "APPE", "AUTH", "CCC",   "CDUP",    "CONF",    "CWD",  "DELE",
    "ENC",  "EPRT", "EPSV", "FEAT", "HASH", "HELP", "HOST",  "LANG",    "LIST",    "MDTM", "MIC",
    "MD5",  "MKD",  "MLSD", "MLST", "MODE", "NLST", "NOOP",  "OPTS",    "PASS",    "PASV", "PBSZ",
    "PORT", "PROT", "PWD",  "QUIT", "REIN", "REST", "RETR",  "RMD",     "RNFR",    "RNTO", "SITE",
    "SIZE", "SMNT", "STAT", "STOR", "STOU", "STRU", "SYST",  "TYPE",    "USER",    "XCRC", "XCUP",
    "XCWD", "XMD5", "XMKD", "XPWD", "XRMD", "XSHA", "XSHA1", "XSHA256", "XSHA512",
};

// Returns true when command s has a verb that one of the RFCs above defines.
bool knownVerb(const char *s) {
    for (const char *verb : knownVerbs)
        if (verbIs(s, verb))
            return true;
    return false;
}

// Takes what the run writes to standard error while a check runs: its warnings are findings,
// an "error: " line is an error, and anything else tells more of the failure being judged.
void onWarn(const char *text) {
    if (std::strncmp(text, "warning: ", 9) == 0) {
        checkFinding(false, "%s", text + 9);
    } else if (std::strncmp(text, "error: ", 7) == 0) {
        checkFinding(true, "%s", text + 7);
    } else {
        size_t n = std::strlen(st.detail);
        std::snprintf(st.detail + n, sizeof st.detail - n, "%s%s", n > 0 ? "; " : "", text);
    }
}

// Returns c as the sign of an announcement.
char sign(int16_t direction) {
    return direction == COPY_SEND ? '+' : '-';
}

} // namespace

bool checking() {
    return st.on;
}

void checkBegin(bool implicitTls, bool strict) {
    st = {};
    st.on = true;
    st.strict = strict;
    std::snprintf(st.where, sizeof st.where, "the settings");
    st.auth = implicitTls; // ftps://: TLS before the first command
    consoleMute(true, onWarn);
}

void checkAtArgument(int n) {
    std::snprintf(st.where, sizeof st.where, "argument %d", n);
    st.inFile = false;
    consoleKept();
    st.detail[0] = '\0';
}

void checkAtLine(const char *file, long n) {
    std::snprintf(st.where, sizeof st.where, "%s line %ld", file, n);
    st.inFile = true;
    consoleKept();
    st.detail[0] = '\0';
}

void checkFinding(bool error, const char *format, ...) {
    char text[1600];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    error = error || st.strict;
    if (error)
        ++st.errors;
    warnPast("check: %s: %s: %s", st.where, error ? "error" : "warning", text);
}

int16_t checkFailed(int16_t status) {
    if (status == ST_OK)
        return ST_OK;
    // what the run would print as it ends, less its last full stop
    char said[1100];
    std::snprintf(said, sizeof said, "%s", consoleKept());
    size_t n = std::strlen(said);
    if (n > 0 && (said[n - 1] == '.' || said[n - 1] == '!'))
        said[n - 1] = '\0';
    if (st.detail[0] != '\0')
        checkFinding(true, "%s (%s): the run would end with %d", said, st.detail, status);
    else
        checkFinding(true, "%s: the run would end with %d", said, status);
    st.detail[0] = '\0';
    return ST_OK;
}

void checkCommand(const char *s) {
    bool wasRest = st.restLast;
    st.restLast = false;
    Asked asked = askOf(s);
    const char *verb = nullptr;
    Way way = transferWay(s, &verb);
    Split c = splitCommand(s);
    if (c.verbLen > 0 && c.verb[0] == '#' && (c.verb > s || !st.inFile))
        checkFinding(true, "'#' starts a comment only as the first character of a command-file "
                           "line: this goes to the server, which refuses it; the run would end "
                           "with 5");
    else if (s[0] == '!' && st.inFile)
        checkFinding(true, "a command file names no other command file: the line goes to the "
                           "server, which refuses it; the run would end with 5");
    else if (c.verbLen > 0 && c.verb[0] != '#' && !knownVerb(s))
        checkFinding(false,
                     "%.*s is a verb that no FTP RFC defines: the server may refuse it, and the "
                     "run would end with 5",
                     static_cast<int>(c.verbLen), c.verb);
    if (asked.ask == Ask::REST) {
        st.restLast = true;
    } else if (asked.ask == Ask::AUTH || asked.ask == Ask::AUTH_PROTECTED) {
        if (st.user || st.pass)
            checkFinding(false, "AUTH comes after USER or PASS: the login went out in clear text");
        st.auth = true;
    } else if (asked.ask == Ask::PROT_P) {
        if (!st.auth)
            checkFinding(true, "PROT P with no AUTH before it: servers refuse it (RFC 4217), and "
                               "the run would end with 5");
        st.protP = true;
    } else if (isEpsvAll(s)) {
        st.epsvAll = true;
    } else if (verbIs(s, "PASV") && st.epsvAll) {
        checkFinding(true, "PASV after EPSV ALL: servers refuse it (RFC 2428), and the run would "
                           "end with 5");
    } else if (verbIs(s, "USER")) {
        st.user = true;
    } else if (verbIs(s, "PASS")) {
        st.pass = true;
        if (!st.auth && st.passAt[0] == '\0')
            std::snprintf(st.passAt, sizeof st.passAt, "%s", st.where);
    }
    if (way != Way::NONE) {
        if (wasRest && std::strcmp(verb, "APPE") == 0)
            checkFinding(false, "APPE after a REST: servers treat it in different ways "
                                "(pyftpdlib refuses it); resume with STOR");
        st.direction = COPY_NONE;
    } else if (wasRest && asked.ask != Ask::REST) {
        checkFinding(false, "the REST before this is not directly followed by RETR or STOR, as "
                            "RFC 959 asks; some servers drop it");
    }
}

void checkAnnouncement(int16_t direction, const char *name) {
    if (st.direction != COPY_NONE)
        checkFinding(false,
                     "%c%s replaces the announcement %c%s of %s, which no transfer "
                     "command used",
                     sign(direction), name, sign(st.direction), st.name, st.announcedAt);
    st.direction = direction;
    std::snprintf(st.name, sizeof st.name, "%.40s%s", name, std::strlen(name) > 40 ? "..." : "");
    std::snprintf(st.announcedAt, sizeof st.announcedAt, "%s", st.where);
}

int16_t checkEnd() {
    std::snprintf(st.where, sizeof st.where, "end of the script");
    if (st.direction != COPY_NONE)
        checkFinding(false, "the announcement %c%s of %s is followed by no transfer command",
                     sign(st.direction), st.name, st.announcedAt);
    if (st.protP && st.pass && !st.auth)
        checkFinding(true,
                     "PASS at %s goes out with no AUTH before it, in a script that asks "
                     "for PROT P: the password would go out in clear text",
                     st.passAt);
    consoleMute(false);
    endDryTransfer();
    st.on = false;
    return st.errors > 0 ? static_cast<int16_t>(ST_CHECK_FAILED) : static_cast<int16_t>(ST_OK);
}
