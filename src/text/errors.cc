/*
 * Builds plain errors: a text fixed at construction plus a shared cause, null at the end of a
 * chain.
 */
#include "text/errors.h"

#include <utility>

namespace scribelet {
namespace {

class TextError final : public error {
 public:
  TextError(std::string text, errorPtr cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Error() const override { return text_; }
  // Shares ownership, so a caller may keep the cause longer than this error.
  errorPtr Unwrap() const override { return cause_; }

 private:
  std::string text_;
  errorPtr cause_;
};

}  // namespace

errorPtr newError(std::string text, errorPtr cause) {
  return std::make_shared<TextError>(std::move(text), std::move(cause));
}

}  // namespace scribelet
