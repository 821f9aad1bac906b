// The runtime seam: running tasks from plain code, the blocking pool, and
// TCP I/O whose limits strike on silent peers instead of hanging.

#include "platform/runtime.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "support/peers.h"
#include "support/sandbox.h"

namespace {

using namespace std::chrono_literals;
using platform::Millis;
using platform::Task;
using Clock = std::chrono::steady_clock;

Task<int> add(int a, int b) { co_return a + b; }

Task<int> throws() {
    throw std::runtime_error("boom");
    co_return 0;
}

Task<void> throws_void() {
    throw std::runtime_error("boom");
    co_return;
}

// block_on must return the task's value and, when the task ends with an exception, rethrow that
// same exception type to the plain caller.
TEST(BlockOn, ReturnsTheTaskResultAndRethrowsItsException) {
    EXPECT_EQ(platform::block_on(add(2, 3)), 5);
    EXPECT_THROW(platform::block_on(throws()), std::runtime_error);
}

TEST(Spawn, RunsDetachedAndReportsTheEnd) {
    std::promise<std::pair<int, bool>> finished;
    // The result lives in a shared_ptr that both the task and the completion callback hold, so the
    // callback can still read it after the task has finished.
    auto result = std::make_shared<int>(0);
    // The coroutine lambda is called at once with the pointer as an argument. Arguments are copied
    // into the coroutine frame, whereas captures would belong to the temporary lambda, which is
    // gone at the end of this statement.
    platform::spawn(
        [](std::shared_ptr<int> out) -> Task<void> { *out = co_await add(20, 22); }(result),
        [&, result](std::exception_ptr e) {
            // The callback gets a null exception_ptr on success, so the promise records the stored
            // value together with whether the task failed.
            finished.set_value({*result, e != nullptr});
        });
    auto fut = finished.get_future();
    // Bounding the wait turns a callback that never fires into a failed assertion instead of a
    // hung test.
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    // 42 is 20 + 22 written by the task, and false means the callback saw no exception.
    EXPECT_EQ(fut.get(), std::make_pair(42, false));

    std::promise<bool> failed;
    platform::spawn(throws_void(), [&](std::exception_ptr e) { failed.set_value(e != nullptr); });
    auto f2 = failed.get_future();
    ASSERT_EQ(f2.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(f2.get());
}

Task<std::pair<std::thread::id, int>> blocking_job() {
    // The first job checks that the value comes back through co_await. The second records the id
    // of the thread that actually ran it.
    int v = co_await platform::run_blocking([] { return 42; });
    auto where = co_await platform::run_blocking([] { return std::this_thread::get_id(); });
    co_return std::make_pair(where, v);
}

TEST(RunBlocking, RunsOffTheCallerAndHandsBackTheValue) {
    auto [where, v] = platform::block_on(blocking_job());
    EXPECT_EQ(v, 42);
    // A thread id different from the test thread shows that the job ran off the thread that called
    // block_on.
    EXPECT_NE(where, std::this_thread::get_id());
}

Task<void> blocking_throw() {
    // The job returns void and throws. The exception has to cross both the co_await and block_on
    // to reach the test.
    co_await platform::run_blocking([] { throw std::logic_error("job failed"); });
}

TEST(RunBlocking, RethrowsWhatTheJobThrew) {
    EXPECT_THROW(platform::block_on(blocking_throw()), std::logic_error);
}

struct ConnectOutcome {
    std::error_code error;
    bool open = false;
};

// The text is taken by value and moved, so the string is owned by the coroutine frame across the
// suspension inside connect_tcp.
Task<ConnectOutcome> try_connect(std::string text, Millis limit) {
    auto c = co_await platform::connect_tcp(std::move(text), limit);
    // Only the error and whether the stream is open are kept; the stream itself is dropped when
    // the coroutine finishes.
    co_return ConnectOutcome{c.error, c.stream.is_open()};
}

TEST(ConnectTcp, ReachesLiteralAndResolvedAddresses) {
    auto server = testsupport::silent_listener();
    std::string port = std::to_string(server->port());
    // The literal address exercises parsing alone. The name also has to be resolved, so both paths
    // must reach the same listener.
    for (std::string text : {"127.0.0.1:" + port, "localhost:" + port}) {
        SCOPED_TRACE(text);
        auto r = platform::block_on(try_connect(text, 2000ms));
        EXPECT_FALSE(r.error) << r.error.message();
        EXPECT_TRUE(r.open);
    }
}

TEST(ConnectTcp, ReportsRefusalAndMalformedTextAsErrorsNotTimeLimits) {
    const testsupport::ClosedPort closed;
    auto refused =
        platform::block_on(try_connect("127.0.0.1:" + std::to_string(closed.port()), 2000ms));
    ASSERT_TRUE(refused.error);
    EXPECT_FALSE(platform::is_time_limit(refused.error));
    // error_text must render the refusal in exactly this form, with the system message followed by
    // the error number.
    EXPECT_EQ(platform::error_text(refused.error), "Connection refused (os error 111)");

    // The cases are no port separator at all, a port that is not a number, and an unclosed bracket
    // around an IPv6 literal. Each must fail as a plain error, not as a time limit.
    for (const char* text : {"no-port-here", "127.0.0.1:notaport", "[::1:80"}) {
        SCOPED_TRACE(text);
        auto r = platform::block_on(try_connect(text, 2000ms));
        EXPECT_TRUE(r.error);
        EXPECT_FALSE(r.open);
        EXPECT_FALSE(platform::is_time_limit(r.error));
    }
}

TEST(ConnectTcp, LimitStrikesOnAListenerWithAFullBacklog) {
    testsupport::FullBacklogListener full;
    auto start = Clock::now();
    auto r = platform::block_on(try_connect("127.0.0.1:" + std::to_string(full.port()), 300ms));
    EXPECT_TRUE(platform::is_time_limit(r.error)) << r.error.message();
    // Elapsed time of at least the limit shows the time-limit error was not raised early.
    EXPECT_GE(Clock::now() - start, 300ms);
}

struct ReadOutcome {
    std::error_code connect;
    platform::ReadCount some;
    std::error_code exact;
    std::string data;
};

// read_from connects with its own fixed limit, does one read_some into a 64-byte buffer, and then,
// only if exact is nonzero, a read_exact of that many bytes. If the connect fails, only connect is
// set.
Task<ReadOutcome> read_from(uint16_t port, std::size_t exact, Millis limit) {
    ReadOutcome out;
    auto c = co_await platform::connect_tcp("127.0.0.1:" + std::to_string(port), 1000ms);
    out.connect = c.error;
    if (c.error) co_return out;
    char buf[64] = {};
    out.some = co_await c.stream.read_some(buf, sizeof buf, limit);
    // Only the bytes reported are copied, so a read that hit its limit with 0 bytes leaves data
    // empty.
    out.data.assign(buf, out.some.bytes);
    if (exact > 0) {
        std::string rest(exact, '\0');
        out.exact = co_await c.stream.read_exact(rest.data(), exact, limit);
    }
    co_return out;
}

TEST(TcpStream, ReadLimitStrikesOnASilentPeer) {
    auto server = testsupport::silent_listener();
    auto start = Clock::now();
    // An exact of 0 skips read_exact, so only read_some's 200 ms limit is measured.
    auto r = platform::block_on(read_from(server->port(), 0, 200ms));
    ASSERT_FALSE(r.connect);
    EXPECT_TRUE(platform::is_time_limit(r.some.error));
    EXPECT_EQ(r.some.bytes, 0u);
    EXPECT_GE(Clock::now() - start, 200ms);
}

TEST(TcpStream, EarlyCloseIsAnErrorNotATimeLimit) {
    testsupport::TcpServer server("127.0.0.1", 0,
                                  [](int fd) { testsupport::write_all(fd, "abc"); });
    // The peer sends 3 bytes and its handler returns, while read_exact asks for 10. The generous
    // 5000 ms limit makes a time-limit error here a sign that end of stream was misreported.
    auto r = platform::block_on(read_from(server.port(), 10, 5000ms));
    ASSERT_FALSE(r.connect);
    EXPECT_EQ(r.data, "abc");
    ASSERT_TRUE(r.exact);
    EXPECT_FALSE(platform::is_time_limit(r.exact));
}

Task<std::error_code> flood_write(uint16_t port, Millis limit) {
    auto c = co_await platform::connect_tcp("127.0.0.1:" + std::to_string(port), 1000ms);
    if (c.error) co_return c.error;
    // Far more than the socket buffers hold: a peer that never reads stalls it.
    std::string big(64 << 20, 'x');
    co_return co_await c.stream.write_all(big, limit);
}

TEST(TcpStream, WriteLimitStrikesWhenThePeerNeverReads) {
    testsupport::TcpServer server("127.0.0.1", 0, [](int fd) {
        pollfd p{fd, 0, 0};
        poll(&p, 1, -1);  // never reads; woken when the server stops
    });
    auto ec = platform::block_on(flood_write(server.port(), 300ms));
    EXPECT_TRUE(platform::is_time_limit(ec)) << ec.message();
}

TEST(TcpStream, ClosedStreamRefusesIo) {
    auto ec = platform::block_on([]() -> Task<std::error_code> {
        // A default-constructed stream has no connection, so write_all must come back with an
        // error.
        platform::TcpStream s;
        co_return co_await s.write_all("x", 100ms);
    }());
    EXPECT_TRUE(ec);
}

}  // namespace
