// Process set-up, done before anything else.
#ifndef VELKFTP_PROCESS_H
#define VELKFTP_PROCESS_H

// Opens /dev/null on each closed standard descriptor, ignores SIGPIPE and makes SIGTERM, SIGINT
// and SIGHUP stop the run cleanly.
void processSetup();

#endif
