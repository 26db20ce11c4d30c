// Fuzz target: the command-file reader. The input is the command file; the server answers every
// command with "200 OK".
// Checked on every run: the commands sent and the whole console output are exactly those of a
// separate reading of the file (lines end at CR or LF, blank lines vanish, 128 characters kept,
// a NUL cuts a line, a transfer name over 12 characters stops the file with 22), and so a
// password never reaches the console.
#include <vector>

#include "harness.h"

namespace {

int16_t control;
std::string sent;
size_t replyPos;

int16_t fakeSelect(int16_t, nov::fd_set *, nov::fd_set *, nov::fd_set *, nov::timeval *) {
    return 1;
}

int16_t fakeSoread(int16_t s, char *buf, int16_t, int16_t) {
    static const char reply[] = "200 OK\r\n";
    FUZZ_CHECK(s == control);
    buf[0] = reply[replyPos++ % (sizeof reply - 1)];
    return 1;
}

int16_t fakeSend(int16_t s, const char *buf, int16_t len, int16_t, int16_t) {
    FUZZ_CHECK(s == control && len >= 0);
    sent.append(buf, static_cast<size_t>(len));
    return len;
}

// Returns true when line starts "PASS " in any case.
bool isPass(const std::string &line) {
    if (line.size() < 5 || line[4] != ' ')
        return false;
    for (int i = 0; i < 4; ++i)
        if ((line[i] | 0x20) != "pass"[i])
            return false;
    return true;
}

// Returns the file's lines as the reader takes them: cut at 128 characters and at a NUL.
std::vector<std::string> linesOf(const std::string &file) {
    std::vector<std::string> lines;
    size_t p = 0;
    while (p < file.size()) {
        if (file[p] == '\r' || file[p] == '\n') {
            ++p;
            continue;
        }
        size_t end = p;
        while (end < file.size() && file[end] != '\r' && file[end] != '\n')
            ++end;
        std::string line = file.substr(p, std::min<size_t>(end - p, 128));
        p = end + (end < file.size() ? 1 : 0);
        line = line.substr(0, line.find('\0'));
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

// Fills *wire and *console with what running the file must send and print; returns its status.
// The file is readable by everyone (the scratch files are made so), so a PASS line anywhere in
// it brings the warning first.
int16_t expect(const std::string &file, std::string *wire, std::string *console) {
    *console = "Reading commands from file cmd.txt...\r\n";
    std::vector<std::string> lines = linesOf(file);
    for (const std::string &line : lines) {
        if (isPass(line)) {
            *console += "Warning: command file cmd.txt holds a password and can be read by other "
                        "users.\r\n";
            break;
        }
    }
    for (const std::string &line : lines) {
        if (line[0] == '+' || line[0] == '-') {
            std::string name = line.substr(1);
            if (name.size() > 12) {
                *console += "Filename must be 12 chars or less.\r\n";
                return 22;
            }
            *console += std::string("Next transfer will ") + (line[0] == '+' ? "send" : "recieve") +
                        " filename:" + name + ".\r\n";
            continue;
        }
        *wire += line + "\r\n";
        *console += "Sending >" + (isPass(line) ? line.substr(0, 5) + "********" : line) +
                    "<...Sent.\r\nReading control line...>200 OK< Read.\r\n";
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    control = fuzz::setUp();
    nov::hooks.select = fakeSelect;
    nov::hooks.soread = fakeSoread;
    nov::hooks.send = fakeSend;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::InScratch here;
    const std::string file(reinterpret_cast<const char *>(data), size);
    FUZZ_CHECK(fuzz::spit("cmd.txt", file));
    FUZZ_CHECK(::chmod("cmd.txt", 0644) == 0);
    fuzz::resetClient(control);
    sent.clear();
    replyPos = 0;
    fuzz::resetCapture();

    int16_t status = readCommandFile("cmd.txt");

    std::string wire, console;
    int16_t want = expect(file, &wire, &console);
    FUZZ_CHECK(status == want);
    FUZZ_CHECK(sent == wire);
    FUZZ_CHECK(fuzz::captured() == console);
    return 0;
}
