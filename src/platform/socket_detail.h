#pragma once
// Per-platform part of the blocking sockets: opening one, and writing to it
// without a SIGPIPE when the peer has gone.

#include <sys/types.h>

#include <cstddef>

namespace platform::detail {

// A TCP socket of `family` (AF_INET or AF_INET6): non-blocking, closed on
// exec, and set up so that send_quietly raises no SIGPIPE on it. -1 with
// errno set when it cannot be had.
int open_stream_socket(int family);

// ::send on a socket from open_stream_socket: a peer that has gone gives
// EPIPE, never SIGPIPE.
ssize_t send_quietly(int fd, const void* data, std::size_t size);

}  // namespace platform::detail
