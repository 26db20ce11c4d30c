// The control connection: the line reader, the command sender, and the reply interpreter that
// judges each reply and hands it to the part of the client that acts on it.
#ifndef VELKFTP_CONTROL_H
#define VELKFTP_CONTROL_H

#include <cstdint>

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
// Puts the command in flight back to a fresh run's (for tests).
void resetControl();

#endif
