/*
 * Wraps errors in context and renders the message with its causes, on one line or as an indented
 * list.
 */
#include "common/error.h"

namespace vt {

Error Error::context(std::string context) const {
  Error wrapped(std::move(context));
  wrapped.causes_.reserve(causes_.size() + 1);
  // The old message must go in before the older causes, or causes_ would no longer run outermost
  // first.
  wrapped.causes_.push_back(message_);
  wrapped.causes_.insert(wrapped.causes_.end(), causes_.begin(), causes_.end());
  return wrapped;
}

std::string Error::chain() const {
  std::string out = message_;
  for (const auto& c : causes_) {
    out += ": ";
    out += c;
  }
  return out;
}

std::string Error::report() const {
  std::string out = message_;
  if (causes_.empty()) return out;
  out += "\n\nCaused by:";
  for (const auto& c : causes_) {
    out += "\n    ";
    out += c;
  }
  return out;
}

}  // namespace vt
