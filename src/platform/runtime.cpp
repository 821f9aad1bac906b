/*
 * Runs the app's coroutines on Asio. spawn and block_on_void start tasks on a strand of the shared
 * task pool, and on_blocking_pool moves a blocking job to the blocking pool and resumes once it is
 * done. TcpStream wraps a socket behind Impl. connect_tcp and each read or write are raced by
 * within against a timer, and a lost race becomes time_limit_error, which is_time_limit recognizes
 * by its category. Both pools are built on first use and shared by every caller.
 */
#include "platform/runtime.h"

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <thread>

#include "platform/socket.h"
#include "util/text.h"

namespace platform {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
// Delivers errors as tuple elements instead of throwing them, which the operations raced by within
// rely on.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// A category of its own, so a time limit is told apart from any OS or Asio error by category
// alone; message ignores the value.
class TimeLimitCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "tovrin.time_limit"; }
    std::string message(int) const override { return "time limit reached"; }
};

const TimeLimitCategory& time_limit_category() {
    static const TimeLimitCategory cat;
    return cat;
}

// Races an operation against a timer. The operation must not throw: with
// Asio 1.22 a throwing operation lets the timer win only after the full wait,
// so every operation below catches inside and returns an error value.
template <class T>
Task<std::optional<T>> within(Millis limit, Task<T> op) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // The || operator runs both and cancels the other once one finishes; the resulting variant's
    // index says which one won.
    auto race = std::move(op) || timer.async_wait(use_tuple);
    auto raced = co_await std::move(race);
    if (raced.index() == 0) co_return std::move(std::get<0>(raced));
    // The timer won. Callers turn this empty result into time_limit_error.
    co_return std::nullopt;
}

using ResolveChannel =
    asio::experimental::concurrent_channel<void(std::error_code, tcp::resolver::results_type)>;

// The system resolver blocks its thread, and Asio's own asynchronous resolve
// runs every lookup of the process on one thread, one after another: a name
// whose server never answers would hold up every other lookup. Each lookup
// runs on the blocking pool instead; its answer comes back through a
// channel, whose receive takes cancellation, so a time limit never waits for it.
Task<std::pair<std::error_code, tcp::resolver::results_type>> resolve(std::string host,
                                                                      std::string port) {
    try {
        auto ex = co_await asio::this_coro::executor;
        // Capacity 1 lets try_send succeed with no receiver waiting. If a time limit cancels the
        // receive, the shared_ptr held by the lambda keeps the channel alive until the lookup
        // ends, and its answer is then dropped.
        auto channel = std::make_shared<ResolveChannel>(ex, 1);
        asio::post(blocking_pool(), [channel, host = std::move(host), port = std::move(port)] {
            std::error_code ec;
            // A synchronous resolve on a blocking-pool thread; the resolver's executor is never
            // used to wait.
            tcp::resolver resolver(blocking_pool());
            auto results = resolver.resolve(host, port, ec);
            channel->try_send(ec, std::move(results));
        });
        auto [ec, results] = co_await channel->async_receive(use_tuple);
        co_return std::make_pair(ec, std::move(results));
    } catch (const std::system_error& e) {
        co_return std::make_pair(e.code(), tcp::resolver::results_type{});
    }
}

Task<std::error_code> connect_op(tcp::socket& socket, std::string text) {
    try {
        // A literal address skips name lookup: its sockaddr bytes are copied straight into the
        // endpoint.
        if (auto literal = parse_socket_address(text)) {
            tcp::endpoint ep;
            std::memcpy(ep.data(), literal->get(), literal->length);
            auto [ec] = co_await socket.async_connect(ep, use_tuple);
            co_return ec;
        }
        // Splits at the last colon, so "example.org:443" gives the name "example.org" and the port
        // "443".
        auto colon = text.rfind(':');
        if (colon == std::string::npos) co_return std::make_error_code(std::errc::invalid_argument);
        std::string name = text.substr(0, colon);
        std::string port = text.substr(colon + 1);
        // The system resolver refuses an empty name; Asio would take it as
        // "no name" and hand back the loopback addresses. A name holding a
        // NUL byte names nothing; the resolver would stop at the NUL and
        // look up what comes before it.
        if (name.empty() || name.find('\0') != std::string::npos)
            co_return make_error_code(asio::error::host_not_found);
        auto [rec, results] = co_await resolve(std::move(name), std::move(port));
        if (rec) co_return rec;
        // Tries each resolved address in turn until one connects; the error is that of the last
        // try.
        auto [ec, ep] = co_await asio::async_connect(socket, results, use_tuple);
        (void)ep;
        co_return ec;
    } catch (const std::system_error& e) {
        co_return e.code();
    } catch (...) {
        // Any other exception still becomes an error value, so within never sees a throw.
        co_return std::make_error_code(std::errc::io_error);
    }
}

Task<ReadCount> read_some_op(tcp::socket& socket, asio::mutable_buffer buf) {
    try {
        auto [ec, n] = co_await socket.async_read_some(buf, use_tuple);
        co_return ReadCount{ec, n};
    } catch (const std::system_error& e) {
        co_return ReadCount{e.code(), 0};
    }
}

Task<std::error_code> read_exact_op(tcp::socket& socket, asio::mutable_buffer buf) {
    try {
        auto [ec, n] = co_await asio::async_read(socket, buf, use_tuple);
        (void)n;
        co_return ec;
    } catch (const std::system_error& e) {
        co_return e.code();
    }
}

Task<std::error_code> write_op(tcp::socket& socket, asio::const_buffer buf) {
    try {
        auto [ec, n] = co_await asio::async_write(socket, buf, use_tuple);
        (void)n;
        co_return ec;
    } catch (const std::system_error& e) {
        co_return e.code();
    }
}

