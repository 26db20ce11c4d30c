// Control connection: line reader, command sender and reply interpreter.
#include "control.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "connect.h"
#include "console.h"
#include "net/nov.h"
#include "pasv.h"
#include "report.h"
#include "secure.h"
#include "status.h"
#include "transfer.h"
#include "verbs.h"
#include "verify.h"

namespace {

// What the command in flight asks for, carried out when its settling reply accepts it.
Asked inFlight = {Ask::NONE, {Restart::FROM_START, 0}};
// A TYPE command has gone out in this run; the warning for a transfer without one was given.
bool typed, warned;
// The last TYPE the server accepted was TYPE I: a download's announced size counts its bytes.
bool binary;
// What the TYPE in flight asks for: -1 no TYPE, 0 another type, 1 TYPE I.
int8_t typeInFlight = -1;
// The most of a line kept whole, for the checksum judge and the run report; the classic
// buffer that the console's judges read holds 79 characters, and a SHA-512 alone takes 128.
constexpr size_t WHOLE_LINE = 4096;
// The line getline read last, whole (up to WHOLE_LINE bytes; it may hold NUL bytes).
char wholeLine[WHOLE_LINE];
size_t wholeLen;
// The last final reply line read (2yz to 5yz) and its code, for the run report and the
// checksum judge.
int16_t replyCode;
char replyText[WHOLE_LINE];
size_t replyLen; // of replyText, which may hold NUL bytes
// The command in flight started a transfer that ended whole: which way.
bool transferMade, madeUpload;

// Returns true when line starts with three digits and a space.
bool isReplyLine(const char *line) {
    for (int i = 0; i < 3; ++i)
        if (line[i] < '0' || line[i] > '9')
            return false;
    return line[3] == ' ';
}

// Reads lines until a reply line; returns 0 with its code, or 4 (24 for a TLS alert) when the
// line cannot be read or is too short. Lines that are no reply are reported and skipped.
int16_t readReply(char *buffer, int16_t size, int16_t *code) {
    for (;;) {
        say("Reading control line...>");
        nov::soerrno = 0;
        int16_t ret = getline(controlSocket, buffer, size);
        if (ret < 0) {
            say("< error on read:%d\r\n", ret);
            // a TLS alert, such as a TLS 1.3 server's refusal of our certificate, which comes
            // only after the handshake has ended on our side
            if (nov::soerrno == nov::NOV_ETLS) {
                say("TLS negotiation failed: %s\r\n", nov::tlsreason());
                return ST_TLS_CONTROL;
            }
            return ST_REPLY_SHORT;
        }
        if (ret < 4) {
            say("< line too short\r\n");
            return ST_REPLY_SHORT;
        }
        say("< Read.\r\n");
        if (isReplyLine(buffer)) {
            *code = static_cast<int16_t>((buffer[0] - '0') * 100 + (buffer[1] - '0') * 10 +
                                         (buffer[2] - '0'));
            // a 1yz is no final reply: the one that settles the command follows
            if (*code >= 200) {
                replyCode = *code;
                std::memcpy(replyText, wholeLine, wholeLen);
                replyLen = wholeLen;
                reportReply(replyCode, replyText, replyLen);
            }
            return ST_OK;
        }
        say("Ignoring non-response line\r\n");
    }
}

// Returns the size a 125 or 150 line of len bytes announces, as in "150 Opening BINARY mode
// data connection for big.bin (1073741824 bytes)" (vsftpd, proftpd); -1 when it names none.
// The size follows the name, which may hold a "(N bytes)" of its own: the last one counts.
int64_t announcedSize(const char *line, size_t len) {
    const char *end = line + len;
    int64_t size = -1;
    for (const char *p = line; (p = static_cast<const char *>(std::memchr(p, '(', end - p))); ++p) {
        const char *q = p + 1;
        int64_t n = 0;
        int digits = 0;
        for (; q < end && *q >= '0' && *q <= '9' && digits < 18; ++q, ++digits)
            n = n * 10 + (*q - '0');
        if (digits > 0 && end - q >= 7 && std::memcmp(q, " bytes)", 7) == 0)
            size = n;
    }
    return size;
}

// Runs the pending transfer for the 125 or 150 reply just read; returns its status, 7 when none
// is pending.
int16_t startTransfer() {
    int16_t direction = copyDirection;
    if (direction == COPY_NONE) {
        say("Copy direction and filename not specified!\r\n");
        return ST_NO_DIRECTION;
    }
    copyDirection = COPY_NONE;
    // a restart applies to exactly the transfer that starts now
    Restart from = restart;
    restart = {Restart::FROM_START, 0};
    int16_t status = protectTransfer();
    if (status != ST_OK)
        return status;
    status = direction == COPY_SEND
                 ? writeDataLine(transferfname, from)
                 // the whole line: a long name pushes the size past the classic buffer
                 : readDataLine(transferfname, from, announcedSize(wholeLine, wholeLen), binary);
    transferMade = status == ST_OK;
    madeUpload = direction == COPY_SEND;
    return status;
}

// Returns true for a data-side failure, after which the server's reply tells why.
bool dataSideFailure(int16_t status) {
    return status == ST_DATA_READ || status == ST_WRITE_TIMEOUT || status == ST_DATA_WRITE ||
           status == ST_DATA_SHORT;
}

// Returns the seconds to wait for the reply after a failed data side: the run's time-out, at
// most 5, so that a server that never tells keeps no run waiting long.
int16_t reasonWait() {
    return timeout < 0 || timeout > 5 ? 5 : timeout;
}

// Reads the final reply that follows a failed data side, sending nothing and printing nothing
// on standard output, within reasonWait(); returns its code after naming it on standard error,
// or 0 when none came.
int16_t readReason() {
    char buffer[80];
    int16_t code = 0;
    int16_t saved = timeout;
    timeout = reasonWait();
    consoleMute(true);
    while (readReply(buffer, sizeof buffer, &code) == ST_OK && code < 200)
        code = 0;
    consoleMute(false);
    timeout = saved;
    if (code < 200)
        return 0;
    // the server's whole line (the classic buffer keeps 79 bytes), its control bytes as '?'
    static char shown[WHOLE_LINE + 1];
    for (size_t i = 0; i < replyLen; ++i) {
        unsigned char c = static_cast<unsigned char>(replyText[i]);
        shown[i] = c < 32 || c == 127 ? '?' : replyText[i];
    }
    shown[replyLen] = '\0';
    warn("the server's reply: %s", shown);
    return code;
}

// Returns true when command s is TYPE I (any letter case): the image type, bytes as stored.
bool isImageType(const char *s) {
    if (!isType(s))
        return false;
    // the argument as the server splits it; a server that accepted "I" among blanks took it so
    const char *p = splitCommand(s).arg;
    if (p == nullptr)
        return false;
    p += std::strspn(p, " \t");
    if (*p != 'I' && *p != 'i')
        return false;
    ++p;
    return p[std::strspn(p, " \t")] == '\0';
}

// Settles the command in flight with a final 2yz or 3yz reply, code; returns its status.
int16_t settle(int16_t code) {
    Asked asked = inFlight;
    inFlight = {Ask::NONE, {Restart::FROM_START, 0}};
    if (asked.ask == Ask::REST) {
        // the server keeps the position for the next transfer
        if (code == 350)
            restart = asked.restart;
        return ST_OK;
    }
    return tlsReply(asked.ask, code);
}

// Returns the status of the final reply code (2yz to 5yz) of line: what the reply does.
int16_t actOn(int16_t code, const char *line) {
    if (code >= 400)
        return ST_REPLY_REFUSED;
    switch (code) {
    case 227:
        return openPASV(line);
    case 229:
        return openEPSV(line);
    case 332:
        return ST_REPLY_332;
    default:
        // Any other 2yz completes and any other 3yz waits for the script's next command.
        return settle(code);
    }
}

// Warns once a run when its first transfer command goes out before any TYPE: the server's
// default type, usually ASCII, may change the line ends of a binary file.
void warnUntyped(const char *s) {
    typed = typed || isType(s);
    const char *verb;
    if (typed || warned || transferWay(s, &verb) == Way::NONE)
        return;
    warned = true;
    warn("warning: %s goes out with no TYPE command sent in this run: the server's default "
         "type, usually ASCII, may change the line ends of a binary file; send \"TYPE I\" "
         "first",
         verb);
}

// Writes command s into shown (size n) as the console shows it: a secret masked.
void showCommand(const char *s, char *shown, size_t n) {
    size_t secret = secretAt(s);
    if (secret != 0)
        std::snprintf(shown, n, "%.*s********", static_cast<int>(secret), s);
    else
        std::snprintf(shown, n, "%s", s);
}

// Warns of each part of command s that a server may read otherwise than its writer meant. The
// command still goes as it stands: that is the classic rule.
void warnSlips(const char *s) {
    unsigned slips = slipsOf(s);
    if (slips == SLIP_NONE)
        return;
    char shown[300];
    showCommand(s, shown, sizeof shown);
    // a check counts each an error: the command would not do what it says
    const char *kind = consoleMuted() ? "error" : "warning";
    if (slips & SLIP_EMPTY)
        warn("%s: an empty command goes out as a bare line end, which some servers never "
             "answer: the run would end with 4 once its time-out passes",
             kind);
    // what each slip of a written command does at the server, in the order they are told
    static const struct {
        unsigned slip;
        const char *effect;
    } effects[] = {
        {SLIP_LEADING, "begins with a blank: some servers refuse it, others skip the blank"},
        {SLIP_TRAILING,
         "ends with a blank: the server keeps it in the argument, a file's name too"},
        {SLIP_DOUBLE, "has more than one blank between words: the server keeps the others in "
                      "the argument, a file's name too"},
        {SLIP_VERB_TAB, "has a TAB after its verb: a server that splits at spaces alone refuses "
                        "it, and the run would end with 5"},
        {SLIP_TAB, "has a TAB between words: some servers split on it, others keep it in the "
                   "verb or the argument"},
        {SLIP_COMMENT,
         "has a '#' after a blank: it is no comment on the wire, the server reads it"},
    };
    for (const auto &e : effects)
        if (slips & e.slip)
            warn("%s: [%s] %s", kind, shown, e.effect);
}

} // namespace

