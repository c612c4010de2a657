/*
 * Represents an error as a pointer to a shared record, null for no failure; wrapping chains
 * records through their cause, and Is walks that chain comparing pointers, not texts. Stack texts
 * are taken only on request, through WithStack or CurrentStack.
 */
#include "base/error.h"

#include <execinfo.h>
#include <cxxabi.h>

#include <cstdlib>
#include <cstring>

namespace morvanta {

namespace {
const std::string kEmpty;
}

Error Error::New(std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  return Error(std::move(rep));
}

Error Error::Wrap(std::string text, Error cause) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->cause = std::move(cause.rep_);
  return Error(std::move(rep));
}

// Records the stack in a copy, so holders of the original see no change; the copy is a new
// identity, and Is doesn't match it against the original.
Error Error::WithStack() const {
  if (!rep_) return *this;
  auto rep = std::make_shared<Rep>(*rep_);
  rep->stack = CurrentStack(2);
  return Error(std::move(rep));
}

const std::string& Error::Text() const { return rep_ ? rep_->text : kEmpty; }

Error Error::Cause() const {
  if (!rep_ || !rep_->cause) return Error();
  return Error(std::const_pointer_cast<Rep>(rep_->cause));
}

const std::string& Error::Stack() const { return rep_ ? rep_->stack : kEmpty; }

bool Is(const Error& err, const Error& target) {
  // A null target matches only a null error.
  if (!target) return !err;
  for (Error e = err; e; e = e.Cause()) {
    if (e.SameAs(target)) return true;
  }
  return false;
}

std::string CurrentStack(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = skip; i < n; ++i) {
    // backtrace_symbols returns null when it can't allocate, which leaves "?" for each frame.
    std::string line = symbols ? symbols[i] : "?";
    // Demangle "binary(mangled+0x12) [0x...]" where possible.
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* dem = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && dem) {
        line = line.substr(0, open + 1) + dem + line.substr(plus);
      }
      std::free(dem);
    }
    out += "\t";
    out += line;
    out += "\n";
  }
  // One block holds the array and its strings, so one free is enough.
  std::free(symbols);
  return out;
}

}  // namespace morvanta
