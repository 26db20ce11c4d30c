// Entry, run sequence and exit status.
#include "driver.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "atomic.h"
#include "check.h"
#include "command.h"
#include "connect.h"
#include "console.h"
#include "control.h"
#include "net/nov.h"
#include "report.h"
#include "sandbox.h"
#include "secure.h"
#include "status.h"
#include "transfer.h"
#include "verbs.h"
#include "verify.h"

// Kept as the classic client printed it, slips included ("embeded", "recieve", "Servered",
// "Lolcal", "opne", the "r\n" of 12), so that log parsers written for it keep working.
static const char *const usageLines[] = {
    "Syntax: FTP address port timeout command1 command2 [!commandfile] ... \r\n",
    "Where:  address is the tcpip address to connect to\r\n",
    "        port is the tcpip port to connect to\r\n",
    "        timeout is maximum number of seconds to wait on a read\r\n",
    "\r\nEach command will be sent and the response processed. \r\n",
    "Commands with embeded spaces should be in quotes like \"USER me\"",
    "\r\nUse '+fname' and '-fname' to set up a file transfer (+=send,-=recieve).\r\n",
    "\r\nUse !filename to read commands from a file. One command per line.\r\n",
    "\r\nProgram will quit on any protocol or network error.\r\n",
    "\r\nReturns:\r\n",
    "        0 = Success\r\n",
    "        1 = Novell stack not found\r\n",
    "        2 = Failure connecting to control socket\r\n",
    "        3 = Failure reading control socket\r\n",
    "        4 = Control line response too short\r\n",
    "        5 = Servered returned 4xx error\r\n",
    "        6 = Servered returned 332 error\r\n",
    "        7 = Lolcal file name/direction not specified (+/-)\r\n",
    "        8 = Data socket already opne when PASV issued\r\n",
    "        9 = Error parsing address from PASV response\r\n",
    "       10 = Error parsing port from PASV response\r\n",
    "       11 = Error connecting data socket\r\n",
    "       12 = No data channel open yet. Use PASV first.r\n",
    "       13 = Error creating local data file\r\n",
    "       14 = Error reading from data socket\r\n",
    "       15 = Error writing to local data file\r\n",
    "       16 = Error opening local data file\r\n",
    "       17 = Error reading from local data file\r\n",
    "       18 = Timeout on socket write\r\n",
    "       19 = Error writing to data socket\r\n",
    "       20 = Error writing FTP command to  control socket\r\n",
    "       21 = Error sending FTP command on control socket\r\n",
    "       22 = Local data filename must be 12 chars or less\r\n",
    "       23 = Error opening local command file\r\n",
    "       24 = TLS negotiation failed on control socket\r\n",
    "       25 = Server certificate not trusted\r\n",
    "       26 = TLS negotiation failed on data socket\r\n",
    "       27 = Local TLS certificate or key unusable\r\n",
    "       28 = Transfer command goes the other way from the announced transfer\r\n",
    "       29 = Run report cannot be created\r\n",
    "       30 = Check found problems (--check); nothing was sent\r\n",
    "       31 = Download brought fewer or more bytes than the server announced\r\n",
    "       32 = A command holds a line break (CR or LF); nothing was sent\r\n",
    "       33 = Server checksum or size of a transferred file differs from the local file\r\n",
};

