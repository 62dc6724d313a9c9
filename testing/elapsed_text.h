// For tests that compare exact output of a timed step: the elapsed time is
// whatever the machine took, so it is written as 0 before comparing.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace scribelet::testsupport {

// "in 12ms" and "after 12ms" become "in 0ms" and "after 0ms"; a ,"ms":12 key
// is dropped, as it is for an elapsed time of 0.
inline std::string zeroElapsed(std::string text) {
  auto digitsAt = [&text](std::size_t at) {
    std::size_t end = at;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    return end - at;
  };
  for (std::string_view lead : {"in ", "after "}) {
    for (std::size_t at = text.find(lead); at != std::string::npos; at = text.find(lead, at + 1)) {
      const std::size_t start = at + lead.size();
      const std::size_t n = digitsAt(start);
      if (n > 0 && text.compare(start + n, 2, "ms") == 0) text.replace(start, n, "0");
    }
  }
  const std::string_view key = ",\"ms\":";
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    const std::size_t n = digitsAt(at + key.size());
    if (n == 0) {
      ++at;
      continue;
    }
    text.erase(at, key.size() + n);
  }
  return text;
}

}  // namespace scribelet::testsupport
