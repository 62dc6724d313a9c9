// printf-style formatting with the verbs the program's texts use:
//   %s  a text unchanged, or an error's message
//   %d  a whole number in decimal
//   %v  a value in its plain form: text, number, true/false, error message
//   %q  a text in double quotes with escapes (see quoteText)
//   %w  like %v; errorf keeps the error given for it as the cause
//   %%  a percent sign
// No flags or widths. A verb without an argument prints "%!<verb>(MISSING)".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "text/errors.h"

namespace scribelet {

// One argument of formatf: a text, a number, a flag or an error.
class FmtArg {
 public:
  enum class kind { text, number, flag, err };

  FmtArg(std::string_view t) : kind_(kind::text), text_(t) {}
  FmtArg(const std::string& t) : kind_(kind::text), text_(t) {}
  FmtArg(const char* t) : kind_(kind::text), text_(t) {}
  FmtArg(bool b) : kind_(kind::flag), flag_(b) {}
  FmtArg(int n) : kind_(kind::number), number_(n) {}
  FmtArg(long n) : kind_(kind::number), number_(n) {}
  FmtArg(long long n) : kind_(kind::number), number_(n) {}
  FmtArg(unsigned n) : kind_(kind::number), number_(static_cast<std::int64_t>(n)) {}
  FmtArg(unsigned long n) : kind_(kind::number), number_(static_cast<std::int64_t>(n)) {}
  FmtArg(unsigned long long n) : kind_(kind::number), number_(static_cast<std::int64_t>(n)) {}
  FmtArg(const errorPtr& e) : kind_(kind::err), err_(e) {}

  kind which() const { return kind_; }
  std::string_view text() const { return text_; }
  std::int64_t number() const { return number_; }
  bool flag() const { return flag_; }
  const errorPtr& err() const { return err_; }

 private:
  kind kind_;
  std::string_view text_;
  std::int64_t number_ = 0;
  bool flag_ = false;
  errorPtr err_;
};

std::string formatf(std::string_view format, std::initializer_list<FmtArg> args);

// An error whose text is formatf(format, args) and whose cause is the error
// given for the first %w, if any.
errorPtr errorf(std::string_view format, std::initializer_list<FmtArg> args);

}  // namespace scribelet