int16_t getline(int16_t socket, char *buffer, int16_t size) {
    int16_t count = 0;
    wholeLen = 0;
    for (;;) {
        signed char x;
        int16_t ret = readWhenReady(socket, reinterpret_cast<char *>(&x), 1);
        if (ret < 1)
            return ret;
        if (x == 13) {
            buffer[count] = '\0';
            return count;
        }
        if (x == 10)
            continue;
        echoByte(x);
        if (wholeLen < WHOLE_LINE)
            wholeLine[wholeLen++] = static_cast<char>(x);
        if (count < size - 1)
            buffer[count++] = static_cast<char>(x);
    }
}

// Returns sendstr's result for string, sent with flags.
static int16_t sendWith(const char *string, int16_t flags) {
    size_t len = std::strlen(string);
    if (len > 32767)
        return -1; // more than the stack can take in one send
    int16_t ret = nov::send(controlSocket, string, static_cast<int16_t>(len), flags, timeout);
    if (ret < 0)
        return ret;
    if (ret != static_cast<int16_t>(len))
        return -1;
    return 0;
}

int16_t sendstr(const char *string) {
    return sendWith(string, 0);
}

int16_t sendLine(const char *string) {
    // the text and its line end leave as one segment: the server wakes once for a command
    int16_t ret = sendWith(string, nov::NOV_MSG_MORE);
    if (ret < 0)
        return ret;
    return sendstr("\r\n");
}

