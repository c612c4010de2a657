// Error values: a text, an optional cause kept for inspection (the "%w" wrapping),
// an optional typed payload and an optional call stack.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace morvanta {

class Error {
 public:
  // A null error: no failure.
  Error() = default;

  // A new error with this text.
  static Error New(std::string text);
  // A new error with this text keeping `cause` for inspection.
  static Error Wrap(std::string text, Error cause);
  // Same error with a typed payload attached (the payload is found by As<T>).
  template <class T>
  static Error WithPayload(std::string text, T payload, Error cause = Error()) {
    Error e = Wrap(std::move(text), std::move(cause));
    e.rep_->payload = std::make_shared<std::any>(std::move(payload));
    return e;
  }
  // This error with the current call stack recorded (printed by "%+v").
  Error WithStack() const;

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The message; empty for a null error.
  const std::string& Text() const;
  // The wrapped cause (null when none).
  Error Cause() const;
  // The recorded call stack, empty when none.
  const std::string& Stack() const;

  // The payload of this very error (not of its causes), or nullptr.
  template <class T>
  const T* Payload() const {
    if (!rep_ || !rep_->payload) return nullptr;
    return std::any_cast<T>(rep_->payload.get());
  }

  // Identity: two errors are the same when they come from the same New/Wrap call.
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Rep> cause;
    std::shared_ptr<std::any> payload;
    std::string stack;
  };
  explicit Error(std::shared_ptr<Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<Rep> rep_;
};

// True when `err` or any error in its cause chain is `target` (same identity).
bool Is(const Error& err, const Error& target);

// The first payload of type T found along the cause chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.Cause()) {
    if (const T* p = e.Payload<T>()) return p;
  }
  return nullptr;
}

// The current call stack as text, one frame per line (best effort).
std::string CurrentStack(int skip = 1);

}  // namespace morvanta
