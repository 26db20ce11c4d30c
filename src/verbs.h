// What the script's command lines ask for, read from their words alone: the password to mask,
// the restart offset, the TLS steps and the listings. Nothing here touches a connection.
#ifndef VELKFTP_VERBS_H
#define VELKFTP_VERBS_H

#include <cstdint>

// Where a transfer starts. A REST answered 350 sets it for the next transfer alone.
struct Restart {
    enum Kind : int8_t {
        FROM_START, // byte 0: no REST, or REST 0
        AT_OFFSET,  // the offset below
        UNKNOWN,    // the server took a REST whose offset servers read differently
    };
    Kind kind;
    int64_t offset; // bytes, for AT_OFFSET
};

// What a command asks for besides its reply; carried out only when the reply accepts it.
enum class Ask : int8_t { NONE, REST, AUTH, AUTH_PROTECTED, PROT_P, PROT_C, CCC };

struct Asked {
    Ask ask;
    Restart restart; // for Ask::REST: where the next transfer starts once the server takes it
};

// The most digits of an offset that every server reads alike (vsftpd reads more as 0).
constexpr int MAX_REST_DIGITS = 15;

// Returns what command s asks for. Verbs and arguments in any letter case. An offset is set by
// "REST n" alone: one space, decimal digits without a leading zero (0 alone aside), at most
// MAX_REST_DIGITS; any other REST asks for a position that is then unknown.
Asked askOf(const char *s);
// Returns true for "PASS " in any letter case: its argument must never reach the console.
bool isPass(const char *s);
// Returns the upper-case name of the listing verb (LIST, NLST, MLSD) that command s starts
// with, or null when its first word is another.
const char *listingVerb(const char *s);

// Which way a transfer command moves its file.
enum class Way : int8_t { NONE, UPLOAD, DOWNLOAD };
// Returns the way of command s by its first word (any letter case, then a space or the end):
// STOR, STOU and APPE upload; RETR, LIST, NLST and MLSD download; any other is NONE. *verb
// gets the verb's upper-case name, or null.
Way transferWay(const char *s, const char **verb);
// Returns true when the first word of command s is verb, in any letter case.
bool verbIs(const char *s, const char *verb);
// Returns true when command s is TYPE with or without an argument.
bool isType(const char *s);

#endif
