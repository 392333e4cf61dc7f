// Status and Result<T>: errors are values; nothing is thrown across modules.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <utility>

namespace kb {

// The kind of an error, for code that acts on it; the message stays what people read.
// Status::Error(message) without a kind gives `unknown`: most errors are reported, not told apart.
enum class StatusCode {
  ok,
  unknown,              // an error nobody named the kind of
  invalid_argument,     // the input itself is wrong (malformed text, an impossible value)
  not_found,            // a file, program or route that is not there
  already_exists,       // something that may exist only once is there already
  failed_precondition,  // the object is no longer in a state that allows it (a finished process)
  deadline_exceeded,    // a time limit passed first
  unavailable,          // the other side can't be reached or went away (refused, closed)
  internal,             // a broken rule inside the program (the last kind: new ones go above)
};

// "deadline_exceeded" for StatusCode::deadline_exceeded, and so on.
const char* statusCodeName(StatusCode code);
std::ostream& operator<<(std::ostream& out, StatusCode code);

// A success, or an error with a message meant for a log line or a dialog, and its kind.
class [[nodiscard]] Status {
 public:
  Status() = default;
  static Status Ok() { return Status(); }
  static Status Error(std::string message) {
    return Error(StatusCode::unknown, std::move(message));
  }
  // An error of the given kind; StatusCode::ok counts as unknown (an error is never ok).
  static Status Error(StatusCode code, std::string message) {
    Status s;
    s.code_ = code == StatusCode::ok ? StatusCode::unknown : code;
    s.message_ = std::move(message);
    return s;
  }

  bool ok() const { return code_ == StatusCode::ok; }
  explicit operator bool() const { return ok(); }
  StatusCode code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  StatusCode code_ = StatusCode::ok;
  std::string message_;
};

// Ends the program: a failed Result's value was asked for, which is a bug in the caller. Writes
// "internal error: value of a failed Result: <message>" to standard error and aborts.
[[noreturn]] void abortOnFailedResult(const Status& status);

// A value, or the error that kept it from being made. Asking a failed one for its value ends the
// program (abortOnFailedResult).
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status error) : status_(std::move(error)) {
    if (status_.ok()) {
      status_ = Status::Error(StatusCode::internal, "internal error: Result made from a success");
    }
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Status& status() const { return status_; }
  StatusCode code() const { return status_.code(); }
  const std::string& message() const { return status_.message(); }

  T& value() & { return checked(); }
  const T& value() const& { return checked(); }
  T&& value() && { return std::move(checked()); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &checked(); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return checked(); }

 private:
  T& checked() {
    if (!value_) abortOnFailedResult(status_);
    return *value_;
  }
  const T& checked() const {
    if (!value_) abortOnFailedResult(status_);
    return *value_;
  }

  std::optional<T> value_;
  Status status_;
};

}  // namespace kb
