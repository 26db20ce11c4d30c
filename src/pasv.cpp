// Passive-mode reply parsing and the data connection's set-up.
#include <cstring>

#include "velkftp.h"

char abuffer[16];

static bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

char *extractAddress(const char *s) {
    const char *p = s;
    while (*p != '(') {
        if (*p == '\0') {
            std::printf("'(' not found!\r\n");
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
            std::printf("Address Field too long.\\r\n");
            return nullptr;
        }
    }
    std::printf("Only %d commas before end of input string.\r\n", ccount);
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
    std::printf("porth=%u portl=%u\r\n", static_cast<unsigned>(porth),
                static_cast<unsigned>(portl));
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

// Returns the dotted address to open the data connection to: the control connection's peer,
// whatever the reply names, so a server cannot point the client at a third host. Null when
// the peer is unknown.
static const char *dataAddress(const char *replyAddress) {
    static char peerText[16];
    nov::in_addr peer;
    if (nov::getpeeraddr(controlSocket, &peer) != 0)
        return nullptr;
    std::strcpy(peerText, nov::inet_ntoa(peer));
    uint32_t named;
    if (!parseDotted(replyAddress, &named) || named != peer.s_addr) {
        std::printf("PASV address [");
        for (const char *p = replyAddress; *p != '\0'; ++p)
            echoByte(static_cast<signed char>(*p));
        std::printf("] ignored, using [%s] of the control connection.\r\n", peerText);
    }
    return peerText;
}

int16_t openPASV(const char *s) {
    if (dataState != 0) {
        std::printf("Bad state, data socket already open!\r\n");
        return 8;
    }
    char *addressString = extractAddress(s);
    if (addressString == nullptr) {
        std::printf("Error parsing address in PASV command!\r\n");
        return 9;
    }
    uint16_t port = extractPort(s);
    if (port == 0) {
        std::printf("Error parsing port in PASV command!\r\n");
        return 10;
    }
    const char *address = dataAddress(addressString);
    if (address == nullptr) {
        std::printf("Error connecting data socket!\r\n");
        return 11;
    }
    std::printf("Connecting data socket to address=[%s] port=[%u]...\r\n", address,
                static_cast<unsigned>(port));
    dataSocket = connectSocket(address, port);
    // 0 is a valid descriptor here
    if (dataSocket < 0) {
        std::printf("Error connecting data socket!\r\n");
        return 11;
    }
    dataState = 1;
    return 0;
}
