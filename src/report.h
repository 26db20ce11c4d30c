// The run report (VELKFTP_REPORT): what happened, for machines. One JSON object a line, written
// as the run goes, so that a killed run leaves every line up to the kill and no half line.
#ifndef VELKFTP_REPORT_H
#define VELKFTP_REPORT_H

#include <cstddef>
#include <cstdint>

// Returns 0 when no report is asked for or its file is open (created mode 0600, truncated, a
// symbolic link at the path refused); else 29 after saying why on standard error.
int16_t reportOpen();
// Returns true while a report is being written.
bool reporting();
// The start of the run: the arguments as understood, and the confinement it applies once
// connected (sandbox: as sandboxPrepare says it).
void reportStart(const char *address, uint16_t port, int16_t timeout, const char *sandbox);
// Notes the command about to be sent (a PASS argument masked), for the lines that follow.
void reportCommandSent(const char *command);
// The command noted last got its final reply: code (0 for none) and the n bytes of its line
// (text null for none).
void reportCommandDone(int16_t code, const char *text, size_t n);
// A final reply (2yz to 5yz) came: code and the n bytes of its line, answering the command noted
// last (or the greeting, before any). The end line carries the last one.
void reportReply(int16_t code, const char *text, size_t n);
// Returns the class of a run that ended with status after the final reply reply (0: none):
// "success", "retry" or "person". tlsBroken tells that the last TLS failure was the
// connection's (a time-out, a close). The one rule that a wrapper reads from the end line.
const char *statusClass(int16_t status, int16_t reply, bool tlsBroken);
// The script's next item begins: a run that it ends was not ended by an earlier reply.
void reportNoReply();

// One transfer, as the report tells it.
struct TransferRecord {
    bool upload;
    const char *local;
    int64_t offset;       // where it started
    int64_t bytes;        // written to the local file from the offset, or taken by the data
                          // connection (an upload's "sent")
    double seconds;       // from the first byte's wait to the end
    const char *sha256;   // hex digest of those bytes, or null when none was made
    const char *protocol; // the TLS protocol of a protected transfer, null for a clear one
    bool resumed;         // its TLS session was resumed
    int16_t status;       // the status this transfer gave the run: 0 only for a whole one
    int16_t code;         // the final reply that closed it, 0 for none
    int8_t placed;        // an atomic download: 1 put in place over its file, 0 not; -1 none
};
void reportTransfer(const TransferRecord &t);

// The verdict on a server's checksum (or size) of the file of the transfer just made.
struct ChecksumRecord {
    const char *local;     // the local file
    const char *remote;    // the remote name the command gave
    const char *algorithm; // "SHA-256", ..., "CRC32", or "size"
    int64_t from;          // the range judged: its first byte, -1 for a size
    int64_t to;            // the byte after its last, -1 for the end of the file
    const char *server;    // the server's value, null when none could be read
    const char *value;     // the local file's, null when it could not be read
    const char *verdict;   // "match", "mismatch", "unreadable" (the reply), "unverified"
    const char *reason;    // why unreadable or unverified, else null
};
void reportChecksum(const ChecksumRecord &c);
// The end of the run, with its exit status and its class (see statusClass).
void reportEnd(int16_t status, bool tlsBroken);
// The end of a run stopped by signal sig. Safe in a signal handler.
void reportSignal(int sig);
// Returns the monotonic seconds since the run began.
double runClock();

// Writes s (n bytes) as a JSON string, quotes included, into out (cap bytes, cap at least
// 6 * n + 3); returns its length, 0 when cap is too small. Valid UTF-8 stays as it is; quotes,
// backslashes, control bytes and DEL are escaped, and each run of bytes that begins no whole
// UTF-8 sequence becomes one U+FFFD (the longest start of a sequence, as Unicode advises), so
// the result is valid JSON whatever the bytes are. *replaced (unless null) tells whether any
// byte was replaced.
size_t jsonString(char *out, size_t cap, const char *s, size_t n, bool *replaced = nullptr);
// Writes s (n bytes) as a JSON string of their lower-case hex digits into out (cap bytes, at
// least 2 * n + 3); returns its length, 0 when cap is too small.
size_t hexString(char *out, size_t cap, const char *s, size_t n);
#endif