// For a check, in place of sending command s and reading its reply: returns the status of the
// reply that a server which takes the command would give, judged as a run judges that reply.
static int16_t dryReply(const char *s) {
    const char *verb;
    if (transferWay(s, &verb) != Way::NONE) {
        if (dataState == 0) {
            // servers refuse it before any 150 (uploads never get this far)
            say("No data channel open yet. Use PASV first: the server refuses %s (425).\r\n", verb);
            endDryTransfer();
            return ST_REPLY_REFUSED;
        }
        // the 150, and the transfer it starts, without its bytes
        int16_t direction = copyDirection;
        Restart from = restart;
        if (direction == COPY_NONE) {
            say("Copy direction and filename not specified!\r\n");
            endDryTransfer();
            return ST_NO_DIRECTION;
        }
        return dryTransfer(direction, from);
    }
    if ((verbIs(s, "PASV") || verbIs(s, "EPSV")) && !isEpsvAll(s)) {
        int16_t status = refuseSecondData();
        dataState = 1; // the one a 227 or 229 would open
        return status;
    }
    Asked asked = inFlight;
    inFlight = {Ask::NONE, {Restart::FROM_START, 0}};
    if (asked.ask == Ask::REST)
        restart = asked.restart; // its 350
    else if (asked.ask == Ask::AUTH || asked.ask == Ask::AUTH_PROTECTED)
        warnTrustStore(); // the handshake that its 234 would start
    return ST_OK;
}

