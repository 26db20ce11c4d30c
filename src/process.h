// Process set-up, done before anything else.
#ifndef VELKFTP_PROCESS_H
#define VELKFTP_PROCESS_H

// Opens /dev/null on each closed standard descriptor, ignores SIGPIPE and makes SIGTERM, SIGINT
// and SIGHUP stop the run cleanly.
void processSetup();
// Moves the secret of every PASS or ACCT command among the command arguments (argv[4] on) into
// the program's own memory and blanks it in the argument vector, which every user can read in
// the process list; argv then points at the copies.
void hidePasswords(int argc, char **argv);

#endif
