// Fuzz target: the command-file reader. The input is the command file; the server answers every
// command with "200 OK".
// Checked on every run: the commands sent and the whole console output are exactly those of a
// separate reading of the file (lines end at CR, LF or CR LF, blank lines vanish, a line that
// starts with '#' is skipped, a longer line than 128 characters stops the file with 23 and its
// number, a NUL cuts a line, a transfer name over 12 characters stops the file with 22, a
// transfer command is checked against the announced transfer before it goes), and so a
// password never reaches the console.
#include <sys/stat.h>
#include <unistd.h>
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

// Returns the upper-case verb of line as a server splits it: blanks (space, TAB) before it
// skipped, a blank or the end after it; *end gets where it ends.
std::string verbOf(const std::string &line, size_t *end) {
    size_t from = line.find_first_not_of(" \t");
    if (from == std::string::npos)
        from = line.size();
    size_t to = line.find_first_of(" \t", from);
    *end = to == std::string::npos ? line.size() : to;
    std::string v = line.substr(from, *end - from);
    for (char &c : v)
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return v;
}

// Returns where the secret of a PASS or ACCT line starts (after the verb's blank), or 0.
size_t secretOf(const std::string &line) {
    size_t end;
    std::string v = verbOf(line, &end);
    return (v == "PASS" || v == "ACCT") && end < line.size() ? end + 1 : 0;
}

// Returns true when line is a PASS or ACCT with a blank after its verb.
bool isPass(const std::string &line) {
    return secretOf(line) != 0;
}

// A line of the file as the reader meets it: its first 128 characters, its number in the file,
// and whether it was longer.
struct Line {
    std::string text;
    long number;
    bool tooLong;
};

// Returns the file's non-blank lines.
std::vector<Line> linesOf(const std::string &file) {
    std::vector<Line> lines;
    long number = 1;
    size_t p = 0;
    while (p < file.size()) {
        if (file[p] == '\r' || file[p] == '\n') {
            // CR LF is one line end
            p += file[p] == '\r' && p + 1 < file.size() && file[p + 1] == '\n' ? 2 : 1;
            ++number;
            continue;
        }
        size_t end = p;
        while (end < file.size() && file[end] != '\r' && file[end] != '\n')
            ++end;
        lines.push_back({file.substr(p, std::min<size_t>(end - p, 128)), number, end - p > 128});
        p = end;
    }
    return lines;
}

// Returns the way of a transfer command (1 upload, 2 download, 0 none) and its verb.
int wayOf(const std::string &line, std::string *verb) {
    static const char *const ups[] = {"STOR", "STOU", "APPE"};
    static const char *const downs[] = {"RETR", "LIST", "NLST", "MLSD"};
    size_t end;
    std::string v = verbOf(line, &end);
    *verb = v;
    for (const char *u : ups)
        if (v == u)
            return 1;
    for (const char *d : downs)
        if (v == d)
            return 2;
    return 0;
}

// Fills *wire and *console with what running the file must send and print; returns its status.
// The file is readable by everyone (the scratch files are made so), so a PASS line anywhere in
// it brings the warning first.
int16_t expect(const std::string &file, std::string *wire, std::string *console) {
    *console = "Reading commands from file cmd.txt...\r\n";
    std::vector<Line> lines = linesOf(file);
    for (const Line &l : lines) {
        if (isPass(l.text.substr(0, l.text.find('\0')))) {
            *console += "Warning: command file cmd.txt holds a password and can be read by other "
                        "users.\r\n";
            break;
        }
    }
    int direction = 0;
    std::string announced;
    for (const Line &l : lines) {
        if (l.text[0] == '#')
            continue;
        if (l.tooLong) {
            *console += "Line " + std::to_string(l.number) +
                        " of command file cmd.txt is longer than 128 characters.\r\n";
            return 23;
        }
        const std::string line = l.text.substr(0, l.text.find('\0'));
        if (line.empty())
            continue;
        if (line[0] == '+' || line[0] == '-') {
            std::string name = line.substr(1);
            if (name.size() > 12) {
                *console += "Filename must be 12 chars or less.\r\n";
                return 22;
            }
            direction = line[0] == '+' ? 1 : 2;
            announced = name;
            *console += std::string("Next transfer will ") + (line[0] == '+' ? "send" : "recieve") +
                        " filename:" + name + ".\r\n";
            continue;
        }
        std::string verb;
        int way = wayOf(line, &verb);
        if (way != 0 && direction != 0 && way != direction) {
            *console += "Transfer command " + verb +
                        " goes the other way from the announced transfer (" +
                        (direction == 1 ? "+" : "-") + announced + ").\r\n";
            return 28;
        }
        if (way == 1 && direction == 0) {
            *console += "Copy direction and filename not specified!\r\n";
            return 7;
        }
        // an upload's local file is opened before its command goes; no other file is there
        struct stat st;
        if (way == 1 && (::stat(announced.c_str(), &st) != 0 ||
                         (S_ISREG(st.st_mode) && ::access(announced.c_str(), R_OK) != 0))) {
            *console += "error opening file " + announced + ".\r\n";
            return 16;
        }
        *wire += line + "\r\n";
        size_t secret = secretOf(line);
        *console += "Sending >" + (secret != 0 ? line.substr(0, secret) + "********" : line) +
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
