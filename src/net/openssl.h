// OpenSSL as the TLS code calls it: through a table of its functions, ossl.SSL_read(...) and so
// on, filled when TLS first starts, so that a run without TLS never loads the libraries (they
// cost every start about a millisecond and 2 MiB of resident memory). A build that links OpenSSL
// itself (the static one) fills the table at link time. The list below is the one place that
// names the functions: the table's members and the loader are both made from it. OpenSSL's
// macros that stand for a call (SSL_set_tlsext_host_name, OPENSSL_free, ...) are written out as
// that call through the table; the dynamic build links no OpenSSL, so a call that goes around
// the table does not link.
#ifndef VELKFTP_NET_OPENSSL_H
#define VELKFTP_NET_OPENSSL_H

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

static_assert(OPENSSL_VERSION_MAJOR == 3, "the table is loaded from libssl.so.3");

// Every function the TLS code calls, one entry each. Kept as written: one line a group.
// clang-format off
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
    X(X509_get_X509_PUBKEY) X(EVP_Digest) X(EVP_sha256) X(EVP_DecodeBlock) X(CRYPTO_free) \
    X(SSL_SESSION_is_resumable) X(SSL_set_ex_data) X(SSL_get_ex_data) X(X509_STORE_CTX_get_ex_data) \
    X(SSL_get_ex_data_X509_STORE_CTX_idx) X(SSL_peek) X(X509_STORE_CTX_get_error) \
    X(X509_get_ext_d2i) X(OPENSSL_sk_num) X(OPENSSL_sk_value) X(GENERAL_NAMES_free) \
    X(ASN1_STRING_get0_data) X(ASN1_STRING_length) X(EVP_MD_CTX_new) X(EVP_MD_CTX_free) \
    X(EVP_DigestInit_ex) X(EVP_DigestUpdate) X(EVP_DigestFinal_ex) X(SSL_set_msg_callback) \
    X(SSL_group_to_name) X(EVP_sha512) X(EVP_sha1) X(EVP_md5) \
    X(X509_get_default_cert_file) X(X509_get_default_cert_file_env) X(X509_get_default_cert_dir) \
    X(X509_get_default_cert_dir_env) X(SSL_CTX_get0_param) X(X509_VERIFY_PARAM_set_flags)
// clang-format on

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

#endif
