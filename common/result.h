#pragma once

// Result<T>: a value or the error record that explains why there is none. Every fallible
// operation returns one; callers propagate with SVC_RETURN_IF_ERROR / SVC_ASSIGN_OR_RETURN.

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/error.h"

namespace common {

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(const T& value) : v_(std::in_place_index<0>, value) {}        // NOLINT: implicit by design
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(const Error& error) : v_(std::in_place_index<1>, error) {}    // NOLINT
  Result(Error&& error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <class U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
           !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
      Result(U&& value)
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T value_or(T other) const& { return ok() ? std::get<0>(v_) : std::move(other); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

// The result of an operation that yields nothing but may fail.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(const Error& error) : error_(error) {}        // NOLINT: implicit by design
  Result(Error&& error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status OkStatus() { return Status(); }

}  // namespace common

#define SVC_CONCAT_INNER_(a, b) a##b
#define SVC_CONCAT_(a, b) SVC_CONCAT_INNER_(a, b)

// Returns the error of a failed Result or Status from the enclosing function.
#define SVC_RETURN_IF_ERROR(expr)                                 \
  do {                                                            \
    auto&& svc_status_ = (expr);                                  \
    if (!svc_status_.ok()) return std::move(svc_status_).error(); \
  } while (0)

// SVC_ASSIGN_OR_RETURN(auto rows, store.Find(...)): binds the value or returns the error.
#define SVC_ASSIGN_OR_RETURN(lhs, expr) \
  SVC_ASSIGN_OR_RETURN_IMPL_(SVC_CONCAT_(svc_result_, __LINE__), lhs, expr)
#define SVC_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                               \
  if (!tmp.ok()) return std::move(tmp).error();    \
  lhs = std::move(tmp).value()
