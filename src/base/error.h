// Error values for expected failures.
//
// An Error is either empty (success) or holds a message, an optional wrapped
// cause and an optional errno code. Errors are cheap to copy (shared, immutable).
// A sentinel is an Error made once with Error::New and compared by identity
// with Is, which looks through every wrapping layer:
//
//   static const Error ErrOffline = Error::New("drive is offline");
//   Error e = Errorf("mount: create {}: {}", dir, ErrOffline);
//   Is(e, ErrOffline) == true; e.message() == "mount: create X: drive is offline"
//
// The platform's file errors (ENOENT, EEXIST, EACCES/EPERM, EINVAL) and the
// sentinels ErrNotExist, ErrExist, ErrPermission and ErrInvalid answer Is alike.
#pragma once

#include <fmt/format.h>

#include <cerrno>

#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace velmora {

class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  // A new error with its own identity (use for sentinels and plain failures).
  static Error New(std::string message);
  // An error carrying an errno code; its text is `message` (defaults to strerror).
  static Error FromErrno(int code, std::string message = {});
  // `prefix: cause` with cause kept for Is; an empty cause gives an empty Error.
  static Error Wrap(const Error& cause, std::string_view prefix);
  // An error with the given full text that wraps `cause` (used by Errorf).
  static Error WithCause(std::string message, const Error& cause);
  // An error with the given text that carries a typed record, found again
  // along any chain that wraps it with As<T>.
  template <class T>
  static Error WithDetail(std::string message, T detail, const Error& cause = {}) {
    return WithDetailPtr(std::move(message), std::make_shared<const T>(std::move(detail)), typeid(T), cause);
  }

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The full text, wrapped causes included; empty for success.
  const std::string& message() const;
  // The wrapped cause, or an empty Error.
  Error Unwrap() const;
  // The first errno code found along the chain, or 0.
  int Errno() const;

  // Identity comparison of this very layer (not through wrapping).
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  static Error WithDetailPtr(std::string message, std::shared_ptr<const void> detail, const std::type_info& type,
                             const Error& cause);
  static const void* FindDetail(const Error& err, const std::type_info& type);
  std::shared_ptr<const Rep> rep_;
  friend bool Is(const Error& err, const Error& target);
  template <class T>
  friend const T* As(const Error& err);
};

// The first record of type T carried along the chain of `err` (see
// Error::WithDetail), or nullptr. The record lives as long as the error.
template <class T>
const T* As(const Error& err) {
  return static_cast<const T*>(Error::FindDetail(err, typeid(T)));
}

// True when `target` is `err` or any error it wraps. Sentinels that carry an
// errno code (the four file errors) also match any error of the same code.
bool Is(const Error& err, const Error& target);

// The platform's file errors, shared by every layer.
// Sentinels are inline variables defined in headers, so they are made before
// any constant of a file that includes the header and is built from them.
inline const Error ErrNotExist = Error::FromErrno(ENOENT, "file does not exist");
inline const Error ErrExist = Error::FromErrno(EEXIST, "file already exists");
inline const Error ErrPermission = Error::FromErrno(EACCES, "permission denied");
inline const Error ErrInvalid = Error::FromErrno(22 /*EINVAL*/, "invalid argument");
inline const Error ErrEOF = Error::New("EOF");  // end of a file or stream

namespace detail {
inline const Error* FirstError() { return nullptr; }
template <class T, class... Rest>
const Error* FirstError(const T& first, const Rest&... rest) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    if (first) return &first;
  }
  return FirstError(rest...);
}
}  // namespace detail

// Formats a message like fmt::format; the first non-empty Error argument is
// printed as its text and becomes the wrapped cause, found again by Is.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  const Error* cause = detail::FirstError(args...);
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  return cause ? Error::WithCause(std::move(text), *cause) : Error::New(std::move(text));
}

}  // namespace velmora

template <>
struct fmt::formatter<velmora::Error> : fmt::formatter<std::string_view> {
  auto format(const velmora::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.message()) : "<nil>", ctx);
  }
};
