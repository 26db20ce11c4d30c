// The TLS context every connection shares: trust store, pins, client certificate and key, the
// sessions data connections resume, and the reason of the last failure.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "net/layer.h"
#include "net/tls.h"

namespace nov {

TlsContext tlsContext;

namespace {

char reason[320];
bool broken;         // the last failure was the connection's: a time-out, a close or a reset
char certNames[320]; // the names of the certificate that the last handshake found misnamed

// Appends text to certNames, its printable bytes alone, with ", " before all but the first.
void addName(const char *text, size_t n) {
    size_t at = std::strlen(certNames);
    if (at > 0 && at + 2 < sizeof certNames) {
        std::memcpy(certNames + at, ", ", 2);
        at += 2;
    }
    for (size_t i = 0; i < n && at < sizeof certNames - 1; ++i)
        certNames[at++] = (text[i] >= 32 && text[i] <= 126) ? text[i] : '?';
    certNames[at] = '\0';
}

// Sets certNames to the DNS names and IP addresses that cert is made out to.
void noteNames(X509 *cert) {
    certNames[0] = '\0';
    auto *names = static_cast<GENERAL_NAMES *>(
        ossl.X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (names == nullptr)
        return;
    auto *stack = reinterpret_cast<OPENSSL_STACK *>(names);
    for (int i = 0; i < ossl.OPENSSL_sk_num(stack); ++i) {
        auto *n = static_cast<GENERAL_NAME *>(ossl.OPENSSL_sk_value(stack, i));
        if (n->type == GEN_DNS) {
            addName(reinterpret_cast<const char *>(ossl.ASN1_STRING_get0_data(n->d.dNSName)),
                    static_cast<size_t>(ossl.ASN1_STRING_length(n->d.dNSName)));
        } else if (n->type == GEN_IPADD) {
            char text[INET6_ADDRSTRLEN] = "";
            int len = ossl.ASN1_STRING_length(n->d.iPAddress);
            const unsigned char *a = ossl.ASN1_STRING_get0_data(n->d.iPAddress);
            if (len == 4 || len == 16)
                ::inet_ntop(len == 4 ? AF_INET : AF_INET6, a, text, sizeof text);
            addName(text, std::strlen(text));
        }
    }
    ossl.GENERAL_NAMES_free(names);
}

// Appends the printable bytes of text to reason, the rest as '?'.
void addReason(const char *text) {
    size_t n = std::strlen(reason);
    for (; *text != '\0' && n < sizeof reason - 1; ++text)
        reason[n++] = (*text >= 32 && *text <= 126) ? *text : '?';
    reason[n] = '\0';
}

// Nothing may prompt for a passphrase in an unattended run: an encrypted key is unusable.
int noPassphrase(char *, int, int, void *) {
    return 0;
}

// Returns true when path is a regular file that can be opened for reading; false with reason
// set to what names it. The open never waits, as a FIFO's would for a writer.
bool readable(const char *what, const char *path) {
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        setReason(what, path, "] cannot be used: ", std::strerror(errno));
        return false;
    }
    struct stat st;
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular)
        setReason(what, path, "] cannot be used: not a regular file");
    return regular;
}

} // namespace

void setReason(const char *a, const char *b, const char *c, const char *d) {
    const char *parts[] = {a, b, c, d};
    reason[0] = '\0';
    broken = false;
    for (const char *t : parts)
        if (t != nullptr)
            addReason(t);
}

const char *queuedReason(const char *fallback) {
    unsigned long e = ossl.ERR_peek_error();
    const char *text = e != 0 ? ossl.ERR_reason_error_string(e) : nullptr;
    return text != nullptr ? text : fallback;
}

const char *tlsreason() {
    return reason;
}

void setBrokenReason(const char *text) {
    setReason(text);
    broken = true;
}

bool tlsbroken() {
    return broken;
}

void forgetCertNames() {
    certNames[0] = '\0';
}

const char *tlscertnames() {
    return certNames;
}

void tlsconfig(const char *cert, const char *key, const char *pinList) {
    tlsContext.configure(cert, key, pinList);
}

int16_t tlsprepare() {
    return tlsContext.get() != nullptr ? 0 : fail(NOV_ETLSLOCAL);
}

int16_t tlsload() {
    const char *why = nullptr;
    return osslLoad(&why) ? 0 : -1;
}

