#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/child_process_detail.h"

extern char** environ;

namespace platform::detail {

short close_descriptors_from_3(posix_spawn_file_actions_t* fa) {
    posix_spawn_file_actions_addclosefrom_np(fa, 3);
    return 0;
}

namespace {

struct Request {
    const char* path;
    char* const* argv;
    int stdout_fd;
    int stderr_fd;
    pid_t pid = -1;
    int error = 0;
    bool done = false;
};

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_child(const Request& r, pid_t parent, int report_fd) {
    // The kernel kills us when the thread that forked us ends; that thread
    // lives as long as the process. Our parent may have died before this.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    auto route = [](int fd, int target) {
        if (fd < 0) fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (fd < 0 || ::dup2(fd, target) < 0) return false;
        return true;
    };
    int err = 0;
    if (!route(r.stdout_fd, STDOUT_FILENO) || !route(r.stderr_fd, STDERR_FILENO)) err = errno;
    if (!err) {
        // Every other descriptor goes at exec; the report pipe only then.
        ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &dfl, nullptr);
        sigset_t empty;
        sigemptyset(&empty);
        ::sigprocmask(SIG_SETMASK, &empty, nullptr);
        ::execve(r.path, r.argv, environ);
        err = errno;
    }
    (void)!::write(report_fd, &err, sizeof err);
    ::_exit(127);
}

void fork_exec(Request& r) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        r.error = errno;
        return;
    }
    const pid_t parent = ::getpid();
    // No signal handler of ours may run in the child before exec.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::fork();
    if (pid == 0) exec_child(r, parent, report[1]);
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        r.error = fork_error;
        return;
    }
    // Nothing to read once exec has closed the pipe: the program runs.
    int err = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof err)) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        r.error = err;
        return;
    }
    r.pid = pid;
}

// The death signal fires when the forking thread ends, not the process: all
// such children are forked by this one thread, which lives until exit.
class Spawner {
  public:
    // Never destroyed: its thread runs to the end. A process forked from one
    // that had a spawner has no such thread and gets a spawner of its own.
    static Spawner& instance() {
        static Spawner* s = nullptr;
        static pid_t owner = 0;
        if (!s || owner != ::getpid()) {
            s = new Spawner();
            owner = ::getpid();
        }
        return *s;
    }

    void run(Request& r) {
        std::unique_lock lock(mutex_);
        pending_ = &r;
        wake_.notify_all();
        wake_.wait(lock, [&] { return r.done; });
    }

  private:
    Spawner() {
        std::thread([this] { loop(); }).detach();
    }

    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return pending_ != nullptr; });
            Request* r = pending_;
            pending_ = nullptr;
            fork_exec(*r);
            r->done = true;
            wake_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    Request* pending_ = nullptr;
};

}  // namespace

int spawn_ending_with_us(const char* path, char* const argv[], int stdout_fd, int stderr_fd,
                         pid_t* pid) {
    Request r{path, argv, stdout_fd, stderr_fd};
    static std::mutex one_at_a_time;
    std::lock_guard lock(one_at_a_time);
    Spawner::instance().run(r);
    if (r.error != 0) return r.error;
    *pid = r.pid;
    return 0;
}

}  // namespace platform::detail
