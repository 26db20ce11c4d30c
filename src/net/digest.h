// SHA-256 of a stream of bytes, for the client's run report. OpenSSL stays in the layer.
#ifndef VELKFTP_NET_DIGEST_H
#define VELKFTP_NET_DIGEST_H

#include <cstddef>

struct evp_md_ctx_st;

namespace nov {

class Sha256 {
  public:
    // Returns true once a new digest has begun; false when OpenSSL cannot be loaded or refuses.
    bool start();
    // Adds n bytes; a failure drops the digest, and finish then reports it.
    void add(const void *data, size_t n);
    // Returns true and the digest as 64 lower-case hex digits; false (hex empty) when none
    // was begun or it failed. The digest is over either way.
    bool finish(char hex[65]);
    // Returns true while a digest is running.
    bool running() const { return ctx_ != nullptr; }

  private:
    evp_md_ctx_st *ctx_ = nullptr;
    void drop();
};

} // namespace nov

#endif
