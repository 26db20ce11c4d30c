// File download and upload over the data connection.
#include "velkftp.h"

char fbuffer[1000];

// Local files are read and written through a large buffer: a few big system calls per MiB.
// Page-aligned like the page cache it is copied from and to: some CPUs copy far slower
// when the two addresses sit a few bytes apart within a page.
alignas(4096) static char fileBuffer[64 * 1024];

// Prints the "#n" mark of one chunk.
static void printMark(int16_t n) {
    // every chunk but the last is full: its mark needs no digits worked out
    if (n == 1000) {
        nov::consolePut("#1000", 5);
        return;
    }
    char text[8];
    char *p = text + sizeof text;
    do {
        *--p = static_cast<char>('0' + n % 10);
        n = static_cast<int16_t>(n / 10);
    } while (n > 0);
    *--p = '#';
    nov::consolePut(p, static_cast<int>(text + sizeof text - p));
}

int16_t getbytes(int16_t socket, char *b, int16_t size) {
    int16_t len = 0;
    for (;;) {
        if (waitForReadReady(socket, timeout) == 0) {
            std::printf("\r\nSelect timeout\r\n");
            return -1;
        }
        int16_t ret = nov::soread(socket, b + len, static_cast<int16_t>(size - len));
        if (ret < 0)
            return ret;
        len = static_cast<int16_t>(len + ret);
        if (len >= size || ret == 0)
            return len;
    }
}

int16_t putbytes(int16_t socket, const char *b, int16_t size) {
    int16_t len = 0;
    for (;;) {
        int16_t ready = waitForWriteReady(socket, timeout);
        if (ready == 0) {
            std::printf("\r\nSelect timeout\r\n");
            return 18;
        }
        int16_t ret = nov::sowrite(socket, b + len, static_cast<int16_t>(size - len));
        if (ret < 0)
            return 19;
        // A write that takes nothing is tried again after the next wait, which the time-out
        // bounds; after a failed wait nothing bounds it, so give up rather than spin.
        if (ret == 0 && ready < 0)
            return 19;
        len = static_cast<int16_t>(len + ret);
        if (len >= size)
            return 0;
    }
}

int16_t readDataLine(const char *fname) {
    if (dataState == 0) {
        std::printf("No data channel open yet. Use PASV first.\r\n");
        return 12;
    }
    FILE *f = std::fopen(fname, "wb");
    if (f == nullptr) {
        std::printf("error creating file %s.\r\n", fname);
        return 13;
    }
    std::setvbuf(f, fileBuffer, _IOFBF, sizeof fileBuffer);
    nov::holdFile(f);
    std::printf("Writing to %s...", fname);
    int16_t error = 0;
    do {
        int16_t ret = getbytes(dataSocket, fbuffer, 1000);
        if (ret == 0)
            break;
        if (ret < 0) {
            std::printf("error reading from data socket\r\n");
            error = 14;
        } else {
            printMark(ret);
            if (std::fwrite(fbuffer, 1, static_cast<size_t>(ret), f) != static_cast<size_t>(ret)) {
                std::printf("error writing to local datafile\r\n");
                error = 15;
            }
        }
    } while (error == 0);
    nov::releaseFile(f);
    // Buffered bytes reach the file only here; a failure now is a failed download too.
    if (std::fclose(f) != 0 && error == 0) {
        std::printf("error writing to local datafile\r\n");
        error = 15;
    }
    std::printf("\r\nDownload done. Closing data socket.\r\n");
    nov::soclose(dataSocket);
    dataState = 0;
    return error;
}

int16_t writeDataLine(const char *fname) {
    if (dataState == 0) {
        std::printf("No data channel open yet. Use PASV first.\r\n");
        return 12;
    }
    FILE *f = std::fopen(fname, "rb");
    if (f == nullptr) {
        std::printf("error opening file %s.\r\n", fname);
        return 16;
    }
    std::setvbuf(f, fileBuffer, _IOFBF, sizeof fileBuffer);
    nov::holdFile(f);
    nov::feedFrom(dataSocket, f);
    std::printf("Reading from %s...", fname);
    int16_t error = 0;
    do {
        size_t ret = std::fread(fbuffer, 1, sizeof fbuffer, f);
        if (ret == 0) {
            // the end of the file, or a read error that must not pass for it
            if (std::ferror(f)) {
                std::printf("error reading from local datafile\r\n");
                error = 17;
            }
            break;
        }
        printMark(static_cast<int16_t>(ret));
        int16_t status = putbytes(dataSocket, fbuffer, static_cast<int16_t>(ret));
        if (status != 0) {
            std::printf("Error writing to data socket!");
            error = status;
        }
    } while (error == 0);
    nov::releaseFile(f);
    std::fclose(f);
    std::printf("\r\nUpload done. Closing data socket.\r\n");
    // A failed upload ends with a reset: a clean end would pass the cut file for a whole one.
    if (error != 0) {
        nov::soabort(dataSocket);
    } else if (nov::soclose(dataSocket) != 0) {
        // The close delivers what the stack still holds; if that fails the upload is cut.
        std::printf("Error writing to data socket!\r\n");
        error = nov::soerrno == nov::NOV_ETIMEDOUT ? 18 : 19;
    }
    dataState = 0;
    return error;
}
