// The slot table: descriptors, their buffers, and how a call records its failure.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/layer.h"

namespace nov {

int16_t soerrno = 0;
Hooks hooks = {};
Slot slots[NOV_MAXSOCK];

namespace {

// Buffers apart from the slots, so that only the pages of the buffers really used get touched.
alignas(PAGE) char rbufs[NOV_MAXSOCK][RBUF];
alignas(PAGE) char sbufs[NOV_MAXSOCK][SBUF];
bool slotsReady;

void prepareSlots() {
    if (slotsReady)
        return;
    for (int i = 0; i < NOV_MAXSOCK; ++i) {
        slots[i].fd = -1;
        slots[i].rbuf = rbufs[i];
        slots[i].sbuf = sbufs[i];
    }
    slotsReady = true;
}

} // namespace

bool setResetOnClose(int fd, bool on) {
    struct linger l = {on ? 1 : 0, 0};
    return ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0;
}

int16_t freeSlot() {
    prepareSlots();
    int16_t s = 1;
    while (s < NOV_MAXSOCK && slots[s].fd >= 0)
        ++s;
    return s < NOV_MAXSOCK ? s : fail(NOV_ENORCB);
}

bool setNonBlocking(int fd, bool on) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0)
        return false;
    return ::fcntl(fd, F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK)) == 0;
}

Slot *slotOf(int16_t s) {
    if (s < 1 || s >= NOV_MAXSOCK || !slotsReady || slots[s].fd < 0)
        return nullptr;
    return &slots[s];
}

int16_t fail(int16_t err) {
    soerrno = err;
    return -1;
}

int16_t failSys() {
    return fail(translate(errno));
}

void resetClose(Slot *sl) {
    sl->armed = false;
    sl->tp->abort(sl->fd);
    sl->fd = -1;
}

} // namespace nov
