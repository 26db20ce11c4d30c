// Command dispatch: transfer announcements, FTP commands and command files.
#ifndef VELKFTP_COMMAND_H
#define VELKFTP_COMMAND_H

#include <cstdint>
#include <cstdio>

// Returns 0 after a transfer announcement, 22 for a name over 12 characters, else ftpCommand's.
int16_t processCommand(const char *s);
// Returns 23 when the file cannot be read, else the first nonzero status of its lines.
int16_t readCommandFile(const char *fname);
// Where fgetline stands in its file: start it at zeros.
struct LineInfo {
    long number;  // the line of the file that the last line read came from, from 1
    long ends;    // line ends read so far
    bool lastCR;  // the last byte read was a CR: an LF after it ends no further line
    bool tooLong; // the last line read held more than 128 characters; the rest was dropped
};

// Returns a static buffer holding the next non-empty line of f (at most 128 characters of
// it), or null at its end; info (null: none) learns where the line stood.
char *fgetline(FILE *f, LineInfo *info = nullptr);

#endif
