// Command dispatch: transfer announcements, FTP commands and command files.
#ifndef VELKFTP_COMMAND_H
#define VELKFTP_COMMAND_H

#include <cstdint>
#include <cstdio>

// Returns 0 after a transfer announcement, 22 for a name over 12 characters, else ftpCommand's.
int16_t processCommand(const char *s);
// Returns 23 when the file cannot be read, else the first nonzero status of its lines.
int16_t readCommandFile(const char *fname);
// Returns a static buffer holding the next non-empty line of f (at most 128 characters of
// it), or null at its end.
char *fgetline(FILE *f);

#endif
