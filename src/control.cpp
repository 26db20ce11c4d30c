// Control connection: line reader, command sender and reply interpreter.
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <strings.h>

#include "velkftp.h"

void echoByte(signed char x) {
    // Only printable ASCII reaches the console raw, so the server cannot drive the terminal.
    if (x >= 32 && x <= 126)
        consolePut(reinterpret_cast<const char *>(&x), 1);
    else
        say("[unprintable %d]", x);
}

int16_t getline(int16_t socket, char *buffer, int16_t size) {
    int16_t count = 0;
    for (;;) {
        if (waitForReadReady(socket, timeout) == 0) {
            say("\r\nSelect timeout\r\n");
            return -1;
        }
        signed char x;
        int16_t ret = nov::soread(socket, reinterpret_cast<char *>(&x), 1);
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

int16_t sendstr(const char *string) {
    size_t len = std::strlen(string);
    if (len > 32767)
        return -1; // more than the stack can take in one send
    int16_t ret = nov::send(controlSocket, string, static_cast<int16_t>(len), 0);
    if (ret < 0)
        return ret;
    if (ret != static_cast<int16_t>(len))
        return -1;
    return 0;
}

int16_t sendLine(const char *string) {
    int16_t ret = sendstr(string);
    if (ret < 0)
        return ret;
    return sendstr("\r\n");
}

bool isPass(const char *s) {
    return ::strncasecmp(s, "PASS ", 5) == 0;
}

int64_t restartOffset;
// The offset a REST in flight asks for, REST_NONE when the command in flight is no REST.
static int64_t restAsked = REST_NONE;

int64_t restOffsetOf(const char *s) {
    if (::strncasecmp(s, "REST", 4) != 0 || (s[4] != ' ' && s[4] != '\0'))
        return REST_NONE;
    // Only "REST <digits>" reads the same on every server: vsftpd takes "REST  1000" for 0
    // where pyftpdlib takes 1000, and a 350 does not say which. vsftpd also reads an argument
    // of more than 15 characters as 0, and a leading zero is read apart by other servers.
    const char *p = s + 5;
    int64_t n = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
        if (digits < MAX_REST_DIGITS) // past them the offset is refused anyway: no overflow
            n = n * 10 + (*p - '0');
    }
    bool plain = s[4] == ' ' && digits > 0 && digits <= MAX_REST_DIGITS && *p == '\0' &&
                 (digits == 1 || s[5] != '0');
    return plain ? n : REST_UNREADABLE;
}

// Returns the upper-case name of the listing verb (LIST, NLST, MLSD) that command s starts
// with, or null when its first word is another.
static const char *listingVerb(const char *s) {
    for (const char *verb : {"LIST", "NLST", "MLSD"})
        if (::strncasecmp(s, verb, 4) == 0 && (s[4] == ' ' || s[4] == '\0'))
            return verb;
    return nullptr;
}

// Returns 13 after saying why when command s is a listing while a restart offset is pending:
// servers do not restart a listing, and keep the offset for the next transfer, which would
// then be written from the wrong byte. Else 0.
static int16_t refuseRestartedListing(const char *s) {
    const char *verb = restartOffset != 0 ? listingVerb(s) : nullptr;
    if (verb == nullptr)
        return ST_OK;
    const char *why = "cannot restart at an offset, and the server would keep it for the next "
                      "transfer";
    if (copyDirection == COPY_NONE)
        say("Cannot resume %s: it %s.\r\n", verb, why);
    else
        say("Cannot resume %s %s: %s %s.\r\n", copyDirection == COPY_SEND ? "from" : "into",
            transferfname, verb, why);
    return ST_LOCAL_CREATE;
}

int16_t ftpCommand(const char *s) {
    int16_t refused = refuseRestartedListing(s);
    if (refused != ST_OK)
        return refused;
    if (isPass(s))
        say("Sending >%.5s********<...", s);
    else
        say("Sending >%s<...", s);
    noteCommand(s);
    restAsked = restOffsetOf(s);
    int16_t ret = sendLine(s);
    if (ret < 0) {
        say("Error %d.\r\n", ret);
        return ST_COMMAND_SEND;
    }
    say("Sent.\r\n");
    return readControlLine();
}

// Returns true when line starts with three digits and a space.
static bool isReplyLine(const char *line) {
    for (int i = 0; i < 3; ++i)
        if (line[i] < '0' || line[i] > '9')
            return false;
    return line[3] == ' ';
}

// Runs the pending transfer for a 125 or 150 reply; returns its status, 7 when none is pending.
static int16_t startTransfer() {
    int16_t direction = copyDirection;
    if (direction == COPY_NONE) {
        say("Copy direction and filename not specified!\r\n");
        return ST_NO_DIRECTION;
    }
    copyDirection = COPY_NONE;
    // a restart applies to exactly the transfer that starts now
    int64_t offset = restartOffset;
    restartOffset = 0;
    int16_t status = protectTransfer();
    if (status != ST_OK)
        return status;
    return direction == COPY_SEND ? writeDataLine(transferfname, offset)
                                  : readDataLine(transferfname, offset);
}

int16_t readControlLine() {
    char buffer[80];
    for (;;) {
        say("Reading control line...>");
        nov::soerrno = 0;
        int16_t ret = getline(controlSocket, buffer, 80);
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
        if (!isReplyLine(buffer)) {
            say("Ignoring non-response line\r\n");
            continue;
        }
        int16_t code = 0;
        for (int i = 0; i < 3; ++i)
            code = static_cast<int16_t>(code * 10 + (buffer[i] - '0'));
        if (code >= 400)
            return ST_REPLY_4XX;
        if (code == 125 || code == 150) {
            int16_t status = startTransfer();
            if (status != ST_OK)
                return status;
            continue; // the reply that closes the transfer follows
        }
        if (code == 227)
            return openPASV(buffer);
        if (code == 229)
            return openEPSV(buffer);
        if (code == 332)
            return ST_REPLY_332;
        // Any other 2yz completes and any other 3yz waits for the script's next command.
        if (code >= 200) {
            if (code == 350 && restAsked != REST_NONE)
                restartOffset = restAsked; // the server keeps the position for the next transfer
            restAsked = REST_NONE;
            return tlsReply(code);
        }
    }
}
