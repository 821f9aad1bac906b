#include <sys/socket.h>

#include "platform/socket_detail.h"

namespace platform::detail {

// Both flags come with the socket: there is no moment at which a child
// spawned on another thread could inherit it.
int open_stream_socket(int family) {
    return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

ssize_t send_quietly(int fd, const void* data, std::size_t size) {
    return ::send(fd, data, size, MSG_NOSIGNAL);
}

}  // namespace platform::detail
