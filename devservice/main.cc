// scribelet-devservice: a local stand-in for the dictation service, for
// trying scribelet and its host without the real thing.
#include <fmt/format.h>
#include <getopt.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/expected.h"
#include "service.h"

namespace scribelet::devservice {
namespace {

constexpr const char* kUsage = R"text(usage: scribelet-devservice [options]

A local stand-in for the dictation service that scribelet talks to. It
recognises no speech: the "transcript" of an upload is the comment text
(LIST/INFO ICMT chunk) inside the WAV file, or, without one, the --transcript
text or a description such as "(2.4 s of 16 kHz mono audio)". It is meant for
development and demos, not for real dictation.

Open its address in a browser: the page there shows every request as it
arrives (format, waveform and sound of each recording, the form fields, the
reply) and sets the faults and the transcript of the next replies.

Endpoints:
  GET  /health     200 {"status":"ok"}
  POST /dictate    multipart/form-data with "file" (the WAV), optional
                   "dictation_options" (text; a JSON object's "output_type"
                   becomes the reply's "type", else "prose") and optional
                   "cleanup" ("false" turns the clean-up off). Replies
                   {"raw_text","cleaned_text","type","applied"}; failures
                   {"error","stage"}: 400 "upload" without a file part,
                   422 "decode" when it is not a WAV, 413 "upload" when the
                   body is over the size limit.
  GET  /           the page
  GET  /_/settings the faults and transcript in effect, as JSON
  PUT  /_/settings changes them: a JSON object with any of "transcript"
                   (text, or null for the comment or description),
                   "transcript_for" ("next": the next upload, whatever it
                   carries; "all": uploads without a comment), "latency_ms",
                   "fail_every", "fail_status", "fail_stage",
                   "fail_message", "hang_every"; the keys left out keep
                   their values. Setting fail_every or hang_every counts
                   from the next dictation.
  GET  /_/state    the latest 100 requests and the settings, as JSON;
                   ?since=N only what changed after change N
  GET  /_/uploads/N.wav  the bytes of upload N, as received

It answers only requests addressed to it by its own name: a Host of
127.0.0.1:PORT, localhost:PORT, [::1]:PORT, the address the connection came
to or the --host name with the port; and none that another page sends (an
Origin other than its own). Those get 403 with the reason. It keeps the
latest 100 requests, everything of them (recordings, form fields, replies)
up to 256 MiB in all, older recordings dropped first; of a text it keeps the
first 64 KiB for the page. A dictation held by --latency-ms or --hang-every
ends when its client leaves, listed with 499. The settings take at most 1 MiB.

Clean-up: spoken punctuation ("comma", "period", "full stop", "question
mark", "exclamation mark", "new line"), filler words (um, uh, er, erm),
capital letters at sentence starts, a final full stop.

Options (--name VALUE or --name=VALUE):
  --host HOST          address to listen on (default 127.0.0.1)
  --port N             port to listen on; 0 picks a free one (default 8765)
  --latency-ms N       wait N ms before answering each dictation (default 0)
  --fail-every N       fail every Nth dictation on purpose (default 0: never)
  --fail-status CODE   HTTP status of those failures (default 500)
  --fail-stage NAME    "stage" of those failures (default "transcribe");
                       an empty NAME leaves the key out
  --fail-message TEXT  "error" of those failures (default "failure injected
                       on dictation N")
  --hang-every N       never answer every Nth dictation, until the service
                       stops (default 0: never); wins over --fail-every
  --max-body-mb N      largest accepted upload in MiB (default 512)
  --transcript TEXT    the transcript of uploads without a comment
                       (default: a description of the audio)
  -h, --help           show this text

On start it prints to standard output "listening on http://HOST:PORT", then
the page's address, the faults and the transcript in effect, one line each;
it logs one line per request to standard error (the page's own look-ups of
/_/state aside), its control characters escaped. SIGINT or SIGTERM stops
it. Exit status: 0 after a stop, 1 when it cannot listen, 2 on a bad
command line.
)text";

struct Settings {
  std::string host = "127.0.0.1";
  int port = 8765;
  ServiceOptions service;
  bool help = false;
};

enum LongOption {
  kHost = 256,
  kPort,
  kLatencyMs,
  kFailEvery,
  kFailStatus,
  kFailStage,
  kFailMessage,
  kTranscript,
  kHangEvery,
  kMaxBodyMb
};

const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"host", required_argument, nullptr, kHost},
    {"port", required_argument, nullptr, kPort},
    {"latency-ms", required_argument, nullptr, kLatencyMs},
    {"fail-every", required_argument, nullptr, kFailEvery},
    {"fail-status", required_argument, nullptr, kFailStatus},
    {"fail-stage", required_argument, nullptr, kFailStage},
    {"fail-message", required_argument, nullptr, kFailMessage},
    {"transcript", required_argument, nullptr, kTranscript},
    {"hang-every", required_argument, nullptr, kHangEvery},
    {"max-body-mb", required_argument, nullptr, kMaxBodyMb},
    {nullptr, 0, nullptr, 0},
};

// The value of the option name as a whole number from min to max.
Expected<long> wholeNumber(const std::string& name, const std::string& value, long min, long max) {
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(value.c_str(), &end, 10);
  if (value.empty() || errno != 0 || *end != '\0' || v < min || v > max) {
    return Failure{fmt::format("{} needs a whole number from {} to {}, not \"{}\"", name, min, max, value)};
  }
  return v;
}

// The option an argument names ("--port" of "--port=80"), or nothing when it
// is not one: getopt_long would also take "--po" for "--port", "-hh" for
// "-h -h" and stop at "--" or a word, all of which are refused here.
std::optional<std::string> optionNamed(std::string_view arg) {
  if (arg == "-h") return std::string(arg);
  if (arg.substr(0, 2) != "--") return std::nullopt;
  std::string_view name = arg.substr(2);
  name = name.substr(0, name.find('='));
  for (const option* o = kLongOptions; o->name != nullptr; ++o) {
    if (name == o->name) return fmt::format("--{}", name);
  }
  return std::nullopt;
}

// The text of an argument for "unknown option": a long option without its value.
std::string shownArgument(std::string_view arg) {
  if (arg.substr(0, 2) == "--") return std::string(arg.substr(0, arg.find('=')));
  return std::string(arg);
}

// The settings that the arguments give, or why they cannot be used.
Expected<Settings> parseArgs(int argc, char** argv) {
  Settings s;
  opterr = 0;  // the messages are this program's own
  while (optind < argc) {
    const std::optional<std::string> name = optionNamed(argv[optind]);
    if (!name) return Failure{fmt::format("unknown option \"{}\"", shownArgument(argv[optind]))};
    // '+': no reordering, ':': a missing value is told apart.
    const int id = getopt_long(argc, argv, "+:h", kLongOptions, nullptr);
    if (id == ':') return Failure{fmt::format("{} needs a value", *name)};
    const std::string value = optarg != nullptr ? optarg : "";
    auto number = [&](long min, long max) { return wholeNumber(*name, value, min, max); };
    Expected<long> n = 0L;  // the value of a number option
    switch (id) {
      case 'h': s.help = true; break;
      case kHost:
        if (value.empty()) return Failure{"--host needs a value"};
        s.host = value;
        s.service.host = value;
        break;
      case kPort:
        if (n = number(0, 65535); n) s.port = static_cast<int>(*n);
        break;
      case kLatencyMs:
        if (n = number(0, 3'600'000); n) s.service.faults.latency = std::chrono::milliseconds(*n);
        break;
      case kFailEvery:
        if (n = number(0, INT_MAX); n) s.service.faults.failEvery = static_cast<int>(*n);
        break;
      case kFailStatus:
        if (n = number(200, 599); n) s.service.faults.failStatus = static_cast<int>(*n);
        break;
      case kFailStage: s.service.faults.failStage = value; break;
      case kFailMessage: s.service.faults.failMessage = value; break;
      case kTranscript:
        s.service.faults.transcript = value;
        s.service.faults.transcriptFor = TranscriptUse::all;
        break;
      case kHangEvery:
        if (n = number(0, INT_MAX); n) s.service.faults.hangEvery = static_cast<int>(*n);
        break;
      case kMaxBodyMb:
        if (n = number(1, 1 << 20); n) s.service.maxBodyBytes = static_cast<std::size_t>(*n) << 20;
        break;
      default: return Failure{fmt::format("unknown option \"{}\"", *name)};
    }
    if (!n) return n.error();
  }
  return s;
}

std::string urlHost(const std::string& host) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]", host) : host;
}

