/*
 * Implements the sandbox helpers: temporary directories, scoped environment variables, polling
 * waits, loopback port reservations, whole-file reads and writes, and a /proc scan for this
 * process's children. free_port and ClosedPort share bind_any_loopback_port. free_port closes its
 * socket at once, so the port is only likely to stay free, while ClosedPort keeps it bound without
 * listening until it dies.
 */
#include "support/sandbox.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovrin-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so the buffer then holds the real name.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may drop permissions on purpose; give them back before removing.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code ec2;
        // A symlink to a directory would pass is_directory, so links are excluded, and permissions
        // are not added to whatever they point at. Errors are ignored so removal still goes ahead.
        if (it->is_directory(ec2) && !it->is_symlink(ec2))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec2);
    }
    // The iterator does not yield the root itself, so the root gets its owner permissions
    // separately.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The old value is captured before any change. A variable that was unset leaves old_ empty,
    // and the destructor unsets it again; a variable set to "" counts as set.
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    if (value)
        setenv(name_.c_str(), value->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        setenv(name_.c_str(), old_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

// pred is asked once more after the deadline, so a condition that became true during the last
// sleep still counts. Polling is every 10 ms, so a 10 s timeout means up to about a thousand
// calls.
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

namespace {
// A socket bound to 127.0.0.1 on a port the kernel picks; its port in `port`.
int bind_any_loopback_port(uint16_t& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        throw std::runtime_error("bind failed");
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    // A port of 0 after getsockname means nothing usable was bound.
    if (port == 0) {
        close(fd);
        throw std::runtime_error("no port was bound");
    }
    return fd;
}
}  // namespace

uint16_t free_port() {
    uint16_t port = 0;
    // The port is free only at this moment; another process may take it before the caller binds
    // it, which is why start_listening tries again.
    close(bind_any_loopback_port(port));
    return port;
}

// Bound but never listening, so connects to the port are refused.
ClosedPort::ClosedPort() { fd_ = bind_any_loopback_port(port_); }

ClosedPort::~ClosedPort() { close(fd_); }

std::string read_file(const std::filesystem::path& p) {
    // Binary mode returns the bytes unchanged. An unreadable file gives an empty string, with no
    // error reported.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& content) {
    // Truncates an existing file; write errors are not reported.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

// TOVRIN_TEST_BIN_DIR comes from the build as a macro.
std::filesystem::path bin_dir() { return TOVRIN_TEST_BIN_DIR; }

std::vector<pid_t> children_of_self() {
    std::vector<pid_t> out;
    const pid_t self = getpid();
    // Every entry with an all-numeric name is a process. Its stat line reads "pid (comm) state
    // ppid ...", and fields are taken after the last ')' because comm may hold spaces or
    // parentheses. For example, "12 (a) b) S 77" gives state S and ppid 77. A process that exits
    // during the scan leaves an empty stat and is skipped.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = read_file(entry.path() / "stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == self) out.push_back(std::stoi(name));
    }
    return out;
}

}  // namespace testsupport