int16_t ftpCommand(const char *s) {
    int16_t refused = checkTransferCommand(s);
    if (refused != ST_OK) {
        // a check goes on as after the transfer; a run ends here
        if (consoleMuted())
            endDryTransfer();
        return refused;
    }
    warnSlips(s);
    warnUntyped(s);
    size_t secret = secretAt(s);
    if (secret != 0)
        say("Sending >%.*s********<...", static_cast<int>(secret), s);
    else
        say("Sending >%s<...", s);
    inFlight = askOf(s);
    typeInFlight = static_cast<int8_t>(isType(s) ? (isImageType(s) ? 1 : 0) : -1);
    if (consoleMuted()) {
        consoleKept(); // a finding is what follows the command's line
        return dryReply(s);
    }
    verifyCommandSent(s);
    transferMade = false;
    reportCommandSent(s);
    replyCode = 0;
    replyText[0] = '\0';
    int16_t ret = sendLine(s);
    if (ret < 0) {
        say("Error %d.\r\n", ret);
        reportCommandDone(0, nullptr, 0);
        return ST_COMMAND_SEND;
    }
    say("Sent.\r\n");
    int16_t status = readControlLine();
    if (typeInFlight >= 0 && replyCode >= 200 && replyCode < 300)
        binary = typeInFlight == 1;
    typeInFlight = -1;
    reportCommandDone(replyCode, replyCode != 0 ? replyText : nullptr, replyLen);
    if (status != ST_OK)
        return status;
    if (transferMade)
        verifyTransferDone(s, transferfname, madeUpload, takePlacedDescriptor());
    // the final reply judged: a checksum of the transfer's file is judged further
    return verifyReply(replyCode, replyText, replyLen);
}

// The one place that acts on each reply code. The transfer a 125 or 150 starts is judged by
// the reply that closes it, or by the failure that ends the run (judgeTransfer).
int16_t readControlLine() {
    char buffer[80];
    bool closing = false; // a transfer's data side has ended: the next final reply closes it
    int16_t saved = timeout;
    for (;;) {
        // a download that already misses its announced size waits briefly for its reply
        if (closing && transferShort())
            timeout = reasonWait();
        int16_t code = 0;
        int16_t status = readReply(buffer, sizeof buffer, &code);
        timeout = saved;
        if (status != ST_OK)
            return closing ? judgeTransfer(status, 0) : status;
        if (code >= 200) {
            status = actOn(code, buffer);
            return closing ? judgeTransfer(status, code) : status;
        }
        if (code != 125 && code != 150)
            continue; // a 1yz is followed by the reply that settles the command
        status = startTransfer();
        if (status != ST_OK) {
            // the server's reply tells why, and goes with the verdict
            int16_t reason = dataSideFailure(status) ? readReason() : 0;
            return judgeTransfer(status, reason);
        }
        closing = true;
    }
}

void resetControl() {
    inFlight = {Ask::NONE, {Restart::FROM_START, 0}};
    typed = warned = binary = false;
    typeInFlight = -1;
    transferMade = false;
    resetVerify();
}
