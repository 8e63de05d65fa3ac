#pragma once
// Result<T>: a value of T or an Error. It has the members of C++23's
// std::expected<T, util::Error> (has_value, operator bool, value, error, operator*, operator->,
// value_or) and Unexpected stands for std::unexpected, so the code moves to std::expected with
// a rename. Result<void> says only "done" or why not.
//
//   util::Result<int> Parse(...) {
//     if (bad) return util::Unexpected(util::Error("bad input"));
//     return 42;
//   }

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/error.hpp"

namespace util {

// The error of a failed Result, on its way into one.
class Unexpected {
 public:
  explicit Unexpected(Error error) : error_(std::move(error)) {}
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }

 private:
  Error error_;
};

// Thrown by value() of a Result that holds an error.
class BadResultAccess : public std::exception {
 public:
  explicit BadResultAccess(Error error) : error_(std::move(error)) {}
  const char* what() const noexcept override { return error_.Text().c_str(); }
  const Error& error() const { return error_; }

 private:
  Error error_;
};

template <class T>
class Result;

namespace detail {
// What a Result<T> is made from as its value: anything T is made from, except Results and
// errors on their way in.
template <class U, class T>
concept ValueFor =
    std::is_constructible_v<T, U> && !std::is_same_v<std::remove_cvref_t<U>, Result<T>> &&
    !std::is_same_v<std::remove_cvref_t<U>, Unexpected>;
}  // namespace detail

template <class T>
class Result {
 public:
  using value_type = T;
  using error_type = Error;

  // The constructors are implicit, as std::expected's are: a function returns its value or
  // Unexpected(error) as they are.
  Result() : v_(std::in_place_index<0>) {}
  template <detail::ValueFor<T> U = T>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(const Unexpected& u) : v_(std::in_place_index<1>, u.error()) {}
  Result(Unexpected&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & {
    Check();
    return *std::get_if<0>(&v_);
  }
  const T& value() const& {
    Check();
    return *std::get_if<0>(&v_);
  }
  T&& value() && {
    Check();
    return std::move(*std::get_if<0>(&v_));
  }
  T& operator*() & { return *std::get_if<0>(&v_); }
  const T& operator*() const& { return *std::get_if<0>(&v_); }
  T&& operator*() && { return std::move(*std::get_if<0>(&v_)); }
  T* operator->() { return std::get_if<0>(&v_); }
  const T* operator->() const { return std::get_if<0>(&v_); }

  // Only on a failed Result.
  const Error& error() const& { return *std::get_if<1>(&v_); }
  Error&& error() && { return std::move(*std::get_if<1>(&v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
  }
  template <class U>
  T value_or(U&& fallback) && {
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void Check() const {
    if (!has_value()) throw BadResultAccess(error());
  }

  std::variant<T, Error> v_;
};

template <>
class Result<void> {
 public:
  using value_type = void;
  using error_type = Error;

  Result() = default;
  Result(const Unexpected& u) : error_(u.error()) {}
  Result(Unexpected&& u) : error_(std::move(u).error()) {}

  bool has_value() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const {
    if (error_) throw BadResultAccess(*error_);
  }
  void operator*() const noexcept {}

  // Only on a failed Result.
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

}  // namespace util
