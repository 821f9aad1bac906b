#pragma once
// The runtime seam: one process-wide task pool for coroutines, one blocking
// pool for work that blocks a thread, and TCP streams whose every connect,
// read and write carries its own time limit.
//
// Asynchronous operations are C++20 coroutines returning Task<T>. Each task
// started through this seam runs on its own strand of the task pool, so one
// task never runs on two threads at once. I/O failures are values
// (std::error_code), never exceptions; a limit that strikes reads as
// is_time_limit(ec).

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace asio {
class thread_pool;
}

namespace platform {

template <class T>
using Task = asio::awaitable<T>;

using Millis = std::chrono::milliseconds;

// The two pools, created on first use and kept for the life of the process.
asio::thread_pool& task_pool();
asio::thread_pool& blocking_pool();

// The error a time limit reports, and the test for it.
std::error_code time_limit_error();
bool is_time_limit(const std::error_code& ec);

// True for the end of the stream (the peer closed its side).
bool is_end_of_stream(const std::error_code& ec);

// An error as the user reads it: system errors as "<text> (os error N)",
// others (name resolution, end of stream) as their own message.
std::string error_text(const std::error_code& ec);

namespace detail {
void block_on_void(Task<void> task);
Task<void> on_blocking_pool(std::function<void()> job);
template <class T>
Task<void> store_result(Task<T> task, std::shared_ptr<std::optional<T>> out) {
    out->emplace(co_await std::move(task));
}
}  // namespace detail

// Runs a task to completion from plain code and hands back its result (or
// rethrows what it threw). Never call it from a task-pool thread.
template <class T>
T block_on(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
        detail::block_on_void(std::move(task));
    } else {
        auto out = std::make_shared<std::optional<T>>();
        detail::block_on_void(detail::store_result(std::move(task), out));
        return std::move(**out);
    }
}

// Starts a task on its own strand of the task pool and returns at once.
// `done` (when given) runs on the pool after the task ends, with what the
// task threw or a null pointer.
void spawn(Task<void> task, std::function<void(std::exception_ptr)> done = {});

// Runs a blocking job on the blocking pool and resumes the awaiting task
// with its result. What the job throws is rethrown to the awaiter.
template <class F>
auto run_blocking(F job) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    // g++ 12 destroys some temporaries of a co_await expression twice: the
    // job is built into a local first.
    if constexpr (std::is_void_v<R>) {
        std::function<void()> wrapped(std::move(job));
        co_await detail::on_blocking_pool(std::move(wrapped));
    } else {
        auto out = std::make_shared<std::optional<R>>();
        std::function<void()> wrapped = [out, job = std::move(job)]() mutable {
            out->emplace(job());
        };
        co_await detail::on_blocking_pool(std::move(wrapped));
        co_return std::move(**out);
    }
}

struct ReadCount {
    std::error_code error;
    std::size_t bytes = 0;
};

// A TCP connection owned by one task. Move-only; closed when destroyed.
class TcpStream {
  public:
    TcpStream();
    ~TcpStream();
    TcpStream(TcpStream&&) noexcept;
    TcpStream& operator=(TcpStream&&) noexcept;

    bool is_open() const;

    // One read of at most `size` bytes. End of stream is asio's eof error.
    Task<ReadCount> read_some(void* data, std::size_t size, Millis limit);
    // Exactly `size` bytes; an early end of stream is an error.
    Task<std::error_code> read_exact(void* data, std::size_t size, Millis limit);
    // All of `data`.
    Task<std::error_code> write_all(std::string_view data, Millis limit);

    void close();

    struct Impl;
    explicit TcpStream(std::unique_ptr<Impl> impl);
    Impl* impl() { return impl_.get(); }

  private:
    std::unique_ptr<Impl> impl_;
};

struct Connected {
    std::error_code error;  // empty when `stream` is connected
    TcpStream stream;
};

// Connects to an address text "host:port" within `limit`. A socket address
// literal is used as it is; otherwise the text is split at its last ":" into
// a name and a port, the name is resolved by the system resolver on the
// blocking pool (inside the limit), and the addresses are tried in turn: the
// first that accepts wins, else the last attempt's error is the error.
Task<Connected> connect_tcp(std::string address_text, Millis limit);

}  // namespace platform