struct Pools {
    // At least two task threads, even when the hardware count is 1 or unknown (reported as 0).
    asio::thread_pool tasks{std::max(2u, std::thread::hardware_concurrency())};
    // A fixed eight threads: at most eight blocking jobs and lookups run at once, and the rest
    // wait in the pool's queue.
    asio::thread_pool blocking{8};
};

Pools& pools() {
    static Pools p;
    return p;
}

}  // namespace

asio::thread_pool& task_pool() { return pools().tasks; }
asio::thread_pool& blocking_pool() { return pools().blocking; }

// The value 1 only makes the code test as an error; is_time_limit looks at the category, never the
// value.
std::error_code time_limit_error() { return {1, time_limit_category()}; }
bool is_time_limit(const std::error_code& ec) { return ec.category() == time_limit_category(); }

bool is_end_of_stream(const std::error_code& ec) { return ec == asio::error::eof; }

// OS codes go through os_error_text, so they read like the tool runner's messages ("... (os error
// N)"); other categories keep their own message.
std::string error_text(const std::error_code& ec) {
    if (ec.category() == asio::system_category() || ec.category() == std::system_category() ||
        ec.category() == std::generic_category())
        return tovrin::os_error_text(ec.value());
    return ec.message();
}

void spawn(Task<void> task, std::function<void(std::exception_ptr)> done) {
    // Each task gets a strand of its own: its steps never run on two threads at once, while
    // separate tasks run in parallel.
    auto strand = asio::make_strand(task_pool().get_executor());
    asio::co_spawn(strand, std::move(task), [done = std::move(done)](std::exception_ptr e) {
        // done gets a null exception_ptr when the task ended normally; it may be empty, and then
        // nothing is called.
        if (done) done(e);
    });
}

namespace detail {

void block_on_void(Task<void> task) {
    auto strand = asio::make_strand(task_pool().get_executor());
    // Blocks the calling thread until the task ends; the future's get rethrows the task's
    // exception here.
    asio::co_spawn(strand, std::move(task), asio::use_future).get();
}

// Runs on a blocking-pool thread; an exception from job reaches the awaiting coroutine through
// use_awaitable.
Task<void> run_job(std::function<void()> job) {
    job();
    co_return;
}

Task<void> on_blocking_pool(std::function<void()> job) {
    // The spawned task is built into a local: g++ 12 may destroy temporaries
    // of a co_await expression twice.
    auto spawned = asio::co_spawn(blocking_pool().get_executor(), run_job(std::move(job)),
                                  asio::use_awaitable);
    co_await std::move(spawned);
}

}  // namespace detail

// Keeps Asio's socket type out of the header; a default-built or moved-from TcpStream has no Impl
// and counts as closed.
struct TcpStream::Impl {
    explicit Impl(const asio::any_io_executor& ex) : socket(ex) {}
    tcp::socket socket;
};

TcpStream::TcpStream() = default;
TcpStream::~TcpStream() = default;
TcpStream::TcpStream(TcpStream&&) noexcept = default;
TcpStream& TcpStream::operator=(TcpStream&&) noexcept = default;
TcpStream::TcpStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

bool TcpStream::is_open() const { return impl_ && impl_->socket.is_open(); }

// Both errors are ignored, so closing a stream that never connected or is already closed stays
// quiet; afterwards is_open reports false.
void TcpStream::close() {
    if (!impl_) return;
    std::error_code ignored;
    impl_->socket.shutdown(tcp::socket::shutdown_both, ignored);
    impl_->socket.close(ignored);
}

Task<ReadCount> TcpStream::read_some(void* data, std::size_t size, Millis limit) {
    // A closed stream answers at once with not_connected, and no timer is started.
    if (!is_open()) co_return ReadCount{std::make_error_code(std::errc::not_connected), 0};
    // The bytes at `data` must stay valid until this completes or the time limit cancels the read.
    auto op = within(limit, read_some_op(impl_->socket, asio::buffer(data, size)));
    auto r = co_await std::move(op);
    if (!r) co_return ReadCount{time_limit_error(), 0};
    co_return *r;
}

Task<std::error_code> TcpStream::read_exact(void* data, std::size_t size, Millis limit) {
    if (!is_open()) co_return std::make_error_code(std::errc::not_connected);
    // A read that runs out of time may already have filled part of the buffer.
    auto op = within(limit, read_exact_op(impl_->socket, asio::buffer(data, size)));
    auto r = co_await std::move(op);
    if (!r) co_return time_limit_error();
    co_return *r;
}

Task<std::error_code> TcpStream::write_all(std::string_view data, Millis limit) {
    if (!is_open()) co_return std::make_error_code(std::errc::not_connected);
    // `data` is a view: the caller keeps its bytes alive across the await.
    auto op = within(limit, write_op(impl_->socket, asio::buffer(data)));
    auto r = co_await std::move(op);
    if (!r) co_return time_limit_error();
    co_return *r;
}

Task<Connected> connect_tcp(std::string address_text, Millis limit) {
    // The socket is bound to the calling coroutine's executor, so the stream's later operations
    // run there.
    auto impl = std::make_unique<TcpStream::Impl>(co_await asio::this_coro::executor);
    auto op = within(limit, connect_op(impl->socket, std::move(address_text)));
    auto r = co_await std::move(op);
    Connected out;
    // Three outcomes: the timer won, the connect failed with its own error, or the stream is
    // handed over with an empty error.
    if (!r) {
        out.error = time_limit_error();
    } else if (*r) {
        out.error = *r;
    } else {
        out.stream = TcpStream(std::move(impl));
    }
    co_return out;
}

}  // namespace platform
