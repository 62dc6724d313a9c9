#include "service.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "testing/test_fds.h"
#include "wav_test_support.h"

namespace scribelet::devservice {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fake = scribelet::testsupport;

const std::string kSpoken = "um so this is a test comma it works period";
const std::string kSpokenCleaned = "So this is a test, it works.";

// ---- the answer to one upload, without HTTP ----

// A form as an upload carries it.
ReceivedForm formWith(std::optional<std::string> file, std::optional<std::string> options,
                      std::optional<std::string> cleanup) {
  return {file ? sharedBytes(std::move(*file)) : nullptr, std::move(options), std::move(cleanup)};
}

struct AnswerCase {
  const char* name;
  ReceivedForm form;
  int status;
  json body;  // the whole reply
};

TEST(AnswerDictation, ChecksTheFormAndTranscribesTheComment) {
  const std::string withComment = fake::wav(16000, 0.5, kSpoken);
  const json cleanedReply = {{"raw_text", kSpoken},
                             {"cleaned_text", kSpokenCleaned},
                             {"type", "prose"},
                             {"applied", {"spoken_punctuation", "fillers", "capitalization"}}};
  const AnswerCase cases[] = {
      {"clean-up on by default", formWith(withComment, std::nullopt, std::nullopt), 200, cleanedReply},
      {"cleanup true is on", formWith(withComment, std::nullopt, "true"), 200, cleanedReply},
      {"anything but false is on", formWith(withComment, std::nullopt, "no"), 200, cleanedReply},
      {"cleanup false: raw text twice, nothing applied",
       formWith(withComment, std::nullopt, "false"),
       200,
       {{"raw_text", kSpoken}, {"cleaned_text", kSpoken}, {"type", "prose"}, {"applied", json::array()}}},
      {"no comment: a description stands in",
       formWith(fake::wav(16000, 2.4), std::nullopt, "false"),
       200,
       {{"raw_text", "(2.4 s of 16 kHz mono audio)"},
        {"cleaned_text", "(2.4 s of 16 kHz mono audio)"},
        {"type", "prose"},
        {"applied", json::array()}}},
      {"description cleaned like any text",
       formWith(fake::wav(8000, 1), std::nullopt, std::nullopt),
       200,
       {{"raw_text", "(1.0 s of 8 kHz mono audio)"},
        {"cleaned_text", "(1.0 s of 8 kHz mono audio)."},
        {"type", "prose"},
        {"applied", {"final_punctuation"}}}},
      {"output_type from the options",
       formWith(fake::wav(16000, 0.1, "Hi."), R"({"output_type":"email","language":"en"})", std::nullopt),
       200,
       {{"raw_text", "Hi."}, {"cleaned_text", "Hi."}, {"type", "email"}, {"applied", json::array()}}},
      {"no file part",
       formWith(std::nullopt, std::nullopt, std::nullopt),
       400,
       {{"error", "the form has no \"file\" part"}, {"stage", "upload"}}},
      {"empty file",
       formWith("", std::nullopt, std::nullopt),
       422,
       {{"error", "not a WAV recording: not a RIFF/WAVE file"}, {"stage", "decode"}}},
      {"not a WAV",
       formWith("ID3 an mp3 perhaps", std::nullopt, std::nullopt),
       422,
       {{"error", "not a WAV recording: not a RIFF/WAVE file"}, {"stage", "decode"}}},
      {"a WAV cut short",
       formWith(fake::wav(16000, 1).substr(0, 100), std::nullopt, std::nullopt),
       422,
       {{"error", "not a WAV recording: truncated: the RIFF header declares 32044 bytes, the file has 100"},
        {"stage", "decode"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply got = answerDictation(c.form);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(json::parse(got.body), c.body) << got.body;
  }
}

TEST(AnswerDictation, KeysComeInReadingOrder) {
  const Reply got = answerDictation(formWith(fake::wav(16000, 0.1, "Hi."), std::nullopt, std::nullopt));
  EXPECT_EQ(got.body, R"({"raw_text":"Hi.","cleaned_text":"Hi.","type":"prose","applied":[]})");
}

TEST(AnswerDictation, CommentThatIsNotUtf8StillGivesJson) {
  const Reply got = answerDictation(formWith(fake::wav(16000, 0.1, "caf\xe9."), std::nullopt, "false"));
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(json::parse(got.body)["raw_text"], "caf\xef\xbf\xbd.");
}

TEST(OutputType, IsProseUnlessTheOptionsNameOne) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "prose"},
      {R"({"output_type":"email"})", "email"},
      {R"(  {"output_type" : "code"}  )", "code"},
      {R"({"output_type":""})", ""},
      {R"({"output_type":5})", "prose"},
      {R"({"output_type":null})", "prose"},
      {R"({"OUTPUT_TYPE":"email"})", "prose"},
      {R"({"nested":{"output_type":"email"}})", "prose"},
      {R"(["output_type","email"])", "prose"},
      {R"("email")", "prose"},
      {"output_type=email", "prose"},
      {R"({"output_type":"email")", "prose"},
  };
  for (const auto& [options, want] : cases) {
    EXPECT_EQ(outputType(options), want) << options;
  }
}

TEST(DescribeAudio, NamesLengthRateAndLayout) {
  const std::tuple<double, int, int, const char*> cases[] = {
      {2.4, 16000, 1, "(2.4 s of 16 kHz mono audio)"},
      {0, 44100, 2, "(0.0 s of 44.1 kHz stereo audio)"},
      {61.25, 22050, 6, "(61.2 s of 22.05 kHz 6-channel audio)"},
  };
  for (const auto& [seconds, rate, channels, want] : cases) {
    WavInfo info;
    info.seconds = seconds;
    info.sampleRate = rate;
    info.channels = channels;
    EXPECT_EQ(describeAudio(info), want);
  }
}

TEST(InjectionFor, PicksEveryNthDictation) {
  struct InjectionCase {
    int failEvery, hangEvery;
    std::vector<Injection> firstSix;
  };
  using enum Injection;
  const InjectionCase cases[] = {
      {0, 0, {none, none, none, none, none, none}}, {1, 0, {fail, fail, fail, fail, fail, fail}},
      {2, 0, {none, fail, none, fail, none, fail}}, {0, 3, {none, none, hang, none, none, hang}},
      {2, 3, {none, fail, hang, fail, none, hang}},
  };
  for (const auto& c : cases) {
    Faults faults;
    faults.failEvery = c.failEvery;
    faults.hangEvery = c.hangEvery;
    std::vector<Injection> got;
    for (std::uint64_t n = 1; n <= 6; ++n) got.push_back(injectionFor(n, faults));
    EXPECT_EQ(got, c.firstSix) << "fail every " << c.failEvery << ", hang every " << c.hangEvery;
  }
}

// ---- the service over HTTP, on loopback ----

// The service on 127.0.0.1 with a free port, its log kept for the test.
class RunningService {
 public:
  explicit RunningService(ServiceOptions options)
      : service_(std::move(options), [this](const std::string& line) {
          std::lock_guard lock(mu_);
          log_.push_back(line);
        }) {
    service_.install(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
      std::fprintf(stderr, "devservice test: cannot bind to 127.0.0.1\n");
      std::abort();
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(1ms);
  }
  ~RunningService() {
    service_.release();
    server_.stop();
    thread_.join();
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10s);
    return c;
  }
  int port() const { return port_; }
  DictationService& service() { return service_; }

