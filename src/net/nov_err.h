// Texts for the stack's error numbers.
#ifndef VELKFTP_NOV_ERR_H
#define VELKFTP_NOV_ERR_H

#include <cstdint>

// Returns the text for err; numbers outside the table share one static text showing their digits.
const char *nov_err(int16_t err);

#endif
