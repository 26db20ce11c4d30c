// Console texts that the C++ tests and the fuzz targets share.
#ifndef VELKFTP_TEST_CONSOLETEXT_H
#define VELKFTP_TEST_CONSOLETEXT_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Returns the console of connectSocket's tries at port: each try is an address as shown and
// the error number its connect met (0: it connected, which ends the tries; 60: timed out;
// any other: refused).
inline std::string triesConsole(const std::vector<std::pair<std::string, int16_t>> &tries,
                                const std::string &port) {
    std::string out = "Creating socket...\r\n";
    for (const auto &t : tries) {
        out += "Connecting to [" + t.first + "]:[" + port + "]...\r\n";
        if (t.second == 0)
            return out + "Connected!\r\n";
        out += std::string("Connection Error: ") +
               (t.second == 60 ? "Connection timed out" : "Connection refused") + "\r\n";
    }
    return out;
}

#endif
