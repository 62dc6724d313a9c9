#include "base/failure.h"

#include <gtest/gtest.h>

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

namespace scribelet {
namespace {

template <typename E>
std::string textOf(E thrown) {
  try {
    throw thrown;
  } catch (...) {
    return exceptionText(std::current_exception());
  }
}

// What the host reads when a request is answered after an exception.
TEST(ExceptionText, NamesWhatWasThrown) {
  EXPECT_EQ(textOf(std::bad_alloc()), "out of memory");
  EXPECT_EQ(textOf(std::bad_array_new_length()), "out of memory");
  EXPECT_EQ(textOf(std::runtime_error("disk on fire")), "disk on fire");
  EXPECT_EQ(textOf(42), "unknown failure");
}

}  // namespace
}  // namespace scribelet
