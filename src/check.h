// velkftp --check: the script read and judged by the run's own code, with no connection and
// nothing sent or written: the console is muted and every command is answered as a server that
// takes it would answer. Each finding is one line on standard error, "velkftp: check: WHERE:
// error: ..." or "...: warning: ..."; only errors fail the check (every one with --strict).
#ifndef VELKFTP_CHECK_H
#define VELKFTP_CHECK_H

#include <cstdint>

// Returns true while a check runs in place of a session.
bool checking();
// Begins a check; implicitTls: the address asks for ftps://; strict: every warning is an error.
void checkBegin(bool implicitTls, bool strict);
// Names where the next items come from: argument number n, or line n of command file file.
void checkAtArgument(int n);
void checkAtLine(const char *file, long n);
// Reports a finding at the current place; error: it would fail the run or lose data.
void checkFinding(bool error, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Reports the status that ends the run (none for 0) as an error at the current place, with what
// the run would print; returns 0, for the check goes on.
int16_t checkFailed(int16_t status);
// Gives the advice on FTP command s that no run acts on, before the run's judges see it.
void checkCommand(const char *s);
// Judges an announcement (+name, COPY_SEND; -name, COPY_RECEIVE) that was recorded.
void checkAnnouncement(int16_t direction, const char *name);
// Ends the check: returns 0 when no error was found, else 30.
int16_t checkEnd();

#endif
