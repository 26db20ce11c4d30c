// Control connection: line reader, command sender and reply interpreter.
#include "control.h"

#include <cstdint>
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

namespace {

// What the command in flight asks for, carried out when its settling reply accepts it.
Asked inFlight = {Ask::NONE, {Restart::FROM_START, 0}};
// A TYPE command has gone out in this run; the warning for a transfer without one was given.
bool typed, warned;
// The last reply line read and its code, for the run report.
int16_t replyCode;
char replyText[80];
size_t replyLen; // of replyText, which may hold NUL bytes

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
            replyCode = *code;
            std::memcpy(replyText, buffer, sizeof replyText);
            replyLen = static_cast<size_t>(ret);
            return ST_OK;
        }
        say("Ignoring non-response line\r\n");
    }
}

// Returns the size a 125 or 150 line announces, as in "150 Opening BINARY mode data connection
// for big.bin (1073741824 bytes)" (vsftpd, proftpd); -1 when it names none.
int64_t announcedSize(const char *line) {
    for (const char *p = std::strchr(line, '('); p != nullptr; p = std::strchr(p + 1, '(')) {
        const char *q = p + 1;
        int64_t n = 0;
        int digits = 0;
        for (; *q >= '0' && *q <= '9' && digits < 18; ++q, ++digits)
            n = n * 10 + (*q - '0');
        if (digits > 0 && std::strncmp(q, " bytes)", 7) == 0)
            return n;
    }
    return -1;
}

// Runs the pending transfer for a 125 or 150 reply, line; returns its status, 7 when none is
// pending.
int16_t startTransfer(const char *line) {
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
    return direction == COPY_SEND ? writeDataLine(transferfname, from)
                                  : readDataLine(transferfname, from, announcedSize(line));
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

} // namespace

int16_t getline(int16_t socket, char *buffer, int16_t size) {
    int16_t count = 0;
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

int16_t ftpCommand(const char *s) {
    int16_t refused = checkTransferCommand(s);
    if (refused != ST_OK)
        return refused;
    warnUntyped(s);
    if (isPass(s))
        say("Sending >%.5s********<...", s);
    else
        say("Sending >%s<...", s);
    inFlight = askOf(s);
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
    reportCommandDone(replyCode, replyCode != 0 ? replyText : nullptr, replyLen);
    return status;
}

// The one place that acts on each reply code.
int16_t readControlLine() {
    char buffer[80];
    for (;;) {
        int16_t code = 0;
        int16_t status = readReply(buffer, sizeof buffer, &code);
        if (status != ST_OK)
            return status;
        if (code >= 400)
            return ST_REPLY_4XX;
        switch (code) {
        case 125:
        case 150:
            status = startTransfer(buffer);
            if (status != ST_OK)
                return status;
            continue; // the reply that closes the transfer follows
        case 227:
            return openPASV(buffer);
        case 229:
            return openEPSV(buffer);
        case 332:
            return ST_REPLY_332;
        default:
            // Any other 2yz completes and any other 3yz waits for the script's next command;
            // a 1yz is followed by the reply that settles the command.
            if (code >= 200)
                return settle(code);
        }
    }
}

void resetControl() {
    inFlight = {Ask::NONE, {Restart::FROM_START, 0}};
    typed = warned = false;
}
