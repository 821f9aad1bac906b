#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/socket_detail.h"

namespace platform::detail {

// Darwin has no SOCK_CLOEXEC or SOCK_NONBLOCK, so both are set just after
// creation, close-on-exec first. A child spawned on another thread in between
// still gets nothing: every child of ours is spawned with
// POSIX_SPAWN_CLOEXEC_DEFAULT, which passes on standard input, output and
// error alone. Older SDKs lack MSG_NOSIGNAL; SO_NOSIGPIPE keeps SIGPIPE away
// per socket instead.
int open_stream_socket(int family) {
    const int fd = ::socket(family, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    const int on = 1;
    int flags = -1;
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || (flags = ::fcntl(fd, F_GETFL)) < 0 ||
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

ssize_t send_quietly(int fd, const void* data, std::size_t size) {
    return ::send(fd, data, size, 0);
}

}  // namespace platform::detail
