// Recoverable failures as values: a message plus an optional cause, so that a
// caller can wrap a failure with context and later look along the chain.
#pragma once

#include <memory>
#include <string>

namespace scribelet {

class error;
using errorPtr = std::shared_ptr<const error>;

class error {
 public:
  virtual ~error() = default;
  // The full text of this error, causes included where the text embeds them.
  virtual std::string Error() const = 0;
  // The wrapped cause, or null.
  virtual errorPtr Unwrap() const { return nullptr; }
};

// A plain error with a fixed text and an optional cause.
errorPtr newError(std::string text, errorPtr cause = nullptr);

}  // namespace scribelet
