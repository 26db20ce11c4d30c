// Server checksums of the transfer just made, judged against the local file.
#include "verify.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console.h"
#include "net/digest.h"
#include "report.h"
#include "status.h"
#include "verbs.h"

namespace {

// The longest remote name followed: longer ones are not judged.
constexpr size_t MAX_NAME = 4096;

// The transfer just made, while its remote name still names the file it moved.
struct Last {
    bool known;
    bool upload;
    char remote[MAX_NAME + 1];
    char local[MAX_NAME + 1];
    int fd;      // the local file as the transfer left it, or -1: opened by name
    bool ranged; // a RANG went out since: a HASH may cover part of the file on purpose
};
Last last = {false, false, "", "", -1, false};

// How a reply carries its value: HASH names its algorithm and range, the X commands and MD5
// give a value of their own algorithm, SIZE a decimal size.
enum class Form : int8_t { NONE, HASH, VALUE, SIZE };

struct Pending {
    Form form;
    nov::Hash hash;  // of a VALUE form
    int64_t from;    // the first byte judged
    int64_t to;      // the byte after the last, -1 for the end of the file
    const char *alg; // the algorithm's name, as the report and the console give it
};
Pending pending = {Form::NONE, nov::Hash::SHA256, 0, -1, nullptr};

// The commands judged, the form of their reply and the algorithm of their value.
const struct {
    const char *verb;
    Form form;
    nov::Hash hash;
    const char *alg;
} verbs[] = {{"HASH", Form::HASH, nov::Hash::SHA256, "SHA-256"},
             {"XSHA256", Form::VALUE, nov::Hash::SHA256, "SHA-256"},
             {"XSHA512", Form::VALUE, nov::Hash::SHA512, "SHA-512"},
             {"XSHA1", Form::VALUE, nov::Hash::SHA1, "SHA-1"},
             {"XSHA", Form::VALUE, nov::Hash::SHA1, "SHA-1"},
             {"XMD5", Form::VALUE, nov::Hash::MD5, "MD5"},
             {"MD5", Form::VALUE, nov::Hash::MD5, "MD5"},
             {"XCRC", Form::VALUE, nov::Hash::CRC32, "CRC32"},
             {"SIZE", Form::SIZE, nov::Hash::SHA256, "size"}};

// A rename of the file of the transfer just made, in its two steps (RNFR 350, RNTO 2yz), or a
// rename over that name, which then names another file.
enum class Rename : int8_t { NONE, FROM_SENT, FROM_TAKEN, TO_SENT, OVER_SENT };
Rename renameStep = Rename::NONE;
char renameTo[MAX_NAME + 1];
// A change of directory went out: a relative name then names another file.
bool changingDirectory;

// Returns the length of command s's verb, as the server splits it (verbs.h), with *verb at its
// start and *arg at its argument ("" for none).
size_t splitWords(const char *s, const char **verb, const char **arg) {
    Split c = splitCommand(s);
    *verb = c.verb;
    *arg = c.arg != nullptr ? c.arg : "";
    return c.verbLen;
}

// Returns true when s is one or more decimal digits (at most 18) and sets *v to them.
bool decimal(const char *s, size_t n, int64_t *v) {
    if (n == 0 || n > 18)
        return false;
    int64_t x = 0;
    for (size_t i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        x = x * 10 + (s[i] - '0');
    }
    *v = x;
    return true;
}

// Returns true when the n bytes at s are hex digits, as many as want.
bool isHex(const char *s, size_t n, size_t want) {
    if (n != want)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::strchr("0123456789abcdefABCDEF", s[i]) == nullptr || s[i] == '\0')
            return false;
    return true;
}

// Returns true when an X command's argument arg is the remote name, a space and "start" or
// "start end" (the range the X commands of proftpd and Serv-U take); sets the range.
bool rangeOf(const char *arg, Pending *p) {
    size_t n = std::strlen(last.remote);
    if (std::strncmp(arg, last.remote, n) != 0 || arg[n] != ' ')
        return false;
    const char *a = arg + n + 1;
    size_t first = std::strcspn(a, " ");
    if (!decimal(a, first, &p->from))
        return false;
    if (a[first] == '\0')
        return true;
    const char *b = a + first + 1;
    return decimal(b, std::strlen(b), &p->to) && p->to >= p->from;
}

