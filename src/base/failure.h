// Why something did not work, as a plain value: a message written for the
// host or the user ("open x.wav: No such file or directory"). Context is
// added where it is known by building the final text there with fmt; there
// is no chain of causes to look along.
#pragma once

#include <exception>
#include <string>

namespace scribelet {

struct Failure {
  std::string message;
};

// The text for an exception caught where a request must still be answered:
// "out of memory" for std::bad_alloc, what() for another std::exception.
std::string exceptionText(const std::exception_ptr& caught);

}  // namespace scribelet
