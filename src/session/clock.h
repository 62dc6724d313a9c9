// Where elapsed times are read from: passed in, so that tests can give a
// clock whose readings they know.
#pragma once

#include <chrono>
#include <functional>

namespace scribelet {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// The program's clock.
inline std::chrono::steady_clock::time_point steadyNow() { return std::chrono::steady_clock::now(); }

}  // namespace scribelet
