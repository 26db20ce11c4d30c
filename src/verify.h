// Server checksums judged like every other reply: HASH, XSHA256, XSHA512, XSHA1, XMD5, MD5,
// XCRC and SIZE, when they name the remote file of the transfer just made, are compared with
// the local file (an upload's source, a download's result), read again for it. Nothing is read
// or hashed in a run that sends none of them.
#ifndef VELKFTP_VERIFY_H
#define VELKFTP_VERIFY_H

#include <cstddef>
#include <cstdint>

// The transfer of command (its STOR or RETR; any other transfer command forgets the last)
// ended whole with the local file local. fd, when not -1, is a descriptor of the local file
// that a check reads through instead of opening local again; it becomes verify's to close.
void verifyTransferDone(const char *command, const char *local, bool upload, int fd = -1);
// Command goes out now: notes whether its reply is to be judged, and what a rename or a change
// of directory does to the name of the transfer just made.
void verifyCommandSent(const char *command);
// The command noted last got its final reply, code (2yz or 3yz), whose whole line is the n
// bytes at line. Returns 33 after saying why when the server's value differs from the local
// file's, else 0 (a form it cannot read is a warning, never a pass).
int16_t verifyReply(int16_t code, const char *line, size_t n);
// Returns true when command s is a checksum command whose judging reads the local file again
// (all but SIZE, which takes the file's size alone).
bool readsBack(const char *s);
// Forgets the transfer just made and closes its descriptor (for tests, and at a run's end).
void resetVerify();

#endif
