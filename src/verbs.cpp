// Reading the script's command lines: verbs in any letter case, arguments as written.
#include "verbs.h"

#include <cstring>
#include <initializer_list>
#include <strings.h>

namespace {

// Returns true when the n bytes at s equal text, letter case aside.
bool same(const char *s, size_t n, const char *text) {
    return std::strlen(text) == n && ::strncasecmp(s, text, n) == 0;
}

// Returns where "REST" plus the argument at arg (after exactly one space; null for none)
// starts the next transfer.
Restart restartOf(const char *arg) {
    // Only "REST <digits>" reads the same on every server: vsftpd takes "REST  1000" for 0
    // where pyftpdlib takes 1000, and a 350 does not say which. vsftpd also reads an argument
    // of more than 15 characters as 0, and a leading zero is read apart by other servers.
    const Restart unknown = {Restart::UNKNOWN, 0};
    if (arg == nullptr)
        return unknown;
    int64_t n = 0;
    int digits = 0;
    const char *p = arg;
    for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
        if (digits < MAX_REST_DIGITS) // past them the offset is refused anyway: no overflow
            n = n * 10 + (*p - '0');
    }
    if (digits == 0 || digits > MAX_REST_DIGITS || *p != '\0' || (digits > 1 && arg[0] == '0'))
        return unknown;
    return n == 0 ? Restart{Restart::FROM_START, 0} : Restart{Restart::AT_OFFSET, n};
}

} // namespace

Asked askOf(const char *s) {
    Asked none = {Ask::NONE, {Restart::FROM_START, 0}};
    if (::strncasecmp(s, "REST", 4) == 0 && (s[4] == ' ' || s[4] == '\0'))
        return {Ask::REST, restartOf(s[4] == ' ' ? s + 5 : nullptr)};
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
    Asked asked = none;
    if (same(s, verbLen, "AUTH")) {
        if (same(arg, argLen, "TLS") || same(arg, argLen, "TLS-C"))
            asked.ask = Ask::AUTH;
        else if (same(arg, argLen, "SSL") || same(arg, argLen, "TLS-P"))
            asked.ask = Ask::AUTH_PROTECTED;
    } else if (same(s, verbLen, "PROT")) {
        if (same(arg, argLen, "P"))
            asked.ask = Ask::PROT_P;
        else if (same(arg, argLen, "C"))
            asked.ask = Ask::PROT_C;
    } else if (same(s, verbLen, "CCC") && argLen == 0) {
        asked.ask = Ask::CCC;
    }
    return asked;
}

bool isPass(const char *s) {
    return ::strncasecmp(s, "PASS ", 5) == 0;
}

bool verbIs(const char *s, const char *verb) {
    size_t n = std::strlen(verb);
    return ::strncasecmp(s, verb, n) == 0 && (s[n] == ' ' || s[n] == '\0');
}

const char *listingVerb(const char *s) {
    for (const char *verb : {"LIST", "NLST", "MLSD"})
        if (verbIs(s, verb))
            return verb;
    return nullptr;
}

Way transferWay(const char *s, const char **verb) {
    *verb = nullptr;
    for (const char *v : {"STOR", "STOU", "APPE"})
        if (verbIs(s, v)) {
            *verb = v;
            return Way::UPLOAD;
        }
    for (const char *v : {"RETR", "LIST", "NLST", "MLSD"})
        if (verbIs(s, v)) {
            *verb = v;
            return Way::DOWNLOAD;
        }
    return Way::NONE;
}

bool isType(const char *s) {
    return verbIs(s, "TYPE");
}
