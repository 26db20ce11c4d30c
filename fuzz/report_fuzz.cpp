// Fuzz target: the run report's JSON string writer. Whatever the bytes (a server's reply text,
// a file name), the result must be one valid JSON string that a separate reader decodes: to
// exactly those bytes when they are UTF-8, else to them with each bad run as one U+FFFD (worked
// out here another way), and then the hex string must give the bytes back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "report.h"

#define FUZZ_CHECK(c)                                                                              \
    do {                                                                                           \
        if (!(c))                                                                                  \
            std::abort();                                                                          \
    } while (0)

namespace {

// Returns the length of the UTF-8 character at s (n bytes), decoded by its bit patterns and
// judged by its code point; 0 when it is none (overlong, a surrogate, past U+10FFFF, cut).
size_t validAt(const unsigned char *s, size_t n, uint32_t *cp) {
    size_t len = s[0] < 0x80         ? 1
                 : (s[0] >> 5) == 6  ? 2
                 : (s[0] >> 4) == 14 ? 3
                 : (s[0] >> 3) == 30 ? 4
                                     : 0;
    if (len == 0 || len > n)
        return 0;
    uint32_t v = len == 1 ? s[0] : s[0] & (0x7f >> len);
    for (size_t i = 1; i < len; ++i) {
        if ((s[i] >> 6) != 2)
            return 0;
        v = v << 6 | (s[i] & 0x3f);
    }
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < least[len] || (v >= 0xd800 && v <= 0xdfff) || v > 0x10ffff)
        return 0;
    *cp = v;
    return len;
}

// Returns true when the k bytes at s begin some valid character: some completion is one.
bool beginsOne(const unsigned char *s, size_t k) {
    for (size_t len = k + 1; len <= 4; ++len)
        for (int second = 0x80; second <= 0xbf; ++second) {
            unsigned char t[4] = {0x80, 0x80, 0x80, 0x80};
            for (size_t i = 0; i < k; ++i)
                t[i] = s[i];
            if (k == 1)
                t[1] = static_cast<unsigned char>(second);
            uint32_t cp;
            if (validAt(t, len, &cp) == len)
                return true;
        }
    return false;
}

// Returns the bytes with each run that begins no character (the longest start of one, or one
// byte) as one U+FFFD; *bad tells whether any was.
std::string replaced(const std::string &in, bool *bad) {
    const auto *s = reinterpret_cast<const unsigned char *>(in.data());
    std::string out;
    *bad = false;
    for (size_t i = 0; i < in.size();) {
        uint32_t cp;
        size_t len = validAt(s + i, in.size() - i, &cp);
        if (len > 0) {
            out.append(in, i, len);
            i += len;
            continue;
        }
        size_t k = 1;
        while (k < 3 && i + k + 1 <= in.size() && beginsOne(s + i, k + 1))
            ++k;
        out += "\xef\xbf\xbd";
        *bad = true;
        i += k;
    }
    return out;
}

// Returns the value of hex digit c, or -1.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Appends code point v as UTF-8.
void putUtf8(std::string *out, uint32_t v) {
    if (v < 0x80) {
        out->push_back(static_cast<char>(v));
    } else if (v < 0x800) {
        out->push_back(static_cast<char>(0xc0 | v >> 6));
        out->push_back(static_cast<char>(0x80 | (v & 0x3f)));
    } else if (v < 0x10000) {
        out->push_back(static_cast<char>(0xe0 | v >> 12));
        out->push_back(static_cast<char>(0x80 | (v >> 6 & 0x3f)));
        out->push_back(static_cast<char>(0x80 | (v & 0x3f)));
    } else {
        out->push_back(static_cast<char>(0xf0 | v >> 18));
        out->push_back(static_cast<char>(0x80 | (v >> 12 & 0x3f)));
        out->push_back(static_cast<char>(0x80 | (v >> 6 & 0x3f)));
        out->push_back(static_cast<char>(0x80 | (v & 0x3f)));
    }
}