void tlsfiles(void (*each)(const char *, bool, void *), void *arg) {
    if (tlsload() != 0)
        return;
    // as SSL_CTX_set_default_verify_paths reads them: the setting, else the default
    const char *file = std::getenv(ossl.X509_get_default_cert_file_env());
    each(file != nullptr ? file : ossl.X509_get_default_cert_file(), false, arg);
    const char *dirs = std::getenv(ossl.X509_get_default_cert_dir_env());
    if (dirs == nullptr)
        dirs = ossl.X509_get_default_cert_dir();
    // a list, separated by ':'
    for (const char *p = dirs; *p != '\0';) {
        size_t n = std::strcspn(p, ":");
        char dir[4096];
        if (n > 0 && n < sizeof dir) {
            std::memcpy(dir, p, n);
            dir[n] = '\0';
            each(dir, true, arg);
        }
        p += n + (p[n] == ':' ? 1 : 0);
    }
    tlsContext.files(each, arg);
}

void TlsContext::files(void (*each)(const char *, bool, void *), void *arg) const {
    if (certFile_ != nullptr)
        each(certFile_, false, arg);
    if (keyFile_ != nullptr)
        each(keyFile_, false, arg);
}

void TlsContext::configure(const char *certFile, const char *keyFile, const char *pins) {
    certFile_ = certFile;
    keyFile_ = keyFile;
    pinText_ = pins;
}

// Returns true when cert's public key matches one of the pins.
bool TlsContext::pinMatches(X509 *cert) {
    unsigned char *der = nullptr;
    int len = ossl.i2d_X509_PUBKEY(ossl.X509_get_X509_PUBKEY(cert), &der);
    if (len <= 0)
        return false;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    bool ok =
        ossl.EVP_Digest(der, static_cast<size_t>(len), md, &mdLen, ossl.EVP_sha256(), nullptr) == 1;
    ossl.CRYPTO_free(der, OPENSSL_FILE, OPENSSL_LINE);
    for (int i = 0; ok && i < npins_; ++i)
        if (mdLen == PINLEN && std::memcmp(md, pins_[i], PINLEN) == 0)
            return true;
    return false;
}