// The words of a reply line after its code: at most a few, each a start and a length.
struct Words {
    const char *at[8];
    size_t len[8];
    int n;
};

// Splits the n bytes of line after its code and space into words at spaces.
Words wordsOf(const char *line, size_t n) {
    Words w = {{}, {}, 0};
    size_t i = 4;
    while (i < n && w.n < 8) {
        while (i < n && line[i] == ' ')
            ++i;
        size_t start = i;
        while (i < n && line[i] != ' ')
            ++i;
        if (i > start) {
            w.at[w.n] = line + start;
            w.len[w.n++] = i - start;
        }
    }
    return w;
}

// HASH reply algorithm names (draft-bryan-ftpext-hash), as proftpd gives them.
struct Named {
    const char *name;
    nov::Hash hash;
};
const Named hashNames[] = {{"SHA-256", nov::Hash::SHA256},
                           {"SHA-512", nov::Hash::SHA512},
                           {"SHA-1", nov::Hash::SHA1},
                           {"MD5", nov::Hash::MD5},
                           {"CRC32", nov::Hash::CRC32}};

// Returns true and sets *value to the server's value read from the reply's words, and the
// algorithm and range of a HASH reply into *p; false when the form is none velkftp reads.
bool valueOf(const Words &w, Pending *p, const char **value, size_t *len) {
    if (p->form == Form::SIZE) {
        int64_t size;
        if (w.n < 1 || !decimal(w.at[0], w.len[0], &size))
            return false;
        *value = w.at[0], *len = w.len[0];
        return true;
    }
    if (p->form == Form::HASH) {
        // "213 SHA-256 0-300000 <hex> name"
        if (w.n < 3)
            return false;
        const Named *found = nullptr;
        for (const Named &h : hashNames)
            if (wordIs(w.at[0], w.len[0], h.name))
                found = &h;
        const char *dash = static_cast<const char *>(std::memchr(w.at[1], '-', w.len[1]));
        if (found == nullptr || dash == nullptr ||
            !decimal(w.at[1], static_cast<size_t>(dash - w.at[1]), &p->from) ||
            !decimal(dash + 1, w.len[1] - static_cast<size_t>(dash + 1 - w.at[1]), &p->to) ||
            p->to < p->from || !isHex(w.at[2], w.len[2], nov::hexDigits(found->hash)))
            return false;
        p->hash = found->hash;
        p->alg = found->name;
        *value = w.at[2], *len = w.len[2];
        return true;
    }
    // "250 <hex>" (proftpd's X commands), "251 name <hex>" (its MD5), "213 <hex>": the last
    // word, or else the one word of the value's shape
    size_t want = nov::hexDigits(p->hash);
    if (w.n > 0 && isHex(w.at[w.n - 1], w.len[w.n - 1], want)) {
        *value = w.at[w.n - 1], *len = w.len[w.n - 1];
        return true;
    }
    int found = -1;
    for (int i = 0; i < w.n; ++i)
        if (isHex(w.at[i], w.len[i], want))
            found = found < 0 ? i : 8;
    if (found < 0 || found == 8)
        return false;
    *value = w.at[found], *len = w.len[found];
    return true;
}

// A block of the local file being hashed.
char chunk[64 * 1024];

