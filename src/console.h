// The console: everything the program prints goes through here.
#ifndef VELKFTP_CONSOLE_H
#define VELKFTP_CONSOLE_H

#include <cstddef>
#include <cstdint>

// Decides how text is held: a terminal sees each line as it ends, a file or pipe gets large
// writes and everything held before each wait that really blocks.
void consoleSetup();
// While muted, say and consolePut print nothing (the script's check, which reports on standard
// error alone): their text is kept, for consoleKept, and warn hands its text (without
// "velkftp: ") to hook instead of writing it, when hook is not null.
void consoleMute(bool on, void (*hook)(const char *text) = nullptr);
// Returns true while muted: a check runs, and nothing may reach a connection or a local file.
bool consoleMuted();
// Returns the text said while muted since the last call, its line ends turned into spaces
// (a static buffer, cut at its size).
const char *consoleKept();
// Prints formatted text.
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Prints len bytes of text: cheaper than say for the few bytes of a chunk's mark.
void consolePut(const char *text, int len);
// Hands everything held to standard output.
void consoleFlush();
// Writes "velkftp: " and the formatted text as one line to standard error, after handing what
// standard output holds to it, so that the two keep their order where they meet. For our own
// diagnostics: standard output stays the classic transcript.
void warn(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Writes a line as warn does, past a check's hook: the check's own findings.
void warnPast(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The progress line of a transfer, shown on standard error while it is a terminal (and only
// then), at most a few times a second, and erased before standard output is written to the
// same terminal and when the transfer ends. total is the size when known, else -1.
// When standard output is the same terminal, no line is shown: the marks are the progress
// there, and the line's erasure would wipe the marks of the row.
void progressBegin(int64_t total);
void progressStep(int64_t done);
void progressDone();
// Returns true while the progress line of a transfer is being shown.
bool progressOn();
// Erases the progress line when it is shown, for a run that a signal stops. Safe in a signal
// handler.
void progressStop();
// The stop path begins: its writes have ms milliseconds from now on. Safe in a signal handler.
void stopBudget(int ms);
// Returns true while the stop path's time lasts. Safe in a signal handler.
bool stopTimeLeft();
// Writes n bytes to fd for the stop path, as far as fd takes them while its time lasts; the rest
// is dropped, never waited for (a write that waits is cut by the stop path's timer, in
// process.cpp). Safe in a signal handler.
void stopWrite(int fd, const char *p, size_t n);
// Echoes one byte of the server's: printable ASCII as it is, anything else as its signed value.
void echoByte(signed char x);
// Writes what is held and then line straight to standard output, as far as it takes them within
// the stop path's time. Safe in a signal handler.
void consoleStop(const char *line);

#endif