// Returns OpenSSL's verdict on one certificate of the chain. With pins, the server's own key
// decides, whatever the chain and the name say; the connection learns how it went.
int TlsContext::verifyPeer(int ok, X509_STORE_CTX *x) {
    TlsContext &self = tlsContext;
    int err = ossl.X509_STORE_CTX_get_error(x);
    if (!ok && (err == X509_V_ERR_HOSTNAME_MISMATCH || err == X509_V_ERR_IP_ADDRESS_MISMATCH)) {
        if (X509 *cert = ossl.X509_STORE_CTX_get_current_cert(x))
            noteNames(cert);
    }
    if (self.npins_ == 0)
        return ok;
    if (ossl.X509_STORE_CTX_get_error_depth(x) > 0)
        return 1;
    auto *ssl = static_cast<SSL *>(
        ossl.X509_STORE_CTX_get_ex_data(x, ossl.SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto *conn =
        ssl != nullptr ? static_cast<TlsTransport *>(ossl.SSL_get_ex_data(ssl, 0)) : nullptr;
    X509 *cert = ossl.X509_STORE_CTX_get_current_cert(x);
    bool matched = cert != nullptr && self.pinMatches(cert);
    if (conn != nullptr)
        conn->notePin(matched ? PinOutcome::MATCHED : PinOutcome::MISSED);
    ossl.X509_STORE_CTX_set_error(x, matched ? X509_V_OK : X509_V_ERR_APPLICATION_VERIFICATION);
    return matched ? 1 : 0;
}

// Keeps the newest sessions. With TLS 1.3 they arrive after the handshake, and a ticket is good
// for one resumption: a connection that resumed and then ends before it reads its fresh tickets
// (an empty upload) leaves a spent one, and the next connection takes an older ticket.
int TlsContext::keepSession(SSL *, SSL_SESSION *session) {
    TlsContext &self = tlsContext;
    if (self.kept_[0] != nullptr)
        ossl.SSL_SESSION_free(self.kept_[0]);
    for (int i = 1; i < KEPT; ++i)
        self.kept_[i - 1] = self.kept_[i];
    self.kept_[KEPT - 1] = session;
    return 1;
}

SSL_SESSION *TlsContext::resumable() {
    for (int i = KEPT - 1; i >= 0; --i)
        if (kept_[i] != nullptr && ossl.SSL_SESSION_is_resumable(kept_[i]) == 1)
            return kept_[i];
    return nullptr;
}

// Records the supported_groups of the first ClientHello that a control connection sends.
void TlsContext::watchHello(int write, int, int type, const void *buf, size_t len, SSL *, void *) {
    TlsContext &self = tlsContext;
    const auto *b = static_cast<const unsigned char *>(buf);
    if (!write || type != SSL3_RT_HANDSHAKE || len < 4 || b[0] != SSL3_MT_CLIENT_HELLO ||
        self.noffered_ != 0)
        return;
    auto u16 = [b](size_t at) { return static_cast<size_t>(b[at] << 8 | b[at + 1]); };
    size_t p = 4 + 2 + 32; // type and length, version, random
    if (p >= len)
        return;
    p += 1 + b[p]; // session id
    if (p + 2 > len)
        return;
    p += 2 + u16(p); // cipher suites
    if (p >= len)
        return;
    p += 1 + b[p]; // compression methods
    if (p + 2 > len)
        return;
    size_t end = p + 2 + u16(p);
    if (end > len)
        end = len;
    for (p += 2; p + 4 <= end; p += 4 + u16(p + 2)) {
        if (u16(p) != TLSEXT_TYPE_supported_groups || p + 6 > end)
            continue;
        size_t n = u16(p + 4) / 2;
        for (size_t i = 0; i < n && p + 8 + 2 * i <= end && self.noffered_ < MAXGROUPS; ++i)
            self.offered_[self.noffered_++] = static_cast<uint16_t>(u16(p + 6 + 2 * i));
        return;
    }
}

void TlsContext::watchGroups(SSL *ssl) {
    noffered_ = 0;
    ossl.SSL_set_msg_callback(ssl, watchHello);
}

void TlsContext::noteGroup(SSL *ssl) {
    ossl.SSL_set_msg_callback(ssl, nullptr);
    long nid = ossl.SSL_ctrl(ssl, SSL_CTRL_GET_NEGOTIATED_GROUP, 0, nullptr);
    group_ = nid > 0 ? static_cast<int>(nid) : 0;
}

void TlsContext::offerGroupFirst(SSL *ssl) {
    const char *first = group_ != 0 ? ossl.SSL_group_to_name(ssl, group_) : nullptr;
    if (first == nullptr || noffered_ < 2)
        return;
    // A server that takes only some groups answers a key share of another with a
    // HelloRetryRequest: a round trip and a key made in vain, on every data connection.
    char list[MAXGROUPS * 32];
    size_t at = 0;
    bool moved = false; // the agreed group was not the first offered
    for (int i = -1; i < noffered_; ++i) {
        const char *name =
            i < 0 ? first : ossl.SSL_group_to_name(ssl, TLSEXT_nid_unknown | offered_[i]);
        if (name == nullptr || (i >= 0 && std::strcmp(name, first) == 0)) {
            moved = moved || i > 0;
            continue;
        }
        size_t n = std::strlen(name);
        if (at + n + 2 > sizeof list)
            return;
        if (at > 0)
            list[at++] = ':';
        std::memcpy(list + at, name, n);
        at += n;
    }
    list[at] = '\0';
    // the configured order stays when OpenSSL refuses the new one
    if (moved)
        ossl.SSL_ctrl(ssl, SSL_CTRL_SET_GROUPS_LIST, 0, list);
}

// Returns true after storing the pins of the pin text; false with reason set for a malformed
// one, too many, or a list that is set and holds none: that must never turn pinning off.
bool TlsContext::parsePins() {
    npins_ = 0;
    if (pinText_ == nullptr)
        return true;
    const char *p = pinText_;
    while (*p != '\0') {
        while (*p == ' ' || *p == ';')
            ++p;
        const char *end = p;
        while (*end != '\0' && *end != ';')
            ++end;
        const char *last = end;
        while (last > p && last[-1] == ' ')
            --last;
        if (last == p)
            break;
        size_t n = static_cast<size_t>(last - p);
        char item[128];
        if (npins_ == MAXPINS) {
            setReason("VELKFTP_TLS_PIN cannot be used: it holds more than 16 pins");
            return false;
        }
        bool ok = n < sizeof item && n == 8 + 44 && std::strncmp(p, "sha256//", 8) == 0;
        if (n < sizeof item) {
            std::memcpy(item, p, n);
            item[n] = '\0';
        } else {
            std::memcpy(item, p, sizeof item - 4);
            std::strcpy(item + sizeof item - 4, "...");
        }
        unsigned char raw[48];
        // 44 characters of base64, the last one '=', hold exactly 32 bytes
        if (ok && (item[51] != '=' || item[50] == '=' ||
                   ossl.EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char *>(item + 8),
                                        44) != 33))
            ok = false;
        if (!ok) {
            setReason("VELKFTP_TLS_PIN cannot be used: [", item, "] is not sha256//<base64>");
            return false;
        }
        std::memcpy(pins_[npins_++], raw, PINLEN);
        p = end;
    }
    if (npins_ == 0) {
        setReason("VELKFTP_TLS_PIN cannot be used: it holds no pins");
        return false;
    }
    return true;
}

// Returns true once c holds the client certificate and key; false with reason set.
bool TlsContext::loadClientCert(SSL_CTX *c) {
    const char *certWhat = "TLS client certificate [";
    const char *keyWhat = "TLS client key [";
    if (certFile_ == nullptr) {
        if (keyFile_ == nullptr)
            return true;
        setReason(keyWhat, keyFile_, "] cannot be used: no client certificate is set");
        return false;
    }
    const char *key = keyFile_ != nullptr ? keyFile_ : certFile_;
    if (!readable(certWhat, certFile_) || !readable(keyWhat, key))
        return false;
    if (ossl.SSL_CTX_use_certificate_chain_file(c, certFile_) != 1) {
        setReason(certWhat, certFile_, "] cannot be used: ", queuedReason("not a PEM certificate"));
        return false;
    }
    ossl.ERR_clear_error();
    if (ossl.SSL_CTX_use_PrivateKey_file(c, key, SSL_FILETYPE_PEM) != 1) {
        setReason(keyWhat, key, "] cannot be used: ", queuedReason("not a PEM key"));
        return false;
    }
    if (ossl.SSL_CTX_check_private_key(c) != 1) {
        setReason(keyWhat, key, "] cannot be used: it does not match the certificate");
        return false;
    }
    return true;
}

SSL_CTX *TlsContext::get() {
    if (ctx_ != nullptr)
        return ctx_;
    const char *why = nullptr;
    if (!osslLoad(&why)) {
        setReason("TLS cannot start: ", why);
        return nullptr;
    }
    ossl.ERR_clear_error();
    if (!parsePins())
        return nullptr;
    SSL_CTX *c = ossl.SSL_CTX_new(ossl.TLS_client_method());
    if (c == nullptr) {
        setReason("TLS cannot start: ", queuedReason("out of memory"));
        return nullptr;
    }
    ossl.SSL_CTX_ctrl(c, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    // Many servers end a data connection without close_notify: the end of the stream is then
    // the end, and the reply on the protected control connection proves the file whole.
    ossl.SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    ossl.SSL_CTX_ctrl(c, SSL_CTRL_MODE,
                      SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER, nullptr);
    ossl.SSL_CTX_set_default_read_buffer_len(c, TLS_READAHEAD);
    ossl.SSL_CTX_set_verify(c, SSL_VERIFY_PEER, verifyPeer);
    ossl.SSL_CTX_set_default_verify_paths(c);
    // A certificate of the trust store is an anchor even when no self-signed root stands above
    // it (as curl has it): a server's own certificate, signed by a CA, is trusted when given
    // alone. Verification, and the name checks, stay as they are.
    ossl.X509_VERIFY_PARAM_set_flags(ossl.SSL_CTX_get0_param(c), X509_V_FLAG_PARTIAL_CHAIN);
    ossl.SSL_CTX_ctrl(c, SSL_CTRL_SET_SESS_CACHE_MODE,
                      SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE, nullptr);
    ossl.SSL_CTX_sess_set_new_cb(c, keepSession);
    ossl.SSL_CTX_set_default_passwd_cb(c, noPassphrase);
    if (!loadClientCert(c)) {
        ossl.SSL_CTX_free(c);
        return nullptr;
    }
    ctx_ = c;
    return ctx_;
}

} // namespace nov
