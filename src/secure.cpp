// FTPS as the script asks for it. Only the reply that settles a command carries out what it
// asked; the handshakes themselves are the layer's.
#include "secure.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "connect.h"
#include "console.h"
#include "net/nov.h"
#include "status.h"

TlsPolicy tlsPolicy;

namespace {

bool configured;
bool trustChecked; // the trust-store settings were looked at

// Returns the environment's value of name, null when unset or empty.
const char *setting(const char *name) {
    const char *v = std::getenv(name);
    return v != nullptr && v[0] != '\0' ? v : nullptr;
}

// Hands the TLS settings to the layer, once a run.
void configure() {
    if (configured)
        return;
    // a pin list that is set counts even when empty: "$OLD;$NEW" of two unset names must not
    // turn pinning off
    nov::tlsconfig(setting("VELKFTP_TLS_CERT"), setting("VELKFTP_TLS_KEY"),
                   std::getenv("VELKFTP_TLS_PIN"));
    configured = true;
}

// Shows the form of a pin when an item of pins lacks its sha256// prefix.
void hintPins(const char *pins) {
    for (const char *p = pins; p != nullptr && *p != '\0';) {
        p += std::strspn(p, " ;");
        size_t n = std::strcspn(p, ";");
        if (n > 0 && std::strncmp(p, "sha256//", 8) != 0) {
            warn("hint: a pin is sha256// and the base64 of the SHA-256 of the server's public "
                 "key, 44 characters, such as "
                 "sha256//gAh1CfPwFhWWgXmgnXVMywzxe84jH9COpVS6StQJMBU=; velkftp(1) shows how "
                 "to get it");
            return;
        }
        p += n;
    }
}

} // namespace

void warnTrustStore() {
    if (trustChecked)
        return;
    trustChecked = true;
    // a check counts it an error: a store that trusted the server would not be set aside
    const char *kind = consoleMuted() ? "error" : "warning";
    const char *then = consoleMuted() ? ", and the run would end with 25 unless the system's "
                                        "store trusts the server"
                                      : "";
    const char *file = setting("SSL_CERT_FILE");
    struct stat st;
    if (file != nullptr &&
        (::stat(file, &st) != 0 || !S_ISREG(st.st_mode) || ::access(file, R_OK) != 0))
        warn("%s: SSL_CERT_FILE [%s] is not a readable file; OpenSSL ignores it%s", kind, file,
             then);
    const char *dir = setting("SSL_CERT_DIR");
    if (dir != nullptr &&
        (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || ::access(dir, R_OK | X_OK) != 0))
        warn("%s: SSL_CERT_DIR [%s] is not a readable directory; OpenSSL ignores it%s", kind, dir,
             then);
}

namespace {

// Returns the status of a failed start of TLS after printing its line; prefix names the
// connection, except for local settings, whose text names what cannot be used.
int16_t tlsFailure(const char *prefix, int16_t status) {
    if (nov::soerrno == nov::NOV_ETLSLOCAL) {
        say("%s\r\n", nov::tlsreason());
        return ST_TLS_LOCAL;
    }
    say("%s%s\r\n", prefix, nov::tlsreason());
    if (nov::soerrno != nov::NOV_ETLSTRUST)
        return status;
    const char *names = nov::tlscertnames();
    if (std::strstr(nov::tlsreason(), "mismatch") != nullptr && names[0] != '\0')
        warn("hint: the certificate is made out to %s; the address argument must be one of "
             "them (or pin the key with VELKFTP_TLS_PIN)",
             names);
    return ST_TLS_TRUST;
}

// Returns 0 once TLS has ended on the control connection, else 24.
int16_t stopControlTls() {
    if (nov::sotlsstop(controlSocket, timeout) != 0) {
        say("TLS negotiation failed: %s\r\n", nov::tlsreason());
        return ST_TLS_CONTROL;
    }
    say("TLS ended on the control connection.\r\n");
    return ST_OK;
}

} // namespace

int16_t tlsReply(Ask asked, int16_t code) {
    // A script that asks for protection must never go on without it: any other answer that
    // lets it go on would send the password, or the files, in clear text.
    if (asked == Ask::AUTH || asked == Ask::AUTH_PROTECTED) {
        if (code != 234) {
            say("TLS negotiation failed: the server answered AUTH with %d, not 234\r\n", code);
            return ST_TLS_CONTROL;
        }
        int16_t status = startControlTls();
        if (status == ST_OK && asked == Ask::AUTH_PROTECTED)
            tlsPolicy.protectData = true;
        return status;
    }
    if (asked == Ask::PROT_P && code != 200) {
        say("TLS negotiation failed on data socket: the server answered PROT P with %d, not "
            "200\r\n",
            code);
        return ST_TLS_DATA;
    }
    if (code == 200 && (asked == Ask::PROT_P || asked == Ask::PROT_C))
        tlsPolicy.protectData = asked == Ask::PROT_P;
    // a clear connection has no TLS to end
    if (code == 200 && asked == Ask::CCC && nov::sotlsinfo(controlSocket, false) != nullptr)
        return stopControlTls();
    return ST_OK;
}

bool tlsSettingsSet() {
    return setting("VELKFTP_TLS_CERT") != nullptr || setting("VELKFTP_TLS_KEY") != nullptr ||
           std::getenv("VELKFTP_TLS_PIN") != nullptr;
}

void prepareTls() {
    configure();
    int16_t e = nov::soerrno;
    nov::tlsprepare();
    nov::soerrno = e;
}

int16_t checkTlsSettings() {
    const char *pins = std::getenv("VELKFTP_TLS_PIN");
    if (!tlsSettingsSet())
        return ST_OK;
    hintPins(pins);
    configure();
    if (nov::tlsprepare() != 0) {
        say("%s\r\n", nov::tlsreason());
        return ST_TLS_LOCAL;
    }
    return ST_OK;
}

int16_t startControlTls() {
    warnTrustStore();
    configure();
    if (nov::sotlsstart(controlSocket, tlsPolicy.serverName, false, timeout) != 0)
        return tlsFailure("TLS negotiation failed: ", ST_TLS_CONTROL);
    say("TLS started: %s, %s for [%s].\r\n", nov::sotlsinfo(controlSocket, true),
        nov::sotlspinned(controlSocket) ? "public key pinned" : "certificate verified",
        tlsPolicy.serverName);
    return ST_OK;
}

int16_t protectTransfer() {
    if (!tlsPolicy.protectData || dataState == 0)
        return ST_OK;
    if (nov::sotlsstart(dataSocket, tlsPolicy.serverName, true, timeout) != 0) {
        int16_t status = tlsFailure("TLS negotiation failed on data socket: ", ST_TLS_DATA);
        // the server must not take a half-opened data connection for a finished one
        endData(false);
        return status;
    }
    say("Data connection protected: %s, %s.\r\n", nov::sotlsinfo(dataSocket, false),
        nov::sotlsresumed(dataSocket) ? "session reused" : "new session");
    return ST_OK;
}

void resetSecure() {
    tlsPolicy = {nullptr, false};
    configured = trustChecked = false;
}
