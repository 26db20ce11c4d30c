// OpenSSL as the TLS transport calls it: through a table of its functions, filled when TLS first
// starts, so that a run without TLS never loads the libraries (they cost every start about a
// millisecond and 2 MiB of resident memory). A build that links OpenSSL itself (the static one)
// fills the table at link time. Include this after nothing else of OpenSSL's, and only in the
// transport: from here on the names below call through the table.
#ifndef VELKFTP_NET_OPENSSL_H
#define VELKFTP_NET_OPENSSL_H

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

static_assert(OPENSSL_VERSION_MAJOR == 3, "the table is loaded from libssl.so.3");

// Every function the transport calls, after OpenSSL's own macros have had their say.
#define VELKFTP_OSSL_FUNCS(X) \
    X(SSL_read) X(SSL_write) X(SSL_get_error) X(SSL_pending) X(SSL_has_pending) \
    X(SSL_get_shutdown) X(SSL_shutdown) X(SSL_free) X(SSL_new) X(SSL_set_fd) X(SSL_set_hostflags) \
    X(SSL_get0_param) X(SSL_set1_host) X(SSL_ctrl) X(SSL_set_session) X(SSL_set_read_ahead) \
    X(SSL_connect) X(SSL_get_verify_result) X(SSL_get_version) X(SSL_CIPHER_get_name) \
    X(SSL_get_current_cipher) X(SSL_session_reused) X(SSL_SESSION_free) X(TLS_client_method) \
    X(SSL_CTX_new) X(SSL_CTX_free) X(SSL_CTX_ctrl) X(SSL_CTX_set_options) \
    X(SSL_CTX_set_default_read_buffer_len) X(SSL_CTX_set_verify) \
    X(SSL_CTX_set_default_verify_paths) X(SSL_CTX_sess_set_new_cb) \
    X(SSL_CTX_set_default_passwd_cb) X(SSL_CTX_use_certificate_chain_file) \
    X(SSL_CTX_use_PrivateKey_file) X(SSL_CTX_check_private_key) X(ERR_clear_error) \
    X(ERR_peek_error) X(ERR_reason_error_string) X(X509_VERIFY_PARAM_set1_ip_asc) \
    X(X509_STORE_CTX_get_error_depth) X(X509_STORE_CTX_get_current_cert) \
    X(X509_STORE_CTX_set_error) X(X509_verify_cert_error_string) X(i2d_X509_PUBKEY) \
    X(X509_get_X509_PUBKEY) X(EVP_Digest) X(EVP_sha256) X(EVP_DecodeBlock) X(CRYPTO_free) X(SSL_SESSION_is_resumable)

namespace nov {

struct Ossl {
#define VELKFTP_OSSL_MEMBER(f) decltype(&::f) f;
    VELKFTP_OSSL_FUNCS(VELKFTP_OSSL_MEMBER)
#undef VELKFTP_OSSL_MEMBER
};

extern Ossl ossl;

// Returns true once the table is filled; false with *why naming what is missing.
bool osslLoad(const char **why);

} // namespace nov

#ifndef VELKFTP_OSSL_TABLE
#define SSL_read (::nov::ossl.SSL_read)
#define SSL_write (::nov::ossl.SSL_write)
#define SSL_get_error (::nov::ossl.SSL_get_error)
#define SSL_pending (::nov::ossl.SSL_pending)
#define SSL_has_pending (::nov::ossl.SSL_has_pending)
#define SSL_get_shutdown (::nov::ossl.SSL_get_shutdown)
#define SSL_shutdown (::nov::ossl.SSL_shutdown)
#define SSL_free (::nov::ossl.SSL_free)
#define SSL_new (::nov::ossl.SSL_new)
#define SSL_set_fd (::nov::ossl.SSL_set_fd)
#define SSL_set_hostflags (::nov::ossl.SSL_set_hostflags)
#define SSL_get0_param (::nov::ossl.SSL_get0_param)
#define SSL_set1_host (::nov::ossl.SSL_set1_host)
#define SSL_ctrl (::nov::ossl.SSL_ctrl)
#define SSL_set_session (::nov::ossl.SSL_set_session)
#define SSL_set_read_ahead (::nov::ossl.SSL_set_read_ahead)
#define SSL_connect (::nov::ossl.SSL_connect)
#define SSL_get_verify_result (::nov::ossl.SSL_get_verify_result)
#define SSL_get_version (::nov::ossl.SSL_get_version)
#define SSL_CIPHER_get_name (::nov::ossl.SSL_CIPHER_get_name)
#define SSL_get_current_cipher (::nov::ossl.SSL_get_current_cipher)
#define SSL_session_reused (::nov::ossl.SSL_session_reused)
#define SSL_SESSION_free (::nov::ossl.SSL_SESSION_free)
#define TLS_client_method (::nov::ossl.TLS_client_method)
#define SSL_CTX_new (::nov::ossl.SSL_CTX_new)
#define SSL_CTX_free (::nov::ossl.SSL_CTX_free)
#define SSL_CTX_ctrl (::nov::ossl.SSL_CTX_ctrl)
#define SSL_CTX_set_options (::nov::ossl.SSL_CTX_set_options)
#define SSL_CTX_set_default_read_buffer_len (::nov::ossl.SSL_CTX_set_default_read_buffer_len)
#define SSL_CTX_set_verify (::nov::ossl.SSL_CTX_set_verify)
#define SSL_CTX_set_default_verify_paths (::nov::ossl.SSL_CTX_set_default_verify_paths)
#define SSL_CTX_sess_set_new_cb (::nov::ossl.SSL_CTX_sess_set_new_cb)
#define SSL_CTX_set_default_passwd_cb (::nov::ossl.SSL_CTX_set_default_passwd_cb)
#define SSL_CTX_use_certificate_chain_file (::nov::ossl.SSL_CTX_use_certificate_chain_file)
#define SSL_CTX_use_PrivateKey_file (::nov::ossl.SSL_CTX_use_PrivateKey_file)
#define SSL_CTX_check_private_key (::nov::ossl.SSL_CTX_check_private_key)
#define ERR_clear_error (::nov::ossl.ERR_clear_error)
#define ERR_peek_error (::nov::ossl.ERR_peek_error)
#define ERR_reason_error_string (::nov::ossl.ERR_reason_error_string)
#define X509_VERIFY_PARAM_set1_ip_asc (::nov::ossl.X509_VERIFY_PARAM_set1_ip_asc)
#define X509_STORE_CTX_get_error_depth (::nov::ossl.X509_STORE_CTX_get_error_depth)
#define X509_STORE_CTX_get_current_cert (::nov::ossl.X509_STORE_CTX_get_current_cert)
#define X509_STORE_CTX_set_error (::nov::ossl.X509_STORE_CTX_set_error)
#define X509_verify_cert_error_string (::nov::ossl.X509_verify_cert_error_string)
#define i2d_X509_PUBKEY (::nov::ossl.i2d_X509_PUBKEY)
#define X509_get_X509_PUBKEY (::nov::ossl.X509_get_X509_PUBKEY)
#define EVP_Digest (::nov::ossl.EVP_Digest)
#define EVP_sha256 (::nov::ossl.EVP_sha256)
#define EVP_DecodeBlock (::nov::ossl.EVP_DecodeBlock)
#define CRYPTO_free (::nov::ossl.CRYPTO_free)
#define SSL_SESSION_is_resumable (::nov::ossl.SSL_SESSION_is_resumable)
#endif

#endif
