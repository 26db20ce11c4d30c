// The console: everything the program prints goes through here.
#ifndef VELKFTP_CONSOLE_H
#define VELKFTP_CONSOLE_H

// Decides how text is held: a terminal sees each line as it ends, a file or pipe gets large
// writes and everything held before each wait that really blocks.
void consoleSetup();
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
// Echoes one byte of the server's: printable ASCII as it is, anything else as its signed value.
void echoByte(signed char x);
// Writes what is held and then line straight to standard output. Safe in a signal handler.
void consoleStop(const char *line);

#endif