// Returns true and the local file's value of p (its size, or its digest of p's range) in
// out, and its size in *size; false with *why when the file cannot be read.
bool localValue(const Pending &p, char *out, size_t cap, int64_t *size, const char **why) {
    // A size needs no reading: the name's stat, which a confined run may make in a directory
    // it may not read (src/sandbox.cpp).
    bool sizeOnly = p.form == Form::SIZE && last.fd < 0;
    int fd =
        last.fd >= 0 || sizeOnly ? last.fd : ::open(last.local, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if ((fd < 0 && !sizeOnly) || (sizeOnly && ::stat(last.local, &st) != 0)) {
        *why = std::strerror(errno);
        return false;
    }
    bool ok = (sizeOnly || ::fstat(fd, &st) == 0) && S_ISREG(st.st_mode);
    if (!ok)
        *why = "not a regular file";
    *size = ok ? st.st_size : 0;
    if (ok && p.form == Form::SIZE) {
        std::snprintf(out, cap, "%lld", static_cast<long long>(st.st_size));
    } else if (ok) {
        nov::Digest d;
        ok = d.start(p.hash);
        if (!ok)
            *why = "OpenSSL cannot be loaded";
        int64_t to = p.to < 0 || p.to > st.st_size ? st.st_size : p.to;
        for (off_t at = p.from; ok && at < to;) {
            size_t want = static_cast<size_t>(to - at) < sizeof chunk ? static_cast<size_t>(to - at)
                                                                      : sizeof chunk;
            ssize_t r = ::pread(fd, chunk, want, at);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0) {
                *why = r < 0 ? std::strerror(errno) : "it ended early";
                ok = false;
                break;
            }
            d.add(chunk, static_cast<size_t>(r));
            at += r;
        }
        char hex[nov::MAX_HEX + 1];
        if (ok && !d.finish(hex)) {
            *why = "the digest failed";
            ok = false;
        }
        if (ok)
            std::snprintf(out, cap, "%s", hex);
    }
    if (fd != last.fd && fd >= 0)
        ::close(fd);
    return ok;
}

// Writes the verdict's report line.
void report(const Pending &p, const char *server, const char *local, const char *verdict,
            const char *reason) {
    ChecksumRecord r = {last.local, last.remote, p.alg, p.form == Form::SIZE ? -1 : p.from,
                        p.to,       server,      local, verdict,
                        reason};
    reportChecksum(r);
}

// Follows what a rename or a change of directory does to the remote name; code is the reply
// of the command noted.
void follow(int16_t code) {
    bool ok = code >= 200 && code < 300;
    if (changingDirectory && ok && last.remote[0] != '/')
        last.known = false;
    changingDirectory = false;
    if (renameStep == Rename::FROM_SENT)
        renameStep = code == 350 ? Rename::FROM_TAKEN : Rename::NONE;
    else if (renameStep == Rename::TO_SENT) {
        if (ok)
            std::memcpy(last.remote, renameTo, sizeof last.remote);
        renameStep = Rename::NONE;
    } else if (renameStep == Rename::OVER_SENT) {
        if (ok)
            last.known = false;
        renameStep = Rename::NONE;
    }
}

} // namespace

