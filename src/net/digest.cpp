// Digests through OpenSSL's table, and CRC-32, which OpenSSL does not offer: the run report's
// proof of what a transfer moved, and the local side of a server's checksum.
#include "net/digest.h"

#include <cstring>

#include "net/openssl.h"

namespace nov {

namespace {

// Returns OpenSSL's description of h (not CRC-32).
const EVP_MD *mdOf(Hash h) {
    switch (h) {
    case Hash::SHA512:
        return ossl.EVP_sha512();
    case Hash::SHA1:
        return ossl.EVP_sha1();
    case Hash::MD5:
        return ossl.EVP_md5();
    default:
        return ossl.EVP_sha256();
    }
}

// Returns the table of the CRC-32 of IEEE 802.3 (reflected, polynomial 0xEDB88320), the one
// XCRC and HASH CRC32 name, made on first use.
const uint32_t *crcTable() {
    static uint32_t table[256];
    static bool made;
    if (!made) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        made = true;
    }
    return table;
}

} // namespace

size_t hexDigits(Hash h) {
    switch (h) {
    case Hash::SHA512:
        return 128;
    case Hash::SHA1:
        return 40;
    case Hash::MD5:
        return 32;
    case Hash::CRC32:
        return 8;
    default:
        return 64;
    }
}

bool Digest::start(Hash h) {
    drop();
    if (h == Hash::CRC32) {
        crcOn_ = true;
        crc_ = 0xFFFFFFFFu;
        return true;
    }
    const char *why = nullptr;
    if (!osslLoad(&why))
        return false;
    ctx_ = ossl.EVP_MD_CTX_new();
    if (ctx_ != nullptr && ossl.EVP_DigestInit_ex(ctx_, mdOf(h), nullptr) == 1)
        return true;
    drop();
    return false;
}

void Digest::add(const void *data, size_t n) {
    if (crcOn_) {
        const uint32_t *table = crcTable();
        const unsigned char *p = static_cast<const unsigned char *>(data);
        uint32_t c = crc_;
        for (size_t i = 0; i < n; ++i)
            c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
        crc_ = c;
        return;
    }
    if (ctx_ != nullptr && n > 0 && ossl.EVP_DigestUpdate(ctx_, data, n) != 1)
        drop();
}

bool Digest::finish(char hex[MAX_HEX + 1]) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    bool ok = false;
    if (crcOn_) {
        uint32_t c = crc_ ^ 0xFFFFFFFFu;
        for (int i = 0; i < 4; ++i)
            md[i] = static_cast<unsigned char>(c >> (24 - 8 * i));
        len = 4;
        ok = true;
    } else {
        ok = ctx_ != nullptr && ossl.EVP_DigestFinal_ex(ctx_, md, &len) == 1 && len * 2 <= MAX_HEX;
    }
    drop();
    static const char digits[] = "0123456789abcdef";
    for (unsigned int i = 0; ok && i < len; ++i) {
        hex[2 * i] = digits[md[i] >> 4];
        hex[2 * i + 1] = digits[md[i] & 15];
    }
    hex[ok ? 2 * len : 0] = '\0';
    return ok;
}

void Digest::drop() {
    if (ctx_ != nullptr)
        ossl.EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
    crcOn_ = false;
}

bool Sha256::finish(char hex[65]) {
    char all[MAX_HEX + 1];
    bool ok = d_.finish(all) && std::strlen(all) == 64;
    std::memcpy(hex, all, ok ? 65 : 1);
    if (!ok)
        hex[0] = '\0';
    return ok;
}

} // namespace nov
