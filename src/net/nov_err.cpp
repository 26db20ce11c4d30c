// Error numbers: the system's turned into the stack's, and the stack's turned into text.
#include "net/nov_err.h"

#include <cerrno>

#include "net/layer.h"

// Keeps one numbering for errors whatever the host system's errno values are. translate maps a
// system errno by its symbolic name onto the stack's number, and nov_err turns such a number into
// text for display. Numbers 35 to 69 index this table directly, so the order of its entries is the
// numbering: an entry's position plus 35 is its error number. Both functions rely on that range.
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

// Seventeen characters and the terminator; the three leading zeros are placeholders that nov_err
// overwrites in place.
static char unknownText[18] = "000 Unknown Error";
static char *buffer = unknownText;

const char *nov_err(int16_t err) {
    if (err == 0)
        return "No error";
    // Both bounds follow the table's size: 35 reads entry 0 and 69 reads entry 34.
    if (err >= 35 && err <= 69)
        return nerrors[err - 35];
    // Negative numbers never come from the stack; show their magnitude rather than garbage digits.
    int32_t v = err < 0 ? -static_cast<int32_t>(err) : err;
    // Digits are filled from the right, so 7 gives "007 Unknown Error". The next unknown number
    // overwrites the same text, so a caller that keeps it must copy it.
    buffer[2] = static_cast<char>('0' + v % 10);
    v /= 10;
    buffer[1] = static_cast<char>('0' + v % 10);
    v /= 10;
    buffer[0] = static_cast<char>('0' + v % 10);
    return buffer;
}

// On Linux ECONNREFUSED is 111; it becomes 61, which nov_err finds at entry 26, "Connection
// refused".
int16_t nov::translate(int e) {
    switch (e) {
    case EPROTO:
        return NOV_ETLS; // what the TLS transport sets for a failure of the protocol itself
    case EAGAIN:
        return 35;
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two values differ, since a duplicate case label would not compile.
    case EWOULDBLOCK:
        return 35;
#endif
    case EINPROGRESS:
        return 36;
    case EALREADY:
        return 37;
    case ENOTSOCK:
        return 38;
    case EDESTADDRREQ:
        return 39;
    case EMSGSIZE:
        return 40;
    case EPROTOTYPE:
        return 41;
    case ENOPROTOOPT:
        return 42;
    case EPROTONOSUPPORT:
        return 43;
    case ESOCKTNOSUPPORT:
        return 44;
    case EOPNOTSUPP:
        return 45;
    case EPFNOSUPPORT:
        return 46;
    case EAFNOSUPPORT:
        return 47;
    case EADDRINUSE:
        return 48;
    case EADDRNOTAVAIL:
        return 49;
    case ENETDOWN:
        return 50;
    case ENETUNREACH:
        return 51;
    case ENETRESET:
        return 52;
    case ECONNABORTED:
        return 53;
    case ECONNRESET:
        return 54;
    case ENOBUFS:
        return 55;
    case EISCONN:
        return 56;
    case ENOTCONN:
        return 57;
    case ESHUTDOWN:
        return 58;
    case ETOOMANYREFS:
        return 59;
    case ETIMEDOUT:
        return 60;
    case ECONNREFUSED:
        return 61;
    case ELOOP:
        return 62;
    case ENAMETOOLONG:
        return 63;
    case EHOSTDOWN:
        return 64;
    case EHOSTUNREACH:
        return 65;
    default:
        break;
    }
    // A system number left over here would pass for an unrelated table entry, so it is moved out
    // of the range: 35 becomes 1035.
    if (e >= 35 && e <= 69)
        return static_cast<int16_t>(e + 1000);
    // Other numbers keep their value, 0 included.
    return static_cast<int16_t>(e);
}