int run(int argc, char** argv) {
  const Expected<Settings> parsed = parseArgs(argc, argv);
  if (!parsed) {
    fmt::print(stderr, "scribelet-devservice: {}\nTry scribelet-devservice --help.\n", parsed.error().message);
    return 2;
  }
  const Settings& s = *parsed;
  if (s.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }

  // The stop signals are taken by sigwait below, in this thread only: block
  // them before any other thread exists so that all inherit the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a client that goes away must not end the service
#ifdef __GLIBC__
  // Uploads, fields and replies of a MiB or more come from the system and go
  // back to it when freed. glibc would otherwise keep them in the arena of
  // the worker that received them, and the service would stay as large as
  // its busiest moment on every worker, whatever the page keeps.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif

  httplib::Server server;
  DictationService service(s.service);
  service.install(server);

  int port = s.port;
  if (port == 0) {
    port = server.bind_to_any_port(s.host);
  } else if (!server.bind_to_port(s.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    fmt::print(stderr, "scribelet-devservice: cannot listen on {} port {}\n", s.host, s.port);
    return 1;
  }
  const std::string address = fmt::format("http://{}:{}", urlHost(s.host), port);
  const Faults& faults = s.service.faults;
  fmt::print(stdout, "listening on {0}\npage: {0}/\nfaults: {1}\ntranscript: {2}\n", address, describeFaults(faults),
             describeTranscript(faults));
  std::fflush(stdout);

  std::thread listener([&server] {
    server.listen_after_bind();
    // Should listening end on its own, wake the wait below.
    kill(getpid(), SIGTERM);
  });
  // stop() only takes effect once the server runs.
  for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  int sig = 0;
  sigwait(&stopSignals, &sig);
  logToStderr(fmt::format("stopping on {}", sig == SIGINT ? "SIGINT" : "SIGTERM"));
  service.release();
  server.stop();
  listener.join();
  return 0;
}

}  // namespace
}  // namespace scribelet::devservice

int main(int argc, char** argv) { return scribelet::devservice::run(argc, argv); }