// What --help adds to the usage text: the other forms, and every setting, one line each.
static const char *const helpLines[] = {
    "\r\nAlso:\r\n",
    "  velkftp --check [--strict] address port timeout command ...\r\n",
    "        reads and judges the script as a run would, connects nowhere and sends\r\n",
    "        nothing; 0, or 30 for an error (--strict: for a warning too)\r\n",
    "  velkftp --version\r\n",
    "\r\nSettings (environment variables):\r\n",
    "  VELKFTP_LONG_NAMES=1    local names as long as a path may be, not 12 characters\r\n",
    "  VELKFTP_MARKS=off       one summary line per transfer in place of the #1000 marks\r\n",
    "  VELKFTP_REPORT=FILE     a run report, one JSON line per command and transfer\r\n",
    "  VELKFTP_ATOMIC=1        a download replaces its local file only with a whole new one\r\n",
    "  VELKFTP_SANDBOX=0       no confinement of the run once it has connected\r\n",
    "  VELKFTP_KEEPALIVE=SECS  TCP keepalive after SECS idle on the control connection (60; 0 "
    "off)\r\n",
    "  VELKFTP_TLS_PIN=PINS    trust only these server keys: sha256//BASE64, ';' between them\r\n",
    "  VELKFTP_TLS_CERT=FILE   a client certificate (PEM) to present\r\n",
    "  VELKFTP_TLS_KEY=FILE    the client certificate's key, when not in its file\r\n",
    "  SSL_CERT_FILE, SSL_CERT_DIR  OpenSSL's trust store for the server's certificate\r\n",
};

// Prints the banner and the usage text.
static void usage() {
    for (const char *line : usageLines)
        say("%s", line);
}

// Returns the low 16 bits of the decimal number that text begins with (0 without digits).
static uint16_t low16(const char *text) {
    return static_cast<uint16_t>(static_cast<unsigned long>(std::strtol(text, nullptr, 10)) &
                                 0xFFFFu);
}

// Returns true when text is decimal digits alone (after a '-', when sign) and its value lies
// within [low, high].
static bool plainNumber(const char *text, bool sign, long low, long high) {
    const char *p = text + (sign && text[0] == '-' ? 1 : 0);
    if (*p == '\0' || std::strspn(p, "0123456789") != std::strlen(p))
        return false;
    p += std::strspn(p, "0"); // leading zeros are plain digits too
    if (std::strlen(p) > 6)
        return false; // past the range, and beyond what the conversion below holds
    long v = std::strtol(p, nullptr, 10) * (text[0] == '-' ? -1 : 1);
    return v >= low && v <= high;
}

// Warns when the port or time-out argument is not what it looks like: the classic reading
// stays, and the warning says what it made of the text.
static void checkNumbers(const char *port, const char *secs) {
    if (!plainNumber(port, false, 1, 65535))
        warn("warning: the port argument [%s] is not a port number from 1 to 65535; using %u", port,
             static_cast<unsigned>(low16(port)));
    if (!plainNumber(secs, true, -32768, 32767))
        warn("warning: the timeout argument [%s] is not a whole number of seconds from -32768 "
             "to 32767; using %d",
             secs, static_cast<int16_t>(low16(secs)));
}

// Hints at the port's place when the address argument carries one ("[::1]:21", "host:21").
static void hintAddressPort(const char *address, bool implicitTls) {
    const char *colon = std::strrchr(address, ':');
    if (colon == nullptr || colon[1] == '\0' ||
        std::strspn(colon + 1, "0123456789") != std::strlen(colon + 1))
        return;
    bool bracketed = address[0] == '[' && colon > address && colon[-1] == ']';
    if (!bracketed && std::strchr(address, ':') != colon)
        return; // an IPv6 address of its own
    warn("hint: the port is the argument after the address, not part of it: velkftp %s%.*s %s "
         "...",
         implicitTls ? "ftps://" : "", static_cast<int>(colon - address), address, colon + 1);
}

// Returns the host of an ftps:// address, less a trailing '/', in a static copy.
static const char *implicitHost(const char *rest) {
    static char host[256];
    std::strncpy(host, rest, sizeof host - 1);
    for (size_t n = std::strlen(host); n > 0 && host[n - 1] == '/'; --n)
        host[n - 1] = '\0';
    return host;
}

// Returns the name a certificate must carry for host: an IPv6 literal without its brackets.
static const char *certificateName(const char *host) {
    static char bare[256];
    size_t n = std::strlen(host);
    if (n < 3 || host[0] != '[' || host[n - 1] != ']' || n - 2 >= sizeof bare)
        return host;
    std::memcpy(bare, host + 1, n - 2);
    bare[n - 2] = '\0';
    return bare;
}

