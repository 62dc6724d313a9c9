/*
 * Turns a format and a list of typed arguments into text in one pass from left to right.
 * formatInto copies the literal stretches, pairs each verb with the next argument and hands both
 * to appendArg, which prints the value or a visible complaint. A wrong verb, a missing argument or
 * a surplus one thus ends up as text in the result. formatf returns just that text, while errorf
 * also uses the index formatInto returns to pick the new error's cause.
 */
#include "text/textfmt.h"

#include <cstddef>

#include <fmt/format.h>

#include "text/unicode_text.h"

namespace scribelet {
namespace {

const char* kindName(FmtArg::kind k) {
  switch (k) {
    case FmtArg::kind::text: return "string";
    case FmtArg::kind::number: return "int";
    case FmtArg::kind::flag: return "bool";
    case FmtArg::kind::err: return "error";
  }
  // Reached only by a value outside the enumerators, since all four return above.
  return "?";
}

// The argument's plain form, as %v prints it.
void appendPlain(std::string& out, const FmtArg& arg) {
  switch (arg.which()) {
    case FmtArg::kind::text: out.append(arg.text()); break;
    case FmtArg::kind::number: out.append(fmt::format_int(arg.number()).c_str()); break;
    case FmtArg::kind::flag: out.append(arg.flag() ? "true" : "false"); break;
    case FmtArg::kind::err: out.append(arg.err() ? arg.err()->Error() : "<nil>"); break;
  }
}

// A verb that does not fit its argument shows both, e.g. "%!d(string=x)",
// so that the mistake is visible in the output instead of silently lost.
void appendBadVerb(std::string& out, std::string_view verb, const FmtArg& arg) {
  out += "%!";
  out.append(verb);
  out.push_back('(');
  // A null error has no message to show, so it stands without a kind: "%!s(<nil>)".
  if (arg.which() == FmtArg::kind::err && !arg.err()) {
    out += "<nil>";
  } else {
    out += kindName(arg.which());
    out.push_back('=');
    appendPlain(out, arg);
  }
  out.push_back(')');
}

void appendArg(std::string& out, std::string_view verb, const FmtArg& arg) {
  const FmtArg::kind k = arg.which();
  // A null error fits only %v and %w; with %s, %q or %d it falls through to appendBadVerb.
  const bool nilErr = k == FmtArg::kind::err && !arg.err();
  if (verb == "v" || verb == "w") {
    appendPlain(out, arg);
  } else if (verb == "s" && (k == FmtArg::kind::text || (k == FmtArg::kind::err && !nilErr))) {
    appendPlain(out, arg);
  } else if (verb == "d" && k == FmtArg::kind::number) {
    appendPlain(out, arg);
  } else if (verb == "q" && k == FmtArg::kind::text) {
    out += quoteText(arg.text());
  } else if (verb == "q" && k == FmtArg::kind::err && !nilErr) {
    out += quoteText(arg.err()->Error());
  } else {
    appendBadVerb(out, verb, arg);
  }
}

// Formats into out and returns the index of the argument taken by the first
// %w, or -1.
long formatInto(std::string& out, std::string_view format, std::initializer_list<FmtArg> args) {
  // Moves on only when a verb takes an argument: %% leaves it alone, and so does a verb that finds
  // none left.
  const FmtArg* next = args.begin();
  long wrapped = -1;
  std::size_t i = 0;
  while (i < format.size()) {
    std::size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (format[i] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    // The verb is one character, which may be a multi-byte one.
    char32_t cp;
    std::size_t len = decodeUtf8(format.substr(i), cp);
    // A byte that does not decode has length 0; taking it as a one-byte verb keeps i advancing, or
    // it would be read again as literal text.
    std::string_view verb = format.substr(i, len == 0 ? 1 : len);
    i += verb.size();
    if (next == args.end()) {
      out += "%!";
      out.append(verb);
      out += "(MISSING)";
      continue;
    }
    // Noted whatever the argument's kind; errorf sorts that out. Later %w verbs print their
    // argument but leave the index as it is.
    if (verb == "w" && wrapped < 0) wrapped = next - args.begin();
    appendArg(out, verb, *next);
    ++next;
  }
  if (next != args.end()) {
    out += "%!(EXTRA ";
    for (const FmtArg* a = next; a != args.end(); ++a) {
      if (a != next) out += ", ";
      if (a->which() == FmtArg::kind::err && !a->err()) {
        out += "<nil>";
        continue;
      }
      out += kindName(a->which());
      out.push_back('=');
      appendPlain(out, *a);
    }
    out.push_back(')');
  }
  return wrapped;
}

}  // namespace

std::string formatf(std::string_view format, std::initializer_list<FmtArg> args) {
  std::string out;
  out.reserve(format.size() + 32);
  formatInto(out, format, args);
  return out;
}

errorPtr errorf(std::string_view format, std::initializer_list<FmtArg> args) {
  std::string text;
  text.reserve(format.size() + 32);
  long wrapped = formatInto(text, format, args);
  errorPtr cause;
  if (wrapped >= 0) {
    const FmtArg& arg = *(args.begin() + wrapped);
    // A first %w that got a text leaves the cause null, even if a later %w got an error.
    if (arg.which() == FmtArg::kind::err) cause = arg.err();
  }
  return newError(std::move(text), std::move(cause));
}

}  // namespace scribelet
