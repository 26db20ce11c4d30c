// Names and addresses: resolution of the address argument, byte order and address texts.
#include <arpa/inet.h>
#include <cstring>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "net/layer.h"

#undef htons

namespace nov {

namespace {

// Stores the system address sa as out; false for a family the stack does not take.
bool fromSystem(const struct ::sockaddr *sa, hostaddr *out) {
    std::memset(out, 0, sizeof *out);
    if (sa->sa_family == AF_INET) {
        out->family = NOV_AF_INET;
        std::memcpy(out->addr, &reinterpret_cast<const struct ::sockaddr_in *>(sa)->sin_addr, 4);
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        const auto *s6 = reinterpret_cast<const struct ::sockaddr_in6 *>(sa);
        out->family = NOV_AF_INET6;
        std::memcpy(out->addr, &s6->sin6_addr, 16);
        out->scope = s6->sin6_scope_id;
        return true;
    }
    return false;
}

// Returns how many distinct addresses of res were stored in out (at most max).
int16_t collect(const struct addrinfo *res, hostaddr *out, int16_t max) {
    int16_t n = 0;
    for (const struct addrinfo *ai = res; ai != nullptr && n < max; ai = ai->ai_next) {
        hostaddr a;
        if (!fromSystem(ai->ai_addr, &a))
            continue;
        bool seen = false;
        for (int16_t i = 0; i < n && !seen; ++i)
            seen = std::memcmp(&out[i], &a, sizeof a) == 0;
        if (!seen)
            out[n++] = a;
    }
    return n;
}

// Returns how many addresses getaddrinfo gives for text with flags, stored in out.
int16_t lookUp(const char *text, int flags, hostaddr *out, int16_t max) {
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    struct addrinfo *res = nullptr;
    if (::getaddrinfo(text, nullptr, &hints, &res) != 0 || res == nullptr)
        return 0;
    int16_t n = collect(res, out, max);
    ::freeaddrinfo(res);
    return n;
}

} // namespace

int16_t rhosts(const char *text, hostaddr *out, int16_t max) {
    soerrno = 0;
    int16_t n = 0;
    struct ::in_addr a;
    size_t len = std::strlen(text);
    if (max <= 0) {
        n = 0;
    } else if (text[0] >= '0' && text[0] <= '9' && std::strchr(text, ':') == nullptr &&
               ::inet_aton(text, &a) != 0) {
        // the dotted forms the classic resolver took, "127.1" among them
        std::memset(out, 0, sizeof *out);
        out->family = NOV_AF_INET;
        std::memcpy(out->addr, &a, 4);
        n = 1;
    } else if (text[0] == '[' && len > 2 && text[len - 1] == ']' && len < 80) {
        char bare[80];
        std::memcpy(bare, text + 1, len - 2);
        bare[len - 2] = '\0';
        n = std::strchr(bare, ':') != nullptr ? lookUp(bare, AI_NUMERICHOST, out, max) : 0;
    } else if (std::strchr(text, ':') != nullptr) {
        n = lookUp(text, AI_NUMERICHOST, out, max);
    } else {
        n = lookUp(text, 0, out, max);
    }
    if (n == 0)
        soerrno = NOV_EHOSTNOTFOUND;
    return n;
}

uint16_t htons(uint16_t v) {
    return ::htons(v);
}

void bzero(void *p, int16_t len) {
    if (len > 0)
        std::memset(p, 0, static_cast<size_t>(len));
}

const char *addrtext(const hostaddr &a) {
    static char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 2];
    if (a.family == NOV_AF_INET) {
        // dotted decimal, as the classic stack wrote it
        char *p = text;
        for (int i = 0; i < 4; ++i) {
            unsigned v = a.addr[i];
            if (v >= 100)
                *p++ = static_cast<char>('0' + v / 100);
            if (v >= 10)
                *p++ = static_cast<char>('0' + v / 10 % 10);
            *p++ = static_cast<char>('0' + v % 10);
            *p++ = i < 3 ? '.' : '\0';
        }
        return text;
    }
    struct ::sockaddr_in6 s6;
    std::memset(&s6, 0, sizeof s6);
    s6.sin6_family = AF_INET6;
    std::memcpy(&s6.sin6_addr, a.addr, 16);
    s6.sin6_scope_id = a.scope;
    // the zone comes out as the interface's name, as it was written
    if (::getnameinfo(reinterpret_cast<struct ::sockaddr *>(&s6), sizeof s6, text, sizeof text,
                      nullptr, 0, NI_NUMERICHOST) != 0)
        std::strcpy(text, "?");
    return text;
}

int16_t getpeer(int16_t s, hostaddr *a) {
    Slot *sl = slotOf(s);
    if (sl == nullptr)
        return fail(NOV_ENOTSOCK);
    struct ::sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (::getpeername(sl->fd, reinterpret_cast<struct ::sockaddr *>(&ss), &len) != 0)
        return failSys();
    if (!fromSystem(reinterpret_cast<struct ::sockaddr *>(&ss), a))
        return fail(NOV_EINVAL);
    return 0;
}

} // namespace nov
