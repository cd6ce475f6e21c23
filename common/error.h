// Errors as values: a message plus the chain of causes beneath it.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vt {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The outermost message, without causes ("display form").
  const std::string& message() const { return message_; }
  // Causes, outermost first.
  const std::vector<std::string>& causes() const { return causes_; }

  // Wraps this error beneath `context`: context becomes the message and the
  // old message the first cause.
  Error context(std::string context) const;

  // "message: cause: cause" on one line.
  std::string chain() const;
  // "message\n\nCaused by:\n    cause\n    cause" as a program prints on exit;
  // just the message when there are no causes.
  std::string report() const;

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

// Result<T>: a value or an Error. Result<void> carries only success or Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }

  T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool ok_ = true;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace vt

// Returns early from a function returning Result/Status when `expr` failed.
#define VT_TRY(expr)                        \
  do {                                      \
    auto vt_try_result_ = (expr);           \
    if (!vt_try_result_.ok()) return vt_try_result_.error(); \
  } while (0)
