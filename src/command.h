// Command dispatch: transfer announcements, FTP commands and command files.
#ifndef VELKFTP_COMMAND_H
#define VELKFTP_COMMAND_H

#include <cstdint>
#include <cstdio>

// Returns 0 after a transfer announcement, 22 for a name over 12 characters, else ftpCommand's.
int16_t processCommand(const char *s);
// Returns 23 when the file cannot be read, else the first nonzero status of its lines. A file
// that openCommandFiles opened is read through what it opened.
int16_t readCommandFile(const char *fname);
// Opens the command file of every '!name' among the arguments (from the fourth on) now, for
// readCommandFile to read at its turn: the run's confinement, which comes between, grants no
// command file. A FIFO is not opened, as its open waits for a writer that may come only once
// the run is under way: fifo(name) is called for it instead. A file that cannot be opened
// fails at its turn, as before.
void openCommandFiles(int argc, char **argv, void (*fifo)(const char *name));
// Calls each(line, arg) for every command and announcement of the arguments (from the fourth
// on) and of the regular command files openCommandFiles opened, as the run reads them: comments,
// blank and over-long lines left out. Leaves the files at their start.
void eachScriptLine(int argc, char **argv, void (*each)(const char *line, void *arg), void *arg);
// Closes what openCommandFiles opened and the run did not read (for tests).
void resetCommandFiles();
// Where fgetline stands in its file: start it at zeros.
struct LineInfo {
    long number;  // the line of the file that the last line read came from, from 1
    long ends;    // line ends read so far
    bool lastCR;  // the last byte read was a CR: an LF after it ends no further line
    bool tooLong; // the last line read held more than the limit; the rest was dropped
};

// Returns a static buffer holding the next non-empty line of f (at most 128 characters of it,
// or 4096 with VELKFTP_LONG_NAMES=1), or null at its end; info (null: none) learns where the
// line stood.
char *fgetline(FILE *f, LineInfo *info = nullptr);

#endif
