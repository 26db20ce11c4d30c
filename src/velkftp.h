// velkftp: an unattended, scripted FTP client. Declarations shared by the client's subsystems.
#ifndef VELKFTP_H
#define VELKFTP_H

#include <cstdint>
#include <cstdio>

#include "console.h"
#include "net/nov.h"

// Exit statuses: the run's first failure, which becomes the process's exit status.
enum Status : int16_t {
    ST_OK = 0,
    ST_NO_STACK = 1,
    ST_CONTROL_CONNECT = 2,
    ST_CONTROL_READ = 3, // listed in the usage text; a failed read gives ST_REPLY_SHORT
    ST_REPLY_SHORT = 4,
    ST_REPLY_4XX = 5,
    ST_REPLY_332 = 6,
    ST_NO_DIRECTION = 7,
    ST_DATA_OPEN = 8,
    ST_PASV_ADDRESS = 9,
    ST_PASV_PORT = 10,
    ST_DATA_CONNECT = 11,
    ST_NO_DATA = 12,
    ST_LOCAL_CREATE = 13,
    ST_DATA_READ = 14,
    ST_LOCAL_WRITE = 15,
    ST_LOCAL_OPEN = 16,
    ST_LOCAL_READ = 17,
    ST_WRITE_TIMEOUT = 18,
    ST_DATA_WRITE = 19,
    ST_COMMAND_SEND = 20,
    ST_COMMAND_SEND_OTHER = 21, // listed in the usage text; every send failure gives 20
    ST_NAME_TOO_LONG = 22,
    ST_COMMAND_FILE = 23,
    ST_TLS_CONTROL = 24,
    ST_TLS_TRUST = 25,
    ST_TLS_DATA = 26,
    ST_TLS_LOCAL = 27,
};

// Pending transfer directions.
enum : int16_t {
    COPY_NONE = 0,
    COPY_SEND = 1,
    COPY_RECEIVE = 2,
};

// Connection slots: a state is 1 while its socket is open.
extern int16_t controlSocket;
extern int16_t controlState;
extern int16_t dataSocket;
extern int16_t dataState;

// Seconds every readiness wait may last.
extern int16_t timeout;

// Pending transfer: COPY_NONE, COPY_SEND the local file, or COPY_RECEIVE into it.
extern int16_t copyDirection;
extern char transferfname[13];

// The most bytes of one chunk of a transfer, each with a progress mark.
constexpr int16_t CHUNK = 1000;

extern char commandBuffer[129];
extern char abuffer[16];
extern nov::fd_set fdset;
extern nov::timeval seltime;

// Run sequence: returns the run's status code, which becomes the exit status.
int16_t velkftp(int argc, char **argv);

// Returns 0 after a transfer announcement, 22 for a name over 12 characters, else ftpCommand's.
int16_t processCommand(const char *s);
// Returns 23 when the file cannot be read, else the first nonzero status of its lines.
int16_t readCommandFile(const char *fname);
// Returns commandBuffer holding the next non-empty line of f, or null at its end.
char *fgetline(FILE *f);

// Echoes one byte of the server's: printable ASCII as it is, anything else as its signed value.
void echoByte(signed char x);
// Returns the count of stored characters at CR, -1 on time-out, or the read's own 0/negative.
int16_t getline(int16_t socket, char *buffer, int16_t size);
// Returns 0 when all of string was sent, the stack's negative result, or -1 for a short send.
int16_t sendstr(const char *string);
// Returns 0 when string and CR LF were sent, else the negative result of the failing send.
int16_t sendLine(const char *string);
// Returns true for "PASS " in any letter case: its argument must never reach the console.
bool isPass(const char *s);
// Returns 20 when sending fails, else the status of the reply.
int16_t ftpCommand(const char *s);
// Reads reply lines until one settles the outcome; returns its status code.
int16_t readControlLine();

// Returns abuffer holding the dotted address text of a 227 line, or null when it has none.
char *extractAddress(const char *s);
// Returns the port of a 227 line, or 0 when it has none.
uint16_t extractPort(const char *s);
// Returns 0 once the data connection named by a 227 line is open, else 8, 9, 10 or 11.
int16_t openPASV(const char *s);
// Returns the port of a 229 line's "(|||port|)" (any one delimiter from 33 to 126), 0 when the
// port is missing, zero or over 65535, -1 when the shape is wrong; prints why it fails.
int32_t extractEpsvPort(const char *s);
// Returns 0 once the data connection to the control peer at the 229 line's port is open,
// else 8, 9, 10 or 11.
int16_t openEPSV(const char *s);

// Returns the bytes stored (a full chunk unless the stream ended), 0 at the end, or negative.
int16_t getbytes(int16_t socket, char *b, int16_t size);
// Returns 0 when all size bytes were written, 18 on time-out, 19 when a write fails.
int16_t putbytes(int16_t socket, const char *b, int16_t size);
// Download into fname, the server's data landing from byte offset on (a REST's): returns 0,
// 12, 13, 14 or 15. With an offset the file must hold that many bytes; it keeps them. A
// negative offset (REST_UNREADABLE) fails before anything is written.
int16_t readDataLine(const char *fname, int64_t offset = 0);
// Upload of fname from byte offset on: returns 0, 12, 16, 17, 18 or 19.
int16_t writeDataLine(const char *fname, int64_t offset = 0);

// restOffsetOf's answers other than an offset.
constexpr int64_t REST_NONE = -1;       // not a REST command
constexpr int64_t REST_UNREADABLE = -2; // a REST whose offset no two servers read alike

// The restart offset that a REST answered 350 set for the next transfer: 0 for none,
// REST_UNREADABLE when the server took a position that cannot be known.
extern int64_t restartOffset;
// The most digits of an offset that every server reads alike (vsftpd reads more as 0).
constexpr int MAX_REST_DIGITS = 15;
// Returns the offset of a "REST n" command (verb in any letter case, one space, decimal
// digits without a leading zero, at most MAX_REST_DIGITS), REST_UNREADABLE for any other REST
// command, or REST_NONE.
int64_t restOffsetOf(const char *s);

// The name the server's certificates must carry: the address argument, less any ftps://.
extern const char *serverName;
// Every data connection opened from here on is protected (PROT P, AUTH SSL, ftps://).
extern bool protectData;
// Notes what a command asks of TLS (AUTH, PROT, CCC), for its reply to carry out.
void noteCommand(const char *s);
// Carries out what the command in flight asked of TLS when its final reply, code, accepts it;
// returns 0, or the status of a failed start or end of TLS (24 to 27).
int16_t tlsReply(int16_t code);
// Returns 0 once the control connection is protected, else 24, 25 or 27.
int16_t startControlTls();
// Protects the data connection of a transfer that starts, when data is protected; returns 0,
// or 25, 26 or 27 with the data connection reset.
int16_t protectTransfer();

// Returns a connected descriptor, or -1 after printing why not.
int16_t connectSocket(const char *address, uint16_t port);
// Return select's result: above 0 ready, 0 time-out, negative when the wait failed.
int16_t waitForReadReady(int16_t s, int16_t secs);
int16_t waitForWriteReady(int16_t s, int16_t secs);
// Closes whichever connection is still open, control first.
void shutdownState();

#endif
