// Errors are values: an Error carries the exact text that callers, logs and tests compare,
// optionally the error it wraps, and, where the answer to the server needs one, the five-digit
// code that answer carries (20001, 20402, ...). Result<T> holds either a value or an Error.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace oska::base {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  // `text` is the full text shown for this error (it usually already contains the cause's text);
  // `cause` keeps the wrapped error so that Is() can find it.
  Error(std::string text, Error cause)
      : text_(std::move(text)), cause_(std::make_shared<Error>(std::move(cause))) {}

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }

  // The code of the answer that reports this error; 0 when it has none.
  std::int64_t code() const { return code_; }
  // The same error with `code` as its answer code.
  Error WithCode(std::int64_t code) const& {
    Error e = *this;
    e.code_ = code;
    return e;
  }
  Error WithCode(std::int64_t code) && {
    code_ = code;
    return std::move(*this);
  }

  // True when this error or one it wraps has the same text as `target`.
  bool Is(const Error& target) const;
  bool Is(std::string_view target_text) const;

  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::int64_t code_ = 0;
};

// Value-or-Error. Result<void> is the success-or-Error of operations without a value.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }
  T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

}  // namespace oska::base

// "{}" of an Error prints its text.
template <>
struct fmt::formatter<oska::base::Error> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const oska::base::Error& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
