// The clock and the one blocking wait of the layer, with what runs before it.
#include <cerrno>
#include <ctime>

#include "net/layer.h"

namespace nov {

namespace {

void (*blockHook)();

} // namespace

long nowMs() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

void setBlockHook(void (*hook)()) {
    blockHook = hook;
}

int pollRetry(struct pollfd *p, nfds_t n, int timeoutMs) {
    if (blockHook != nullptr)
        blockHook();
    long deadline = timeoutMs >= 0 ? nowMs() + timeoutMs : 0;
    for (;;) {
        int r = ::poll(p, n, timeoutMs);
        if (r >= 0 || errno != EINTR)
            return r;
        if (timeoutMs >= 0) {
            long left = deadline - nowMs();
            timeoutMs = left > 0 ? static_cast<int>(left) : 0;
        }
    }
}

} // namespace nov