// Reads the four hex digits at text[i]; -1 when they are not.
long hex4(const std::string &text, size_t i) {
    if (i + 4 > text.size())
        return -1;
    long v = 0;
    for (size_t k = 0; k < 4; ++k) {
        int h = hexValue(text[i + k]);
        if (h < 0)
            return -1;
        v = v * 16 + h;
    }
    return v;
}

// Decodes the JSON string text (quotes included) as RFC 8259 reads it, into UTF-8; false when
// it is not one (a raw control byte, a bad escape, a lone surrogate, bytes that are not UTF-8).
bool decode(const std::string &text, std::string *out) {
    if (text.size() < 2 || text.front() != '"' || text.back() != '"')
        return false;
    out->clear();
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    size_t end = text.size() - 1;
    for (size_t i = 1; i < end;) {
        unsigned char c = s[i];
        if (c < 32 || c == '"')
            return false;
        if (c >= 0x80) {
            uint32_t cp;
            size_t len = validAt(s + i, end - i, &cp);
            if (len == 0)
                return false;
            out->append(text, i, len);
            i += len;
            continue;
        }
        if (c != '\\') {
            out->push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if (i + 1 >= end)
            return false;
        char e = text[i + 1];
        static const char simple[] = "\"\\/bfnrt";
        static const char value[] = "\"\\/\b\f\n\r\t";
        bool done = false;
        for (int k = 0; simple[k] != '\0'; ++k)
            if (e == simple[k]) {
                out->push_back(value[k]);
                done = true;
            }
        if (done) {
            i += 2;
            continue;
        }
        if (e != 'u' || i + 6 > end)
            return false;
        long v = hex4(text, i + 2);
        if (v < 0)
            return false;
        i += 6;
        if (v >= 0xdc00 && v <= 0xdfff)
            return false;
        if (v >= 0xd800 && v <= 0xdbff) {
            if (i + 6 > end || text[i] != '\\' || text[i + 1] != 'u')
                return false;
            long low = hex4(text, i + 2);
            if (low < 0xdc00 || low > 0xdfff)
                return false;
            v = 0x10000 + ((v - 0xd800) << 10) + (low - 0xdc00);
            i += 6;
        }
        putUtf8(out, static_cast<uint32_t>(v));
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string in(reinterpret_cast<const char *>(data), size);
    std::vector<char> buf(6 * size + 3);
    bool wasReplaced = true;
    size_t n = jsonString(buf.data(), buf.size(), in.data(), in.size(), &wasReplaced);
    FUZZ_CHECK(n >= 2 && n < buf.size() && buf[n] == '\0');
    std::string decoded;
    FUZZ_CHECK(decode(std::string(buf.data(), n), &decoded));
    bool bad;
    std::string expected = replaced(in, &bad);
    FUZZ_CHECK(wasReplaced == bad);
    FUZZ_CHECK(decoded == expected);
    if (!bad)
        FUZZ_CHECK(decoded == in);
    // the exact bytes, for a string that is not UTF-8
    std::vector<char> hex(2 * size + 3);
    size_t h = hexString(hex.data(), hex.size(), in.data(), in.size());
    FUZZ_CHECK(h == 2 * size + 2 && hex[h] == '\0');
    std::string digits;
    FUZZ_CHECK(decode(std::string(hex.data(), h), &digits) && digits.size() == 2 * size);
    for (size_t i = 0; i < size; ++i) {
        int hi = hexValue(digits[2 * i]), lo = hexValue(digits[2 * i + 1]);
        FUZZ_CHECK(hi >= 0 && lo >= 0 && digits[2 * i] == "0123456789abcdef"[hi] &&
                   static_cast<unsigned char>(hi * 16 + lo) == data[i]);
    }
    // one byte short of the room the writer needs: it writes nothing rather than a cut string
    if (buf.size() > 3)
        FUZZ_CHECK(jsonString(buf.data(), buf.size() - 1, in.data(), in.size()) == 0);
    if (hex.size() > 3)
        FUZZ_CHECK(hexString(hex.data(), hex.size() - 1, in.data(), in.size()) == 0);
    return 0;
}
