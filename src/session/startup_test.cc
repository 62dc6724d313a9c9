// The start-up switches, run in-process: what each writes and its status.
#include "session/startup.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "testing/fake_http.h"
#include "testing/recording_streams.h"
#include "version.h"

namespace scribelet {
namespace {

const char kUsage[] =
    "usage: scribelet                   run as a sidecar for a host application\n"
    "       scribelet --selftest [WAV]  check the dictation service and exit\n"
    "       scribelet --version         print the version and exit\n"
    "       scribelet -h, --help        print this text and exit\n"
    "\n"
    "As a sidecar, scribelet reads one JSON request per line on standard input and\n"
    "writes one JSON message per line on standard output. The README and\n"
    "`man scribelet` describe the protocol.\n"
    "\n"
    "The self-test probes the service's health, uploads WAV and prints a report;\n"
    "exit status 0 when both steps pass, 1 otherwise. Without WAV it uploads\n"
    "testdata/sample.wav from the working directory, or else the sample installed\n"
    "with scribelet.\n"
    "\n"
    "Environment:\n"
    "  DICTATION_API_URL  base URL of the dictation service; required, except for\n"
    "                     --version and --help\n";

const char kNotSet[] =
    "DICTATION_API_URL is not set \xE2\x80\x94 configure api_url in ~/.vantle/dictate-settings.yaml "
    "(or set the env var for standalone runs)\n";

struct Outcome {
  int status;
  std::string out, err;
  bool serviceContacted;
};

Outcome run(std::vector<std::string> args, std::optional<std::string> url) {
  testsupport::StringStream out, err;
  std::vector<testsupport::SentRequest> sent;
  auto http = std::make_unique<testsupport::FakeHttpClient>();
  http->sent = &sent;
  // Standard input is a descriptor that fails every read: neither switch
  // may reach the request loop.
  const int status = runScribelet(args, url, {-1, &out, &err}, std::move(http));
  return {status, out.text, err.text, !sent.empty()};
}

TEST(StartupSwitches, VersionIsTheProjectVersion) {
  // Three dot-separated numbers, as CMake's project version has them.
  int major = -1, minor = -1, patch = -1;
  char rest = 0;
  EXPECT_EQ(std::sscanf(SCRIBELET_VERSION, "%d.%d.%d%c", &major, &minor, &patch, &rest), 3) << SCRIBELET_VERSION;
}

TEST(StartupSwitches, VersionAndHelpAnswerWithOrWithoutAUrl) {
  const std::string version = std::string("scribelet ") + SCRIBELET_VERSION + "\n";
  struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      // clang-format off
      {{"--version"}, version},
      {{"--version", "--help"}, version},
      {{"--help"}, kUsage},
      {{"-h"}, kUsage},
      {{"--help", "--version"}, kUsage},
  };
  // clang-format on
  for (const auto& c : cases) {
    for (const std::optional<std::string>& url :
         {std::optional<std::string>(), std::optional<std::string>("http://svc.test")}) {
      Outcome r = run(c.args, url);
      EXPECT_EQ(r.status, 0) << c.args[0];
      EXPECT_EQ(r.out, c.out) << c.args[0];
      EXPECT_EQ(r.err, "") << c.args[0];
      EXPECT_FALSE(r.serviceContacted) << c.args[0] << ": the service is not contacted";
    }
  }
}

TEST(StartupSwitches, OtherArgumentsGoOnAsBefore) {
  // Without a URL every mode stops at the start-up message, so a near miss
  // shows that it was not taken for a switch.
  for (const char* arg :
       {"-version", "--Version", "-help", "--HELP", "-H", "help", "version", "--version=1", " --help", ""}) {
    Outcome r = run({arg}, std::nullopt);
    EXPECT_EQ(r.status, 2) << arg;
    EXPECT_EQ(r.out, "") << arg;
    EXPECT_EQ(r.err, kNotSet) << arg;
  }
  // Only the first argument is a switch.
  Outcome r = run({"--selftest", "--version"}, std::nullopt);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, kNotSet);
}

}  // namespace
}  // namespace scribelet
