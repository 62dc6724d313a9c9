#include "session/selftest.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/executable_path.h"
#include "platform/file_read.h"
#include "text/quoted.h"

namespace scribelet {
namespace {

// The recording uploaded when none is named, relative to the working folder.
constexpr const char* kDefaultSample = "testdata/sample.wav";

}  // namespace

int runSelftest(ApiClient& client, const ShownUrl& shownUrl, const std::vector<std::string>& args, OutputStream& out,
                const Clock& clock) {
  // Each piece is written as soon as it is known, so a step's label stands
  // on the terminal while the step runs. Failed writes go unnoticed. Texts
  // from outside (the URL, the path, what the service answered) have their
  // control characters escaped: the report is read on a terminal.
  auto say = [&out](const std::string& text) { (void)out.write(text); };

  const std::string wavPath = args.empty() ? kDefaultSample : args.front();
  say(fmt::format("== scribelet selftest ==\nAPI: {}\n\n", Escaped{shownUrl.text()}));

  say("[1/2] GET /health ... ");
  if (!client.healthy()) {
    say(fmt::format("FAIL (no 200 from {}/health)\n", Escaped{shownUrl.text()}));
    return 1;
  }
  say("ok (200)\n");

  say(fmt::format("[2/2] POST /dictate ({}) ... ", Escaped{wavPath}));
  const Expected<std::string> wav = readWholeFile(wavPath);
  if (!wav) {
    say(fmt::format("FAIL (read {}: {})\n", Escaped{wavPath}, Escaped{wav.error().message}));
    return 1;
  }

  const auto started = clock();
  const DictateResult result = client.dictate(*wav, "", true);
  if (!result) {
    say(fmt::format("FAIL ({})\n", Escaped{result.error().text()}));
    return 1;
  }
  const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock() - started).count();
  say(fmt::format("ok in {}ms\n\n  raw_text:     {}\n  cleaned_text: {}\n\nPASS \xE2\x80\x94 API is working.\n", ms,
                  Quoted{result->raw_text}, Quoted{result->cleaned_text}));
  return 0;
}

std::string selftestSample(const std::optional<std::string>& argv0) {
  const std::string local = kDefaultSample;
  std::error_code ec;
  // Only a file that is not there gives way; one that cannot be checked is
  // tried, and its failure reported.
  if (std::filesystem::exists(local, ec) || ec || !argv0) return local;
  const std::string installed = installedDataPath(executablePath(*argv0), "sample.wav");
  if (!installed.empty() && std::filesystem::exists(installed, ec)) return installed;
  return local;
}

}  // namespace scribelet
