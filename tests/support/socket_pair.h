// socket_pair: the tests' one connected socket pair. Both ends are closed when the
// object ends; before an end is closed its framed-I/O buffers are released, so that a
// test's sends reach the peer and no buffer outlives its descriptor.
//
//   corvane_test::SocketPair pair;             // AF_UNIX, SOCK_STREAM by default
//   send_status(pair.a(), STATUS_OK); ... receive_status(pair.b(), &status);
//   pair.close_a();                            // the b end now reads end of stream
#pragma once

#include <sys/socket.h>

namespace corvane_test {

class SocketPair {
  public:
    // type: SOCK_STREAM or SOCK_SEQPACKET. A pair that cannot be made has both ends -1
    // (and the reason was printed).
    explicit SocketPair(int type = SOCK_STREAM);
    ~SocketPair();
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;

    int a() const { return fds_[0]; }
    int b() const { return fds_[1]; }
    // Closes one end early (the other end then sees the end of the stream).
    void close_a() { close_end(0); }
    void close_b() { close_end(1); }

  private:
    void close_end(int i);
    int fds_[2] = {-1, -1};
};

} // namespace corvane_test
