#include "client/redirect.h"

#include <gtest/gtest.h>

namespace scribelet {
namespace {

const Hop kPost{"http://svc.test/dictate",
                {"Content-Type: multipart/form-data; boundary=b", "content-length: 3", "CONTENT-ENCODING: gzip",
                 "Authorization: Bearer t", "X-Content-Note: kept"},
                true};
const Hop kGet{"http://svc.test/health", {"Authorization: Bearer t"}, false};

TEST(NextHopTest, FollowsOnlyTheRedirectStatusesWithALocation) {
  struct TestCase {
    const char* name;
    Hop from;
    int status;
    std::string_view location;
    std::optional<Hop> next;
  };
  const Hop postWithoutBody{"http://other.test/x", {"Authorization: Bearer t", "X-Content-Note: kept"}, false};
  const Hop postRepeated{"http://other.test/x", kPost.headers, true};
  const Hop getMoved{"http://other.test/x", kGet.headers, false};
  const TestCase cases[] = {
      {"200 is final, Location or not", kPost, 200, "http://other.test/x", std::nullopt},
      {"301 without a Location is final", kPost, 301, "", std::nullopt},
      {"300 is final", kPost, 300, "http://other.test/x", std::nullopt},
      {"304 is final", kGet, 304, "http://other.test/x", std::nullopt},
      {"305 is final", kPost, 305, "http://other.test/x", std::nullopt},
      {"306 is final", kPost, 306, "http://other.test/x", std::nullopt},
      {"309 is final", kPost, 309, "http://other.test/x", std::nullopt},
      {"404 is final", kPost, 404, "http://other.test/x", std::nullopt},
      {"301 turns a POST into a GET without body headers", kPost, 301, "http://other.test/x", postWithoutBody},
      {"302 turns a POST into a GET without body headers", kPost, 302, "http://other.test/x", postWithoutBody},
      {"303 turns a POST into a GET without body headers", kPost, 303, "http://other.test/x", postWithoutBody},
      {"307 repeats the POST with its body", kPost, 307, "http://other.test/x", postRepeated},
      {"308 repeats the POST with its body", kPost, 308, "http://other.test/x", postRepeated},
      {"302 moves a GET", kGet, 302, "http://other.test/x", getMoved},
      {"308 moves a GET", kGet, 308, "http://other.test/x", getMoved},
  };
  for (const TestCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Hop> next = nextHop(c.from, c.status, c.location);
    ASSERT_EQ(next.has_value(), c.next.has_value());
    if (!next) continue;
    EXPECT_EQ(next->url, c.next->url);
    EXPECT_EQ(next->headers, c.next->headers);
    EXPECT_EQ(next->withBody, c.next->withBody);
  }
}

}  // namespace
}  // namespace scribelet
