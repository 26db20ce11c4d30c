// Names and addresses: resolution of the address argument, byte order and dotted text.
#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "net/layer.h"

#undef htons

namespace nov {

uint32_t rhost(const char **name) {
    static char official[256];
    const char *text = *name;
    struct ::in_addr a;
    soerrno = 0;
    if (text[0] >= '0' && text[0] <= '9' && ::inet_aton(text, &a) != 0)
        return a.s_addr;
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    struct addrinfo *res = nullptr;
    if (::getaddrinfo(text, nullptr, &hints, &res) != 0 || res == nullptr) {
        soerrno = NOV_EHOSTNOTFOUND;
        return 0xFFFFFFFFu;
    }
    uint32_t addr = reinterpret_cast<struct ::sockaddr_in *>(res->ai_addr)->sin_addr.s_addr;
    if (res->ai_canonname != nullptr) {
        std::strncpy(official, res->ai_canonname, sizeof official - 1);
        official[sizeof official - 1] = '\0';
        *name = official;
    }
    ::freeaddrinfo(res);
    return addr;
}

uint16_t htons(uint16_t v) {
    return ::htons(v);
}

void bzero(void *p, int16_t len) {
    if (len > 0)
        std::memset(p, 0, static_cast<size_t>(len));
}

char *inet_ntoa(in_addr a) {
    static char text[16];
    unsigned char b[4];
    std::memcpy(b, &a.s_addr, 4);
    char *p = text;
    for (int i = 0; i < 4; ++i) {
        unsigned v = b[i];
        if (v >= 100)
            *p++ = static_cast<char>('0' + v / 100);
        if (v >= 10)
            *p++ = static_cast<char>('0' + v / 10 % 10);
        *p++ = static_cast<char>('0' + v % 10);
        *p++ = i < 3 ? '.' : '\0';
    }
    return text;
}

} // namespace nov