  // Waits, a bounded time, for a log line that begins with prefix.
  std::string logLine(const std::string& prefix) const {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu_);
        for (const auto& line : log_) {
          if (line.rfind(prefix, 0) == 0) return line;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return "";
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> log_;
  httplib::Server server_;
  DictationService service_;
  int port_ = 0;
  std::thread thread_;
};

httplib::MultipartFormDataItems uploadOf(const std::string& wav) {
  return {{"file", wav, "recording.wav", "application/octet-stream"}};
}

TEST(Service, HealthAnswersOk) {
  RunningService s({});
  auto res = s.client().Get("/health");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(res->body), json({{"status", "ok"}}));
}

TEST(Service, ReadsTheFormFieldsThatScribeletSends) {
  RunningService s({});
  auto client = s.client();
  const std::string wav = fake::wav(16000, 0.2, kSpoken);

  auto res = client.Post("/dictate", uploadOf(wav));
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::parse(res->body)["cleaned_text"], kSpokenCleaned);

  httplib::MultipartFormDataItems all = {
      {"dictation_options", R"({"output_type":"note"})", "", ""},
      {"cleanup", "false", "", ""},
  };
  all.push_back(uploadOf(wav)[0]);
  res = client.Post("/dictate", all);
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  ASSERT_EQ(res->status, 200) << res->body;
  const json body = json::parse(res->body);
  EXPECT_EQ(body["cleaned_text"], kSpoken);
  EXPECT_EQ(body["type"], "note");
  EXPECT_EQ(body["applied"], json::array());
}

struct HttpFailureCase {
  const char* name;
  std::function<httplib::Result(httplib::Client&)> send;
  int status;
  json body;
};

