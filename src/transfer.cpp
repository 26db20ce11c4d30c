// File download and upload over the data connection; the transfer owns its local file.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "atomic.h"
#include "connect.h"
#include "console.h"
#include "net/digest.h"
#include "net/nov.h"
#include "report.h"
#include "sandbox.h"
#include "status.h"
#include "transfer.h"

int16_t copyDirection;
char transferfname[MAX_LOCAL_NAME + 1];
Restart restart;

namespace {

// The local file of the pending upload, opened before its command went out; -1 for none.
int uploadFd = -1;

// What a signal that stops a download must still write: the bytes of the block that arrived
// and are not yet in the file, and the file's offset of the first. Two records, of which the
// index names the one in force (-1: none), so the handler never sees one half updated.
struct Unwritten {
    const char *from;
    size_t len;
    off_t at;
};
Unwritten unwritten[2];
volatile sig_atomic_t unwrittenIndex = -1;
volatile int downloadFd = -1;

// The transfer whose data side has ended and whose verdict waits for the server's final reply:
// its report line, the size the server announced for it and whether TYPE I was in force.
struct Unjudged {
    bool open;
    TransferRecord record;
    int64_t announced;
    bool binary;
    char hex[65];
    char protocol[48];
    int staged; // the descriptor of a download staged under VELKFTP_ATOMIC=1, else -1
};
Unjudged unjudged = {false, {}, -1, false, "", "", -1};
// The descriptor of the download put in place last, for the checksum judge; -1 for none.
int placedFd = -1;
// The download being written is staged: a signal drops it rather than write it out.
volatile sig_atomic_t downloadStaged;

// Makes from..from+len, which belongs at offset at of the download's file, what a signal
// writes.
void publish(const char *from, size_t len, off_t at) {
    int next = unwrittenIndex == 0 ? 1 : 0;
    unwritten[next] = {from, len, at};
    std::atomic_signal_fence(std::memory_order_release);
    unwrittenIndex = next;
}

// Nothing of the block is left for a signal to write.
void unpublish() {
    unwrittenIndex = -1;
    std::atomic_signal_fence(std::memory_order_release);
}

// A download is received straight into one large block, which goes to the file whole: each
// read of the socket then takes what has come in one go, and the server's queued data is not
// sent (and received) on the client's CPU one window update at a time. An upload sends
// straight from large reads of its file. Only the pages a transfer uses are ever touched.
// (bench/RESULTS.md: a 256 KiB block cost a plain download 1.5 x the CPU of a 2 MiB one, 512 KiB
// 1.14 x; 1 MiB upload reads cost 8 % of the wall time.) A TLS read takes a few records at a
// time whatever the block, so a protected download keeps a smaller one, and its memory.
constexpr size_t DOWN_BLOCK = 2 * 1024 * 1024;
constexpr size_t TLS_DOWN_BLOCK = 256 * 1024;
constexpr size_t UP_BLOCK = 256 * 1024;
// A pipe or a FIFO gets what came in blocks of this size, as its reader may be waiting.
constexpr size_t STREAM_BLOCK = 64 * 1024;
constexpr size_t PAGE = 4096;

// The block, with a page before it for the part of a chunk that an upload from a source that
// may stall holds back for its next read. Page-aligned like the page cache it is copied from
// and to: some CPUs copy far slower when the two addresses sit a few bytes apart within a page.
alignas(PAGE) char area[PAGE + (DOWN_BLOCK > UP_BLOCK ? DOWN_BLOCK : UP_BLOCK)];
char *const block = area + PAGE;

// Prints the "#n" mark of one chunk.
void printMark(int16_t n) {
    char text[8];
    char *p = text + sizeof text;
    do {
        *--p = static_cast<char>('0' + n % 10);
        n = static_cast<int16_t>(n / 10);
    } while (n > 0);
    *--p = '#';
    consolePut(p, static_cast<int>(text + sizeof text - p));
}

// Returns true when fd is a regular file, which never makes a read or write wait for long.
bool isRegular(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Returns true once fd, opened without waiting, reads and writes as a blocking descriptor does.
bool setBlocking(int fd) {
    int fl = ::fcntl(fd, F_GETFL);
    return fl >= 0 && ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0;
}

// Prints the marks of k full chunks.
void printFullMarks(int64_t k) {
    static const char full[] = "#1000#1000#1000#1000#1000#1000#1000#1000#1000#1000#1000#1000"
                               "#1000#1000#1000#1000#1000#1000#1000#1000";
    constexpr int64_t PER = (sizeof full - 1) / 5;
    for (; k > 0; k -= PER)
        consolePut(full, static_cast<int>(5 * (k < PER ? k : PER)));
}

// Returns the bytes read into b (0 at the end of the file), or -1 when the read fails.
long readLocal(int fd, char *b, size_t n) {
    ssize_t r;
    do {
        r = ::read(fd, b, n);
    } while (r < 0 && errno == EINTR);
    return r;
}

// Returns true when all n bytes of b were written to fd; *done is the bytes written either way.
bool writeLocal(int fd, const char *b, size_t n, size_t *done) {
    *done = 0;
    while (*done < n) {
        ssize_t r = ::write(fd, b + *done, n - *done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        *done += static_cast<size_t>(r);
    }
    return true;
}

// Returns true unless VELKFTP_MARKS=off asks for a summary in place of the marks.
bool marksOn() {
    static int on = -1;
    if (on < 0) {
        const char *v = std::getenv("VELKFTP_MARKS");
        on = v == nullptr || v[0] == '\0' || std::strcmp(v, "classic") == 0 ? 1 : 0;
        if (on == 0 && std::strcmp(v, "off") != 0) {
            warn("warning: VELKFTP_MARKS [%s] is neither classic nor off; the marks stay", v);
            on = 1;
        }
    }
    return on == 1;
}

// What one transfer has moved, as its marks, the progress line, the summary and the run
// report tell it. Nothing of it costs a transfer that asks for none of them but the marks.
// The marks and the summary count the bytes that came from the source (the socket, the local
// file); the report counts the bytes that landed (written to the local file, taken by the
// data connection), with their SHA-256.
class Watch {
  public:
    // Starts watching a transfer of total bytes (-1: not known) from offset on.
    Watch(bool upload, const char *local, int64_t offset, int64_t total)
        : upload_(upload), local_(local), offset_(offset), total_(total), marks_(marksOn()),
          start_(runClock()) {
        if (reporting() && !digest_.start())
            warn("warning: no SHA-256 for the run report: OpenSSL cannot be loaded");
        progressBegin(total);
    }
    // n more bytes came from the source: the marks of the chunks they fill; with last (the
    // source has ended) the mark of the short chunk left too.
    void came(int64_t n, bool last) {
        moved_ += n;
        if (!upload_ && n > 0)
            progressStep(moved_);
        if (!marks_ || moved_ == marked_)
            return;
        int64_t full = (moved_ - marked_) / CHUNK;
        if (full > 0)
            printFullMarks(full);
        marked_ += full * CHUNK;
        if (last && moved_ > marked_) {
            printMark(static_cast<int16_t>(moved_ - marked_));
            marked_ = moved_;
        }
    }
    // The source has ended: the mark of the short chunk left, when there is one.
    void ended() { came(0, true); }
    // n bytes at b landed.
    void landed(const char *b, size_t n) {
        landed_ += static_cast<int64_t>(n);
        if (digest_.running())
            digest_.add(b, n);
        // an upload's line goes by what the server acknowledged; at the end it is erased at once
        if (upload_ && progressOn()) {
            int64_t taken = acknowledged();
            if (taken != total_)
                progressStep(taken);
        }
    }
    // While the progress line is shown, the last bytes an upload gave the system still go on
    // to the server: the line follows them until the server has acknowledged them all, has
    // ended or reset the data connection, or has taken nothing for the run's time-out, so
    // that a slow server's upload is seen to its end.
    void drain() {
        if (!upload_ || !progressOn() || timeout == 0)
            return;
        int64_t behind = nov::sounacked(dataSocket), last = behind;
        double moved = runClock();
        while (behind > 0) {
            progressStep(acknowledged());
            // an upload's server sends nothing on the data connection: what comes is its end
            if (waitForReadReadyMs(dataSocket, 100) != 0)
                return;
            behind = nov::sounacked(dataSocket);
            if (behind != last)
                last = behind, moved = runClock();
            else if (timeout > 0 && runClock() - moved > timeout)
                return;
        }
    }
    // The bytes have stopped moving: the progress line goes, the summary comes when the marks
    // are off.
    void finish() {
        secs_ = runClock() - start_;
        progressDone();
        if (!marks_) {
            double rate = static_cast<double>(moved_) / (secs_ > 0.001 ? secs_ : 0.001) / 1048576.0;
            say("[%lld bytes in %.2f s, %.0f MiB/s]", static_cast<long long>(moved_), secs_, rate);
        }
    }
    // The data side ended with status: the transfer waits for its verdict (judgeTransfer).
    // announced is the size the server announced (-1: none), binary that TYPE I is in force.
    void end(int16_t status, int64_t announced = -1, bool binary = false) {
        char hex[65];
        bool hashed = digest_.finish(hex);
        unjudged.open = true;
        unjudged.announced = announced;
        unjudged.binary = binary;
        std::memcpy(unjudged.hex, hex, sizeof hex);
        std::memcpy(unjudged.protocol, protocol_, sizeof protocol_);
        unjudged.record = {upload_,
                           local_,
                           offset_,
                           landed_,
                           secs_,
                           hashed ? unjudged.hex : nullptr,
                           protocol_[0] != '\0' ? unjudged.protocol : nullptr,
                           resumed_,
                           status,
                           0,
                           -1};
    }
    // Notes the data connection's protection while it is still open.
    void note(bool isProtected) {
        protocol_[0] = '\0';
        if (!isProtected || !reporting())
            return;
        std::snprintf(protocol_, sizeof protocol_, "%s", nov::sotlsinfo(dataSocket, false));
        resumed_ = nov::sotlsresumed(dataSocket);
    }

  private:
    // Returns the bytes of an upload that the server has acknowledged: those the connection
    // took less those still on their way.
    int64_t acknowledged() const {
        int64_t n = landed_ - nov::sounacked(dataSocket);
        return n > 0 ? n : 0;
    }

    bool upload_;
    const char *local_;
    int64_t offset_;
    int64_t total_;
    bool marks_;
    double start_;
    double secs_ = 0;
    int64_t moved_ = 0;  // from the source
    int64_t marked_ = 0; // of those, the bytes whose marks are out
    int64_t landed_ = 0; // written to the local file, or taken by the data connection
    nov::Sha256 digest_;
    char protocol_[48] = "";
    bool resumed_ = false;
};

// Writes the n bytes at b to the download's file fd; returns 0, or 15 after saying so.
int16_t writeOut(Watch &watch, int fd, const char *b, size_t n) {
    size_t done = 0;
    bool ok = writeLocal(fd, b, n, &done);
    watch.landed(b, done);
    if (ok)
        return ST_OK;
    say("error writing to local datafile\r\n");
    return ST_LOCAL_WRITE;
}

// Sends the n bytes at b on the data connection with their marks, the last chunk's too when
// last; returns sendBlock's status, having said why not 0.
int16_t sendOut(Watch &watch, const char *b, size_t n, bool last) {
    size_t sent = 0;
    int16_t status = ST_OK;
    if (nov::sopeerquiet(dataSocket)) {
        watch.came(static_cast<int64_t>(n), last);
        status = sendBlock(dataSocket, b, n, &sent);
        watch.landed(b, sent);
    } else {
        // The peer has ended or reset the connection: chunk by chunk, each after its mark, so
        // that the failure is met at the write of the chunk where it shows.
        for (size_t at = 0; at < n && status == ST_OK; at += sent) {
            size_t k = n - at < static_cast<size_t>(CHUNK) ? n - at : CHUNK;
            watch.came(static_cast<int64_t>(k), last && at + k == n);
            status = sendBlock(dataSocket, b + at, k, &sent);
            watch.landed(b + at, sent);
        }
    }
    if (status != ST_OK)
        say("Error writing to data socket!");
    return status;
}

// Says that a transfer into or from (what) name cannot resume where the server stands.
void unknownOffset(const char *what, const char *name) {
    say("Cannot resume %s %s: the server took a REST whose offset is not plain digits.\r\n", what,
        name);
}

// Returns true when fd, a local file of name that a transfer resumes, holds at least offset
// bytes; says why not otherwise. what is "into" or "from".
bool fitsOffset(int fd, const char *what, const char *name, int64_t offset) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        say("Cannot resume %s %s: not a regular file.\r\n", what, name);
        return false;
    }
    if (st.st_size < offset) {
        say("Cannot resume %s %s: it holds %lld bytes, fewer than %lld.\r\n", what, name,
            static_cast<long long>(st.st_size), static_cast<long long>(offset));
        return false;
    }
    return true;
}

// Returns the error number with which creating fname for a download would fail, or 0 when it
// would not; creates nothing. staged: a new file made beside it replaces it (VELKFTP_ATOMIC),
// so that its directory must take a new file, not the file itself be writable.
int createFault(const char *fname, bool staged) {
    if (fname[0] == '\0')
        return ENOENT;
    struct stat st;
    if (::stat(fname, &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return EISDIR;
        if (!staged)
            return ::access(fname, W_OK) == 0 ? 0 : errno;
    } else if (errno != ENOENT) {
        return errno;
    } else if (fname[std::strlen(fname) - 1] == '/') {
        return EISDIR; // a name that must be a directory is never created as a file
    }
    // the directory it would be made in
    static char dir[MAX_LOCAL_NAME + 1];
    std::snprintf(dir, sizeof dir, "%s", fname);
    char *slash = std::strrchr(dir, '/');
    const char *where = ".";
    if (slash != nullptr) {
        slash[slash == dir ? 1 : 0] = '\0';
        where = dir;
    }
    return ::access(where, W_OK | X_OK) == 0 ? 0 : errno;
}

// Returns 0 when a download into fname from where from says can open its file; else 13 after
// saying why, as the run says it. *staged is whether it gets a staged file (VELKFTP_ATOMIC),
// once that is known. Nothing is created or changed: the run asks before it opens the file,
// and a check asks in place of the transfer.
int16_t judgeDownload(const char *fname, Restart from, bool *staged) {
    if (from.kind == Restart::UNKNOWN) {
        unknownOffset("into", fname);
        return ST_LOCAL_CREATE;
    }
    *staged = atomicOn() && atomicFits(fname);
    if (from.kind == Restart::FROM_START) {
        int e = createFault(fname, *staged);
        if (e == 0)
            return ST_OK;
        say("error creating file %s.\r\n", fname);
        warn("cannot create %s: %s", fname, std::strerror(e));
        return ST_LOCAL_CREATE;
    }
    // A FIFO's open would wait for a reader: its type is told first, and the open never waits.
    struct stat st;
    bool exists = ::stat(fname, &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        say("Cannot resume into %s: not a regular file.\r\n", fname);
        return ST_LOCAL_CREATE;
    }
    // a staged resume copies the file's first bytes into a new one: it reads the file
    if (!exists || ::access(fname, *staged ? R_OK : W_OK) != 0) {
        say("Cannot resume into %s: %s.\r\n", fname, std::strerror(errno));
        return ST_LOCAL_CREATE;
    }
    if (st.st_size < from.offset) {
        say("Cannot resume into %s: it holds %lld bytes, fewer than %lld.\r\n", fname,
            static_cast<long long>(st.st_size), static_cast<long long>(from.offset));
        return ST_LOCAL_CREATE;
    }
    return ST_OK;
}

// Returns a descriptor of fname, kept up to offset bytes and positioned there for a resumed
// download; -1 after saying why when it does not exist or is shorter. Nothing is written then.
int openResumed(const char *fname, int64_t offset) {
    // judgeDownload has told a FIFO already; O_NONBLOCK keeps one that appears since from waiting
    int fd = ::open(fname, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        say("Cannot resume into %s: %s.\r\n", fname, std::strerror(errno));
        return -1;
    }
    if (!fitsOffset(fd, "into", fname, offset) || !setBlocking(fd)) {
        ::close(fd);
        return -1;
    }
    // what lay past the offset is not the server's: it goes before the server's bytes arrive
    if (::ftruncate(fd, offset) != 0 || ::lseek(fd, offset, SEEK_SET) != offset) {
        say("Cannot resume into %s: %s.\r\n", fname, std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

// Returns a descriptor of a staged new file for fname that holds its first offset bytes, for a
// resumed download under VELKFTP_ATOMIC=1; -1 after saying why when fname does not exist or is
// shorter. fname itself is only read.
int openResumedStaged(const char *fname, int64_t offset) {
    int src = ::open(fname, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (src < 0) {
        say("Cannot resume into %s: %s.\r\n", fname, std::strerror(errno));
        return -1;
    }
    bool fits = fitsOffset(src, "into", fname, offset);
    ::close(src);
    if (!fits)
        return -1;
    const char *why = nullptr;
    int fd = stageFile(fname, offset, &why);
    if (fd < 0)
        say("Cannot resume into %s: %s.\r\n", fname, why);
    return fd;
}

// The verdict of a staged download is status: a whole one (0) is put in place over its file
// name, any other dropped. Returns status, or 15 after saying why when the file cannot be put
// in place (the target is then untouched).
int16_t placeDownload(int16_t status, const char *name) {
    int fd = unjudged.staged;
    unjudged.staged = -1;
    downloadStaged = 0;
    const char *why = nullptr;
    if (status == ST_OK && !placeStaged(&why)) {
        say("error writing to local datafile\r\n");
        warn("cannot put %s in place: %s; the file is as it was", name, why);
        status = ST_LOCAL_WRITE;
    } else if (status != ST_OK) {
        dropStaged();
    }
    if (placedFd >= 0)
        ::close(placedFd);
    placedFd = -1;
    if (status == ST_OK)
        placedFd = fd; // read back by a checksum of it, through the descriptor that wrote it
    else
        ::close(fd);
    return status;
}

// Returns a descriptor of the local file of an upload, positioned where from says; -1 after
// saying why when it cannot be opened or resumed. Nothing is sent then.
int openUpload(const char *fname, Restart from) {
    bool resumed = from.kind != Restart::FROM_START;
    // A resumed upload needs a regular file: the open that tells must not wait for a writer.
    int fd = ::open(fname, O_RDONLY | O_CLOEXEC | (resumed ? O_NONBLOCK : 0));
    if (fd < 0) {
        int e = errno;
        say("error opening file %s.\r\n", fname);
        warn("cannot open %s: %s", fname, std::strerror(e));
        if (sandboxRefused(fname, e, false))
            warn("%s", sandboxHint);
        return -1;
    }
    if (from.kind == Restart::UNKNOWN) {
        unknownOffset("from", fname);
        ::close(fd);
        return -1;
    }
    if (resumed && (!fitsOffset(fd, "from", fname, from.offset) || !setBlocking(fd) ||
                    ::lseek(fd, from.offset, SEEK_SET) != from.offset)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Returns 0 once the local file of the pending upload is open and fits its restart, so that a
// missing or short file fails before the server truncates its copy; else 16 after saying why.
// A source that is no regular file (a FIFO, a device) is opened at the transfer, as its open
// may wait for a writer that only the transfer brings.
int16_t prepareUpload() {
    if (uploadFd >= 0)
        ::close(uploadFd);
    uploadFd = -1;
    struct stat st;
    if (restart.kind == Restart::FROM_START && ::stat(transferfname, &st) == 0) {
        // A directory opens, and its read fails only once the server has truncated its copy.
        if (S_ISDIR(st.st_mode)) {
            say("error reading from local datafile\r\n");
            warn("cannot read %s: %s", transferfname, std::strerror(EISDIR));
            return ST_LOCAL_READ;
        }
        if (!S_ISREG(st.st_mode))
            return ST_OK;
    }
    uploadFd = openUpload(transferfname, restart);
    return uploadFd >= 0 ? static_cast<int16_t>(ST_OK) : static_cast<int16_t>(ST_LOCAL_OPEN);
}

// Returns true when the transfer awaiting its verdict is a download, with TYPE I in force and
// a size announced, whose data connection brought fewer or more bytes. Under a REST servers
// differ: vsftpd announces the file's whole size, proftpd what is left from the offset; either
// matches. (pyftpdlib announces no size, pure-ftpd a rounded one: "9.8 kbytes to download".)
bool missesAnnounced() {
    const TransferRecord &r = unjudged.record;
    if (r.upload || !unjudged.binary || unjudged.announced < 0)
        return false;
    return r.bytes != unjudged.announced &&
           (r.offset == 0 || r.offset + r.bytes != unjudged.announced);
}

// Says on both outputs that the download of r brought other than the announced bytes.
void sayShort(const TransferRecord &r) {
    long long got = r.bytes, told = unjudged.announced;
    if (r.offset > 0)
        say("Received %lld bytes from byte %lld of the %lld bytes that the server "
            "announced.\r\n",
            got, static_cast<long long>(r.offset), told);
    else
        say("Received %lld of the %lld bytes that the server announced.\r\n", got, told);
    warn("%s: the data connection brought %lld bytes where the server announced %lld: the "
         "download is %s",
         r.local, got, told, got < told ? "cut short" : "longer than announced");
}

} // namespace

int16_t getbytes(int16_t socket, char *b, int16_t size) {
    int16_t len = 0;
    for (;;) {
        int16_t ret = readWhenReady(socket, b + len, static_cast<int16_t>(size - len));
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
            sayTimeout();
            return ST_WRITE_TIMEOUT;
        }
        int16_t ret = nov::sowrite(socket, b + len, static_cast<int16_t>(size - len), timeout);
        if (ret < 0)
            return ST_DATA_WRITE;
        // A write that takes nothing is tried again after the next wait, which the time-out
        // bounds; after a failed wait nothing bounds it, so give up rather than spin.
        if (ret == 0 && ready < 0)
            return ST_DATA_WRITE;
        len = static_cast<int16_t>(len + ret);
        if (len >= size)
            return ST_OK;
    }
}

int16_t readDataLine(const char *fname, Restart from, int64_t expected, bool binary) {
    if (!haveDataConnection())
        return ST_NO_DATA;
    consoleFlush(); // opening a FIFO waits for its reader
    int fd;
    // Under VELKFTP_ATOMIC=1 a regular file (or a new one) gets a new file, put in place once
    // the transfer is judged whole; anything else is written as before.
    bool staged = false;
    int16_t judged = judgeDownload(fname, from, &staged);
    if (judged != ST_OK)
        return judged;
    if (from.kind == Restart::AT_OFFSET) {
        fd = staged ? openResumedStaged(fname, from.offset) : openResumed(fname, from.offset);
        if (fd < 0)
            return ST_LOCAL_CREATE;
        say("Resuming at byte %lld.\r\n", static_cast<long long>(from.offset));
    } else if (staged) {
        const char *why = nullptr;
        fd = stageFile(fname, 0, &why);
        if (fd < 0) {
            say("error creating file %s.\r\n", fname);
            warn("cannot create %s: %s", fname, why);
            return ST_LOCAL_CREATE;
        }
    } else {
        fd = ::open(fname, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            int e = errno;
            say("error creating file %s.\r\n", fname);
            warn("cannot create %s: %s", fname, std::strerror(e));
            if (sandboxRefused(fname, e, true))
                warn("%s", sandboxHint);
            return ST_LOCAL_CREATE;
        }
    }
    bool mayStall = !isRegular(fd);
    say("Writing to %s...", fname);
    Watch watch(false, fname, from.kind == Restart::AT_OFFSET ? from.offset : 0, expected);
    off_t fileAt = from.kind == Restart::AT_OFFSET ? from.offset : 0; // where block[0] goes
    downloadStaged = staged;
    downloadFd = fd;
    int16_t error = ST_OK;
    bool ended = false; // the server's end of the stream was read
    size_t used = 0;    // bytes of the block received and not yet written
    size_t whole = mayStall                                       ? STREAM_BLOCK
                   : nov::sotlsinfo(dataSocket, false) != nullptr ? TLS_DOWN_BLOCK
                                                                  : DOWN_BLOCK;
    size_t room = mayStall ? DOWN_BLOCK : whole;
    int64_t received = 0;
    for (;;) {
        long got = readBlockWhenReady(dataSocket, block + used, room - used);
        if (got == 0) {
            ended = true;
            watch.ended();
            break;
        }
        if (got < 0) {
            say("error reading from data socket\r\n");
            error = ST_DATA_READ;
            break;
        }
        watch.came(got, false);
        used += static_cast<size_t>(got);
        publish(block, used, fileAt);
        received += got;
        // A pipe's block goes once its whole chunks fill it, each with its mark out first.
        size_t partial = mayStall ? static_cast<size_t>(received % CHUNK) : 0;
        if (used >= whole + partial) {
            if (mayStall)
                consoleFlush(); // the write may wait for the reader
            error = writeOut(watch, fd, block, used);
            fileAt += static_cast<off_t>(used);
            used = 0;
            publish(block, 0, fileAt);
            if (error != ST_OK)
                break;
        }
    }
    // Every byte received before a failure of the connection belongs in the file too.
    if (error != ST_LOCAL_WRITE && used > 0) {
        int16_t w = writeOut(watch, fd, block, used);
        if (error == ST_OK)
            error = w;
    }
    unpublish();
    downloadFd = -1;
    // a staged file stays open until its verdict puts it in place (or drops it)
    if (!staged && ::close(fd) != 0 && error == ST_OK) {
        say("error writing to local datafile\r\n");
        error = ST_LOCAL_WRITE;
    }
    watch.finish();
    say("\r\nDownload done. Closing data socket.\r\n");
    watch.note(nov::sotlsinfo(dataSocket, false) != nullptr);
    // only a download that read the server's end closes it; any other is cut, and says so
    endData(ended);
    watch.end(error, expected, binary);
    unjudged.staged = staged ? fd : -1;
    unjudged.record.placed = staged ? 0 : -1;
    return error;
}

int16_t writeDataLine(const char *fname, Restart from) {
    if (!haveDataConnection())
        return ST_NO_DATA;
    consoleFlush(); // opening a FIFO waits for its writer
    // a regular file was opened before its command went out; anything else is opened now
    int fd = uploadFd >= 0 ? uploadFd : openUpload(fname, from);
    uploadFd = -1;
    if (fd < 0)
        return ST_LOCAL_OPEN; // the data connection stays open: the shutdown resets it
    if (from.kind == Restart::AT_OFFSET)
        say("Resuming at byte %lld.\r\n", static_cast<long long>(from.offset));
    struct stat st;
    bool mayStall = ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
    // this end sends: the close waits for the server's end (see nov::soclose)
    nov::soarmreset(dataSocket, true);
    say("Reading from %s...", fname);
    int64_t offset = from.kind == Restart::AT_OFFSET ? from.offset : 0;
    // the bytes a regular file holds from the offset
    int64_t total = mayStall ? -1 : static_cast<int64_t>(st.st_size) - offset;
    Watch watch(true, fname, offset, total);
    int16_t error = ST_OK;
    // A source that may stall holds back the start of a chunk for its next read, so that a
    // chunk goes out with its mark; a regular file's end is known, and its last chunk goes
    // out with the rest of its read.
    size_t held = 0;
    int64_t read = 0;
    for (;;) {
        if (mayStall)
            consoleFlush(); // the read may wait for the source
        long got = readLocal(fd, block, UP_BLOCK);
        if (got < 0) {
            // a read error must not pass for the end of the file
            say("error reading from local datafile\r\n");
            error = ST_LOCAL_READ;
            break;
        }
        if (got == 0) {
            if (held > 0)
                error = sendOut(watch, block - held, held, true);
            watch.ended();
            break;
        }
        read += got;
        size_t avail = held + static_cast<size_t>(got);
        size_t keep = mayStall ? (static_cast<size_t>(read) % CHUNK) : 0;
        if (avail > keep)
            error = sendOut(watch, block - held, avail - keep, read == total);
        if (error != ST_OK)
            break;
        std::memmove(block - keep, block + got - keep, keep);
        held = keep;
    }
    ::close(fd);
    if (error == ST_OK)
        watch.drain();
    watch.finish();
    say("\r\nUpload done. Closing data socket.\r\n");
    bool wasProtected = nov::sotlsinfo(dataSocket, false) != nullptr;
    watch.note(wasProtected);
    // A failed upload ends with a reset: a clean end would pass the cut file for a whole one.
    if (endData(error == ST_OK) != 0 && error == ST_OK) {
        // Only the end of the stream was left to go; it failed, so the upload is cut.
        say("Error writing to data socket!\r\n");
        error = nov::soerrno == nov::NOV_ETIMEDOUT ? ST_WRITE_TIMEOUT : ST_DATA_WRITE;
    }
    watch.end(error);
    return error;
}

void saveDownload() {
    // a staged download is never put in place: its named file, if it has one, goes
    if (downloadStaged) {
        dropStagedOnSignal();
        return;
    }
    int fd = downloadFd;
    int i = unwrittenIndex;
    if (fd < 0 || i < 0)
        return;
    std::atomic_signal_fence(std::memory_order_acquire);
    const Unwritten u = unwritten[i];
    const char *p = u.from;
    size_t n = u.len;
    off_t at = u.at;
    // at its own offset, so that bytes a cut write already stored are written again, not twice
    while (n > 0) {
        // a pipe or a FIFO has no offsets (ESPIPE) and may block: its reader gets nothing more
        ssize_t w = ::pwrite(fd, p, n, at);
        if (w <= 0)
            return;
        p += w;
        n -= static_cast<size_t>(w);
        at += w;
    }
}

bool transferShort() {
    return unjudged.open && unjudged.record.status == ST_OK && missesAnnounced();
}

int16_t judgeTransfer(int16_t status, int16_t code) {
    if (!unjudged.open)
        return status;
    unjudged.open = false;
    TransferRecord &r = unjudged.record;
    // The server called it whole (a 2yz) or left it without a reply: the bytes decide. A
    // failure reply after the data keeps its own status.
    if (r.status == ST_OK && code < 400 && missesAnnounced()) {
        sayShort(r);
        status = ST_DATA_SHORT;
    }
    if (unjudged.staged >= 0) {
        status = placeDownload(status, r.local);
        r.placed = status == ST_OK ? 1 : 0;
    }
    r.status = status;
    r.code = code;
    reportTransfer(r);
    return status;
}

int takePlacedDescriptor() {
    int fd = placedFd;
    placedFd = -1;
    return fd;
}

int16_t checkTransferCommand(const char *s) {
    int16_t status = refuseRestartedListing(s);
    if (status != ST_OK)
        return status;
    const char *verb;
    Way way = transferWay(s, &verb);
    if (way == Way::NONE)
        return ST_OK;
    // A command that goes the other way would truncate the local file or the server's copy.
    if ((way == Way::UPLOAD && copyDirection == COPY_RECEIVE) ||
        (way == Way::DOWNLOAD && copyDirection == COPY_SEND)) {
        say("Transfer command %s goes the other way from the announced transfer (%c%s).\r\n", verb,
            copyDirection == COPY_SEND ? '+' : '-', transferfname);
        return ST_WRONG_WAY;
    }
    if (way == Way::UPLOAD && copyDirection == COPY_NONE) {
        say("Copy direction and filename not specified!\r\n");
        return ST_NO_DIRECTION;
    }
    if (way != Way::UPLOAD)
        return ST_OK;
    status = prepareUpload();
    // with no data connection a server may still answer 150, and truncate its copy
    if (status == ST_OK && !haveDataConnection())
        status = ST_NO_DATA;
    return status;
}

int16_t refuseRestartedListing(const char *s) {
    const char *verb = restart.kind != Restart::FROM_START ? listingVerb(s) : nullptr;
    if (verb == nullptr)
        return ST_OK;
    // Servers do not restart a listing, and keep the offset for the next transfer, which would
    // then be written from the wrong byte.
    const char *why = "cannot restart at an offset, and the server would keep it for the next "
                      "transfer";
    if (copyDirection == COPY_NONE)
        say("Cannot resume %s: it %s.\r\n", verb, why);
    else
        say("Cannot resume %s %s: %s %s.\r\n", copyDirection == COPY_SEND ? "from" : "into",
            transferfname, verb, why);
    return ST_LOCAL_CREATE;
}

int16_t dryTransfer(int16_t direction, Restart from) {
    int16_t status = haveDataConnection() ? ST_OK : ST_NO_DATA;
    bool staged = false; // a check stages nothing
    if (status == ST_OK && direction == COPY_RECEIVE)
        status = judgeDownload(transferfname, from, &staged);
    endDryTransfer();
    return status;
}

void endDryTransfer() {
    resetPendingTransfer();
    dataState = 0;
}

void resetPendingTransfer() {
    if (uploadFd >= 0)
        ::close(uploadFd);
    uploadFd = -1;
    if (unjudged.staged >= 0) {
        dropStaged();
        ::close(unjudged.staged);
    }
    unjudged.staged = -1;
    downloadStaged = 0;
    if (placedFd >= 0)
        ::close(placedFd);
    placedFd = -1;
    copyDirection = COPY_NONE;
    transferfname[0] = '\0';
    restart = {Restart::FROM_START, 0};
}
