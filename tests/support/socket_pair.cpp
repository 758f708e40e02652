// The connected socket pair of the tests.
#include "support/socket_pair.h"

#include "shared/protocol.h"

#include <cstdio>
#include <unistd.h>

namespace corvane_test {

SocketPair::SocketPair(int type) {
    if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds_) != 0) {
        std::perror("SocketPair: socketpair");
        fds_[0] = fds_[1] = -1;
    }
}

SocketPair::~SocketPair() {
    // Both are released while both are open: flushing one end must not meet a closed
    // peer.
    for (int fd : fds_)
        if (fd >= 0)
            io_release(fd);
    close_a();
    close_b();
}

void SocketPair::close_end(int i) {
    if (fds_[i] < 0)
        return;
    io_release(fds_[i]);
    close(fds_[i]);
    fds_[i] = -1;
}

} // namespace corvane_test
