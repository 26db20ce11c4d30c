// Passive-mode reply parsing and the data connection's set-up.
#include "pasv.h"

#include <cstring>

#include "connect.h"
#include "console.h"
#include "net/nov.h"
#include "status.h"

// The address text of the last 227 line read.
static char abuffer[16];

static bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

char *extractAddress(const char *s) {
    const char *p = s;
    while (*p != '(') {
        if (*p == '\0') {
            say("'(' not found!\r\n");
            return nullptr;
        }
        ++p;
    }
    ++p;
    int16_t ccount = 0;
    int16_t blen = 0;
    for (; *p != '\0'; ++p) {
        char c = *p;
        if (c == ',') {
            if (++ccount == 4) {
                abuffer[blen] = '\0';
                return abuffer;
            }
            c = '.';
        }
        abuffer[blen++] = c;
        if (blen == 16) {
            // the "\\r" is kept as the classic client printed it
            say("Address Field too long.\\r\n");
            return nullptr;
        }
    }
    say("Only %d commas before end of input string.\r\n", ccount);
    return nullptr;
}

uint16_t extractPort(const char *s) {
    uint16_t porth = 0;
    uint16_t portl = 0;
    int16_t ccount = 0;
    const char *p = s;
    // The port follows the line's fourth comma, not the '(': see extractAddress.
    while (*p != '\0' && ccount < 4) {
        if (*p == ',')
            ++ccount;
        ++p;
    }
    for (; isDigit(*p); ++p)
        porth = static_cast<uint16_t>(porth * 10 + (*p - '0'));
    if (*p != ',')
        return 0;
    ++p;
    for (; isDigit(*p); ++p)
        portl = static_cast<uint16_t>(portl * 10 + (*p - '0'));
    if (*p != ')')
        return 0;
    say("porth=%u portl=%u\r\n", static_cast<unsigned>(porth), static_cast<unsigned>(portl));
    return static_cast<uint16_t>((porth << 8) + portl);
}

// Returns true and the address when text is a dotted quad of decimal numbers up to 255.
static bool parseDotted(const char *text, uint32_t *addr) {
    uint8_t b[4];
    const char *p = text;
    for (int i = 0; i < 4; ++i) {
        if (!isDigit(*p))
            return false;
        unsigned v = 0;
        for (int n = 0; isDigit(*p); ++p, ++n) {
            v = v * 10 + static_cast<unsigned>(*p - '0');
            if (n == 3 || v > 255)
                return false;
        }
        b[i] = static_cast<uint8_t>(v);
        if (i < 3 && *p++ != '.')
            return false;
    }
    if (*p != '\0')
        return false;
    std::memcpy(addr, b, 4);
    return true;
}

// Returns the address text to open the data connection to: the control connection's peer,
// whatever the reply names, so a server cannot point the client at a third host. Null when
// the peer is unknown. A reply address (a 227's) that is not the peer's is reported.
static const char *dataAddress(const char *replyAddress) {
    static char peerText[64];
    nov::hostaddr peer;
    if (nov::getpeer(controlSocket, &peer) != 0)
        return nullptr;
    std::strncpy(peerText, nov::addrtext(peer), sizeof peerText - 1);
    if (replyAddress == nullptr)
        return peerText;
    uint32_t named;
    if (peer.family != nov::NOV_AF_INET || !parseDotted(replyAddress, &named) ||
        std::memcmp(&named, peer.addr, 4) != 0) {
        say("PASV address [");
        for (const char *p = replyAddress; *p != '\0'; ++p)
            echoByte(static_cast<signed char>(*p));
        say("] ignored, using [%s] of the control connection.\r\n", peerText);
    }
    return peerText;
}

// Returns 0 once the data connection to the control peer's address at port is open, else 11.
static int16_t openData(const char *replyAddress, uint16_t port) {
    const char *address = dataAddress(replyAddress);
    if (address == nullptr) {
        say("Error connecting data socket!\r\n");
        return ST_DATA_CONNECT;
    }
    say("Connecting data socket to address=[%s] port=[%u]...\r\n", address,
        static_cast<unsigned>(port));
    dataSocket = connectSocket(address, port);
    if (dataSocket < 0) {
        say("Error connecting data socket!\r\n");
        return ST_DATA_CONNECT;
    }
    dataState = 1;
    // Whatever ends the run from here on (a signal, SIGKILL, a failure) resets the connection:
    // only a transfer that ends well closes it, so a server never stores a cut upload as whole.
    nov::soarmreset(dataSocket);
    return ST_OK;
}

int16_t refuseSecondData() {
    if (dataState == 0)
        return ST_OK;
    say("Bad state, data socket already open!\r\n");
    return ST_DATA_OPEN;
}

int16_t openPASV(const char *s) {
    if (refuseSecondData() != ST_OK)
        return ST_DATA_OPEN;
    char *addressString = extractAddress(s);
    if (addressString == nullptr) {
        say("Error parsing address in PASV command!\r\n");
        return ST_PASV_ADDRESS;
    }
    uint16_t port = extractPort(s);
    if (port == 0) {
        say("Error parsing port in PASV command!\r\n");
        return ST_PASV_PORT;
    }
    return openData(addressString, port);
}

int32_t extractEpsvPort(const char *s) {
    const char *p = std::strchr(s, '(');
    if (p == nullptr) {
        say("'(' not found!\r\n");
        return -1;
    }
    char d = *++p;
    if (d < 33 || d > 126 || p[1] != d || p[2] != d) {
        say("EPSV delimiters do not match.\r\n");
        return -1;
    }
    p += 3;
    const char *start = p;
    int32_t port = 0;
    int digits = 0;
    for (; isDigit(*p); ++p, ++digits) {
        if (port <= 65535) // past it the port is wrong anyway; no overflow
            port = port * 10 + (*p - '0');
    }
    if (digits == 0)
        return 0; // the port is missing: checked after the shape, as the 227 path does
    if (*p != d) {
        say("EPSV delimiters do not match.\r\n");
        return -1;
    }
    if (p[1] != ')') {
        say("')' not found!\r\n");
        return -1;
    }
    say("EPSV port=%.*s\r\n", digits, start);
    return port > 65535 ? 0 : port;
}

int16_t openEPSV(const char *s) {
    if (refuseSecondData() != ST_OK)
        return ST_DATA_OPEN;
    int32_t port = extractEpsvPort(s);
    if (port < 0) {
        say("Error parsing EPSV response!\r\n");
        return ST_PASV_ADDRESS;
    }
    if (port == 0) {
        say("Error parsing port in EPSV response!\r\n");
        return ST_PASV_PORT;
    }
    return openData(nullptr, static_cast<uint16_t>(port));
}
