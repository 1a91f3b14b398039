// The client library's one rule for failures (included by <runwarden/agent.h>).
//
// Every call that can fail returns a Result<T> (Status when there is no
// value): either its value or a std::error_code that says why.
//  - A failure of the operating system carries its errno in
//    std::generic_category(): compare with std::errc
//    (r.error() == std::errc::connection_refused, or std::errc::no_such_file_or_directory
//    for a monitor binary that is missing).
//  - A deadline that passed is std::errc::timed_out.
//  - A protocol failure, or a state of the run that makes the call
//    impossible, is an Errc of this library, in error_category().
// The library throws nothing but std::bad_alloc and, from value() of a
// Result that holds an error, std::system_error with that error: a caller
// who prefers exceptions writes f().value().
#ifndef RUNWARDEN_RESULT_H
#define RUNWARDEN_RESULT_H

#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#ifndef RUNWARDEN_AGENT_API
#if defined(__GNUC__)
#define RUNWARDEN_AGENT_API __attribute__((visibility("default")))
#else
#define RUNWARDEN_AGENT_API
#endif
#endif

namespace runwarden::agent {

enum class Errc {
    ping_refused = 1,         // the monitor closed the connection instead of answering the ping
    connection_closed,        // the monitor closed the connection
    malformed_reply,          // a reply the control protocol does not allow
    malformed_notification,   // standard output held something else than the notification
    no_notification,          // standard output ended without one: the monitor failed before the job
    unsendable_argument,      // an argument the command stream cannot carry (a newline, a NUL byte)
    reaped_elsewhere,         // another part of the program reaped the monitor: its status is theirs
    not_the_monitor,          // what listens on the port is not the run's monitor
    monitor_gone,             // the run's monitor no longer runs
    incomplete_control_file,  // the control file does not hold its four lines whole
};

// The category of Errc, named "runwarden".
RUNWARDEN_AGENT_API const std::error_category &error_category() noexcept;

inline std::error_code make_error_code(Errc e) noexcept
{
    return {static_cast<int>(e), error_category()};
}

}  // namespace runwarden::agent

namespace std {
template <> struct is_error_code_enum<runwarden::agent::Errc> : true_type {
};
}  // namespace std

namespace runwarden::agent {

template <class T> class Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(std::error_code error) : error_(error) {}
    Result(Errc error) : error_(make_error_code(error)) {}
    Result(std::errc error) : error_(std::make_error_code(error)) {}

    bool has_value() const noexcept { return value_.has_value(); }
    explicit operator bool() const noexcept { return value_.has_value(); }
    // Why there is no value; a zero error_code when there is one.
    std::error_code error() const noexcept { return error_; }

    T &operator*() & { return *value_; }
    const T &operator*() const & { return *value_; }
    T &&operator*() && { return std::move(*value_); }
    T *operator->() { return &*value_; }
    const T *operator->() const { return &*value_; }

    T &value() &
    {
        check();
        return *value_;
    }
    const T &value() const &
    {
        check();
        return *value_;
    }
    T &&value() &&
    {
        check();
        return std::move(*value_);
    }
    template <class U> T value_or(U &&fallback) const & { return value_.value_or(std::forward<U>(fallback)); }
    template <class U> T value_or(U &&fallback) && { return std::move(value_).value_or(std::forward<U>(fallback)); }

    // The value as an optional, the error dropped.
    operator std::optional<T>() const & { return value_; }
    operator std::optional<T>() && { return std::move(value_); }

    // As for std::optional: equal to a value when it holds an equal one.
    template <class U> friend bool operator==(const Result &r, const U &v) { return r.has_value() && *r == v; }
    template <class U> friend bool operator!=(const Result &r, const U &v) { return !(r == v); }

private:
    void check() const
    {
        if (!value_)
            throw std::system_error(error_);
    }
    std::optional<T> value_;
    std::error_code error_;
};

template <> class Result<void> {
public:
    Result() = default;
    Result(std::error_code error) : error_(error) {}
    Result(Errc error) : error_(make_error_code(error)) {}
    Result(std::errc error) : error_(std::make_error_code(error)) {}

    bool has_value() const noexcept { return !error_; }
    explicit operator bool() const noexcept { return !error_; }
    std::error_code error() const noexcept { return error_; }
    void value() const
    {
        if (error_)
            throw std::system_error(error_);
    }

private:
    std::error_code error_;
};

using Status = Result<void>;

}  // namespace runwarden::agent

#endif
