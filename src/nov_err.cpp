/*
 * Turns an error number into English text: 0 has a fixed answer, 35 to 69 index a table, and any
 * other number is written into a static buffer. That buffer is shared, so the next unknown number
 * overwrites the text returned for the last one.
 */
#include "nov_err.h"

// Order matters: the entry for error n stands at n - 35, so 35 gives the first text and 69 the
// last.
static const char *const nerrors[35] = {
    "Operation would block",
    "Operation now in progress",
    "Operation already in progress",
    "Socket operation on non-socket",
    "Destination address required",
    "Message too long",
    "Protocol wrong type for socket",
    "Protocol not available",
    "Protocol not supported",
    "Socket type not supported",
    "Operation not supported on socket",
    "Protocol family not supported",
    "Address family not supported by protocol family",
    "Address already in use",
    "Can't assign requested address",
    "Network is down",
    "Network is unreachable",
    "Network dropped connection on reset",
    "Software caused connection abort",
    "Connection reset by peer",
    "No buffer space available",
    "Socket is already connected",
    "Socket is not connected",
    "Can't send after socket shutdown",
    "Too many references: can't splice",
    "Connection timed out",
    "Connection refused",
    "Too many levels of symbolic links",
    "File name too long",
    "Host is down",
    "No route to host",
    "Protocol stack not installed",
    "Asynchronous operation cannot be performed",
    "Synchronous operation cannot be performed",
    "no RCB available",
};

// A writable array, since its first three characters are replaced on each use.
static char unknownText[18] = "000 Unknown Error";
static char *buffer = unknownText;

const char *nov_err(int16_t err) {
    if (err == 0)
        return "No error";
    if (err >= 35 && err <= 69)
        return nerrors[err - 35];
    // Negative numbers never come from the stack; show their magnitude rather than garbage digits.
    int32_t v = err < 0 ? -static_cast<int32_t>(err) : err;
    // Digits go in from the right, zero-padded: -7 gives "007", and 1234 keeps its last three,
    // "234".
    buffer[2] = static_cast<char>('0' + v % 10);
    v /= 10;
    buffer[1] = static_cast<char>('0' + v % 10);
    v /= 10;
    buffer[0] = static_cast<char>('0' + v % 10);
    return buffer;
}
