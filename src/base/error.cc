/*
 * Represents an error as a shared pointer to a constant record, with null meaning no error.
 * Wrapping builds a new record that points to its cause, so the message is composed once and the
 * earlier records stay unchanged. Lookups for a code, a detail or a matching error walk this chain
 * from the outermost record inward, and the first hit wins.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace velmora {

struct Error::Rep {
  std::string message;
  std::shared_ptr<const Rep> cause;
  int code = 0;
  std::shared_ptr<const void> detail;
  const std::type_info* detail_type = nullptr;
};

Error Error::New(std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr, 0, nullptr, nullptr}));
}

Error Error::FromErrno(int code, std::string message) {
  if (message.empty()) message = std::strerror(code);
  return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr, code, nullptr, nullptr}));
}

Error Error::Wrap(const Error& cause, std::string_view prefix) {
  // Wrapping no error gives no error, so a result can be wrapped without checking it first.
  // Otherwise prefix "read" over "denied" gives "read: denied".
  if (!cause) return Error();
  std::string text(prefix);
  text += ": ";
  text += cause.message();
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string message, const Error& cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), cause.rep_, 0, nullptr, nullptr}));
}

Error Error::WithDetailPtr(std::string message, std::shared_ptr<const void> detail, const std::type_info& type,
                           const Error& cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), cause.rep_, 0, std::move(detail), &type}));
}

const void* Error::FindDetail(const Error& err, const std::type_info& type) {
  for (const Rep* r = err.rep_.get(); r; r = r->cause.get())
    if (r->detail_type && *r->detail_type == type) return r->detail.get();
  return nullptr;
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

Error Error::Unwrap() const { return rep_ ? Error(rep_->cause) : Error(); }

int Error::Errno() const {
  for (const Rep* r = rep_.get(); r; r = r->cause.get())
    if (r->code) return r->code;
  return 0;
}

namespace {
// EACCES and EPERM count as the same refusal, so either one matches a target made with the other.
bool SameCode(int a, int b) {
  if (a == b) return true;
  auto perm = [](int c) { return c == EACCES || c == EPERM; };
  return perm(a) && perm(b);
}
}  // namespace

bool Is(const Error& err, const Error& target) {
  if (!err || !target) return !err && !target;
  // Only the target's own code counts, not its causes'; 0 means it has none and can match only by
  // identity.
  const int want = target.rep_->code;
  for (const Error::Rep* r = err.rep_.get(); r; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
    if (want && r->code && SameCode(r->code, want)) return true;
  }
  return false;
}


}  // namespace velmora