static int16_t session(int argc, char **argv);
// The last TLS failure of the run was the connection's (see nov::tlsbroken), noted before the
// shutdown, whose own end of TLS may fail too.
static bool tlsBroke;

// Returns 32 after naming argument number n, s, when it is a command that holds a CR or LF,
// which the server would read as two commands; else 0. Every argument is known at the start,
// so that none goes then.
static int16_t refuseLineBreak(int n, const char *s) {
    if (s[0] == '+' || s[0] == '-' || s[0] == '!' || (slipsOf(s) & SLIP_LINE_BREAK) == 0)
        return ST_OK; // a local name is never sent
    say("Argument %d holds a line break: the server would read it as two commands.\r\n", n);
    return ST_COMMAND_LINE_BREAK;
}

// What the script's lines tell the confinement: its local names and what it does with them.
struct ScriptUses {
    struct Name {
        const char *path;
        bool upload;
        bool verified; // a checksum command follows its transfer
    };
    Name *names = nullptr;
    int count = 0;
    bool auth = false; // an AUTH: the run may start TLS
    bool rest = false; // a REST: a download may resume
    bool sums = false; // a checksum command: the local file is read back and hashed
};

// Notes what line (an argument or a command-file line) uses; names are copied, as lines are
// read into one buffer. Out of memory, a name goes unnoted: its open is refused, failing closed.
static void noteUse(const char *line, void *arg) {
    auto *u = static_cast<ScriptUses *>(arg);
    if (line[0] == '+' || line[0] == '-') {
        auto *more = static_cast<ScriptUses::Name *>(
            std::realloc(u->names, static_cast<size_t>(u->count + 1) * sizeof *u->names));
        char *copy = ::strdup(line + 1);
        if (more == nullptr || copy == nullptr) {
            std::free(copy);
            u->names = more != nullptr ? more : u->names;
            return;
        }
        u->names = more;
        u->names[u->count++] = {copy, line[0] == '+', false};
        return;
    }
    u->auth = u->auth || verbIs(line, "AUTH");
    u->rest = u->rest || verbIs(line, "REST");
    // a checksum command hashes the file of the transfer before it again (verify.cpp)
    if (readsBack(line) && u->count > 0) {
        u->names[u->count - 1].verified = true;
        u->sums = true;
    }
}

