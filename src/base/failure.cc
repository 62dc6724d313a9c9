/*
 * Rethrows a non-null exception pointer so that handlers, ordered from the narrowest type to the
 * widest, choose its text.
 */
#include "base/failure.h"

#include <new>
#include <stdexcept>

namespace scribelet {

std::string exceptionText(const std::exception_ptr& caught) {
  try {
    std::rethrow_exception(caught);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace scribelet
