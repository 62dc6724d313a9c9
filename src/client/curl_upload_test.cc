#include "client/curl_upload.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace scribelet {
namespace {

// The body read as libcurl reads it, room bytes at a time, until a read
// gives nothing.
std::string readAll(CurlUpload& upload, std::size_t room) {
  std::string body;
  std::string buf(room, '\0');
  for (int reads = 0; reads < 1000; ++reads) {
    const std::size_t n = upload.fill(buf.data(), room);
    if (n == 0) break;
    body.append(buf, 0, n);
  }
  return body;
}

// The pieces go out back to back whatever the room libcurl offers, across
// the pieces' own ends and past empty ones.
TEST(CurlUpload, HandsOutThePiecesBackToBack) {
  const std::vector<std::string_view> pieces = {"head-", "", "wav bytes", "", "-tail"};
  for (std::size_t room : {1, 2, 5, 7, 64}) {
    CurlUpload upload(pieces);
    EXPECT_EQ(upload.size(), 19);
    EXPECT_FALSE(upload.bodyHandedOut());
    EXPECT_EQ(readAll(upload, room), "head-wav bytes-tail") << room;
    EXPECT_TRUE(upload.bodyHandedOut()) << room;
  }
}

TEST(CurlUpload, AnEmptyBodyIsNeverHandedOut) {
  const std::vector<std::string_view> pieces = {"", ""};
  CurlUpload upload(pieces);
  char buf[8];
  EXPECT_EQ(upload.size(), 0);
  EXPECT_EQ(upload.fill(buf, sizeof buf), 0u);
  EXPECT_FALSE(upload.bodyHandedOut());
}

}  // namespace
}  // namespace scribelet
