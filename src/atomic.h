// Downloads that replace their file only when whole (VELKFTP_ATOMIC=1): the data goes to a new
// file in the target's own directory, unnamed where the file system allows it (O_TMPFILE), and
// is put in place over the target, flushed to disk, once the transfer is judged whole. One
// download is staged at a time.
#ifndef VELKFTP_ATOMIC_H
#define VELKFTP_ATOMIC_H

#include <cstdint>

// Returns true when VELKFTP_ATOMIC=1 asks for it (unset, empty or 0: no; any other value is
// warned about once and taken as no).
bool atomicOn();
// Returns true when a download into target can be staged: target does not exist, or is a
// regular file (or a link to one). A FIFO, a device or a directory is written as before.
bool atomicFits(const char *target);
// Returns a descriptor, open for writing (and reading, unless atomicReadBack(false) said no
// checksum reads it back), of a new file for target in its
// directory, holding target's first keep bytes (copy_file_range) and positioned after them;
// -1 with *why when it cannot be made. The file is unnamed where the file system allows it, else
// named, and then removed by dropStaged or a signal.
int stageFile(const char *target, int64_t keep, const char **why);
// Puts the staged file in place over its target: flushed to disk, with the target's mode when
// it replaces one, linked under a name of its own and renamed over the target (the rename
// alone changes the target). Returns true, the staged descriptor still open (it is the
// caller's to close); false with *why, the target untouched and nothing left behind.
bool placeStaged(const char **why);
// Forgets the staged file without putting it in place: nothing of it stays. Closes nothing.
void dropStaged();
// Removes a named staged file. Safe in a signal handler.
void dropStagedOnSignal();
// Says whether a checksum may read a staged file back through its descriptor (the default):
// a confined run whose script has no checksum command opens it write-only, as its directory
// then grants no reading (src/sandbox.cpp).
void atomicReadBack(bool on);
// Returns true while a download is staged and not yet put in place or dropped.
bool staging();

#endif
