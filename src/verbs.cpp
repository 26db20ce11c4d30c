// Reading the script's command lines: verbs in any letter case, arguments as written.
#include "verbs.h"

#include <cstring>
#include <initializer_list>
#include <strings.h>

bool wordIs(const char *s, size_t n, const char *text) {
    return std::strlen(text) == n && ::strncasecmp(s, text, n) == 0;
}

namespace {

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

// Returns true for the blanks that servers split a command on.
bool blank(char c) {
    return c == ' ' || c == '\t';
}

} // namespace

Split splitCommand(const char *s) {
    const char *verb = s;
    while (blank(*verb))
        ++verb;
    const char *end = verb;
    while (*end != '\0' && !blank(*end))
        ++end;
    return {verb, static_cast<size_t>(end - verb), *end == '\0' ? nullptr : end + 1};
}

Asked askOf(const char *s) {
    Asked none = {Ask::NONE, {Restart::FROM_START, 0}};
    Split c = splitCommand(s);
    if (wordIs(c.verb, c.verbLen, "REST")) {
        // only "REST n", the verb first and one space, reads alike everywhere
        bool plain = c.verb == s && (c.arg == nullptr || c.arg[-1] == ' ');
        return {Ask::REST, restartOf(plain ? c.arg : nullptr)};
    }
    // TLS words: blanks around the argument aside, which servers trim
    const char *arg = c.arg == nullptr ? "" : c.arg;
    while (blank(*arg))
        ++arg;
    const char *argEnd = arg + std::strlen(arg);
    while (argEnd > arg && blank(argEnd[-1]))
        --argEnd;
    size_t argLen = static_cast<size_t>(argEnd - arg);
    Asked asked = none;
    if (wordIs(c.verb, c.verbLen, "AUTH")) {
        if (wordIs(arg, argLen, "TLS") || wordIs(arg, argLen, "TLS-C"))
            asked.ask = Ask::AUTH;
        else if (wordIs(arg, argLen, "SSL") || wordIs(arg, argLen, "TLS-P"))
            asked.ask = Ask::AUTH_PROTECTED;
    } else if (wordIs(c.verb, c.verbLen, "PROT")) {
        if (wordIs(arg, argLen, "P"))
            asked.ask = Ask::PROT_P;
        else if (wordIs(arg, argLen, "C"))
            asked.ask = Ask::PROT_C;
    } else if (wordIs(c.verb, c.verbLen, "CCC") && argLen == 0) {
        asked.ask = Ask::CCC;
    }
    return asked;
}

size_t secretAt(const char *s) {
    Split c = splitCommand(s);
    if (c.arg == nullptr ||
        !(wordIs(c.verb, c.verbLen, "PASS") || wordIs(c.verb, c.verbLen, "ACCT")))
        return 0;
    return static_cast<size_t>(c.arg - s);
}

bool isPass(const char *s) {
    return secretAt(s) != 0 && verbIs(s, "PASS");
}

bool verbIs(const char *s, const char *verb) {
    Split c = splitCommand(s);
    return wordIs(c.verb, c.verbLen, verb);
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

bool isEpsvAll(const char *s) {
    Split c = splitCommand(s);
    return wordIs(c.verb, c.verbLen, "EPSV") && c.arg != nullptr && ::strcasecmp(c.arg, "ALL") == 0;
}

bool isType(const char *s) {
    return verbIs(s, "TYPE");
}

unsigned slipsOf(const char *s) {
    if (*s == '\0')
        return SLIP_EMPTY;
    unsigned slips = SLIP_NONE;
    // the blanks before the first word and after the last are slips of their own
    const char *words = s + std::strspn(s, " \t");
    const char *tail = s + std::strlen(s);
    while (tail > words && blank(tail[-1]))
        --tail;
    if (words > s)
        slips |= SLIP_LEADING;
    if (*tail != '\0')
        slips |= SLIP_TRAILING;
    const char *verbEnd = words + std::strcspn(words, " \t");
    for (const char *p = s; *p != '\0'; ++p) {
        if (*p == '\r' || *p == '\n')
            slips |= SLIP_LINE_BREAK;
        if (*p == '#' && p > s && blank(p[-1]))
            slips |= SLIP_COMMENT;
        if (p < words || p >= tail)
            continue;
        if (*p == '\t')
            slips |= p == verbEnd ? SLIP_VERB_TAB : SLIP_TAB;
        if (blank(*p) && blank(p[1]))
            slips |= SLIP_DOUBLE;
    }
    return slips;
}
