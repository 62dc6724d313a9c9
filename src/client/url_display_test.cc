#include "client/url_display.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace scribelet {
namespace {

TEST(DisplayUrl, HidesOnlyThePassword) {
  struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://dictate.example.com/api/", "https://dictate.example.com/api/"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"https://user:secret@host/", "https://user:xxxxx@host/"},
      {"https://user:secret@host:8443/v1//", "https://user:xxxxx@host:8443/v1//"},
      {"https://user@host/", "https://user@host/"},
      {"https://user:@host", "https://user:xxxxx@host"},
      {"https://:secret@host", "https://:xxxxx@host"},
      {"https://user:p%40ss%3Aw@host/", "https://user:xxxxx@host/"},
      {"https://user:p@ss@host/", "https://user:xxxxx@host/"},
      {"https://user:pa:ss@host", "https://user:xxxxx@host"},
      {"https://host/a@b:c", "https://host/a@b:c"},
      {"https://host?next=u:p@evil", "https://host?next=u:p@evil"},
      {"https://host#u:p@x", "https://host#u:p@x"},
      {"user:secret@host:1/x", "user:xxxxx@host:1/x"},
      {"", ""},
      // What libcurl, and so the HTTP layer, takes for user info, whatever
      // the number of slashes it accepts.
      {"http:/user:PW@host:8080", "http:/user:xxxxx@host:8080"},
      {"http:///user:PW@host:8080/x", "http:///user:xxxxx@host:8080/x"},
      {"HTTP://user:PW@host", "HTTP://user:xxxxx@host"},
      {"http:/\\u:PW@host", "http:/\\u:xxxxx@host"},
      {"https://user:PW;x@host", "https://user:xxxxx@host"},
      {"http://u:PW@[::1]:80/", "http://u:xxxxx@[::1]:80/"},
      {"http://:@host", "http://:xxxxx@host"},
      {"http://@host", "http://@host"},
      {"http://host:80/?u:PW@x", "http://host:80/?u:PW@x"},
      // URLs that do not parse: everything that could be a password is hidden.
      {"//user:PW@host", "//user:xxxxx@host"},
      {"http://user:PW/x@host", "http://user:xxxxx@host"},
      {"http:////user:PW@host", "http:////user:xxxxx@host"},
      {"http:user:PW@host", "http:xxxxx@host"},
      {"http://user:PW@host:99999", "http://user:xxxxx@host:99999"},
      {"http://user:P W@host", "http://user:xxxxx@host"},
      {"http://user:PW@", "http://user:xxxxx@"},
      {"http://host:99999/a@b", "http://host:xxxxx@b"},
      {"http://host:99999/a", "http://host:99999/a"},
      {"http://user@host@x", "http://user@host@x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(displayUrl(c.url), c.shown) << c.url;
    EXPECT_EQ(ShownUrl(c.url).text(), c.shown) << c.url;
  }
}

TEST(EndpointUrl, GoesAtTheEndOfThePathBeforeAnyQuery) {
  struct {
    const char* base;
    const char* url;
  } cases[] = {
      {"http://h:1", "http://h:1/health"},
      {"http://h:1/api", "http://h:1/api/health"},
      {"http://u:pw@h:1/api", "http://u:pw@h:1/api/health"},
      {"http://h:1/api?key=1", "http://h:1/api/health?key=1"},
      {"http://h:1?key=1", "http://h:1/health?key=1"},
      {"http://h:1/api/?key=1&b=%2F/x", "http://h:1/api/health?key=1&b=%2F/x"},
      {"http://h:1/api#frag", "http://h:1/api/health"},
      {"http://h:1#frag", "http://h:1/health"},
      {"http://h:1/api?key=1#frag?x", "http://h:1/api/health?key=1"},
      {"http://h:1/api?", "http://h:1/api/health"},
      {"http://h:1/api#", "http://h:1/api/health"},
      {"https://u:pw@[::1]:8443/v1?k=a%20b", "https://u:pw@[::1]:8443/v1/health?k=a%20b"},
      // What libcurl cannot parse fails when it is sent, as it always did.
      {"http://h:1/? ", "http://h:1/? /health"},
      {"http://h:99999?k", "http://h:99999?k/health"},
      {"h:1?k", "h:1?k/health"},
      {"", "/health"},
  };
  for (const auto& c : cases) EXPECT_EQ(endpointUrl(c.base, "/health"), c.url) << c.base;
}

// A text becomes a ShownUrl only when it is named one, and so redacted.
static_assert(!std::is_convertible_v<std::string, ShownUrl>);
static_assert(!std::is_convertible_v<ShownUrl, std::string>);

}  // namespace
}  // namespace scribelet
