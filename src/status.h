// Exit statuses: the run's first failure, which becomes the process's exit status.
#ifndef VELKFTP_STATUS_H
#define VELKFTP_STATUS_H

#include <cstdint>

enum Status : int16_t {
    ST_OK = 0,
    ST_NO_STACK = 1,
    ST_CONTROL_CONNECT = 2,
    ST_CONTROL_READ = 3, // listed in the usage text; a failed read gives ST_REPLY_SHORT
    ST_REPLY_SHORT = 4,
    ST_REPLY_REFUSED = 5,
    ST_REPLY_332 = 6,
    ST_NO_DIRECTION = 7,
    ST_DATA_OPEN = 8,
    ST_PASV_ADDRESS = 9,
    ST_PASV_PORT = 10,
    ST_DATA_CONNECT = 11,
    ST_NO_DATA = 12,
    ST_LOCAL_CREATE = 13,
    ST_DATA_READ = 14,
    ST_LOCAL_WRITE = 15,
    ST_LOCAL_OPEN = 16,
    ST_LOCAL_READ = 17,
    ST_WRITE_TIMEOUT = 18,
    ST_DATA_WRITE = 19,
    ST_COMMAND_SEND = 20,
    ST_COMMAND_SEND_OTHER = 21, // listed in the usage text; every send failure gives 20
    ST_NAME_TOO_LONG = 22,
    ST_COMMAND_FILE = 23,
    ST_TLS_CONTROL = 24,
    ST_TLS_TRUST = 25,
    ST_TLS_DATA = 26,
    ST_TLS_LOCAL = 27,
    ST_WRONG_WAY = 28,    // the transfer command goes the other way from the announced transfer
    ST_REPORT = 29,       // the run report cannot be created
    ST_CHECK_FAILED = 30, // --check found problems; nothing was sent
    ST_DATA_SHORT = 31,   // a download brought fewer or more bytes than the server announced
    ST_COMMAND_LINE_BREAK = 32, // a command holds a CR or LF; nothing was sent
    ST_VERIFY_MISMATCH = 33,    // a server's checksum or size differs from the local file's
};

#endif
