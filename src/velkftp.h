// velkftp: an unattended, scripted FTP client. Declarations shared by the client's subsystems.
#ifndef VELKFTP_H
#define VELKFTP_H

#include <cstdint>
#include <cstdio>

#include "net/nov.h"

// Connection slots: a state is 1 while its socket is open.
extern int16_t controlSocket;
extern int16_t controlState;
extern int16_t dataSocket;
extern int16_t dataState;

// Seconds every readiness wait may last.
extern int16_t timeout;

// Pending transfer: 0 none, 1 send the local file, 2 receive into it.
extern int16_t copyDirection;
extern char transferfname[13];

extern char commandBuffer[129];
extern char fbuffer[1000];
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

// Returns the bytes stored (a full chunk unless the stream ended), 0 at the end, or negative.
int16_t getbytes(int16_t socket, char *b, int16_t size);
// Returns 0 when all size bytes were written, 18 on time-out, 19 when a write fails.
int16_t putbytes(int16_t socket, const char *b, int16_t size);
// Download into fname: returns 0, 12, 13, 14 or 15.
int16_t readDataLine(const char *fname);
// Upload of fname: returns 0, 12, 16, 17, 18 or 19.
int16_t writeDataLine(const char *fname);

// Returns a connected descriptor, or -1 after printing why not.
int16_t connectSocket(const char *address, uint16_t port);
// Return select's result: above 0 ready, 0 time-out, negative when the wait failed.
int16_t waitForReadReady(int16_t s, int16_t secs);
int16_t waitForWriteReady(int16_t s, int16_t secs);
// Closes whichever connection is still open, control first.
void shutdownState();

#endif
