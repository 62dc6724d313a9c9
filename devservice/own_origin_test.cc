/*
 * Runs refusalOf on made-up requests: first only whether each is answered, then the port 80
 * exception, then the exact texts of the three refusals. No server is needed, as everything the
 * decision depends on is in Addressing.
 */
#include "own_origin.h"

#include <gtest/gtest.h>

namespace scribelet::devservice {
namespace {

// One request and its expected outcome; nullopt stands for a header that was not sent, which is
// not the same as an empty one.
struct OriginCase {
  const char* name;
  std::optional<std::string> host;
  std::optional<std::string> origin;
  bool answered;
};

// Each refused case departs from an accepted one in a single respect, such as port, scheme or
// name, so a failure points at the rule concerned.
TEST(RefusalOf, AnswersOnlyTheServicesOwnNamesAndPage) {
  const OriginCase cases[] = {
      {"loopback by address", "127.0.0.1:8765", std::nullopt, true},
      {"localhost", "localhost:8765", std::nullopt, true},
      {"letter case aside", "LocalHost:8765", std::nullopt, true},
      {"IPv6 loopback", "[::1]:8765", std::nullopt, true},
      {"the name given with --host", "devbox.lan:8765", std::nullopt, true},
      {"the address the connection came to", "192.168.1.20:8765", std::nullopt, true},
      {"the page itself", "127.0.0.1:8765", "http://127.0.0.1:8765", true},
      {"the page opened as localhost", "127.0.0.1:8765", "http://localhost:8765", true},
      {"no Host", std::nullopt, std::nullopt, false},
      {"a name that resolves here", "rebound.example:8765", std::nullopt, false},
      {"another port", "127.0.0.1:8766", std::nullopt, false},
      {"no port", "127.0.0.1", std::nullopt, false},
      {"a port after a name that ends ours", "evil-localhost:8765", std::nullopt, false},
      {"empty", "", std::nullopt, false},
      {"another site's page", "127.0.0.1:8765", "https://elsewhere.example", false},
      {"a page with no origin to tell", "127.0.0.1:8765", "null", false},
      {"our address over https", "127.0.0.1:8765", "https://127.0.0.1:8765", false},
      {"our address on another port", "127.0.0.1:8765", "http://127.0.0.1:3000", false},
      {"a rebound page", "127.0.0.1:8765", "http://rebound.example:8765", false},
      {"empty origin", "127.0.0.1:8765", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Addressing a{c.host, c.origin, "192.168.1.20", 8765, "devbox.lan"};
    // The refusal text is printed on a mismatch, showing which header was turned down.
    EXPECT_EQ(!refusalOf(a).has_value(), c.answered) << refusalOf(a).value_or("");
  }
}

// Counterpart of the "no port" case above, which is refused because the port there is 8765.
TEST(RefusalOf, PortEightyMayBeLeftOut) {
  EXPECT_FALSE(refusalOf({"localhost", std::nullopt, "127.0.0.1", 80, "127.0.0.1"}));
  // Host with the port and Origin without it: each header is matched on its own, so the two need
  // not be written alike.
  EXPECT_FALSE(refusalOf({"localhost:80", "http://localhost", "127.0.0.1", 80, "127.0.0.1"}));
}

// Pins the full texts, including the quotes around the header and the actual port in the advice.
TEST(RefusalOf, SaysWhatWasRefused) {
  EXPECT_EQ(refusalOf({"rebound.example:8765", std::nullopt, "127.0.0.1", 8765, "127.0.0.1"}),
            "the Host \"rebound.example:8765\" is not this service's address: use 127.0.0.1:8765 or localhost:8765, "
            "or start the service with --host and that name");
  EXPECT_EQ(refusalOf({"127.0.0.1:8765", "https://elsewhere.example", "127.0.0.1", 8765, "127.0.0.1"}),
            "the Origin \"https://elsewhere.example\" is not this service's page: other pages may not use it");
  EXPECT_EQ(refusalOf({std::nullopt, std::nullopt, "127.0.0.1", 8765, "127.0.0.1"}),
            "the request has no Host header; this service answers only requests addressed to it");
}

}  // namespace
}  // namespace scribelet::devservice
