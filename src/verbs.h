// What the script's command lines ask for, read from their words alone: the password to mask,
// the restart offset, the TLS steps and the listings. Nothing here touches a connection.
#ifndef VELKFTP_VERBS_H
#define VELKFTP_VERBS_H

#include <cstddef>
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

// A command as a server splits it. The verb is the first word: leading spaces and TABs are
// skipped (some servers skip them), and any space or TAB ends it (RFC 959 servers may split on
// either). The argument is what follows the one blank after the verb, as it stands: the
// blanks before or after it belong to it on servers that split at the first space.
struct Split {
    const char *verb; // into the command; verbLen bytes, in the script's letter case
    size_t verbLen;
    const char *arg; // null when nothing follows the verb
};
// Returns the verb and argument of command s.
Split splitCommand(const char *s);
// Returns true when the n bytes at s are the word text, letter case aside.
bool wordIs(const char *s, size_t n, const char *text);

// Returns what command s asks for. Verbs and arguments in any letter case. An offset is set by
// "REST n" alone: one space, decimal digits without a leading zero (0 alone aside), at most
// MAX_REST_DIGITS; any other REST (a TAB, blanks around it) asks for a position that is then
// unknown, as servers read it differently.
Asked askOf(const char *s);
// Returns where the secret of command s starts (the argument of PASS or ACCT, in any letter
// case, even an empty one), or 0 when no blank follows such a verb: nothing from there on may
// reach the console, the report or the process list.
size_t secretAt(const char *s);
// Returns true when command s is PASS with an argument.
bool isPass(const char *s);
// Returns the upper-case name of the listing verb (LIST, NLST, MLSD) of command s, or null
// when its verb is another.
const char *listingVerb(const char *s);

// Which way a transfer command moves its file.
enum class Way : int8_t { NONE, UPLOAD, DOWNLOAD };
// Returns the way of command s by its verb: STOR, STOU and APPE upload; RETR, LIST, NLST and
// MLSD download; any other is NONE. *verb gets the verb's upper-case name, or null.
Way transferWay(const char *s, const char **verb);
// Returns true when the verb of command s is verb, in any letter case.
bool verbIs(const char *s, const char *verb);
// Returns true for "EPSV ALL" in any letter case, which opens no data connection.
bool isEpsvAll(const char *s);
// Returns true when command s is TYPE with or without an argument.
bool isType(const char *s);

// What of a command's text a server may read otherwise than its writer meant, as bits.
enum Slip : unsigned {
    SLIP_NONE = 0,
    SLIP_EMPTY = 1,      // nothing at all: a bare line end, which some servers never answer
    SLIP_LINE_BREAK = 2, // a CR or LF: the server reads two commands
    SLIP_LEADING = 4,    // blanks before the verb: some servers refuse it, others skip them
    SLIP_TRAILING = 8,   // blanks at the end: servers keep them in a file's name
    SLIP_DOUBLE = 16,    // more than one blank between words: the rest go into the argument
    SLIP_TAB = 32,       // a TAB between words: some servers split on it, others do not
    SLIP_COMMENT = 64,   // a '#' after a blank: no comment on the wire; the server reads it
    SLIP_VERB_TAB = 128, // a TAB ends the verb: servers that split at spaces alone refuse it
};
// Returns the slips of command s (SLIP_NONE when a server reads it as written).
unsigned slipsOf(const char *s);

#endif
