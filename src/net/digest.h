// Digests of a stream of bytes, for the run report and the checksum judge. OpenSSL stays in
// the layer.
#ifndef VELKFTP_NET_DIGEST_H
#define VELKFTP_NET_DIGEST_H

#include <cstddef>
#include <cstdint>

struct evp_md_ctx_st;

namespace nov {

// The algorithms servers name in their checksum replies, OpenSSL's and one of our own.
enum class Hash : int8_t { SHA256, SHA512, SHA1, MD5, CRC32 };

// The most hex digits of a digest (SHA-512), without the NUL.
constexpr size_t MAX_HEX = 128;

// Returns the hex digits of algorithm h's value: 64, 128, 40, 32 or 8.
size_t hexDigits(Hash h);

class Digest {
  public:
    // Returns true once a new digest of h has begun; false when OpenSSL cannot be loaded or
    // refuses (CRC-32 needs no OpenSSL).
    bool start(Hash h);
    // Adds n bytes; a failure drops the digest, and finish then reports it.
    void add(const void *data, size_t n);
    // Returns true and the value as lower-case hex digits (hexDigits(h) of them); false (hex
    // empty) when none was begun or it failed. The digest is over either way.
    bool finish(char hex[MAX_HEX + 1]);
    // Returns true while a digest is running.
    bool running() const { return ctx_ != nullptr || crcOn_; }
    ~Digest() { drop(); }

  private:
    evp_md_ctx_st *ctx_ = nullptr;
    bool crcOn_ = false;
    uint32_t crc_ = 0;
    void drop();
};

// The run report's SHA-256 of the bytes a transfer moved.
class Sha256 {
  public:
    bool start() { return d_.start(Hash::SHA256); }
    void add(const void *data, size_t n) { d_.add(data, n); }
    // Returns true and the digest as 64 lower-case hex digits; false (hex empty) otherwise.
    bool finish(char hex[65]);
    bool running() const { return d_.running(); }

  private:
    Digest d_;
};

} // namespace nov

#endif
