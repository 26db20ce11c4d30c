// SHA-256 through OpenSSL's table: the run report's proof of what a transfer moved.
#include "net/digest.h"

#include "net/openssl.h"

namespace nov {

// A non-null ctx_ is the one sign of a running digest, so it stays set only when both the
// allocation and the init succeed; add and finish rely on that.
bool Sha256::start() {
    const char *why = nullptr;
    if (!osslLoad(&why))
        return false;
    ctx_ = ossl.EVP_MD_CTX_new();
    if (ctx_ != nullptr && ossl.EVP_DigestInit_ex(ctx_, ossl.EVP_sha256(), nullptr) == 1)
        return true;
    // Freeing null does nothing, so this path also serves a failed allocation.
    ossl.EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
    return false;
}

void Sha256::add(const void *data, size_t n) {
    if (ctx_ != nullptr && n > 0 && ossl.EVP_DigestUpdate(ctx_, data, n) != 1)
        drop();
}

bool Sha256::finish(char hex[65]) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    bool ok = ctx_ != nullptr && ossl.EVP_DigestFinal_ex(ctx_, md, &len) == 1 && len == 32;
    // The context can go before the hex is written, since md already holds the result.
    drop();
    static const char digits[] = "0123456789abcdef";
    for (unsigned int i = 0; ok && i < 32; ++i) {
        // High nibble first: byte 0xA7 becomes 'a', then '7'.
        hex[2 * i] = digits[md[i] >> 4];
        hex[2 * i + 1] = digits[md[i] & 15];
    }
    hex[ok ? 64 : 0] = '\0';
    return ok;
}

void Sha256::drop() {
    if (ctx_ != nullptr)
        ossl.EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
}

} // namespace nov