TEST(Service, RefusesBadUploadsWithAStage) {
  ServiceOptions options;
  options.maxBodyBytes = 4096;
  RunningService s(options);
  const std::string big = fake::wav(16000, 0.25);  // 8 KB of samples
  const HttpFailureCase cases[] = {
      {"not multipart",
       [&](httplib::Client& c) { return c.Post("/dictate", fake::wav(8000, 0.01), "audio/wav"); },
       400,
       {{"error", "the form has no \"file\" part"}, {"stage", "upload"}}},
      {"not a WAV",
       [&](httplib::Client& c) { return c.Post("/dictate", uploadOf("hello")); },
       422,
       {{"error", "not a WAV recording: not a RIFF/WAVE file"}, {"stage", "decode"}}},
      {"over the size limit",
       [&](httplib::Client& c) { return c.Post("/dictate", uploadOf(big)); },
       413,
       {{"error", "upload larger than the limit of 4096 bytes"}, {"stage", "upload"}}},
      {"over the size limit in chunks",
       [&](httplib::Client& c) {
         return c.Post(
             "/dictate",
             [&](size_t, httplib::DataSink& sink) {
               const std::string form =
                   "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"r.wav\"\r\n\r\n" + big +
                   "\r\n--b--\r\n";
               sink.write(form.data(), form.size());
               sink.done();
               return true;
             },
             "multipart/form-data; boundary=b");
       },
       413,
       {{"error", "upload larger than the limit of 4096 bytes"}, {"stage", "upload"}}},
      {"unknown path",
       [&](httplib::Client& c) { return c.Get("/transcribe"); },
       404,
       {{"error", "no such endpoint: GET /transcribe"}}},
      {"dictate by GET",
       [&](httplib::Client& c) { return c.Get("/dictate"); },
       404,
       {{"error", "no such endpoint: GET /dictate"}, {"stage", "upload"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = s.client();
    auto res = c.send(client);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(json::parse(res->body, nullptr, false), c.body) << res->body;
  }
}

// A raw request line and headers, for what httplib's client will not send;
// returns the status line of the answer. The connection stays open for
// holdOpen after it, for the service to read what else was sent.
std::string rawStatusLine(int port, const std::string& request,
                          std::chrono::milliseconds holdOpen = std::chrono::milliseconds(0)) {
  signal(SIGPIPE, SIG_IGN);  // a service that closed first fails the send, not the tests
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "socket failed";
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
    char buf[512];
    for (int i = 0; i < 100 && got.find("\r\n") == std::string::npos; ++i) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::this_thread::sleep_for(holdOpen);
  close(fd);
  return got.substr(0, got.find("\r\n"));
}

TEST(Service, APortInUseIsRefused) {
  RunningService s({});
  httplib::Server second;
  DictationService service({});
  service.install(second);
  EXPECT_FALSE(second.bind_to_port("127.0.0.1", s.port()));
}

// The TCP_NODELAY setting of every socket in this process that the service
// accepted on port (bound to it, with a peer).
std::vector<int> noDelayOfAcceptedSockets(int port) {
  std::vector<int> settings;
  for (int fd : fake::acceptedSocketsOn(port)) {
    int on = -1;
    socklen_t onLen = sizeof on;
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &onLen);
    settings.push_back(on != 0 ? 1 : 0);
  }
  return settings;
}

TEST(Service, ConnectionsSendWithoutNagleDelay) {
  // A reply's head and body go out in two writes; with Nagle's algorithm on,
  // the body would wait for the client's delayed acknowledgement.
  RunningService s({});
  auto client = s.client();
  client.set_keep_alive(true);
  auto res = client.Get("/health");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(noDelayOfAcceptedSockets(s.port()), std::vector<int>{1});
}

TEST(Service, PostWithoutLengthIsRefusedAtOnce) {
  RunningService s({});
  // httplib alone would wait for a body until its read time-out.
  EXPECT_EQ(rawStatusLine(s.port(), fmt::format("POST /dictate HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", s.port())),
            "HTTP/1.1 411 Length Required");
}

TEST(Service, FailsEveryNthDictationAsAsked) {
  struct FailCase {
    const char* stage;
    int status;
    json failBody;
  };
  const FailCase cases[] = {
      {"transcribe", 503, {{"error", "failure injected on dictation 2"}, {"stage", "transcribe"}}},
      {"", 500, {{"error", "failure injected on dictation 2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    ServiceOptions options;
    options.faults.failEvery = 2;
    options.faults.failStatus = c.status;
    options.faults.failStage = c.stage;
    RunningService s(options);
    auto client = s.client();
    std::vector<int> statuses;
    json second;
    for (int i = 1; i <= 4; ++i) {
      auto res = client.Post("/dictate", uploadOf(fake::wav(16000, 0.1, "Hi.")));
      ASSERT_TRUE(res) << httplib::to_string(res.error());
      statuses.push_back(res->status);
      if (i == 2) second = json::parse(res->body);
    }
    EXPECT_EQ(statuses, std::vector<int>({200, c.status, 200, c.status}));
    EXPECT_EQ(second, c.failBody);
    // Health is no dictation: it neither counts nor fails.
    auto health = client.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(s.service().dictations(), 4u);
  }
}

TEST(Service, HangingDictationEndsWhenReleased) {
  ServiceOptions options;
  options.faults.hangEvery = 2;
  RunningService s(options);
  auto client = s.client();
  const std::string wav = fake::wav(16000, 0.1, "Hi.");
  auto first = client.Post("/dictate", uploadOf(wav));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);

  // The 2nd hangs: a client that gives up gets no answer at all.
  auto impatient = s.client();
  impatient.set_read_timeout(300ms);
  auto second = impatient.Post("/dictate", uploadOf(wav));
  EXPECT_FALSE(second);
  EXPECT_EQ(second.error(), httplib::Error::Read);

  // The 3rd is answered while the 2nd is still held.
  auto third = client.Post("/dictate", uploadOf(wav));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 200);

  // The 4th hangs until the service is released.
  auto fourth = std::async(std::launch::async, [&] {
    auto patient = s.client();
    return patient.Post("/dictate", uploadOf(wav));
  });
  for (int i = 0; i < 500 && s.service().dictations() < 4; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(s.service().dictations(), 4u);
  s.service().release();
  ASSERT_EQ(fourth.wait_for(5s), std::future_status::ready);
  auto res = fourth.get();
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(json::parse(res->body), json({{"error", "the service is shutting down"}}));
}

TEST(Service, LatencyDelaysTheAnswerUntilReleased) {
  ServiceOptions options;
  options.faults.latency = 300ms;
  RunningService s(options);
  auto client = s.client();
  const auto start = std::chrono::steady_clock::now();
  auto res = client.Post("/dictate", uploadOf(fake::wav(16000, 0.1, "Hi.")));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // Health is not delayed; nothing to measure there but that it answers.
  auto health = client.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

// ---- the page's endpoints ----

json putSettings(RunningService& s, const std::string& body, int wantStatus = 200) {
  auto res = s.client().Put("/_/settings", body, "application/json");
  if (!res) {
    ADD_FAILURE() << httplib::to_string(res.error());
    return nullptr;
  }
  EXPECT_EQ(res->status, wantStatus) << res->body;
  return json::parse(res->body, nullptr, false);
}

// The reply to one upload: status and parsed body.
std::pair<int, json> dictate(RunningService& s, const std::string& wav) {
  auto res = s.client().Post("/dictate", uploadOf(wav));
  if (!res) {
    ADD_FAILURE() << httplib::to_string(res.error());
    return {0, nullptr};
  }
  return {res->status, json::parse(res->body, nullptr, false)};
}

TEST(Settings, ReadAndChangedOverHttp) {
  ServiceOptions options;
  options.faults.failEvery = 5;
  RunningService s(options);
  auto got = s.client().Get("/_/settings");
  ASSERT_TRUE(got);
  EXPECT_EQ(json::parse(got->body), json::parse(R"({"transcript":null,"transcript_for":"all","latency_ms":0,
      "fail_every":5,"fail_status":500,"fail_stage":"transcribe","fail_message":"","hang_every":0})"));

  const json changed = putSettings(s, R"({"fail_every":1,"fail_status":503,"fail_message":"set live"})");
  EXPECT_EQ(changed["fail_every"], 1);
  EXPECT_EQ(dictate(s, fake::wav(8000, 0.1)),
            std::make_pair(503, json({{"error", "set live"}, {"stage", "transcribe"}})));

  // A refused change changes nothing.
  EXPECT_EQ(putSettings(s, R"({"fail_every":0,"fail_status":99})", 400),
            json({{"error", "fail_status must be from 200 to 599"}}));
  EXPECT_EQ(putSettings(s, "fail_every=0", 400), json({{"error", "the settings are not JSON"}}));
  EXPECT_EQ(s.service().faults().failEvery, 1);

  putSettings(s, R"({"fail_every":0})");
  EXPECT_EQ(dictate(s, fake::wav(8000, 0.1)).first, 200);
}

TEST(Settings, ABodyOverItsOwnLimitIsRefusedNamingIt) {
  ServiceOptions options;
  options.maxBodyBytes = 4096;  // for uploads, not for the settings
  RunningService s(options);
  const std::string transcript(8000, 't');
  EXPECT_EQ(putSettings(s, R"({"transcript":")" + transcript + "\"}")["transcript"], transcript);

  const std::string tooLarge = R"({"transcript":")" + std::string(kSettingsMaxBytes, 't') + "\"}";
  const json refused = {{"error", "the settings are larger than the limit of 1 MiB"}};
  EXPECT_EQ(putSettings(s, tooLarge, 413), refused);
  auto chunked = s.client().Put(
      "/_/settings",
      [&](size_t, httplib::DataSink& sink) {
        sink.write(tooLarge.data(), tooLarge.size());
        sink.done();
        return true;
      },
      "application/json");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 413);
  EXPECT_EQ(json::parse(chunked->body, nullptr, false), refused);
  EXPECT_EQ(s.service().faults().transcript, transcript);
}

TEST(Settings, EveryNthCountsFromTheChange) {
  ServiceOptions options;
  options.faults.failEvery = 2;
  RunningService s(options);
  EXPECT_EQ(dictate(s, fake::wav(8000, 0.1)).first, 200);  // the 1st of 2
  putSettings(s, R"({"fail_every":2})");
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) statuses.push_back(dictate(s, fake::wav(8000, 0.1)).first);
  EXPECT_EQ(statuses, std::vector<int>({200, 500, 200}));
  // Other settings leave the count alone.
  putSettings(s, R"({"fail_status":502})");
  EXPECT_EQ(dictate(s, fake::wav(8000, 0.1)).first, 502);
  EXPECT_EQ(json::parse(s.client().Get("/_/state")->body)["dictations"], 5);
}

TEST(Settings, TranscriptForAllOrForTheNextUpload) {
  ServiceOptions options;
  options.faults.transcript = "from the flag";
  RunningService s(options);
  const std::string plain = fake::wav(8000, 0.1);
  const std::string commented = fake::wav(8000, 0.1, "the comment");
  auto raw = [&](const std::string& wav) { return dictate(s, wav).second["raw_text"]; };

  EXPECT_EQ(raw(plain), "from the flag");
  EXPECT_EQ(raw(commented), "the comment");  // a comment still wins

  putSettings(s, R"({"transcript":"just once","transcript_for":"next"})");
  EXPECT_EQ(dictate(s, "not a wav").first, 422);  // no transcript given: not used up
  EXPECT_EQ(raw(commented), "just once");         // the next one, whatever it carries
  EXPECT_EQ(raw(plain), "(0.1 s of 8 kHz mono audio)");
  EXPECT_EQ(s.service().faults().transcript, std::nullopt);
}

// The page's state once `ready` holds for it, or the last one seen after a
// bounded wait.
json stateWhen(RunningService& s, const std::function<bool(const json&)>& ready) {
  json state;
  for (int i = 0; i < 500; ++i) {
    auto res = s.client().Get("/_/state");
    if (res && res->status == 200) {
      state = json::parse(res->body);
      if (ready(state)) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  return state;
}

std::int64_t unixMsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(Page, ListsRequestsAndServesTheRecordings) {
  RunningService s({});
  auto client = s.client();
  ASSERT_TRUE(client.Get("/health"));
  const std::string wav = fake::wav(16000, 0.25);
  httplib::MultipartFormDataItems form = {{"cleanup", "false", "", ""}};
  form.push_back(uploadOf(wav)[0]);
  // A client that takes gzip still finds the reply readable in the list.
  auto posted = client.Post("/dictate", httplib::Headers{{"Accept-Encoding", "gzip"}}, form);
  ASSERT_TRUE(posted);
  ASSERT_TRUE(client.Get("/nowhere"));

  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("<title>scribelet dev service</title>"), std::string::npos);

  // A request is listed once it is answered: wait, a bounded time, for the last.
  json state;
  for (int i = 0; i < 500; ++i) {
    auto res = client.Get("/_/state");
    ASSERT_TRUE(res);
    state = json::parse(res->body);
    if (state["requests"].size() == 2 && state["requests"][1]["status"] != nullptr) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(state["health_probes"], 1);
  ASSERT_EQ(state["requests"].size(), 2u) << "health probes and the page's own requests are not listed";
  const json& missing = state["requests"][0];
  EXPECT_EQ(missing["path"], "/nowhere");
  EXPECT_EQ(missing["status"], 404);
  EXPECT_EQ(missing["upload"], nullptr);
  const json& upload = state["requests"][1];
  EXPECT_EQ(upload["method"], "POST");
  EXPECT_EQ(upload["status"], 200);
  EXPECT_EQ(json::parse(upload["reply"].get<std::string>())["raw_text"], "(0.2 s of 16 kHz mono audio)");
  EXPECT_EQ(upload["upload"]["cleanup"], "false");
  EXPECT_EQ(upload["upload"]["dictation_options"], nullptr);
  EXPECT_EQ(upload["upload"]["format"]["seconds"], 0.25);

  auto audio = client.Get(upload["upload"]["audio_url"].get<std::string>());
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->status, 200);
  EXPECT_EQ(audio->get_header_value("Content-Type"), "audio/wav");
  EXPECT_EQ(audio->body, wav);
  auto gone = client.Get("/_/uploads/99.wav");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);

  // Only what changed after a given point.
  auto since = client.Get("/_/state?since=" + std::to_string(state["change"].get<std::uint64_t>()));
  ASSERT_TRUE(since);
  EXPECT_EQ(json::parse(since->body)["requests"], json::array());
}

TEST(Page, KeepsTheStartOfLongFieldsAndReplies) {
  // The reply carries the whole comment; the page keeps what a person reads.
  RunningService s({});
  const std::string comment(100'000, 'c');
  const std::string options = R"({"output_type":"note","padding":")" + std::string(100'000, 'p') + "\"}";
  httplib::MultipartFormDataItems form = {{"dictation_options", options, "", ""}};
  form.push_back(uploadOf(fake::wav(8000, 0.1, comment))[0]);
  auto res = s.client().Post("/dictate", form);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(json::parse(res->body)["raw_text"], comment);
  EXPECT_EQ(json::parse(res->body)["type"], "note");

  const json state =
      stateWhen(s, [](const json& st) { return st["requests"].size() == 1 && st["requests"][0]["status"] == 200; });
  ASSERT_EQ(state["requests"].size(), 1u);
  const json& listed = state["requests"][0];
  EXPECT_EQ(listed["reply"].get<std::string>(), res->body.substr(0, kKeptTextBytes));
  EXPECT_EQ(listed["reply_bytes"], res->body.size());
  EXPECT_EQ(listed["upload"]["dictation_options"].get<std::string>(), options.substr(0, kKeptTextBytes));
  EXPECT_EQ(listed["upload"]["dictation_options_bytes"], options.size());
}

TEST(Page, ListsARequestThatHttplibRefusesAtTheTimeItCame) {
  RunningService s({});
  ASSERT_TRUE(s.client().Get("/nowhere"));  // a worker with a request of its own behind it
  std::this_thread::sleep_for(50ms);
  const std::int64_t before = unixMsNow();
  const std::string longTarget = "/" + std::string(10000, 'a');
  EXPECT_EQ(rawStatusLine(s.port(), fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", longTarget, s.port())),
            "HTTP/1.1 414 URI Too Long");
  const json state = stateWhen(s, [](const json& st) { return st["requests"].size() == 2; });
  const std::int64_t after = unixMsNow();  // once it is listed
  ASSERT_EQ(state["requests"].size(), 2u) << state.dump();
  const json& refused = state["requests"][0];
  EXPECT_EQ(refused["status"], 414);
  EXPECT_GE(refused["time_ms"].get<std::int64_t>(), before);
  EXPECT_LE(refused["time_ms"].get<std::int64_t>(), after);
}

TEST(Page, ShowsAHeldUploadAsWaitingAndWhatChangedSince) {
  ServiceOptions options;
  options.faults.hangEvery = 1;
  RunningService s(options);
  auto held =
      std::async(std::launch::async, [&] { return s.client().Post("/dictate", uploadOf(fake::wav(8000, 0.1))); });
  for (int i = 0; i < 500 && s.service().dictations() < 1; ++i) std::this_thread::sleep_for(10ms);
  const json state = json::parse(s.client().Get("/_/state")->body);
  ASSERT_EQ(state["requests"].size(), 1u);
  EXPECT_EQ(state["requests"][0]["status"], nullptr);

  // A change of the settings shows to a page that asks what changed since.
  putSettings(s, R"({"latency_ms":5})");
  const json since =
      json::parse(s.client().Get(fmt::format("/_/state?since={}", state["change"].get<std::uint64_t>()))->body);
  EXPECT_GT(since["change"], state["change"]);
  EXPECT_EQ(since["settings"]["latency_ms"], 5);
  EXPECT_EQ(since["requests"], json::array());

  s.service().release();
  ASSERT_EQ(held.wait_for(5s), std::future_status::ready);
}

// ---- only the service's own requests ----

// What the attacks tried: a page whose name was made to resolve to 127.0.0.1
// (DNS rebinding) reading the state, downloading a recording and setting a
// hang; another site's page uploading without asking (no-cors); a page with
// no origin to tell.
TEST(OwnRequestsOnly, RefusesAForeignHostOrOriginAndChangesNothing) {
  Faults start;
  start.failEvery = 2;
  start.transcript = "private words";
  start.transcriptFor = TranscriptUse::next;
  RunningService s({start});
  ASSERT_TRUE(s.client().Post("/nowhere", "x", "text/plain"));  // something to list
  const std::string rebound = fmt::format("rebound.example:{}", s.port());
  const std::string form = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"r.wav\"\r\n\r\n" +
                           fake::wav(8000, 0.1) + "\r\n--b--\r\n";
  struct ForeignCase {
    const char* name;
    std::string method, path;
    httplib::Headers headers;
    std::string body;
    std::string refused;  // the start of the error
  };
  const ForeignCase cases[] = {
      {"rebound page reads the state", "GET", "/_/state", {{"Host", rebound}}, "", "the Host \"rebound.example:"},
      {"rebound page downloads", "GET", "/_/uploads/1.wav", {{"Host", rebound}}, "", "the Host"},
      {"rebound page reads the settings", "GET", "/_/settings", {{"Host", rebound}}, "", "the Host"},
      {"rebound page sets a hang",
       "PUT",
       "/_/settings",
       {{"Host", rebound}, {"Origin", "http://" + rebound}},
       R"({"hang_every":1})",
       "the Host"},
      {"another site uploads",
       "POST",
       "/dictate",
       {{"Origin", "https://elsewhere.example"}, {"Content-Type", "multipart/form-data; boundary=b"}},
       form,
       "the Origin \"https://elsewhere.example\""},
      {"a page with no origin uploads",
       "POST",
       "/dictate",
       {{"Origin", "null"}, {"Content-Type", "multipart/form-data; boundary=b"}},
       form,
       "the Origin \"null\""},
      {"another site sets a hang",
       "PUT",
       "/_/settings",
       {{"Origin", "https://elsewhere.example"}},
       R"({"hang_every":1})",
       "the Origin"},
      {"another site probes health", "GET", "/health", {{"Origin", "https://elsewhere.example"}}, "", "the Origin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.headers = c.headers;
    req.body = c.body;
    auto res = s.client().send(req);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 403);
    const json body = json::parse(res->body, nullptr, false);
    EXPECT_EQ(body.value("error", "").rfind(c.refused, 0), 0u) << res->body;
    EXPECT_EQ(body.contains("stage"), c.path == "/dictate") << res->body;
    EXPECT_EQ(res->body.find("private words"), std::string::npos);
  }
  // Nothing changed: no dictation counted, the transcript for the next
  // upload still there, no hang, every 2nd still the 2nd.
  EXPECT_EQ(s.service().dictations(), 0u);
  EXPECT_EQ(s.service().faults(), start);
  EXPECT_EQ(dictate(s, fake::wav(8000, 0.1)).second["raw_text"], "private words");
  EXPECT_EQ(dictate(s, fake::wav(8000, 0.1)).first, 500);
}

TEST(OwnRequestsOnly, RefusesARequestWithoutHost) {
  RunningService s({});
  EXPECT_EQ(rawStatusLine(s.port(), "GET /health HTTP/1.0\r\n\r\n"), "HTTP/1.1 403 Forbidden");
}

TEST(OwnRequestsOnly, AnswersTheServicesOwnNamesAndPage) {
  RunningService s({});
  const std::string port = std::to_string(s.port());
  const httplib::Headers cases[] = {
      {},  // as the client sends it: 127.0.0.1:PORT
      {{"Host", "localhost:" + port}},
      {{"Host", "LOCALHOST:" + port}},
      {{"Host", "[::1]:" + port}},
      {{"Origin", "http://127.0.0.1:" + port}},
      {{"Host", "localhost:" + port}, {"Origin", "http://localhost:" + port}},
  };
  for (const auto& headers : cases) {
    auto res = s.client().Put("/_/settings", headers, R"({"latency_ms":0})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
  }
}

TEST(OwnRequestsOnly, AnswersTheNameGivenToListenOn) {
  ServiceOptions options;
  options.host = "devbox.lan";
  RunningService s(options);
  auto res = s.client().Get("/health", {{"Host", fmt::format("devbox.lan:{}", s.port())}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(OwnRequestsOnly, ARefusedBodyIsNeverReadAsRequests) {
  // An upload that another site's page may send carries a request of its
  // own, where httplib reads anew after a request that left its body unread
  // (the start of its next 4 KiB). Read as the body it is, it changes nothing.
  RunningService s({});
  const std::string inner = fmt::format(
      "PUT /_/settings HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 16\r\n\r\n{{\"hang_every\":1}}", s.port());
  for (const char* type : {"text/plain", "multipart/form-data; boundary=b"}) {
    SCOPED_TRACE(type);
    const auto head = [&](std::size_t bodyBytes) {
      return fmt::format(
          "POST /dictate HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: https://elsewhere.example\r\nContent-Type: "
          "{}\r\nContent-Length: {:05}\r\n\r\n",
          s.port(), type, bodyBytes);
    };
    const std::string pad(4096 - head(0).size(), 'x');
    const std::string body = pad + inner;
    EXPECT_EQ(rawStatusLine(s.port(), head(body.size()) + body, 300ms),  // time for a request that should not be
              "HTTP/1.1 403 Forbidden");
  }
  EXPECT_EQ(s.service().faults().hangEvery, 0);
  EXPECT_EQ(json::parse(s.client().Get("/_/settings")->body)["hang_every"], 0);
}

// ---- connections held open ----

// A connection to the service from a raw socket, closed when it goes.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    fake::noBrokenPipeSignal(fd_);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection() { close(fd_); }
  bool send(const std::string& bytes) {
    return connected_ && ::send(fd_, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
  }

 private:
  int fd_;
  bool connected_ = false;
};

// An upload as raw bytes, for a connection that holds on after sending it.
std::string rawUpload(int port) {
  const std::string form = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"r.wav\"\r\n\r\n" +
                           fake::wav(8000, 0.1) + "\r\n--b--\r\n";
  return fmt::format(
      "POST /dictate HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: multipart/form-data; boundary=b\r\n"
      "Content-Length: {}\r\n\r\n{}",
      port, form.size(), form);
}

TEST(Connections, HeldOnesShutNothingOut) {
  // Dictations that hang, clients that send half a header or half a body,
  // connections that send nothing: more of each than httplib had workers.
  ServiceOptions options;
  options.faults.hangEvery = 1;
  RunningService s(options);
  std::vector<std::unique_ptr<RawConnection>> held;
  const auto hold = [&](const std::string& bytes) {
    held.push_back(std::make_unique<RawConnection>(s.port()));
    ASSERT_TRUE(held.back()->send(bytes));
  };
  for (int i = 0; i < 40; ++i) hold(rawUpload(s.port()));
  for (int i = 0; i < 40; ++i) hold("GET /health HTTP/1.1\r\nHo");
  for (int i = 0; i < 40; ++i) {
    hold(fmt::format("POST /dictate HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 100000\r\n\r\nxx", s.port()));
  }
  for (int i = 0; i < 40; ++i) hold("");
  for (int i = 0; i < 500 && s.service().dictations() < 40; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.service().dictations(), 40u);  // each taken in, none waiting for a worker

  auto client = s.client();
  client.set_connection_timeout(3s);
  client.set_read_timeout(3s);
  auto health = client.Get("/health");
  ASSERT_TRUE(health) << httplib::to_string(health.error());
  EXPECT_EQ(health->status, 200);
  auto page = client.Get("/");
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  EXPECT_EQ(page->status, 200);
  auto undone = client.Put("/_/settings", R"({"hang_every":0})", "application/json");
  ASSERT_TRUE(undone) << httplib::to_string(undone.error());
  EXPECT_EQ(undone->status, 200);
  auto upload = client.Post("/dictate", uploadOf(fake::wav(8000, 0.1)));
  ASSERT_TRUE(upload) << httplib::to_string(upload.error());
  EXPECT_EQ(upload->status, 200);
}

TEST(Connections, AClientThatLeavesAHeldDictationEndsIt) {
  // Held by a hang and by a long latency: the client goes, and within a
  // moment the dictation is over, listed with 499, its worker free.
  for (const char* setting : {R"({"hang_every":1})", R"({"latency_ms":3600000})"}) {
    SCOPED_TRACE(setting);
    RunningService s({});
    putSettings(s, setting);
    {
      RawConnection client(s.port());
      ASSERT_TRUE(client.send(rawUpload(s.port())));
      for (int i = 0; i < 500 && s.service().dictations() < 1; ++i) std::this_thread::sleep_for(10ms);
      ASSERT_EQ(s.service().dictations(), 1u);
    }
    const json state = stateWhen(s, [](const json& st) { return st["requests"][0]["status"] != nullptr; });
    EXPECT_EQ(state["requests"][0]["status"], 499) << state.dump();
    EXPECT_EQ(json::parse(state["requests"][0]["reply"].get<std::string>(), nullptr, false),
              json({{"error", "the client left before the answer"}}));
  }
}

TEST(Service, LogsOneLinePerRequest) {
  RunningService s({});
  auto client = s.client();
  ASSERT_TRUE(client.Get("/health"));
  ASSERT_TRUE(client.Post("/dictate", uploadOf("not a wav")));
  ASSERT_TRUE(client.Get("/nowhere"));
  for (const char* prefix : {"GET /health 200 ", "POST /dictate 422 ", "GET /nowhere 404 "}) {
    const std::string line = s.logLine(prefix);
    ASSERT_NE(line, "") << prefix;
    const std::string ms = line.substr(std::string(prefix).size());
    ASSERT_GE(ms.size(), 3u) << line;
    EXPECT_EQ(ms.substr(ms.size() - 2), "ms") << line;
    EXPECT_EQ(ms.find_first_not_of("0123456789"), ms.size() - 2) << line;
  }
}

TEST(Service, LogsControlCharactersOfAPathEscaped) {
  // As an <img src> on any page can send them: a window title, a cleared
  // screen and a forged log line, percent-encoded or raw.
  RunningService s({});
  const std::pair<std::string, std::string> cases[] = {
      {"/%1b]0;owned%07%1b[2J%0d%0adevservice:%20POST%20/dictate%20200%201ms",
       "GET /\\x1b]0;owned\\a\\x1b[2J\\r\\ndevservice: POST /dictate 200 1ms 404 "},
      {"/raw\x1b[31mred%c2%9b", "GET /raw\\x1b[31mred\\u009b 404 "},
  };
  for (const auto& [path, logged] : cases) {
    SCOPED_TRACE(logged);
    EXPECT_EQ(rawStatusLine(s.port(), fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", path, s.port())),
              "HTTP/1.1 404 Not Found");
    const std::string line = s.logLine(logged);
    ASSERT_NE(line, "");
    EXPECT_EQ(std::count_if(line.begin(), line.end(), [](char c) { return c < 0x20 && c >= 0; }), 0) << line;
  }
}

}  // namespace
}  // namespace scribelet::devservice
