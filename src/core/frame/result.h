#pragma once
// How operations a writer may see fail report it: a value, or one line saying why, fit for
// a status line. The operation still writes its own log line; the caller decides what the
// writer sees. Exceptions stay at third-party edges and inside workers.
//
//   Result<fs::path> stop();          return Failure{"Device unavailable"};
//   Status save_config(...);          if (!status) show(status.error());

#include <string>
#include <utility>
#include <variant>

namespace quillory {

// Why an operation failed, as the writer may read it.
struct Failure {
  std::string reason;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Only when ok().
  const T& value() const& { return std::get<0>(state_); }
  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const T* operator->() const { return &value(); }
  const T& operator*() const& { return value(); }

  // Empty when ok().
  const std::string& error() const {
    static const std::string none;
    return ok() ? none : std::get<1>(state_).reason;
  }

 private:
  std::variant<T, Failure> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : failed_(true), reason_(std::move(failure.reason)) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return reason_; }

 private:
  bool failed_ = false;
  std::string reason_;
};

// Success or the reason, with no value.
using Status = Result<void>;

}  // namespace quillory
