// FTPS as the script asks for it: the replies to AUTH, PROT and CCC, implicit TLS, and the
// handshakes of protected data connections. Every command still comes from the script.
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "velkftp.h"

const char *serverName;
bool protectData;

namespace {

// What the command in flight asks for, carried out only when its reply accepts it.
enum TlsAsk : int16_t { ASK_NONE, ASK_AUTH, ASK_AUTH_PROTECTED, ASK_PROT_P, ASK_PROT_C, ASK_CCC };
int16_t ask = ASK_NONE;
bool configured;

// Returns true when the n bytes at s equal text, letter case aside.
bool same(const char *s, size_t n, const char *text) {
    return std::strlen(text) == n && ::strncasecmp(s, text, n) == 0;
}

// Returns the environment's value of name, null when unset or empty.
const char *setting(const char *name) {
    const char *v = std::getenv(name);
    return v != nullptr && v[0] != '\0' ? v : nullptr;
}

// Returns the status of a failed start of TLS after printing its line; prefix names the
// connection, except for local settings, whose text names what cannot be used.
int16_t tlsFailure(const char *prefix, int16_t status) {
    if (nov::soerrno == nov::NOV_ETLSLOCAL) {
        say("%s\r\n", nov::tlsreason());
        return ST_TLS_LOCAL;
    }
    say("%s%s\r\n", prefix, nov::tlsreason());
    return nov::soerrno == nov::NOV_ETLSTRUST ? static_cast<int16_t>(ST_TLS_TRUST) : status;
}

// Returns 0 once TLS has ended on the control connection, else 24.
int16_t stopControlTls() {
    if (nov::sotlsstop(controlSocket, timeout) != 0) {
        say("TLS negotiation failed: %s\r\n", nov::tlsreason());
        return ST_TLS_CONTROL;
    }
    say("TLS ended on the control connection.\r\n");
    return ST_OK;
}

} // namespace

void noteCommand(const char *s) {
    ask = ASK_NONE;
    const char *verbEnd = s;
    while (*verbEnd != '\0' && *verbEnd != ' ')
        ++verbEnd;
    const char *arg = verbEnd;
    while (*arg == ' ')
        ++arg;
    const char *argEnd = arg + std::strlen(arg);
    while (argEnd > arg && argEnd[-1] == ' ')
        --argEnd;
    size_t verbLen = static_cast<size_t>(verbEnd - s);
    size_t argLen = static_cast<size_t>(argEnd - arg);
    if (same(s, verbLen, "AUTH")) {
        if (same(arg, argLen, "TLS") || same(arg, argLen, "TLS-C"))
            ask = ASK_AUTH;
        else if (same(arg, argLen, "SSL") || same(arg, argLen, "TLS-P"))
            ask = ASK_AUTH_PROTECTED;
    } else if (same(s, verbLen, "PROT")) {
        if (same(arg, argLen, "P"))
            ask = ASK_PROT_P;
        else if (same(arg, argLen, "C"))
            ask = ASK_PROT_C;
    } else if (same(s, verbLen, "CCC") && argLen == 0) {
        ask = ASK_CCC;
    }
}

int16_t tlsReply(int16_t code) {
    int16_t asked = ask;
    ask = ASK_NONE;
    // A script that asks for protection must never go on without it: any other answer that
    // lets it go on would send the password, or the files, in clear text.
    if (asked == ASK_AUTH || asked == ASK_AUTH_PROTECTED) {
        if (code != 234) {
            say("TLS negotiation failed: the server answered AUTH with %d, not 234\r\n", code);
            return ST_TLS_CONTROL;
        }
        int16_t status = startControlTls();
        if (status == ST_OK && asked == ASK_AUTH_PROTECTED)
            protectData = true;
        return status;
    }
    if (asked == ASK_PROT_P && code != 200) {
        say("TLS negotiation failed on data socket: the server answered PROT P with %d, not 200\r\n",
            code);
        return ST_TLS_DATA;
    }
    if (code == 200 && (asked == ASK_PROT_P || asked == ASK_PROT_C))
        protectData = asked == ASK_PROT_P;
    // a clear connection has no TLS to end
    if (code == 200 && asked == ASK_CCC && nov::sotlsinfo(controlSocket, false) != nullptr)
        return stopControlTls();
    return ST_OK;
}

int16_t startControlTls() {
    if (!configured) {
        // a pin list that is set counts even when empty: "$OLD;$NEW" of two unset names must
        // not turn pinning off
        nov::tlsconfig(setting("VELKFTP_TLS_CERT"), setting("VELKFTP_TLS_KEY"),
                       std::getenv("VELKFTP_TLS_PIN"));
        configured = true;
    }
    if (nov::sotlsstart(controlSocket, serverName, false, timeout) != 0)
        return tlsFailure("TLS negotiation failed: ", ST_TLS_CONTROL);
    say("TLS started: %s, %s for [%s].\r\n", nov::sotlsinfo(controlSocket, true),
        nov::tlspinned() ? "public key pinned" : "certificate verified", serverName);
    return ST_OK;
}

int16_t protectTransfer() {
    if (!protectData || dataState == 0)
        return ST_OK;
    if (nov::sotlsstart(dataSocket, serverName, true, timeout) != 0) {
        int16_t status = tlsFailure("TLS negotiation failed on data socket: ", ST_TLS_DATA);
        // the server must not take a half-opened data connection for a finished one
        nov::soabort(dataSocket);
        dataState = 0;
        return status;
    }
    say("Data connection protected: %s, %s.\r\n", nov::sotlsinfo(dataSocket, false),
        nov::sotlsresumed(dataSocket) ? "session reused" : "new session");
    return ST_OK;
}
