// FTPS as the script asks for it: the replies to AUTH, PROT and CCC, implicit TLS, and the
// handshakes of protected data connections. Every command still comes from the script.
#ifndef VELKFTP_SECURE_H
#define VELKFTP_SECURE_H

#include <cstdint>

#include "verbs.h"

// What the TLS of a run is held to.
struct TlsPolicy {
    // The name the server's certificates must carry: the address argument, less any ftps://
    // and brackets.
    const char *serverName;
    // Every data connection opened from here on is protected (PROT P, AUTH SSL, ftps://).
    bool protectData;
};
extern TlsPolicy tlsPolicy;

// Carries out what the command in flight asked of TLS (asked) when its final reply, code,
// accepts it; returns 0, or the status of a failed start or end of TLS (24 to 27).
int16_t tlsReply(Ask asked, int16_t code);
// Returns 0 when no TLS setting is set or the ones set can be used; else 27 after saying why,
// before anything goes on the wire.
int16_t checkTlsSettings();
// Returns true when a TLS setting (VELKFTP_TLS_CERT, _KEY, _PIN) is set.
bool tlsSettingsSet();
// Makes the TLS context now, for a run that may start TLS and is about to be confined: OpenSSL
// loaded, its configuration and the trust store's file read, the client certificate and key
// loaded. A failure is left for the run to meet where it met it before.
void prepareTls();
// Warns, once a run, when an OpenSSL trust-store setting names nothing it can read: OpenSSL
// passes over it in silence, and the failure then looks like an untrusted server. A check
// counts it an error.
void warnTrustStore();
// Returns 0 once the control connection is protected, else 24, 25 or 27.
int16_t startControlTls();
// Protects the data connection of a transfer that starts, when data is protected; returns 0,
// or 25, 26 or 27 with the data connection reset.
int16_t protectTransfer();
// Puts the TLS policy back to a fresh run's (for tests).
void resetSecure();

#endif