void verifyTransferDone(const char *command, const char *local, bool upload, int fd) {
    resetVerify();
    const char *verb, *arg;
    size_t n = splitWords(command, &verb, &arg);
    if (!(wordIs(verb, n, "STOR") || wordIs(verb, n, "RETR")) || *arg == '\0' ||
        std::strlen(arg) > MAX_NAME || std::strlen(local) > MAX_NAME) {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    last.known = true;
    last.ranged = false;
    last.upload = upload;
    std::snprintf(last.remote, sizeof last.remote, "%s", arg);
    std::snprintf(last.local, sizeof last.local, "%s", local);
    last.fd = fd;
}

void verifyCommandSent(const char *s) {
    pending.form = Form::NONE;
    changingDirectory = false;
    const char *arg;
    size_t n = splitWords(s, &s, &arg);
    Rename step = renameStep;
    renameStep = Rename::NONE;
    if (!last.known)
        return;
    if (wordIs(s, n, "CWD") || wordIs(s, n, "CDUP") || wordIs(s, n, "XCWD") ||
        wordIs(s, n, "XCUP")) {
        changingDirectory = true;
        return;
    }
    if (wordIs(s, n, "RANG")) {
        last.ranged = true;
        return;
    }
    if (wordIs(s, n, "RNFR")) {
        if (std::strcmp(arg, last.remote) == 0)
            renameStep = Rename::FROM_SENT;
        return;
    }
    if (wordIs(s, n, "RNTO")) {
        if (step == Rename::FROM_TAKEN && std::strlen(arg) <= MAX_NAME) {
            std::snprintf(renameTo, sizeof renameTo, "%s", arg);
            renameStep = Rename::TO_SENT;
        } else if (std::strcmp(arg, last.remote) == 0) {
            renameStep = Rename::OVER_SENT;
        }
        return;
    }
    for (const auto &v : verbs) {
        if (!wordIs(s, n, v.verb))
            continue;
        Pending p = {v.form, v.hash, 0, -1, v.alg};
        bool ranged = v.form == Form::VALUE && v.verb[0] == 'X' && rangeOf(arg, &p);
        if (std::strcmp(arg, last.remote) == 0 || ranged)
            pending = p;
        else if (*arg != '\0')
            // the same file by another name (./f, /dir/f) would pass for a checked one
            warn("warning: %s names %s, not %s, the remote name of the transfer just made: its "
                 "reply is not judged against the local file",
                 v.verb, arg, last.remote);
        return;
    }
}

int16_t verifyReply(int16_t code, const char *line, size_t n) {
    follow(code);
    if (pending.form == Form::NONE)
        return ST_OK;
    Pending p = pending;
    pending.form = Form::NONE;
    const char *value = nullptr;
    size_t len = 0;
    if (code < 200 || code > 299 || !valueOf(wordsOf(line, n), &p, &value, &len)) {
        warn("warning: the reply to the check of %s is in no form velkftp reads; the file is "
             "not verified",
             last.remote);
        report(p, nullptr, nullptr, "unreadable", "the reply is in no form velkftp reads");
        return ST_OK;
    }
    char server[nov::MAX_HEX + 1];
    for (size_t i = 0; i < len; ++i)
        server[i] =
            static_cast<char>(value[i] >= 'A' && value[i] <= 'F' ? value[i] + 32 : value[i]);
    server[len] = '\0';
    char local[nov::MAX_HEX + 1];
    const char *why = nullptr;
    int64_t size = 0;
    if (!localValue(p, local, sizeof local, &size, &why)) {
        warn("warning: the local file %s cannot be read for the check of %s: %s; the file is not "
             "verified",
             last.local, last.remote, why);
        report(p, server, nullptr, "unverified", why);
        return ST_OK;
    }
    // A HASH with no RANG before it is of the server's whole file: a range that ends before the
    // local file's end says that the two differ in length, whatever the bytes it covers.
    bool shorter = p.form == Form::HASH && !last.ranged && p.from == 0 && p.to < size;
    if (p.form != Form::SIZE && (p.to > size || shorter)) {
        // the server's range holds bytes the local file has not, or the other way: no value
        // of it can match
        char held[40];
        std::snprintf(held, sizeof held, "the local file holds %lld bytes",
                      static_cast<long long>(size));
        report(p, server, nullptr, "mismatch", held);
        say("Checksum mismatch: the server's %s of %s covers bytes %lld to %lld, %s.\r\n", p.alg,
            last.remote, static_cast<long long>(p.from), static_cast<long long>(p.to), held);
        return ST_VERIFY_MISMATCH;
    }
    // a size of leading zeros is the same number
    bool same = p.form == Form::SIZE
                    ? std::strtoll(server, nullptr, 10) == std::strtoll(local, nullptr, 10)
                    : std::strcmp(server, local) == 0;
    report(p, server, local, same ? "match" : "mismatch", nullptr);
    if (same)
        return ST_OK;
    say("Checksum mismatch: the server's %s of %s is %s, the local file's is %s.\r\n", p.alg,
        last.remote, server, local);
    return ST_VERIFY_MISMATCH;
}

bool readsBack(const char *s) {
    Split c = splitCommand(s);
    for (const auto &v : verbs)
        if (v.form != Form::SIZE && wordIs(c.verb, c.verbLen, v.verb))
            return true;
    return false;
}

void resetVerify() {
    if (last.fd >= 0)
        ::close(last.fd);
    last.known = false;
    last.fd = -1;
    pending.form = Form::NONE;
    renameStep = Rename::NONE;
    changingDirectory = false;
}