// Returns true when a and b name the same file: the same last part, in the same directory.
static bool sameName(const char *a, const char *b) {
    const char *baseA = std::strrchr(a, '/');
    const char *baseB = std::strrchr(b, '/');
    size_t dirA = baseA != nullptr ? static_cast<size_t>(baseA - a) + 1 : 0;
    size_t dirB = baseB != nullptr ? static_cast<size_t>(baseB - b) + 1 : 0;
    if (std::strcmp(a + dirA, b + dirB) != 0)
        return false;
    char da[4096], db[4096];
    std::snprintf(da, sizeof da, "%.*s.", static_cast<int>(dirA), a);
    std::snprintf(db, sizeof db, "%.*s.", static_cast<int>(dirB), b);
    struct stat sa, sb;
    return ::stat(da, &sa) == 0 && ::stat(db, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Grants a command file that is a FIFO its read at its turn. Its lines are not known before:
// the local names they announce are refused.
static void grantFifo(const char *name) {
    sandboxGrant(Use::COMMAND_FILE, name);
}

// Grants what the TLS context reads, as tlsfiles names it.
static void grantTlsFile(const char *path, bool directory, void *) {
    sandboxGrant(directory ? Use::TLS_DIR : Use::TLS_FILE, path);
}

// Opens the command files and loads OpenSSL where the run will need them, grants the script's
// names what it does with them, and makes the confinement; returns what the report's start
// line says of it.
static const char *planConfinement(int argc, char **argv) {
    const char *off = sandboxOff();
    if (off != nullptr)
        return off;
    openCommandFiles(argc, argv, grantFifo);
    ScriptUses uses;
    eachScriptLine(argc, argv, noteUse, &uses);
    bool atomic = atomicOn();
    for (int i = 0; i < uses.count; ++i) {
        const ScriptUses::Name &n = uses.names[i];
        if (!n.upload) {
            sandboxGrant(atomic ? Use::ATOMIC_TARGET : Use::DOWNLOAD_TARGET, n.path);
            // a staged file is opened read-write when any checksum may read it back
            if (atomic && uses.sums)
                sandboxGrant(Use::VERIFIED_ATOMIC, n.path);
            else if (n.verified)
                sandboxGrant(Use::VERIFIED_DOWNLOAD, n.path);
            if (atomic && uses.rest)
                sandboxGrant(Use::RESUMED_ATOMIC, n.path);
            continue;
        }
        sandboxGrant(Use::UPLOAD_SOURCE, n.path);
        // a source that a download before it makes, or replaces, is a new file then
        struct stat st;
        for (int j = 0; j < i; ++j)
            if (!uses.names[j].upload && sameName(uses.names[j].path, n.path) &&
                (atomic || ::stat(n.path, &st) != 0))
                sandboxGrant(Use::UPLOAD_LATER, n.path);
    }
    // OpenSSL is loaded now when the run may need it: its libraries cannot be opened later.
    bool tls = uses.auth || std::strncmp(argv[1], "ftps://", 7) == 0 || tlsSettingsSet();
    if (tls) {
        prepareTls();
        nov::tlsfiles(grantTlsFile, nullptr);
    }
    atomicReadBack(uses.sums);
    if (reporting() || uses.sums)
        nov::tlsload(); // the report's digest, the checksums
    for (int i = 0; i < uses.count; ++i)
        std::free(const_cast<char *>(uses.names[i].path));
    std::free(uses.names);
    return sandboxPrepare();
}

// velkftp --check address port timeout [command ...]: the arguments and command files read as
// a run reads them, judged, nothing sent; returns 0, or 30 when an error was found.
static int16_t check(int argc, char **argv, bool strict, int skip) {
    checkNumbers(argv[2], argv[3]);
    bool implicitTls = std::strncmp(argv[1], "ftps://", 7) == 0;
    checkBegin(implicitTls, strict);
    checkFailed(checkTlsSettings());
    if (implicitTls)
        warnTrustStore(); // TLS starts before the greeting
    // what the run would refuse before it connects
    for (int arg = 4; arg < argc; ++arg) {
        checkAtArgument(arg + skip);
        checkFailed(refuseLineBreak(arg, argv[arg]));
    }
    for (int arg = 4; arg < argc; ++arg) {
        checkAtArgument(arg + skip); // as the shell counts them, --check being the first
        const char *s = argv[arg];
        if (s[0] == '!')
            readCommandFile(s + 1);
        else
            processCommand(s);
    }
    return checkEnd();
}

int16_t velkftp(int argc, char **argv) {
    // --strict --check as well as --check --strict: never a session with a host named --strict
    bool strictFirst =
        argc >= 3 && std::strcmp(argv[1], "--strict") == 0 && std::strcmp(argv[2], "--check") == 0;
    if (argc >= 2 && (std::strcmp(argv[1], "--check") == 0 || strictFirst)) {
        bool strict = argc >= 3 && std::strcmp(argv[2], "--strict") == 0;
        strict = strict || strictFirst;
        int skip = strict ? 2 : 1;
        if (argc >= 4 + skip)
            return check(argc - skip, argv + skip, strict, skip);
        // never a session with a host named --check
        say("velkftp %s - unattended scripted FTP client\r\n", VELKFTP_VERSION);
        usage();
        return ST_NO_STACK;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        say("velkftp %s\n", VELKFTP_VERSION);
        return ST_OK;
    }
    say("velkftp %s - unattended scripted FTP client\r\n", VELKFTP_VERSION);
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        usage();
        for (const char *line : helpLines)
            say("%s", line);
        return ST_OK;
    }
    if (argc < 4) {
        usage();
        return ST_NO_STACK;
    }
    checkNumbers(argv[2], argv[3]);
    timeout = static_cast<int16_t>(low16(argv[3]));
    say("IP=[%s], PORT=[%s] TIMEOUT=[%d]\r\n", argv[1], argv[2], timeout);
    // a report that was asked for and cannot be made ends the run before anything is sent
    int16_t status = reportOpen();
    if (status != ST_OK)
        return status;
    const char *confinement = planConfinement(argc, argv);
    reportStart(argv[1], low16(argv[2]), timeout, confinement);
    status = session(argc, argv);
    // The end line comes last, once the transcript is out: a run killed while its last output
    // stalls must not leave a report that says how it would have ended.
    consoleFlush();
    reportEnd(status, tlsBroke);
    return status;
}

// The run after its arguments: returns its status.
static int16_t session(int argc, char **argv) {
    say("Checking for TCP/IP stack...\r\n");
    if (nov::loaded() == 0) {
        say("Novell TCP/IP stack not loaded!\r\n");
        return ST_NO_STACK;
    }
    // ftps:// asks for TLS before the greeting, and for protected data from the start.
    bool implicitTls = std::strncmp(argv[1], "ftps://", 7) == 0;
    const char *host = implicitTls ? implicitHost(argv[1] + 7) : argv[1];
    tlsPolicy.serverName = certificateName(host);
    // settings that are set and unusable fail before anything goes on the wire
    int16_t unusable = checkTlsSettings();
    for (int arg = 4; arg < argc && unusable == ST_OK; ++arg)
        unusable = refuseLineBreak(arg, argv[arg]);
    if (unusable != ST_OK)
        return unusable;
    uint16_t port = low16(argv[2]);
    controlSocket = connectSocket(host, port);
    if (controlSocket < 0) {
        say("Error connecting to control socket.\r\n");
        hintAddressPort(host, implicitTls);
        return ST_CONTROL_CONNECT;
    }
    controlState = 1;
    keepControlAlive();
    int16_t error = ST_OK;
    // The confinement, before the first byte from the server is read. What it would refuse
    // came first: the arguments and the command files (opened by planConfinement, read through
    // those descriptors), the report (open, its start line written: localtime_r has read the
    // zone file), the name resolved (NSS, /etc/hosts, the resolver: the data connections go to
    // this peer's address, by number), and, when the run may use TLS, OpenSSL (its libraries,
    // openssl.cnf, the trust store's file, the client certificate and key; the hashed
    // directory stays readable, as OpenSSL reads it at each verification). Nothing sets a
    // locale (strerror reads no catalogue in the C locale) or calls getpwuid (NSS would open
    // /etc/passwd and load modules): whatever comes to need either must do it before this.
    if (const char *why = sandboxApply()) {
        warn("cannot confine the run: %s; VELKFTP_SANDBOX=0 runs it unconfined", why);
        error = ST_NO_STACK;
    }
    if (error == ST_OK && implicitTls) {
        tlsPolicy.protectData = true;
        error = startControlTls(); // its line says why it failed
    }
    if (error == ST_OK) {
        say("Waiting for connect message...\r\n");
        error = readControlLine();
        if (error != ST_OK) {
            say("Failed to get FTP connect message!\r\n");
            if (port == 990 && !implicitTls && error == ST_REPLY_SHORT)
                warn("hint: port 990 is usually implicit FTPS, where TLS starts before the "
                     "greeting: write the address as ftps://%s",
                     host);
        }
    }
    if (error == ST_OK) {
        say("Server ready!\r\n");
        for (int arg = 4; arg < argc && error == ST_OK; ++arg) {
            const char *s = argv[arg];
            error = s[0] == '!' ? readCommandFile(s + 1) : processCommand(s);
        }
    }
    tlsBroke = nov::tlsbroken();
    shutdownState();
    say("Exiting with errorlevel %d.\r\n", error);
    return error;
}

void resetRun() {
    resetConnections();
    resetPendingTransfer();
    resetControl();
    resetSecure();
    resetSandbox();
    atomicReadBack(true);
    resetCommandFiles();
    nov::soerrno = 0;
}
