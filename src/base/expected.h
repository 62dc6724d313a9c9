// A value or the failure that took its place, in the manner of tl::expected
// and C++23's std::expected, which this toolchain does not offer:
//   Expected<std::string> read = readWholeFile(path);
//   if (!read) return fmt::format("read wav: {}", read.error().message);
// A function returns either a T or an E; both convert implicitly, so
// `return bytes;` and `return Failure{"..."};` both work. Reading the side
// that is not there is a mistake in the caller, caught by assert.
#pragma once

#include <cassert>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/failure.h"

namespace scribelet {

template <typename T, typename E = Failure>
class [[nodiscard]] Expected {
  static_assert(!std::is_same_v<T, E>, "a value and its failure must be told apart by type");

 public:
  Expected(T value) : held_(std::in_place_index<0>, std::move(value)) {}
  Expected(E failure) : held_(std::in_place_index<1>, std::move(failure)) {}

  bool has_value() const noexcept { return held_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return *get<0>(); }
  const T& value() const& { return *get<0>(); }
  T&& value() && { return std::move(*get<0>()); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return get<0>(); }
  const T* operator->() const { return get<0>(); }

  E& error() & { return *get<1>(); }
  const E& error() const& { return *get<1>(); }
  E&& error() && { return std::move(*get<1>()); }

 private:
  template <std::size_t I>
  auto* get() {
    auto* held = std::get_if<I>(&held_);
    assert(held != nullptr);
    return held;
  }
  template <std::size_t I>
  const auto* get() const {
    const auto* held = std::get_if<I>(&held_);
    assert(held != nullptr);
    return held;
  }

  std::variant<T, E> held_;
};

}  // namespace scribelet
