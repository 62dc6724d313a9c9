#include "session/selftest.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "platform/executable_path.h"

#include "platform/file_read.h"
#include "text/textfmt.h"

namespace scribelet {

int runSelftest(ApiClient& client, const ShownUrl& shownURL,
                const std::vector<std::string>& args, OutputStream& out, const Clock& clock) {
  // Each piece is written as soon as it is known, so a step's label stands
  // on the terminal while the step runs. Failed writes go unnoticed.
  auto say = [&out](const std::string& text) { (void)out.write(text); };

  const std::string wavPath = args.empty() ? "testdata/sample.wav" : args.front();
  say(formatf("== scribelet selftest ==\nAPI: %s\n\n", {shownURL.text()}));

  say("[1/2] GET /health ... ");
  if (!client.healthy()) {
    say(formatf("FAIL (no 200 from %s/health)\n", {shownURL.text()}));
    return 1;
  }
  say("ok (200)\n");

  say(formatf("[2/2] POST /dictate (%s) ... ", {wavPath}));
  std::string wav;
  if (errorPtr err = readWholeFile(wavPath, wav)) {
    say(formatf("FAIL (read %s: %v)\n", {wavPath, err}));
    return 1;
  }

  const auto started = clock();
  DictateResult result = client.dictate(wav, "", true);
  if (result.err) {
    say(formatf("FAIL (%v)\n", {result.err}));
    return 1;
  }
  const std::int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock() - started).count();
  say(formatf("ok in %dms\n\n  raw_text:     %q\n  cleaned_text: %q\n\nPASS \xE2\x80\x94 API is working.\n",
              {ms, result.rawText, result.cleanedText}));
  return 0;
}

std::string selftestSample(const std::string& executable) {
  const std::string local = "testdata/sample.wav";
  std::error_code ec;
  // Only a file that is not there gives way; one that cannot be checked is
  // tried, and its failure reported.
  if (std::filesystem::exists(local, ec) || ec) return local;
  const std::string installed = installedDataPath(executable, "sample.wav");
  if (!installed.empty() && std::filesystem::exists(installed, ec)) return installed;
  return local;
}

}  // namespace scribelet
