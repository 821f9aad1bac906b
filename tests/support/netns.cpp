/*
 * Moves the process into a fresh network namespace and brings loopback up there. It refuses when
 * more than one thread exists. Every failure is returned as a readable reason, and an empty string
 * means success.
 */
#include "support/netns.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>

namespace testsupport {

std::string enter_private_netns() {
    // The namespace is per thread: with other threads running, entering it
    // would split the process, its pool threads still reaching the host.
    std::error_code ec;
    auto tasks = std::filesystem::directory_iterator("/proc/self/task", ec);
    if (ec) return "cannot list this process's threads: " + ec.message();
    // /proc/self/task holds one entry per thread, so exactly one means only the caller runs.
    if (std::distance(tasks, std::filesystem::directory_iterator()) != 1)
        return "other threads already run (a whole-suite run); run the test on its own";
    if (unshare(CLONE_NEWNET) != 0)
        return std::string("cannot create a network namespace: ") + std::strerror(errno);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0 ||
        (ifr.ifr_flags |= IFF_UP | IFF_RUNNING, ioctl(fd, SIOCSIFFLAGS, &ifr) != 0)) {
        std::string why = std::string("cannot bring loopback up: ") + std::strerror(errno);
        close(fd);
        return why;
    }
    close(fd);
    return {};
}

}  // namespace testsupport
