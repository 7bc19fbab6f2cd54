// A value or an error: the return type of every operation that can fail. The error is a
// util::Error (a kind and the words for a person) unless a caller names another type.
#pragma once

#include <concepts>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/error.h"

namespace quilnex::util {

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E = Error>
class Result;

namespace detail {

template <class R>
struct IsResult : std::false_type {};
template <class T, class E>
struct IsResult<Result<T, E>> : std::true_type {};

// The Result that `f(args...)` answers; and_then and or_else take only such functions.
template <class F, class... Args>
using ResultOf = std::remove_cvref_t<std::invoke_result_t<F, Args...>>;

// Calls `f(args...)` and wraps what it answers (nothing, for void) in a Result with error E.
template <class E, class F, class... Args>
auto wrapped(F&& f, Args&&... args) {
  using U = std::remove_cv_t<std::invoke_result_t<F, Args...>>;
  if constexpr (std::is_void_v<U>) {
    std::forward<F>(f)(std::forward<Args>(args)...);
    return Result<void, E>();
  } else {
    return Result<U, E>(std::forward<F>(f)(std::forward<Args>(args)...));
  }
}

}  // namespace detail

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class G>
  Result(Unexpected<G> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : T(std::forward<U>(fallback));
  }

  // The next step on the value: `f(value)` answers a Result with the same error type; an
  // error is passed on without calling it.
  template <class F>
  auto and_then(F&& f) && {
    using R = detail::ResultOf<F, T&&>;
    static_assert(detail::IsResult<R>::value && std::is_same_v<typename R::error_type, E>,
                  "and_then takes a function answering a Result with the same error type");
    if (!ok()) return R(unexpected(std::move(*this).error()));
    return std::forward<F>(f)(std::move(*this).value());
  }
  template <class F>
  auto and_then(F&& f) const& {
    using R = detail::ResultOf<F, const T&>;
    static_assert(detail::IsResult<R>::value && std::is_same_v<typename R::error_type, E>,
                  "and_then takes a function answering a Result with the same error type");
    if (!ok()) return R(unexpected(error()));
    return std::forward<F>(f)(value());
  }

  // The value made into another: Result<f(value)>, the error passed on.
  template <class F>
  auto transform(F&& f) && {
    using R = decltype(detail::wrapped<E>(std::forward<F>(f), std::declval<T&&>()));
    if (!ok()) return R(unexpected(std::move(*this).error()));
    return detail::wrapped<E>(std::forward<F>(f), std::move(*this).value());
  }
  template <class F>
  auto transform(F&& f) const& {
    using R = decltype(detail::wrapped<E>(std::forward<F>(f), std::declval<const T&>()));
    if (!ok()) return R(unexpected(error()));
    return detail::wrapped<E>(std::forward<F>(f), value());
  }

  // A way out of the error: `f(error)` answers a Result<T> (with any error type); a value
  // is passed on without calling it.
  template <class F>
  auto or_else(F&& f) && {
    using R = detail::ResultOf<F, E&&>;
    static_assert(detail::IsResult<R>::value && std::is_same_v<typename R::value_type, T>,
                  "or_else takes a function answering a Result of the same value type");
    if (ok()) return R(std::move(*this).value());
    return std::forward<F>(f)(std::move(*this).error());
  }

  // The error made into another: Result<T, f(error)>, the value passed on.
  template <class F>
  auto transform_error(F&& f) && {
    using G = std::remove_cvref_t<std::invoke_result_t<F, E&&>>;
    if (ok()) return Result<T, G>(std::move(*this).value());
    return Result<T, G>(unexpected(std::forward<F>(f)(std::move(*this).error())));
  }

  // Adds what the failing step was doing to an error (Error::context); a value is kept.
  Result&& context(std::string doing) &&
    requires std::same_as<E, Error>
  {
    if (!ok()) error().context(std::move(doing));
    return std::move(*this);
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
  Result(Unexpected<G> e) : err_(E(std::move(e.error))), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const& { return err_; }
  E& error() & { return err_; }
  E&& error() && { return std::move(err_); }

  template <class F>
  auto and_then(F&& f) && {
    using R = detail::ResultOf<F>;
    static_assert(detail::IsResult<R>::value && std::is_same_v<typename R::error_type, E>,
                  "and_then takes a function answering a Result with the same error type");
    if (!ok()) return R(unexpected(std::move(*this).error()));
    return std::forward<F>(f)();
  }

  template <class F>
  auto transform(F&& f) && {
    using R = decltype(detail::wrapped<E>(std::forward<F>(f)));
    if (!ok()) return R(unexpected(std::move(*this).error()));
    return detail::wrapped<E>(std::forward<F>(f));
  }

  template <class F>
  auto or_else(F&& f) && {
    using R = detail::ResultOf<F, E&&>;
    static_assert(detail::IsResult<R>::value && std::is_void_v<typename R::value_type>,
                  "or_else takes a function answering a Result of the same value type");
    if (ok()) return R();
    return std::forward<F>(f)(std::move(*this).error());
  }

  template <class F>
  auto transform_error(F&& f) && {
    using G = std::remove_cvref_t<std::invoke_result_t<F, E&&>>;
    if (ok()) return Result<void, G>();
    return Result<void, G>(unexpected(std::forward<F>(f)(std::move(*this).error())));
  }

  Result&& context(std::string doing) &&
    requires std::same_as<E, Error>
  {
    if (!ok()) err_.context(std::move(doing));
    return std::move(*this);
  }

 private:
  E err_{};
  bool failed_ = false;
};

namespace detail {

template <class T, class E>
T take_value(Result<T, E>&& r) {
  return std::move(r).value();
}
template <class E>
void take_value(Result<void, E>&&) {}

}  // namespace detail

}  // namespace quilnex::util

// Passes a failed Result on: `auto stmt = QX_TRY(db.prepare(text));` returns the error from
// the enclosing function (whose Result must take that error type) and otherwise gives the
// value; `QX_TRY(stmt.run());` does the same for a Result<void>. It is a GNU statement
// expression (GCC and clang, the two compilers the tree is built with): one macro serves
// values and void alike and stands wherever an expression does, which a plain statement
// form (declaring a variable) cannot.
#define QX_TRY(...)                                                                       \
  ({                                                                                      \
    auto qx_try_result_ = (__VA_ARGS__);                                                  \
    if (!qx_try_result_) return ::quilnex::util::unexpected(std::move(qx_try_result_).error()); \
    ::quilnex::util::detail::take_value(std::move(qx_try_result_));                       \
  })
