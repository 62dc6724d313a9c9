// scribelet-devservice: a local stand-in for the dictation service, for
// trying scribelet and its host without the real thing.
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "service.h"

namespace scribelet::devservice {
namespace {

constexpr const char* usage = R"text(usage: scribelet-devservice [options]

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
  GET  /_/state    the latest 100 requests and the settings, as JSON
  GET  /_/events   the same as server-sent events, live
  GET  /_/uploads/N.wav  the bytes of upload N, as received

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
it logs one line per request to standard error. SIGINT or
SIGTERM stops it. Exit status: 0 after a stop, 1 when it cannot listen, 2 on a
bad command line.
)text";

struct settings {
  std::string host = "127.0.0.1";
  int port = 8765;
  ServiceOptions service;
  bool help = false;
};

bool parseInt(const std::string& text, long min, long max, long& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  out = v;
  return true;
}

// Fills s from the arguments; returns an error text, or "" when they are fine.
std::string parseArgs(int argc, char** argv, settings& s) {
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "-h" || name == "--help") {
      s.help = true;
      continue;
    }
    std::string value;
    bool haveValue = false;
    if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      haveValue = true;
    }
    auto takeValue = [&]() -> bool {
      if (haveValue) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    auto number = [&](long min, long max, long& out) -> std::string {
      if (!takeValue()) return name + " needs a value";
      if (!parseInt(value, min, max, out)) {
        return name + " needs a whole number from " + std::to_string(min) + " to " + std::to_string(max) + ", not \"" +
               value + "\"";
      }
      return "";
    };
    long n = 0;
    std::string err;
    if (name == "--host") {
      if (!takeValue() || value.empty()) return "--host needs a value";
      s.host = value;
    } else if (name == "--port") {
      if (err = number(0, 65535, n); err.empty()) s.port = static_cast<int>(n);
    } else if (name == "--latency-ms") {
      if (err = number(0, 3'600'000, n); err.empty()) s.service.faults.latency = std::chrono::milliseconds(n);
    } else if (name == "--fail-every") {
      if (err = number(0, INT_MAX, n); err.empty()) s.service.faults.failEvery = static_cast<int>(n);
    } else if (name == "--fail-status") {
      if (err = number(200, 599, n); err.empty()) s.service.faults.failStatus = static_cast<int>(n);
    } else if (name == "--fail-stage") {
      if (!takeValue()) return "--fail-stage needs a value";
      s.service.faults.failStage = value;
    } else if (name == "--fail-message") {
      if (!takeValue()) return "--fail-message needs a value";
      s.service.faults.failMessage = value;
    } else if (name == "--transcript") {
      if (!takeValue()) return "--transcript needs a value";
      s.service.faults.transcript = value;
      s.service.faults.transcriptFor = TranscriptUse::all;
    } else if (name == "--hang-every") {
      if (err = number(0, INT_MAX, n); err.empty()) s.service.faults.hangEvery = static_cast<int>(n);
    } else if (name == "--max-body-mb") {
      if (err = number(1, 1 << 20, n); err.empty()) s.service.maxBodyBytes = static_cast<std::size_t>(n) << 20;
    } else {
      return "unknown option \"" + name + "\"";
    }
    if (!err.empty()) return err;
  }
  return "";
}

std::string urlHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

int run(int argc, char** argv) {
  settings s;
  if (const std::string err = parseArgs(argc, argv, s); !err.empty()) {
    std::fprintf(stderr, "scribelet-devservice: %s\nTry scribelet-devservice --help.\n", err.c_str());
    return 2;
  }
  if (s.help) {
    std::fputs(usage, stdout);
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
    std::fprintf(stderr, "scribelet-devservice: cannot listen on %s port %d\n", s.host.c_str(), s.port);
    return 1;
  }
  const std::string address = "http://" + urlHost(s.host) + ":" + std::to_string(port);
  const Faults& faults = s.service.faults;
  std::printf("listening on %s\npage: %s/\nfaults: %s\ntranscript: %s\n", address.c_str(), address.c_str(),
              describeFaults(faults).c_str(), describeTranscript(faults).c_str());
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
  logToStderr(std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
  service.release();
  server.stop();
  listener.join();
  return 0;
}

}  // namespace
}  // namespace scribelet::devservice

int main(int argc, char** argv) { return scribelet::devservice::run(argc, argv); }
