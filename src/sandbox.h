// The run's confinement, applied once the control connection is made and before the greeting
// is read: Landlock keeps the file system to the names the script uses (and, where the kernel
// offers it, refuses bind, signals to other processes and abstract UNIX sockets); a seccomp
// filter ends the process (SIGSYS) at any system call a run never makes after that point.
//
// For whoever adds a system call or a local file to a run: the two tables in sandbox.cpp,
// `syscalls` (one entry a call, with the path that needs it) and `grants` (what each Use of a
// local name may do, with the code that does it), are the one place to extend; the driver's
// planConfinement() decides which names get which Use. Run the whole suite: a missing call
// ends a test's run with SIGSYS, and the kernel's log names it (dmesg: "audit: type=1326 ...
// exe=".../velkftp" sig=31 ... syscall=N", N in asm/unistd_64.h); a missing grant makes its
// open fail with EACCES.
#ifndef VELKFTP_SANDBOX_H
#define VELKFTP_SANDBOX_H

// What the run does with a local name; each has its row in `grants`.
enum class Use {
    COMMAND_FILE,      // !name that is a FIFO, opened at its turn: read
    UPLOAD_SOURCE,     // +name, existing: read
    UPLOAD_LATER,      // +name the run downloads first: read in its directory
    DOWNLOAD_TARGET,   // -name: write, truncate it, or create it in its directory when new
    ATOMIC_TARGET,     // -name with VELKFTP_ATOMIC=1: a new file put in place in its directory
                       // (a FIFO or a device: written in place)
    RESUMED_ATOMIC,    // -name after REST with VELKFTP_ATOMIC=1: the first bytes copied from it
    VERIFIED_DOWNLOAD, // -name whose checksum the script asks for: read back
    VERIFIED_ATOMIC,   // the same with VELKFTP_ATOMIC=1: read back in its directory
    TLS_FILE,          // the trust store's file, the client certificate and key: read
    TLS_DIR,           // the trust store's hashed directory, read at each verification
};

// Makes the runs of this process confine themselves (main's; tests that drive a run in their
// own process do not).
void sandboxEnable();
// Returns null when the run is to be confined, else what the report's start line says:
// "off" (VELKFTP_SANDBOX=0, or not enabled), "off in a sanitizer build" (their leak check
// traces the process from a thread of its own, which the filter would end).
const char *sandboxOff();
// Notes that path is used as use says. A row on the name itself grants nothing to a name that
// does not exist when the rules are made: its open then fails as it would have anyway.
void sandboxGrant(Use use, const char *path);
// Makes the Landlock ruleset and the seccomp filter from the grants; returns what the run will
// be confined with, as the report's start line says it ("landlock ABI 6, seccomp", "seccomp;
// no landlock", "off"). Nothing is applied yet.
const char *sandboxPrepare();
// Returns null once what sandboxPrepare made is applied to the process, else the reason it
// could not be: the run must then end, as it may not go on less confined than it said.
const char *sandboxApply();

// Returns true when the confinement, not the file's permissions, refused an open of path that
// failed with e: Landlock is applied, and access(2), which it leaves alone, grants what the
// open asked (write: of path, or of its directory when path does not exist yet).
bool sandboxRefused(const char *path, int e, bool write);
// The hint that goes with such a refusal.
extern const char sandboxHint[];

// For tests: the layers sandboxPrepare makes (both by default), the highest Landlock ABI it
// uses (as an older kernel would offer), and the state of a fresh run.
void sandboxLayers(bool landlock, bool seccomp, int maxAbi = 1000);
void resetSandbox();

#endif
