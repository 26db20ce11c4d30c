// The run: usage text, the run sequence and the exit status.
#ifndef VELKFTP_DRIVER_H
#define VELKFTP_DRIVER_H

#include <cstdint>

// Run sequence: returns the run's status code, which becomes the exit status.
int16_t velkftp(int argc, char **argv);
// Puts every piece of the client's state back to a fresh run's, as tests need between runs.
void resetRun();

#endif
