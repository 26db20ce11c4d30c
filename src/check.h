// velkftp --check: the script read as a run would read it, judged, and nothing sent. Each
// finding is one line on standard error, "velkftp: check: WHERE: error: ..." or "...: warning:
// ..."; only errors fail the check.
#ifndef VELKFTP_CHECK_H
#define VELKFTP_CHECK_H

#include <cstdint>

// Returns true while a check runs in place of a session.
bool checking();
// Begins a check; implicitTls: the address asks for ftps://.
void checkBegin(bool implicitTls);
// Names where the next items come from: argument number n, or line n of command file file.
void checkAtArgument(int n);
void checkAtLine(const char *file, long n);
// Reports a finding at the current place; error: it would fail the run or lose data.
void checkFinding(bool error, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Judges an FTP command of the script in place of sending it.
void checkCommand(const char *s);
// Judges an announcement (+name, COPY_SEND; -name, COPY_RECEIVE) that was recorded.
void checkAnnouncement(int16_t direction, const char *name);
// Ends the check: returns 0 when no error was found, else 30.
int16_t checkEnd();

#endif
