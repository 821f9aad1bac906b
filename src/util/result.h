#pragma once
// Failures are values: every fallible operation answers with its result or a
// finished sentence for the user. g++ 12 has no std::expected.

#include <string>
#include <utility>
#include <variant>

namespace tovrin {

// The error and outcome text shown to the user, e.g. "读取本地档案失败: ...".
struct UserMessage {
    std::string text;
    bool operator==(const UserMessage&) const = default;
};

inline UserMessage fail(std::string text) { return UserMessage{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(UserMessage message) : v_(std::in_place_index<1>, std::move(message)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const { return std::get<1>(v_).text; }
    const UserMessage& message() const { return std::get<1>(v_); }

  private:
    std::variant<T, UserMessage> v_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(UserMessage message) : failed_(true), message_(std::move(message)) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return message_.text; }
    const UserMessage& message() const { return message_; }

  private:
    bool failed_ = false;
    UserMessage message_;
};

using Status = Result<void>;

}  // namespace tovrin
