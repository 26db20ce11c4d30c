// Passive-mode replies (227, 229) and the data connection they open.
#ifndef VELKFTP_PASV_H
#define VELKFTP_PASV_H

#include <cstdint>

// Returns a static text of the dotted address of a 227 line, or null when it has none.
char *extractAddress(const char *s);
// Returns the port of a 227 line, or 0 when it has none.
uint16_t extractPort(const char *s);
// Returns 8 after saying so when a data connection is open already, which a PASV or EPSV
// reply would replace; else 0.
int16_t refuseSecondData();
// Returns 0 once the data connection named by a 227 line is open, else 8, 9, 10 or 11.
int16_t openPASV(const char *s);
// Returns the port of a 229 line's "(|||port|)" (any one delimiter from 33 to 126), 0 when the
// port is missing, zero or over 65535, -1 when the shape is wrong; prints why it fails.
int32_t extractEpsvPort(const char *s);
// Returns 0 once the data connection to the control peer at the 229 line's port is open,
// else 8, 9, 10 or 11.
int16_t openEPSV(const char *s);

#endif
