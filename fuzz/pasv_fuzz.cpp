// Fuzz target: the 227 and 229 reply parsers and the data connection's set-up, on lines of up
// to 79 characters (what the line reader stores).
//
// Input layout: byte 0 flags (bit 0 a data connection is already open, bit 1 the connection is
// refused); the rest, cut at 79 bytes or its first NUL, is the reply line, read as a 227 and
// then as a 229.
// Checked on every run: the 227 parsers agree with a separate reading of the accepted reply
// format and openPASV's status follows from them; extractEpsvPort's result and console agree
// with a separate reading of "(<d><d><d>port<d>)", a port it gives is 1..65535, and openEPSV's
// status and whole console follow from it; the connection only ever goes to the control
// connection's peer with the parsed port, and the console never gets a control byte raw.
#include "../tests/unit/consoletext.h"
#include "harness.h"

namespace {

int16_t control;
bool refuse;
int connects;
nov::sockaddr_in lastAddr;

int16_t fakeSocket(int16_t, int16_t, int16_t) {
    return fuzz::DATA_FD;
}

int16_t fakeConnect(int16_t, nov::sockaddr_in *addr, int16_t len, int16_t) {
    FUZZ_CHECK(len == 16);
    ++connects;
    lastAddr = *addr;
    if (refuse) {
        nov::soerrno = nov::NOV_ECONNREFUSED;
        return -1;
    }
    return 0;
}

int16_t fakeSoclose(int16_t, int16_t) {
    return 0;
}

// The address text of a 227 line: the first four fields after the first '(' joined by dots,
// at most 15 characters; false when the line has no such text.
bool refAddress(const std::string &line, std::string *out) {
    size_t open = line.find('(');
    if (open == std::string::npos)
        return false;
    size_t p = open + 1;
    std::string text;
    int commas = 0;
    for (; p < line.size(); ++p) {
        if (line[p] == ',' && ++commas == 4)
            break;
        text += line[p] == ',' ? '.' : line[p];
    }
    if (commas < 4 || text.size() > 15)
        return false;
    *out = text;
    return true;
}

// The port of a 227 line: "digits,digits)" right after the line's fourth comma, wrapping in 16
// bits; 0 when the text has another shape.
uint16_t refPort(const std::string &line) {
    size_t p = 0;
    for (int commas = 0; p < line.size() && commas < 4; ++p)
        commas += line[p] == ',';
    uint32_t hi = 0, lo = 0;
    for (; p < line.size() && line[p] >= '0' && line[p] <= '9'; ++p)
        hi = (hi * 10 + static_cast<uint32_t>(line[p] - '0')) & 0xFFFF;
    if (p >= line.size() || line[p] != ',')
        return 0;
    for (++p; p < line.size() && line[p] >= '0' && line[p] <= '9'; ++p)
        lo = (lo * 10 + static_cast<uint32_t>(line[p] - '0')) & 0xFFFF;
    if (p >= line.size() || line[p] != ')')
        return 0;
    return static_cast<uint16_t>((hi << 8) + lo);
}

// The 229 reading of line: the port of its "(<d><d><d>port<d>)" after the first '(' (<d> one
// character 33..126), 0 when the port is missing, zero or over 65535, -1 for any other shape;
// *said is what the parser prints on the way.
int32_t refEpsv(const std::string &line, std::string *said) {
    said->clear();
    size_t open = line.find('(');
    if (open == std::string::npos) {
        *said = "'(' not found!\r\n";
        return -1;
    }
    const std::string rest = line.substr(open + 1);
    const auto at = [&rest](size_t i) { return i < rest.size() ? rest[i] : '\0'; };
    unsigned char d = static_cast<unsigned char>(at(0));
    if (d < 33 || d > 126 || at(1) != at(0) || at(2) != at(0)) {
        *said = "EPSV delimiters do not match.\r\n";
        return -1;
    }
    size_t end = 3;
    while (at(end) >= '0' && at(end) <= '9')
        ++end;
    const std::string digits = rest.substr(3, end - 3);
    if (digits.empty())
        return 0;
    if (at(end) != at(0)) {
        *said = "EPSV delimiters do not match.\r\n";
        return -1;
    }
    if (at(end + 1) != ')') {
        *said = "')' not found!\r\n";
        return -1;
    }
    *said = "EPSV port=" + digits + "\r\n";
    size_t nz = digits.find_first_not_of('0');
    if (nz == std::string::npos || digits.size() - nz > 5)
        return 0;
    long v = std::strtol(digits.c_str() + nz, nullptr, 10);
    return v > 65535 ? 0 : static_cast<int32_t>(v);
}

// What openEPSV prints for line, given the reference reading.
std::string refEpsvConsole(bool alreadyOpen, int32_t port, const std::string &said) {
    if (alreadyOpen)
        return "Bad state, data socket already open!\r\n";
    if (port < 0)
        return said + "Error parsing EPSV response!\r\n";
    if (port == 0)
        return said + "Error parsing port in EPSV response!\r\n";
    const std::string p = std::to_string(port);
    return said + "Connecting data socket to address=[127.0.0.1] port=[" + p + "]...\r\n" +
           triesConsole({{"127.0.0.1", refuse ? 61 : 0}}, p) +
           (refuse ? "Error connecting data socket!\r\n" : "");
}

// Checks what opening the data connection left, for either reply: the status, one connect
// to the control peer at port exactly when one was due, and the data connection's state.
void checkOpened(int16_t status, int16_t expected, uint16_t port, bool alreadyOpen) {
    FUZZ_CHECK(status == expected);
    FUZZ_CHECK(connects == (expected == 0 || expected == 11 ? 1 : 0));
    if (connects == 1) {
        FUZZ_CHECK(lastAddr.sin_addr.s_addr == htonl(INADDR_LOOPBACK));
        FUZZ_CHECK(lastAddr.sin_port == htons(port));
    }
    if (alreadyOpen)
        FUZZ_CHECK(dataState == 1 && dataSocket == 5);
    else
        FUZZ_CHECK(dataState == (status == 0 ? 1 : 0));
    if (status == 0)
        FUZZ_CHECK(dataSocket == fuzz::DATA_FD);
}

// Reads the line as a 229: the parser on its own, then the whole of openEPSV.
void checkEpsv(char *s, const std::string &line, bool alreadyOpen) {
    std::string said;
    const int32_t want = refEpsv(line, &said);
    fuzz::resetCapture();
    const int32_t port = extractEpsvPort(s);
    FUZZ_CHECK(port == want);
    FUZZ_CHECK(port <= 0 || (port >= 1 && port <= 65535));
    FUZZ_CHECK(fuzz::captured() == said);
    FUZZ_CHECK(line == s);

    fuzz::resetClient(control);
    fuzz::resetCapture();
    connects = 0;
    if (alreadyOpen) {
        dataState = 1;
        dataSocket = 5;
    }
    const int16_t status = openEPSV(s);
    const int16_t expected = alreadyOpen ? 8 : want < 0 ? 9 : want == 0 ? 10 : refuse ? 11 : 0;
    checkOpened(status, expected, static_cast<uint16_t>(want), alreadyOpen);
    const std::string out = fuzz::captured();
    FUZZ_CHECK(out == refEpsvConsole(alreadyOpen, want, said));
    FUZZ_CHECK(fuzz::consoleSafe(out));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    control = fuzz::setUp();
    nov::hooks.socket = fakeSocket;
    nov::hooks.connect = fakeConnect;
    nov::hooks.soclose = fakeSoclose;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    char s[80];
    size_t n = 0;
    while (n < 79 && n + 1 < size && data[n + 1] != 0) {
        s[n] = static_cast<char>(data[n + 1]);
        ++n;
    }
    s[n] = '\0';
    const std::string line(s, n);
    bool alreadyOpen = (data[0] & 1) != 0;
    refuse = (data[0] & 2) != 0;
    connects = 0;
    fuzz::resetClient(control);
    fuzz::resetCapture();

    std::string want;
    bool addressOk = refAddress(line, &want);
    char *address = extractAddress(s);
    FUZZ_CHECK((address != nullptr) == addressOk);
    if (address != nullptr)
        FUZZ_CHECK(address == extractAddress(s) && want == address); // one static buffer
    uint16_t port = extractPort(s);
    FUZZ_CHECK(port == refPort(line));
    FUZZ_CHECK(line == s); // the parsers leave the line alone

    if (alreadyOpen) {
        dataState = 1;
        dataSocket = 5;
    }
    int16_t status = openPASV(s);
    int16_t expected = alreadyOpen ? 8 : !addressOk ? 9 : port == 0 ? 10 : refuse ? 11 : 0;
    checkOpened(status, expected, port, alreadyOpen);
    FUZZ_CHECK(fuzz::consoleSafe(fuzz::captured()));

    checkEpsv(s, line, alreadyOpen);
    return 0;
}
