// Fuzz target: the run report's JSON string writer. Whatever the bytes (a server's reply text,
// a file name), the result must be one valid JSON string of printable ASCII that a separate
// reader decodes back to exactly those bytes, each byte above 126 as the code point of its value.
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

// Decodes the JSON string text (quotes included) as RFC 8259 reads it; false when it is not one.
// Code points above 255 cannot come from the writer, and fail too.
bool decode(const std::string &text, std::string *out) {
    if (text.size() < 2 || text.front() != '"' || text.back() != '"')
        return false;
    out->clear();
    for (size_t i = 1; i + 1 < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 32 || c > 126 || c == '"')
            return false; // raw control bytes and bare quotes are not allowed; ours is ASCII
        if (c != '\\') {
            out->push_back(static_cast<char>(c));
            continue;
        }
        if (++i + 1 >= text.size())
            return false;
        char e = text[i];
        static const char simple[] = "\"\\/bfnrt";
        static const char value[] = "\"\\/\b\f\n\r\t";
        bool done = false;
        for (int k = 0; simple[k] != '\0'; ++k)
            if (e == simple[k]) {
                out->push_back(value[k]);
                done = true;
            }
        if (done)
            continue;
        if (e != 'u' || i + 4 >= text.size())
            return false;
        int v = 0;
        for (int k = 1; k <= 4; ++k) {
            int h = hexValue(text[i + k]);
            if (h < 0)
                return false;
            v = v * 16 + h;
        }
        if (v > 255)
            return false;
        out->push_back(static_cast<char>(v));
        i += 4;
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
    size_t n = jsonString(buf.data(), buf.size(), in.data(), in.size());
    FUZZ_CHECK(n >= 2 && n < buf.size() && buf[n] == '\0');
    std::string decoded;
    FUZZ_CHECK(decode(std::string(buf.data(), n), &decoded));
    FUZZ_CHECK(decoded == in);
    // one byte short of the room the writer needs: it writes nothing rather than a cut string
    if (buf.size() > 3)
        FUZZ_CHECK(jsonString(buf.data(), buf.size() - 1, in.data(), in.size()) == 0);
    return 0;
}
