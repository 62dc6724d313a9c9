#include "url_display.h"

#include <gtest/gtest.h>

namespace scribelet {
namespace {

TEST(DisplayURL, HidesOnlyThePassword) {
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
  };
  for (const auto& c : cases) EXPECT_EQ(displayURL(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace scribelet
