// The client's two connections as the layer gives them: opening, readiness waits with the
// run's time-out, the end of a data connection, and the shutdown at the end of a run.
#ifndef VELKFTP_CONNECT_H
#define VELKFTP_CONNECT_H

#include <cstddef>
#include <cstdint>

// Connection slots: a state is 1 while its socket is open.
extern int16_t controlSocket;
extern int16_t controlState;
extern int16_t dataSocket;
extern int16_t dataState;

// Seconds every wait may last: 0 none at all, negative without a limit.
extern int16_t timeout;

// Returns a connected descriptor (1 or more), or -1 after printing why not.
int16_t connectSocket(const char *address, uint16_t port);
// Return select's result: above 0 ready, 0 time-out, negative when the wait failed.
int16_t waitForReadReady(int16_t s, int16_t secs);
int16_t waitForWriteReady(int16_t s, int16_t secs);
// The same for a readable s within ms milliseconds: a short look between other work.
int16_t waitForReadReadyMs(int16_t s, int ms);
// Prints the line of a wait that the time-out ended.
void sayTimeout();
// Returns soread's result for up to n bytes once s is readable: bytes read, 0 at the end of
// the stream, negative for a failed read, or -1 after sayTimeout when the wait passed.
int16_t readWhenReady(int16_t s, char *b, int16_t n);
// As readWhenReady for a block of up to n bytes read straight from the system: what has come
// is taken without a wait; only when nothing has, the readiness wait comes first.
long readBlockWhenReady(int16_t s, char *b, size_t n);
// Returns 0 once the n bytes at b have gone out on s, each wait for room bounded by the run's
// time-out; else 18 after sayTimeout when a wait passed, 19 when the connection failed. *sent
// is the bytes the connection took either way.
int16_t sendBlock(int16_t s, const char *b, size_t n, size_t *sent);
// Returns true when a data connection is open; else says to use PASV first.
bool haveDataConnection();
// Ends the open data connection: closed when a transfer ended on it well (whole), else reset,
// so that the server never takes a cut stream for a whole one. Returns soclose's result.
int16_t endData(bool whole);
// Keeps the control connection alive through the idle minutes of a long transfer, so that a
// NAT gateway or firewall keeps its state and a dead peer is found: TCP keepalive after 60
// seconds (VELKFTP_KEEPALIVE: other seconds, 0 for none), then every 15 seconds.
void keepControlAlive();
// Closes whichever connection is still open, control first.
void shutdownState();
// Puts the connections' state back to a fresh run's (for tests).
void resetConnections();

#endif
