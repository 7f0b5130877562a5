// Errors as values. A Status is success or a failure text; a Result<T> is a value or a failure
// text. The texts are what reaches the host as a reply's "error"."message" or a log line, so they
// are complete sentences of the form "what failed: why".
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace sidecar {

class Status {
 public:
  Status() = default;  // success
  static Status Ok() { return Status(); }
  static Status Error(std::string message) { return Status(std::move(message), true); }

  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }

  // Returns a failure whose text is prefix + this failure's text; success stays success.
  Status prefixed(const std::string& prefix) const {
    return ok() ? *this : Status::Error(prefix + message_);
  }

 private:
  Status(std::string message, bool failed) : message_(std::move(message)), failed_(failed) {}
  std::string message_;
  bool failed_ = false;
};

template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}             // NOLINT: implicit by design
  Result(Status failure) : failure_(std::move(failure)) {}  // NOLINT: must be a failure

  static Result Error(std::string message) { return Result(Status::Error(std::move(message))); }

  bool ok() const { return value_.has_value(); }
  const std::string& message() const { return failure_.message(); }
  const Status& status() const { return failure_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }

 private:
  std::optional<T> value_;
  Status failure_;
};

}  // namespace sidecar
