// Single instance: the hand-over of a later launch, and peers that are dropped.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/shell/single_instance.h"
#include "support/sandbox.h"

namespace {

using shell::Launch;

// Each name joins the pid with a per-process counter, so tests in parallel processes and
// successive tests in one process do not share an abstract socket name.
std::string unique_name() {
    static std::atomic<int> n{0};
    return "tovrin-test." + std::to_string(::getpid()) + "." + std::to_string(n++);
}

// Gathers the launches the primary hands to its callback. The test polls count() while that
// callback may still be running elsewhere, so both the push and the count take the mutex.
struct Recorder {
    std::mutex mu;
    std::vector<Launch> launches;
    std::function<void(Launch)> fn() {
        return [this](Launch l) {
            std::lock_guard lock(mu);
            launches.push_back(std::move(l));
        };
    }
    std::size_t count() {
        std::lock_guard lock(mu);
        return launches.size();
    }
};

// A raw client: connects to the abstract name and sends `bytes`.
void send_raw(const std::string& name, const std::string& bytes, bool shut = true) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // This is an abstract-namespace address. sun_path[0] stays zero from the value-initialisation
    // and the name follows it. The length counts exactly those bytes, with no terminator, so the
    // name "ab" gives offsetof(sun_path) + 3.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
    std::size_t off = 0;
    while (off < bytes.size()) {
        // With MSG_NOSIGNAL, writing to a listener that already closed returns an error instead of
        // raising SIGPIPE, so the oversize case can leave the loop.
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;  // the listener gave up on us
        off += static_cast<std::size_t>(n);
    }
    // Half-closing the write side marks the end of the message. The silent case leaves it open, so
    // the listener has to give up on its own.
    if (shut) ::shutdown(fd, SHUT_WR);
    // Blocking on one byte until the listener closes means send_raw returns only after the
    // listener is done with this peer, which puts the cases strictly one after another.
    char c;
    (void)::recv(fd, &c, 1, 0);  // until the listener closes
    ::close(fd);
}

TEST(SingleInstance, LaterLaunchHandsOverArgumentsAndDirectory) {
    const std::string name = unique_name();
    Recorder rec;
    auto first = shell::claim_instance(name, Launch{{"tovrin"}, "/"}, rec.fn());
    ASSERT_EQ(first.outcome, shell::InstanceClaim::Outcome::primary) << first.error;

    // Non-ASCII text and a space inside one argument check that the encoding keeps each argument
    // whole.
    Launch second{{"tovrin", "--extra", "参数 with space"}, "/tmp/somewhere"};
    // The name is already held, so this claim must hand over instead of listening. Its callback
    // fails the test if it is ever called.
    auto claim =
        shell::claim_instance(name, second, [](Launch) { FAIL() << "the second must not listen"; });
    EXPECT_EQ(claim.outcome, shell::InstanceClaim::Outcome::handed_over);
    EXPECT_EQ(claim.listener, nullptr);
    // The hand-over waits for the listener to finish reading.
    ASSERT_TRUE(testsupport::wait_for([&] { return rec.count() == 1; }, std::chrono::seconds(5)));
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.launches[0].args, second.args);
    EXPECT_EQ(rec.launches[0].cwd, "/tmp/somewhere");
}

TEST(SingleInstance, NameIsFreeAgainOnceTheInstanceEnds) {
    const std::string name = unique_name();
    {
        auto first = shell::claim_instance(name, Launch{{"a"}, "/"}, [](Launch) {});
        ASSERT_EQ(first.outcome, shell::InstanceClaim::Outcome::primary);
    }
    // The claim made inside the block ended with the block, so the same name can be claimed as
    // primary again.
    auto again = shell::claim_instance(name, Launch{{"b"}, "/"}, [](Launch) {});
    EXPECT_EQ(again.outcome, shell::InstanceClaim::Outcome::primary);
}

TEST(SingleInstance, GarbageOversizeAndSilentPeersAreDropped) {
    const std::string name = unique_name();
    Recorder rec;
    auto first = shell::claim_instance(name, Launch{{"tovrin"}, "/"}, rec.fn());
    ASSERT_EQ(first.outcome, shell::InstanceClaim::Outcome::primary);

    std::string valid = shell::encode_launch(Launch{{"x"}, "/"});
    // Appending kMaxLaunchMessage bytes to a valid message puts the total over the limit, whatever
    // the size of the valid part.
    std::string oversize = valid + std::string(shell::kMaxLaunchMessage, 'a');
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"nothing", ""},
        {"garbage", "GET / HTTP/1.1\r\n\r\n"},
        {"tag only", valid.substr(0, 16)},
        {"length past the end", valid.substr(0, valid.size() - 1)},
        {"oversize", oversize},
    };
    // Each send_raw returns only once the listener has closed that peer, so none of these cases is
    // still pending when the valid message goes out.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        send_raw(name, c.bytes);
    }
    // A peer that connects and says nothing is cut off by the time limit;
    // the next launch is still served.
    std::thread silent([&] { send_raw(name, "", false); });
    silent.join();
    // Every earlier peer was dropped, so this message must be the only launch recorded, with args
    // {"x"}.
    send_raw(name, valid);
    ASSERT_TRUE(testsupport::wait_for([&] { return rec.count() == 1; }, std::chrono::seconds(5)));
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.launches[0].args, std::vector<std::string>{"x"});
}

TEST(SingleInstance, PeerOfAnotherUserIsDropped) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const std::string name = unique_name();
    Recorder rec;
    auto first = shell::claim_instance(name, Launch{{"tovrin"}, "/"}, rec.fn());
    ASSERT_EQ(first.outcome, shell::InstanceClaim::Outcome::primary);
    std::string valid = shell::encode_launch(Launch{{"intruder"}, "/"});
    pid_t pid = ::fork();
    if (pid == 0) {
        // The child switches gid and then uid to another user. Exit code 3 tells a failed switch
        // apart from a failed send.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        send_raw(name, valid);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The same message from our own uid is taken: the drop was the uid's doing.
    send_raw(name, shell::encode_launch(Launch{{"own"}, "/"}));
    ASSERT_TRUE(testsupport::wait_for([&] { return rec.count() >= 1; }, std::chrono::seconds(5)));
    std::lock_guard lock(rec.mu);
    ASSERT_EQ(rec.launches.size(), 1u);
    EXPECT_EQ(rec.launches[0].args, std::vector<std::string>{"own"});
}

TEST(LaunchMessage, RoundTripsAndRefusesMalformedBytes) {
    Launch l{{"tovrin", "", "中文"}, "/home/u"};
    auto back = shell::decode_launch(shell::encode_launch(l));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->args, l.args);
    EXPECT_EQ(back->cwd, l.cwd);
    // The malformed inputs are: nothing, a header with no body, a header that differs in its
    // version digit followed by bytes, and junk. Each must decode to an empty result.
    for (const char* bad :
         {"", "TOVRIN-LAUNCH-1\n", "TOVRIN-LAUNCH-2\n\x01\x00\x00\x00/", "junk"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(shell::decode_launch(bad));
    }
}

}  // namespace
