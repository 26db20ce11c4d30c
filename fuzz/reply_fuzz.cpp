// Fuzz target: the reply interpreter, fed through the socket layer's hooks.
//
// Input layout:
//   byte 0   flags: bits 0-1 pending transfer (copyDirection, 3 counts as 0); bits 2-3 how the
//            control stream ends (0 end of stream, 1 read error, 2 wait time-out, 3 failed wait
//            and read error); bit 4 the data stream ends in a read error; bit 5 the data
//            connection is refused; bit 6 writes accept a few bytes or none; bit 7 closing the
//            data connection fails (timed out when bit 4 is set, else reset)
//   byte 1-2 length of the data (download served, upload file), low 13 bits
//   byte 3   largest read the data side serves at once (0: as much as asked)
//   rest     the control connection's bytes
// readControlLine is called again after each status 0, so a 227 and then a 150 can meet.
// Checked on every run: the status is one the interpreter can return, the console never gets a
// control byte raw, at most the one announced transfer runs, a completed download holds exactly the
// served bytes, and a closed upload delivered exactly the file.
#include "harness.h"

namespace {

int16_t control;

struct Run {
    const uint8_t *ctl;
    size_t ctlLen;
    size_t ctlPos;
    int endMode;
    bool dataReadFails;
    bool connectFails;
    bool trickleWrites;
    bool closeFails;
    size_t readMax;
    std::string data; // served to a download, or the upload's local file
    size_t dataPos;
    bool dataEnded;   // the download was served its end of stream
    bool connected;   // the data connection stands
    int transfers;    // data connections closed after they stood
    int direction;    // the transfer announced for this run
    std::string sent; // bytes accepted on the data connection
    int writes;
    bool controlEnded; // the control stream ran out
} run;

int16_t fakeSocket(int16_t, int16_t, int16_t) {
    return fuzz::DATA_FD;
}

int16_t fakeConnect(int16_t, nov::sockaddr_in *addr, int16_t, int16_t) {
    // The data connection always goes to the control connection's peer.
    FUZZ_CHECK(addr->sin_addr.s_addr == htonl(INADDR_LOOPBACK));
    if (run.connectFails) {
        nov::soerrno = nov::NOV_ECONNREFUSED;
        return -1;
    }
    run.connected = true;
    return 0;
}

int16_t fakeSelect(int16_t nfds, nov::fd_set *rd, nov::fd_set *, nov::fd_set *, nov::timeval *) {
    int16_t s = static_cast<int16_t>(nfds - 1);
    if (rd != nullptr && s == control && run.ctlPos >= run.ctlLen) {
        run.controlEnded = true;
        if (run.endMode == 2)
            return 0;
        if (run.endMode == 3) {
            nov::soerrno = nov::NOV_EINVAL;
            return -1;
        }
    }
    return 1;
}

int16_t fakeSoread(int16_t s, char *buf, int16_t len, int16_t) {
    if (s == control) {
        if (run.ctlPos < run.ctlLen) {
            buf[0] = static_cast<char>(run.ctl[run.ctlPos++]);
            return 1;
        }
        run.controlEnded = true;
        if (run.endMode == 0)
            return 0;
        nov::soerrno = nov::NOV_ECONNRESET;
        return -1;
    }
    FUZZ_CHECK(s == fuzz::DATA_FD && len > 0);
    size_t left = run.data.size() - run.dataPos;
    if (left == 0) {
        if (run.dataReadFails) {
            nov::soerrno = nov::NOV_ECONNRESET;
            return -1;
        }
        run.dataEnded = true;
        return 0;
    }
    size_t n = static_cast<size_t>(len);
    if (n > left)
        n = left;
    if (run.readMax != 0 && n > run.readMax)
        n = run.readMax;
    std::memcpy(buf, run.data.data() + run.dataPos, n);
    run.dataPos += n;
    return static_cast<int16_t>(n);
}

int16_t fakeSowrite(int16_t s, const char *buf, int16_t len, int16_t) {
    FUZZ_CHECK(s == fuzz::DATA_FD && len > 0);
    size_t n = static_cast<size_t>(len);
    if (run.trickleWrites) {
        // every third write takes nothing, the others at most seven bytes
        if (++run.writes % 3 == 0)
            return 0;
        if (n > 7)
            n = 7;
    }
    run.sent.append(buf, n);
    return static_cast<int16_t>(n);
}

int16_t fakeSend(int16_t, const char *, int16_t len, int16_t, int16_t) {
    return len;
}

int16_t fakeSoflush(int16_t s, int16_t) {
    FUZZ_CHECK(s == fuzz::DATA_FD);
    return 0;
}

// A close and a reset end the data connection alike here.
int16_t fakeSoabort(int16_t s) {
    FUZZ_CHECK(s == fuzz::DATA_FD);
    // Writes never fail here, so an upload that reaches its close has handed over the whole file
    // (a socket whose connection failed is closed too, with nothing sent).
    if (run.connected && run.direction == 1)
        FUZZ_CHECK(run.sent == run.data);
    if (run.connected)
        ++run.transfers;
    run.connected = false;
    if (run.closeFails) {
        nov::soerrno = run.dataReadFails ? nov::NOV_ETIMEDOUT : nov::NOV_ECONNRESET;
        return -1;
    }
    return 0;
}

int16_t fakeSoclose(int16_t s, int16_t) {
    return fakeSoabort(s);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    control = fuzz::setUp();
    nov::hooks.socket = fakeSocket;
    nov::hooks.connect = fakeConnect;
    nov::hooks.select = fakeSelect;
    nov::hooks.soread = fakeSoread;
    nov::hooks.sowrite = fakeSowrite;
    nov::hooks.send = fakeSend;
    nov::hooks.soclose = fakeSoclose;
    nov::hooks.soflush = fakeSoflush;
    nov::hooks.soabort = fakeSoabort;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::InScratch here;
    if (size < 4)
        return 0;
    uint8_t flags = data[0];
    size_t dataLen = (static_cast<size_t>(data[1]) << 8 | data[2]) & 0x1FFF;
    run = Run();
    run.ctl = data + 4;
    run.ctlLen = size - 4;
    run.endMode = flags >> 2 & 3;
    run.dataReadFails = (flags & 0x10) != 0;
    run.connectFails = (flags & 0x20) != 0;
    run.trickleWrites = (flags & 0x40) != 0;
    run.closeFails = (flags & 0x80) != 0;
    run.readMax = data[3];
    run.data = fuzz::pattern(dataLen, data[3]);
    run.direction = (flags & 3) == 3 ? 0 : flags & 3;

    fuzz::resetClient(control);
    std::remove("dl.bin");
    if (run.direction == 1) {
        std::strcpy(transferfname, "ul.bin");
        FUZZ_CHECK(fuzz::spit("ul.bin", run.data));
    } else if (run.direction == 2) {
        std::strcpy(transferfname, "dl.bin");
    }
    copyDirection = static_cast<int16_t>(run.direction);
    fuzz::resetCapture();

    // One call per reply, as a script's commands would make them, until one fails; each call
    // consumes at least one byte or fails, so the stream's end bounds the loop.
    int16_t status;
    while ((status = readControlLine()) == 0) {
    }

    std::string out = fuzz::captured();
    FUZZ_CHECK(fuzz::consoleSafe(out));
    const int16_t possible[] = {0, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15, 18, 19};
    bool known = false;
    for (int16_t p : possible)
        known = known || status == p;
    FUZZ_CHECK(known);
    // Status 4 is the only way out once the control stream has run dry, but for a failed data
    // side, whose status stays when the read for the server's reason meets the end.
    if (run.controlEnded)
        FUZZ_CHECK(status == 4 || status == 14 || status == 18 || status == 19);
    FUZZ_CHECK(dataState == 0 || dataState == 1);
    // One announcement allows one transfer: a later 125 or 150 finds nothing pending.
    FUZZ_CHECK(run.transfers <= 1);
    if (run.dataEnded) {
        std::string got;
        FUZZ_CHECK(fuzz::slurp("dl.bin", &got));
        FUZZ_CHECK(got == run.data);
    }
    return 0;
}
