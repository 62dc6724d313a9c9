#include "client/multipart.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace scribelet {
namespace {

const std::string kB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab";

std::string body(const UploadForm& form, const std::string& wav) { return form.head + wav + form.tail; }

struct FormCase {
  const char* name;
  std::string options;
  bool cleanup;
  std::string want;  // the whole body around the recording "RIFF..."
};

TEST(MultipartTest, FormBytes) {
  const std::string optionsPart = "--" + kB +
                                  "\r\n"
                                  "Content-Disposition: form-data; name=\"dictation_options\"\r\n"
                                  "\r\n"
                                  "{\"lang\":\"de\"}";
  const std::string filePart =
      "Content-Disposition: form-data; name=\"file\"; filename=\"recording.wav\"\r\n"
      "Content-Type: application/octet-stream\r\n"
      "\r\n"
      "RIFF...";
  const std::string closing = "\r\n--" + kB + "--\r\n";
  const std::vector<FormCase> cases = {
      {"recording alone", "", true, "--" + kB + "\r\n" + filePart + closing},
      {"with options", "{\"lang\":\"de\"}", true, optionsPart + "\r\n--" + kB + "\r\n" + filePart + closing},
      {"clean-up off", "", false,
       "--" + kB +
           "\r\n"
           "Content-Disposition: form-data; name=\"cleanup\"\r\n"
           "\r\n"
           "false"
           "\r\n--" +
           kB + "\r\n" + filePart + closing},
      {"options and clean-up off", "{\"lang\":\"de\"}", false,
       optionsPart + "\r\n--" + kB +
           "\r\n"
           "Content-Disposition: form-data; name=\"cleanup\"\r\n"
           "\r\n"
           "false"
           "\r\n--" +
           kB + "\r\n" + filePart + closing},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    const UploadForm form = buildUploadForm(kB, c.options, c.cleanup);
    EXPECT_EQ(body(form, "RIFF..."), c.want);
    EXPECT_EQ(form.tail, closing);
    EXPECT_EQ(form.contentType, "multipart/form-data; boundary=" + kB);
  }
}

TEST(MultipartTest, EmptyRecordingStillHasItsPart) {
  const UploadForm form = buildUploadForm("b", "", true);
  EXPECT_EQ(body(form, ""),
            "--b\r\n"
            "Content-Disposition: form-data; name=\"file\"; filename=\"recording.wav\"\r\n"
            "Content-Type: application/octet-stream\r\n"
            "\r\n"
            "\r\n--b--\r\n");
}

TEST(MultipartTest, OptionsAreSentRaw) {
  for (const std::string& options :
       {std::string("   "), std::string("a\r\nb\nc"), std::string("say \"hi\" \\ there"), std::string("x\0y", 3)}) {
    SCOPED_TRACE(options);
    const UploadForm form = buildUploadForm("b", options, true);
    EXPECT_EQ(form.head,
              "--b\r\n"
              "Content-Disposition: form-data; name=\"dictation_options\"\r\n"
              "\r\n" +
                  options +
                  "\r\n--b\r\n"
                  "Content-Disposition: form-data; name=\"file\"; filename=\"recording.wav\"\r\n"
                  "Content-Type: application/octet-stream\r\n"
                  "\r\n");
  }
}

TEST(MultipartTest, BoundaryIsSixtyLowerHexDigitsAndNewEachTime) {
  const Expected<std::string> made[] = {newBoundary(), newBoundary()};
  ASSERT_TRUE(made[0] && made[1]);
  const std::string& first = *made[0];
  const std::string& second = *made[1];
  for (const std::string& b : {first, second}) {
    EXPECT_EQ(b.size(), 60u) << b;
    EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos) << b;
  }
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace scribelet
