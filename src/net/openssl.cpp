// The table of OpenSSL's functions: bound by the linker, or looked up in libssl.so.3 (which
// brings libcrypto.so.3 along) when TLS first starts.
#include "net/openssl.h"

#ifndef VELKFTP_OPENSSL_LINKED
#include <dlfcn.h>
#endif

namespace nov {

#ifdef VELKFTP_OPENSSL_LINKED

#define VELKFTP_OSSL_BOUND(f) &::f,
Ossl ossl = {VELKFTP_OSSL_FUNCS(VELKFTP_OSSL_BOUND)};

bool osslLoad(const char **) {
    return true;
}

#else

Ossl ossl;

bool osslLoad(const char **why) {
    static bool loaded;
    if (loaded)
        return true;
    // never closed: the library lives as long as the connections that use it
    void *lib = ::dlopen("libssl.so.3", RTLD_LAZY | RTLD_LOCAL);
    if (lib == nullptr) {
        *why = ::dlerror();
        return false;
    }
#define VELKFTP_OSSL_FIND(f)                                                                       \
    ossl.f = reinterpret_cast<decltype(ossl.f)>(::dlsym(lib, #f));                                 \
    if (ossl.f == nullptr) {                                                                       \
        *why = "libssl.so.3 lacks " #f;                                                            \
        return false;                                                                              \
    }
    VELKFTP_OSSL_FUNCS(VELKFTP_OSSL_FIND)
    loaded = true;
    return true;
}

#endif

} // namespace nov
