// The pending transfer and the file transfers over the data connection; a transfer owns its
// local file.
#ifndef VELKFTP_TRANSFER_H
#define VELKFTP_TRANSFER_H

#include <cstdint>

#include "verbs.h"

// Pending transfer directions.
enum : int16_t {
    COPY_NONE = 0,
    COPY_SEND = 1,
    COPY_RECEIVE = 2,
};

// The pending transfer, announced by +name or -name and started by a 125 or 150 reply:
// COPY_NONE, COPY_SEND the local file, or COPY_RECEIVE into it; its name; and where it starts.
extern int16_t copyDirection;
extern char transferfname[];
// The longest local name transferfname holds: the system's limit of a path. The classic limit
// of 12 holds unless VELKFTP_LONG_NAMES=1.
constexpr int MAX_LOCAL_NAME = 4095;
extern Restart restart;

// The most bytes of one chunk of a transfer, each with a progress mark.
constexpr int16_t CHUNK = 1000;

// Returns the bytes stored (a full chunk unless the stream ended), 0 at the end, or negative.
int16_t getbytes(int16_t socket, char *b, int16_t size);
// Returns 0 when all size bytes were written, 18 on time-out, 19 when a write fails.
int16_t putbytes(int16_t socket, const char *b, int16_t size);
// Download into fname, the server's data landing from where from says: returns 0, 12, 13, 14
// or 15. Resumed, the file must hold at least the offset's bytes, and keeps them; an unknown
// position fails before anything is written.
// expected is the size the server announced (-1: none), for the progress line and, when
// binary (TYPE I in force), for the verdict's size check. The data side's end leaves the
// transfer awaiting its verdict (judgeTransfer).
int16_t readDataLine(const char *fname, Restart from = {Restart::FROM_START, 0},
                     int64_t expected = -1, bool binary = false);
// Upload of fname from where from says: returns 0, 12, 16, 17, 18 or 19; once bytes could
// move, the transfer awaits its verdict.
int16_t writeDataLine(const char *fname, Restart from = {Restart::FROM_START, 0});
// Returns 13 after saying why when command s is a listing while the pending transfer starts
// anywhere but at byte 0; else 0.
int16_t refuseRestartedListing(const char *s);
// Checks a command before it is sent, so that a slip never costs a file: a listing with a
// restart pending (13, see above), a transfer command that goes the other way from the
// announced transfer (28), an upload with nothing announced (7) or with no data connection
// (12), an upload whose local file cannot be opened or resumed (16, the file then stays open
// for the transfer) or is a directory (17). Returns 0 when the command may go.
int16_t checkTransferCommand(const char *s);
// Writes what a download had received and not yet written to its file. Safe in a signal
// handler: a run stopped by a signal keeps every chunk it read, not only the whole blocks.
void saveDownload();
// The verdict. A transfer whose data side has ended (readDataLine, writeDataLine) is judged
// once its outcome is known, and only then: after the server's final reply that closes it
// (226, a 4xx or 5xx), or after the failure that ended the run (a data-side failure, no
// reply). readControlLine, the one place that acts on replies, calls judgeTransfer then.
// status is the status the run would end with (0 for a 2yz; 5 for a failure reply; 4 for no
// reply; the data side's 14, 15, 18, 19, ...), code the final reply (0: none came). A
// download with TYPE I whose bytes miss the announced size fails with 31 when the server
// called it whole or gave no reply. The transfer's report line is written here, with the
// returned status: the transfer is whole exactly when it is 0. Returns the status the
// transfer gives the run; with no transfer awaiting its verdict, status.
int16_t judgeTransfer(int16_t status, int16_t code);
// Returns true when the transfer awaiting its verdict already misses its announced size, so
// that the reply that closes it is waited for briefly (see readControlLine).
bool transferShort();
// Returns the descriptor of the download that judgeTransfer put in place last under
// VELKFTP_ATOMIC=1 (open for reading; the caller's to close), or -1 when there is none.
int takePlacedDescriptor();
// For a check, in place of the transfer that a 125 or 150 would start: returns 12 when no data
// connection is open, 13 when a download's local file could not be opened (see readDataLine),
// else 0; nothing is created, sent or received. Then as endDryTransfer.
int16_t dryTransfer(int16_t direction, Restart from);
// For a check, after a transfer command: nothing is pending and no data connection is open.
void endDryTransfer();
// Puts the pending transfer back to a fresh run's (for tests).
void resetPendingTransfer();

#endif
