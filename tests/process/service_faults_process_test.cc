// The sidecar against a service that misbehaves, as the host sees it: every
// fault ends its dictation in exactly one "result" or "error", the process
// neither dies nor falls silent, and the loop answers the next request.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/closed_port.h"
#include "testing/fake_service.h"
#include "testing/process_runner.h"
#include "testing/raw_server.h"
#include "testing/recording_file.h"
#include "testing/test_support.h"

namespace scribelet {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testsupport::closedPort;
using testsupport::dictateLine;
using testsupport::expectCleanExit;
using testsupport::FakeService;
using testsupport::InteractiveProcess;
using testsupport::jsonLinesOf;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::RawConnection;
using testsupport::RawServer;
using testsupport::replyWith;
using testsupport::runScribeletProcess;
using testsupport::runSidecar;
using testsupport::ScriptedReply;
using testsupport::writeRecording;

const std::string kAgain = R"({"raw_text":"again","cleaned_text":"Again."})";

// The one terminal message of a job, checked to be its last message; an
// empty object when it has none.
json terminalOf(const std::vector<json>& messages, const std::string& jobId) {
  std::vector<json> job;
  for (const json& m : messages) {
    if (m.value("job_id", "") == jobId) job.push_back(m);
  }
  int terminal = 0;
  for (const json& m : job) terminal += m["type"] == "result" || m["type"] == "error";
  EXPECT_EQ(terminal, 1) << "job " << jobId;
  // With an empty object the callers' lookups fall back to their defaults and fail as plain
  // mismatches instead of throwing.
  if (terminal != 1 || (job.back()["type"] != "result" && job.back()["type"] != "error")) return json::object();
  return job.back();
}

// The messages of one type, in order.
std::vector<json> replies(const std::vector<json>& messages, const std::string& type) {
  std::vector<json> out;
  for (const json& m : messages) {
    if (m["type"] == type) out.push_back(m);
  }
  return out;
}

std::string networkPrefix(const std::string& url) { return "network: cannot reach API at " + url + ": "; }

// ---- faults on the socket: a service on a raw socket that answers the
// start-up probe, then does its fault to the first upload, then answers
// everything properly. Each connection carries one request. ----

const std::string kClose = "Connection: close\r\n";

void answerProperly(RawConnection& c, const std::string& head) {
  // Reads the body before replying: closing a TCP connection with unread input can send a reset,
  // which may destroy the reply on its way to the client.
  c.readBody();
  if (head.rfind("GET /health ", 0) == 0) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + kClose + "\r\nup");
  } else {
    c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kAgain.size()) +
           "\r\n" + kClose + "\r\n" + kAgain);
  }
}

// A network error is checked by its prefix and a part of the reason, another error by its whole
// text, and a result by its cleaned text.
struct SocketFault {
  std::string name;
  std::function<void(RawConnection&)> act;  // after the upload's head was read
  std::string type;                         // of the job's terminal message
  std::string stage;                        // of an error
  std::string errorHas;                     // the error's text: part of it after the network prefix
  std::string cleaned;                      // of a result
};

TEST(ServiceFaults, SocketFaultsEndTheDictationAndTheLoopGoesOn) {
  // 28 bytes that form a complete JSON object. Where a 200 that carries it is broken off, what
  // arrived still parses, so the job ends in a result and not in an error.
  const std::string cut = R"({"cleaned_text":"cut short"})";
  // Also complete in itself, so the stage and the reason come from the service's own words
  // although the transfer broke off.
  const std::string failedCut = R"({"error":"overloaded","stage":"transcribe"})";
  const std::vector<SocketFault> cases = {
      {"closed before the status line", [](RawConnection& c) { c.readBody(); }, "error", "network",
       "Empty reply from server", ""},
      {"reset before the body was read", [](RawConnection& c) { c.reset(); }, "error", "network", "", ""},
      {"reset in the middle of the upload",
       [](RawConnection& c) {
         // Takes 256 KiB of a 16 MiB recording, so the reset meets a client that is still sending.
         c.readBody(256 * 1024);
         c.reset();
       },
       "error", "network", "", ""},
      {"closed inside the status line",
       [](RawConnection& c) {
         c.readBody();
         // The status code breaks off after two digits and the line has no end, so there is no
         // status to report.
         c.send("HTTP/1.1 20");
       },
       "error", "network", "", ""},
      {"not HTTP at all",
       [](RawConnection& c) {
         c.readBody();
         c.send("SSH-2.0-OpenSSH_9.2\r\n");
       },
       "error", "network", "", ""},
      {"only an interim reply",
       [](RawConnection& c) {
         c.readBody();
         // A 100 only announces a final reply. The close that follows leaves the request without
         // one.
         c.send("HTTP/1.1 100 Continue\r\n\r\n");
       },
       "error", "network", "", ""},
      {"endless header lines",
       [](RawConnection& c) {
         c.readBody();
         std::string lines;
         // One block of 1000 lines comes to 55,890 bytes: 53 fixed bytes a line plus the digits of
         // the numbers 0 to 999. Sent 2000 times it is about 112 MB.
         for (int i = 0; i < 1000; ++i) lines += "X-Filler-" + std::to_string(i) + ": " + std::string(40, 'f') + "\r\n";
         bool sent = c.send("HTTP/1.1 200 OK\r\n");
         // A failed send means that the client has hung up, and it ends the loop. The client has
         // to give up by itself, as the blank line that ends a header is not sent.
         for (int i = 0; sent && i < 2000; ++i) sent = c.send(lines);  // about 100 MB at most
       },
       "error", "network", "", ""},
      {"a header line too large",
       [](RawConnection& c) {
         c.readBody();
         c.send("HTTP/1.1 200 OK\r\nX-Huge: " + std::string(200'000, 'h') + "\r\n\r\n");
       },
       "error", "network", "reply header too large", ""},
      {"200 whose body is cut short",
       [cut](RawConnection& c) {
         c.readBody();
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n" + kClose + "\r\n" + cut);
       },
       "result", "", "", "cut short"},
      {"200 whose chunked body is cut short",
       [cut](RawConnection& c) {
         c.readBody();
         char size[16];
         // Chunk sizes are written in hexadecimal: 28 bytes give "1c". The chunk itself is whole,
         // but the zero-size chunk that ends the body is missing.
         std::snprintf(size, sizeof size, "%zx", cut.size());
         c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + cut + "\r\n");
       },
       "result", "", "", "cut short"},
      {"200 reset after its first bytes",
       [cut](RawConnection& c) {
         c.readBody();
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + cut);
         std::this_thread::sleep_for(50ms);  // let the bytes go out before the reset
         c.reset();
       },
       "result", "", "", "cut short"},
      {"500 whose body is cut short",
       [failedCut](RawConnection& c) {
         c.readBody();
         c.send("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 1000\r\n" + kClose + "\r\n" + failedCut);
       },
       "error", "transcribe", "transcribe: API returned 500: overloaded", ""},
      {"500 with a header line like a final status line",
       [](RawConnection& c) {
         c.readBody();
         // The second line is a header field by its place, whatever its look, so the status stays
         // 500. The body is no JSON object, hence the stage "api" and the body itself as the
         // reason.
         c.send("HTTP/1.1 500 Internal Server Error\r\nHTTP/1.1 200 OK: x\r\nContent-Length: 4\r\n" + kClose +
                "\r\nnope");
       },
       "error", "api", "api: API returned 500: nope", ""},
      {"500 with a chunked trailer like a final status line",
       [](RawConnection& c) {
         c.readBody();
         // The same look-alike placed after the body: fields that follow the zero-size chunk are
         // trailers and must not change the status either.
         c.send("HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n" + kClose +
                "\r\n4\r\nnope\r\n0\r\nHTTP/1.1 200: x\r\n\r\n");
       },
       "error", "api", "api: API returned 500: nope", ""},
      {"200 with a header line like an interim status line",
       [cut](RawConnection& c) {
         c.readBody();
         // The reverse: the look-alike must not turn the final 200 into an interim reply, or its
         // body would not be taken as the answer.
         c.send("HTTP/1.1 200 OK\r\nHTTP/1.1 100: x\r\nContent-Length: " + std::to_string(cut.size()) + "\r\n" +
                kClose + "\r\n" + cut);
       },
       "result", "", "", "cut short"},
      // Nothing asked for a switch: the 101 is the reply, and the 200 after it
      // is not read as HTTP. The service holds the connection open.
      {"unrequested 101 before a complete 200",
       [](RawConnection& c) {
         c.readBody();
         c.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: " +
                std::to_string(kAgain.size()) + "\r\n\r\n" + kAgain);
         // Kept open so that the close cannot be what ends the request; the client has to finish
         // on the 101 by itself.
         c.holdUntilClosed(15s);
       },
       "error", "api", "api: API returned 101: ", ""},
  };

  // Large enough that the client is still sending when the service resets.
  const std::string bigWav = writeRecording("big", std::string(16 << 20, 'w'));
  const std::string smallWav = writeRecording("small", "RIFF");
  for (const SocketFault& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Declared before the service, whose handler counts in it by reference, so that it outlives
    // the handler. Atomic because the handler runs while the test's thread waits for the sidecar.
    std::atomic<int> uploads{0};
    RawServer service(64, [&](RawConnection& c) {
      const std::string head = c.readHead();
      // The count goes up only for uploads, since && stops at a probe. The first upload sees 0 and
      // gets the fault; the second sees 1 and falls through to the proper answer.
      if (head.rfind("POST /dictate ", 0) == 0 && uploads.fetch_add(1) == 0) {
        tc.act(c);
      } else if (!head.empty()) {
        answerProperly(c, head);
      }
    });
    ASSERT_TRUE(service.listening());
    const auto started = std::chrono::steady_clock::now();
    ProcessResult r = runSidecar(
        service.url(), dictateLine(bigWav, "fault") + dictateLine(smallWav, "after") + "{\"type\":\"health\"}\n");
    expectCleanExit(r);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    const std::vector<json> messages = jsonLinesOf(r.out);

    const json fault = terminalOf(messages, "fault");
    EXPECT_EQ(fault.value("type", ""), tc.type) << fault.dump();
    if (tc.type == "error") {
      EXPECT_EQ(fault.value("stage", ""), tc.stage);
      const std::string text = fault.value("error", "");
      if (tc.stage == "network") {
        EXPECT_EQ(text.rfind(networkPrefix(service.url()), 0), 0u) << text;
        EXPECT_GT(text.size(), networkPrefix(service.url()).size()) << "the transport's reason is missing";
        EXPECT_NE(text.find(tc.errorHas), std::string::npos) << text;
      } else {
        EXPECT_EQ(text, tc.errorHas);
      }
      EXPECT_NE(r.err.find("[mic] FAILED after "), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(fault.value("cleaned_text", ""), tc.cleaned) << fault.dump();
    }

    const json after = terminalOf(messages, "after");
    EXPECT_EQ(after.value("type", ""), "result") << after.dump();
    EXPECT_EQ(after.value("cleaned_text", ""), "Again.");
    const std::vector<json> health = replies(messages, "health_result");
    ASSERT_EQ(health.size(), 1u) << r.out;
    EXPECT_EQ(health[0]["ok"], true);
    // One upload for each job; a retry of the failed one would make three.
    EXPECT_EQ(uploads.load(), 2) << "the failed upload is never sent again";
  }
  std::remove(bigWav.c_str());
}

// A kept-alive connection that the service closes once it has read the
// upload: the same failure as on a fresh connection, and the upload is not
// sent again.
TEST(ServiceFaults, KeptConnectionClosedAfterTheUploadIsAnEmptyReply) {
  std::atomic<int> uploads{0};
  RawServer service(8, [&](RawConnection& c) {
    for (int request = 0; request < 8; ++request) {
      const std::string head = c.readHead();
      if (head.empty()) return;
      const bool upload = head.rfind("POST /dictate ", 0) == 0;
      if (upload && uploads.fetch_add(1) == 0) {
        c.readBody();
        return;  // closed without a reply
      }
      // The probe on the first connection falls through to the kept-alive reply below, so the
      // upload finds that connection open. Later uploads and whatever comes on another connection
      // are answered with a close.
      if (upload || c.index() > 0) return answerProperly(c, head);
      c.readBody();
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nup");  // kept alive for the upload
    }
  });
  ASSERT_TRUE(service.listening());
  const std::string wav = writeRecording("kept_closed", std::string(100'000, 'w'));
  ProcessResult r = runSidecar(service.url(), dictateLine(wav, "fault") + dictateLine(wav, "after"));
  expectCleanExit(r);
  const std::vector<json> messages = jsonLinesOf(r.out);
  EXPECT_EQ(terminalOf(messages, "fault").value("error", ""), networkPrefix(service.url()) + "Empty reply from server");
  EXPECT_EQ(terminalOf(messages, "after").value("cleaned_text", ""), "Again.");
  EXPECT_EQ(uploads.load(), 2) << "the failed upload is never sent again";
}

// ---- bytes a service writes on a kept-alive connection while it is idle ----

struct idleInput {
  std::string name;
  std::string bytes;  // written after the start-up probe's reply
  bool thenClose;
  int connections;  // the service accepts in all
};

// Whatever waits on an idle connection is never the reply to the next
// request: that connection is dropped and the request goes out on a fresh
// one. A healthy service keeps its one connection for every request.
TEST(ServiceFaults, InputOnAnIdleConnectionIsNeverAReply) {
  const std::vector<idleInput> cases = {
      {"nothing: a healthy service", "", false, 1},
      {"a plain close", "", true, 2},
      {"a stray 200", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nup", false, 2},
      {"a stray 503", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 5\r\n\r\nstray", false, 2},
      {"408 then a close", "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n" + kClose + "\r\n", true, 2},
      {"a lone CRLF", "\r\n", false, 2},
  };
  const std::string wav = writeRecording("idle", "RIFF");
  for (const idleInput& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The two flags order the steps. The service writes only after the host saw the probe's end,
    // so the bytes cannot be read with the probe's reply; the host sends its job only after the
    // bytes were written, so they are already on their way.
    std::atomic<bool> probed{false};   // the host saw the start-up probe's end
    std::atomic<bool> written{false};  // the service wrote its idle input
    std::atomic<int> uploads{0};
    RawServer service(8, [&](RawConnection& c) {
      // Requests on one connection, answered in turn and kept alive.
      for (int request = 0; request < 8; ++request) {
        const std::string head = c.readHead();
        if (head.empty()) return;
        c.readBody();
        const bool upload = head.rfind("POST /dictate ", 0) == 0;
        if (upload) uploads.fetch_add(1);
        const std::string body = upload ? kAgain : "up";
        c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        // Only the first reply on the first connection is followed by the idle input; later
        // requests just go round the loop.
        if (c.index() != 0 || request != 0) continue;
        // At most 1000 waits of 10 ms, about 10 s, so a sidecar that does not get ready ends in a
        // failed test and not in a hang.
        for (int i = 0; i < 1000 && !probed.load(); ++i) std::this_thread::sleep_for(10ms);
        c.send(tc.bytes);
        written.store(true);
        if (tc.thenClose) return;
      }
    });
    ASSERT_TRUE(service.listening());
    ProcessOptions options;
    options.apiUrl = service.url();
    InteractiveProcess sidecar(options);
    const std::string ready = sidecar.readLine(10s).value_or("");
    EXPECT_EQ(json::parse(ready, nullptr, false).value("healthy", false), true) << ready;
    probed.store(true);
    for (int i = 0; i < 1000 && !written.load(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(written.load());

    const std::string dictate = dictateLine(wav, "after");
    // dictateLine ends its text with a line break and writeLine adds one, so the last character is
    // cut to avoid an empty line.
    sidecar.writeLine(dictate.substr(0, dictate.size() - 1));
    sidecar.writeLine("{\"type\":\"health\"}");
    sidecar.writeLine("{\"type\":\"health\"}");
    ProcessResult r = sidecar.wait(20s);
    expectCleanExit(r);
    const std::vector<json> messages = jsonLinesOf(r.out);
    const json after = terminalOf(messages, "after");
    EXPECT_EQ(after.value("cleaned_text", ""), "Again.") << after.dump();
    const std::vector<json> health = replies(messages, "health_result");
    ASSERT_EQ(health.size(), 2u) << r.out;
    for (const json& h : health) EXPECT_EQ(h["ok"], true) << h.dump();
    EXPECT_EQ(uploads.load(), 1);
    // Four requests reach the service: the start-up probe, the upload and two health requests. A
    // healthy service gets them all on one connection; in the other cases the probe's connection
    // is given up and the other three share the second.
    EXPECT_EQ(service.connectionsAccepted(), tc.connections);
  }
}

// ---- faults that every probe meets as well: nothing usable at the URL ----

// A port on 127.0.0.1 where nothing listens.
// Both the probe and the upload fail; the loop answers the line after them.
void expectUnusable(const ProcessResult& r, const std::string& url, const std::string& reasonHas) {
  expectCleanExit(r);
  const std::vector<json> messages = jsonLinesOf(r.out);
  ASSERT_GE(messages.size(), 2u) << r.out;
  EXPECT_EQ(messages[0]["type"], "ready");
  EXPECT_EQ(messages[0]["healthy"], false);
  const std::vector<json> health = replies(messages, "health_result");
  ASSERT_EQ(health.size(), 1u) << r.out;
  EXPECT_EQ(health[0]["ok"], false);
  EXPECT_EQ(health[0]["detail"], "no 200 from " + url + "/health");
  const json fault = terminalOf(messages, "fault");
  EXPECT_EQ(fault.value("stage", ""), "network") << fault.dump();
  const std::string text = fault.value("error", "");
  EXPECT_EQ(text.rfind(networkPrefix(url), 0), 0u) << text;
  EXPECT_NE(text.find(reasonHas), std::string::npos) << text;
  const json next = terminalOf(messages, "next");
  // The request has a type that the sidecar does not know, so the answer comes from the loop
  // itself without the service.
  EXPECT_EQ(next.value("error", ""), "unknown type: next") << next.dump();
}

// The job ids are the ones that expectUnusable looks up, so the two have to change together.
std::string faultInput(const std::string& wav) {
  return "{\"type\":\"health\"}\n" + dictateLine(wav, "fault") + "{\"type\":\"next\",\"job_id\":\"next\"}\n";
}

TEST(ServiceFaults, NothingUsableAtTheUrl) {
  const std::string wav = writeRecording("unusable", "RIFF");
  RawServer hangsUp(16, [](RawConnection& c) { c.readRequest(); });  // closes before any reply
  ASSERT_TRUE(hangsUp.listening());
  struct {
    std::string name;
    std::string url;
    // "onnect" leaves out the first letter so that both "Connect" and "connect" match.
    std::string reasonHas;
  } cases[] = {
      {"connection refused", "http://127.0.0.1:" + std::to_string(closedPort()), "onnect"},
      // A reserved name that resolves nowhere; nothing leaves the machine but
      // the question to the local resolver.
      {"host name that does not resolve", "http://scribelet-fault.invalid:8080", "scribelet-fault.invalid"},
      {"connection closed before any reply", hangsUp.url(), "Empty reply from server"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The start-up probe and the health request alone would take 8 s if both ran into their limit,
    // so the bound below fails when a fault is noticed only by timeout.
    const auto started = std::chrono::steady_clock::now();
    ProcessResult r = runSidecar(tc.url, faultInput(wav));
    // Each failure is known at once: far within the probes' 4 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
    expectUnusable(r, tc.url, tc.reasonHas);
  }
}

// ---- redirects and oversized replies, from the scriptable fake service ----

TEST(ServiceFaults, RedirectsThatLoopOrLeaveHttpAreNetworkFailures) {
  RawServer trap(16, [](RawConnection&) {});  // where the other schemes would connect
  const std::string trapHost = "127.0.0.1:" + std::to_string(trap.port());
  FakeService svc;
  auto to = [](int status, const std::string& location) {
    ScriptedReply r = replyWith(status);
    r.headers = {{"Location", location}};
    return r;
  };
  // The loop is scripted for both methods because a client may turn a POST into a GET after a 302,
  // while a 307 keeps the method.
  svc.on("GET", "/loop", to(302, "/loop"));
  svc.on("POST", "/loop", to(307, "/loop"));
  // None of these is HTTP. Apart from the file URL they point at the trap, so following one would
  // show there as a connection.
  const std::vector<std::string> elsewhere = {
      "file:///etc/passwd",          "ftp://" + trapHost + "/x.wav", "dict://" + trapHost + "/d:x",
      "gopher://" + trapHost + "/1", "telnet://" + trapHost,         "ldap://" + trapHost + "/o=x",
      "scp://" + trapHost + "/x",    "smtp://" + trapHost,           "mqtt://" + trapHost + "/t",
  };
  std::vector<ScriptedReply> uploads = {to(307, "/loop")};
  // The first reply goes to the start-up probe, so this list is one longer than that of the
  // uploads: 12 against 11 for nine addresses.
  std::vector<ScriptedReply> probes = {replyWith(200), to(302, "/loop")};
  for (std::size_t i = 0; i < elsewhere.size(); ++i) {
    // Even entries send the upload a 307 and the probe a 302, odd ones a 302 and a 308, so both
    // kinds of request meet two different redirect codes.
    uploads.push_back(to(i % 2 == 0 ? 307 : 302, elsewhere[i]));
    probes.push_back(to(i % 2 == 0 ? 302 : 308, elsewhere[i]));
  }
  uploads.push_back(replyWith(200, kAgain));
  probes.push_back(replyWith(200));
  svc.onSequence("POST", "/dictate", uploads);
  svc.onSequence("GET", "/health", probes);

  const std::string wav = writeRecording("redirect", "RIFF");
  // The order must follow the two scripts: each health line uses up the next probe reply and each
  // dictation the next upload reply.
  std::string input = "{\"type\":\"health\"}\n" + dictateLine(wav, "loop");
  for (std::size_t i = 0; i < elsewhere.size(); ++i) {
    input += "{\"type\":\"health\"}\n" + dictateLine(wav, "elsewhere" + std::to_string(i));
  }
  input += "{\"type\":\"health\"}\n" + dictateLine(wav, "after");
  ProcessResult r = runSidecar(svc.url(), input);
  expectCleanExit(r);
  const std::vector<json> messages = jsonLinesOf(r.out);

  const json loop = terminalOf(messages, "loop");
  EXPECT_EQ(loop.value("error", ""), networkPrefix(svc.url()) + "stopped after 10 redirects");
  for (std::size_t i = 0; i < elsewhere.size(); ++i) {
    SCOPED_TRACE(elsewhere[i]);
    const json m = terminalOf(messages, "elsewhere" + std::to_string(i));
    EXPECT_EQ(m.value("stage", ""), "network") << m.dump();
    // The part before the colon, such as "file" or "ftp". The error has to name the scheme that
    // was refused.
    const std::string scheme = elsewhere[i].substr(0, elsewhere[i].find(':'));
    EXPECT_NE(m.value("error", "").find(scheme), std::string::npos) << m.dump();
  }
  EXPECT_EQ(terminalOf(messages, "after").value("cleaned_text", ""), "Again.");

  const std::vector<json> health = replies(messages, "health_result");
  // One for the loop, nine for the other schemes and one at the end: 11. The start-up probe shows
  // in the ready message instead.
  ASSERT_EQ(health.size(), elsewhere.size() + 2) << r.out;
  for (std::size_t i = 0; i + 1 < health.size(); ++i) EXPECT_EQ(health[i]["ok"], false) << i;
  EXPECT_EQ(health.back()["ok"], true);
  EXPECT_EQ(trap.connectionsAccepted(), 0);
}

// A JSON text of about n bytes nested as deep as it gets, inside "applied".
std::string deeplyNestedReply(std::size_t n) {
  const std::string head = R"({"cleaned_text":"deep","applied":)";
  // One byte is for the closing brace, and each level takes an opening and a closing bracket. With
  // n = 1,048,576 and a head of 33 bytes the depth is 1,048,542 / 2 = 524,271, and the text is
  // exactly n bytes long, just within a limit of 1 MiB.
  const std::size_t depth = (n - head.size() - 1) / 2;
  return head + std::string(depth, '[') + std::string(depth, ']') + "}";
}

TEST(ServiceFaults, OversizedAndDeepRepliesAreBounded) {
  FakeService svc;
  // Valid JSON of a little over 3 MiB, so only its size can make the job fail.
  const std::string huge = R"({"cleaned_text":")" + std::string(3 << 20, 'x') + R"("})";
  svc.onSequence("GET", "/health", {replyWith(200, std::string(4 << 20, 'h')), replyWith(200, huge)});
  svc.onSequence("POST", "/dictate",
                 {replyWith(200, huge), replyWith(500, "  " + std::string(3 << 20, 'e')),
                  replyWith(200, deeplyNestedReply(1 << 20)), replyWith(200, kAgain)});
  const std::string wav = writeRecording("huge", "RIFF");
  ProcessResult r =
      runSidecar(svc.url(), "{\"type\":\"health\"}\n" + dictateLine(wav, "huge") + dictateLine(wav, "huge-error") +
                                dictateLine(wav, "deep") + dictateLine(wav, "after"));
  expectCleanExit(r);
  const std::vector<json> messages = jsonLinesOf(r.out);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0]["healthy"], true) << "a 200 is healthy, whatever its body";
  const std::vector<json> health = replies(messages, "health_result");
  ASSERT_EQ(health.size(), 1u);
  EXPECT_EQ(health[0]["ok"], true);

  // A transcript cut at 1 MiB is lost: a failure, never an empty result.
  const json cut = terminalOf(messages, "huge");
  EXPECT_EQ(cut.value("type", ""), "error") << cut.dump().substr(0, 300);
  EXPECT_EQ(cut.value("stage", ""), "api");
  EXPECT_EQ(cut.value("error", ""), "api: API returned 200 with a reply over 1 MiB");
  // The leading spaces are dropped and the 3 MiB are cut to 200 characters, followed by an
  // ellipsis in UTF-8.
  EXPECT_EQ(terminalOf(messages, "huge-error").value("error", ""),
            "api: API returned 500: " + std::string(200, 'e') + "\xE2\x80\xA6");
  const json deep = terminalOf(messages, "deep");
  EXPECT_EQ(deep.value("cleaned_text", ""), "deep") << deep.dump();
  // The field nested 524,271 deep is left out of the result, while the text beside it is kept.
  EXPECT_FALSE(deep.contains("applied"));
  EXPECT_EQ(terminalOf(messages, "after").value("cleaned_text", ""), "Again.");
}

// ---- a reply that inflates far beyond what is read ----

// gzip of n zero bytes, made in pieces: a few hundred KiB for hundreds of MiB.
std::string gzipOfZeros(std::size_t n) {
  // Zeroed because zlib reads the allocator fields at initialisation; null ones select its own
  // allocator.
  z_stream z{};
  // Adding 16 to the window size of 15 bits asks for a gzip wrapper instead of the zlib one.
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buf[65536];
  // Each round feeds at most 1 MiB of the same zeros, so the input takes no more memory for a
  // larger n. The last piece goes in with Z_FINISH; for n = 0 that is an empty piece, which still
  // gives a complete stream.
  for (std::size_t left = n;;) {
    const std::size_t piece = std::min(left, zeros.size());
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(piece);
    left -= piece;
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    // A buffer filled to the end means that more output may be waiting, so deflate is called
    // again. On the last piece it goes on until the stream's end; the check for an error keeps a
    // broken stream from looping without end.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END && rc != Z_STREAM_ERROR));
    if (left == 0) break;
  }
  deflateEnd(&z);
  return out;
}

TEST(ServiceFaults, GzipBombIsReadOnlyToTheLimit) {
  constexpr std::size_t kInflated = std::size_t{256} << 20;
  const std::string bomb = gzipOfZeros(kInflated);
  // 268,435,456 / 500 gives a bound of 536,870 bytes. The compressed reply is thus under 1 MiB
  // itself, so the limit can only be hit by what it inflates to.
  ASSERT_LT(bomb.size(), kInflated / 500);
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
      "Content-Length: " +
      std::to_string(bomb.size()) + "\r\n" + kClose + "\r\n";
  std::atomic<int> bombs{0};
  RawServer service(16, [&](RawConnection& c) {
    const std::string request = c.readHead();
    // Three bombs are expected first: for the start-up probe, the health request and the first
    // upload. The next upload gets a proper answer.
    const bool last = request.rfind("POST /dictate ", 0) == 0 && bombs.load() >= 3;
    if (last) return answerProperly(c, request);
    c.readBody();
    bombs.fetch_add(1);
    c.send(head + bomb);
  });
  const std::string wav = writeRecording("bomb", "RIFF");
  ProcessOptions options;
  options.apiUrl = service.url();
  InteractiveProcess sidecar(options);
  for (const std::string& line :
       {std::string("{\"type\":\"health\"}\n"), dictateLine(wav, "bomb"), dictateLine(wav, "after")}) {
    sidecar.writeLine(line.substr(0, line.size() - 1));
  }
  // Up to the last job's end, while the sidecar is still running.
  std::string out;
  // Status messages carry the job's id too, so the loop stops only at a message about this job
  // that is not a status. The 20 lines bound it if that message does not come.
  for (int i = 0; i < 20; ++i) {
    const std::optional<std::string> line = sidecar.readLine(20s);
    if (!line) break;
    out += *line + "\n";
    const bool after = line->find("\"job_id\":\"after\"") != std::string::npos;
    if (after && line->find("\"type\":\"status\"") == std::string::npos) break;
  }
  const long peakKb = sidecar.peakMemoryKb();
  ProcessResult r = sidecar.wait(10s);
  expectCleanExit(r);
  // wait() returns only what was not read yet, so the lines taken above are put in front.
  const std::vector<json> messages = jsonLinesOf(out + r.out);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0]["healthy"], true);
  const json bombed = terminalOf(messages, "bomb");
  EXPECT_EQ(bombed.value("error", ""), "api: API returned 200 with a reply over 1 MiB") << bombed.dump();
  EXPECT_EQ(terminalOf(messages, "after").value("cleaned_text", ""), "Again.");
  EXPECT_EQ(bombs.load(), 3);
  // Inflating it all would take 256 MiB; the sidecar itself needs a few.
  if (peakKb == 0) GTEST_SKIP() << "this system does not tell a process's peak memory";
  // 64 MiB in KiB, a quarter of the inflated size: a sidecar that held the whole inflated reply
  // before cutting it would exceed this.
  EXPECT_LT(peakKb, 64 * 1024);
}

// ---- a service that accepts and never answers ----

TEST(ServiceFaults, ProbeOfASilentServiceGivesUpAfterFourSeconds) {
  FakeService svc;
  ScriptedReply silent;
  silent.neverAnswer = true;
  // Replies in order: the start-up probe, the health request that is left waiting, and the one
  // that shows the loop has recovered.
  svc.onSequence("GET", "/health", {replyWith(200), silent, replyWith(200)});
  ProcessOptions options;
  options.apiUrl = svc.url();
  InteractiveProcess sidecar(options);
  ASSERT_NE(sidecar.readLine(10s).value_or(""), "") << "ready";
  // readLine returns log lines as well, so this one must be taken off before the next answer can
  // be read.
  ASSERT_NE(sidecar.readLine(10s).value_or(""), "") << "its log line";

  const auto asked = std::chrono::steady_clock::now();
  sidecar.writeLine("{\"type\":\"health\"}");
  const std::string silentProbe = sidecar.readLine(10s).value_or("");
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(json::parse(silentProbe, nullptr, false).value("ok", true), false) << silentProbe;
  // Bounds around 4 s: the lower one shows that the probe really waited, the upper one leaves room
  // for a slow machine.
  EXPECT_GE(waited, 3500ms);
  EXPECT_LT(waited, 7s);

  sidecar.readLine(1s);  // its log line
  sidecar.writeLine("{\"type\":\"health\"}");
  const std::string next = sidecar.readLine(10s).value_or("");
  EXPECT_EQ(json::parse(next, nullptr, false).value("ok", false), true) << next;
  expectCleanExit(sidecar.wait(10s));
}

// ---- TLS with a certificate that no trust store holds, and proxy traps ----

struct SslContextFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// A server context whose certificate is self-signed for 127.0.0.1 (the name
// matches; only the trust is missing). Made fresh for the test.
std::unique_ptr<SSL_CTX, SslContextFree> selfSignedContext() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return nullptr;
  // The version field counts from zero, so 2 means version 3, which extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from an hour ago until a day ahead, so the dates cannot be the reason for a refusal.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name, and the certificate is signed below with its own key;
  // that makes it self-signed.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  // A client that connects to an IP address looks for it among the address entries of this
  // extension, hence "IP:" and not "DNS:".
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
  if (san == nullptr) return nullptr;
  X509_add_ext(cert.get(), san, -1);
  X509_EXTENSION_free(san);
  // Signed last, since the signature covers the fields and the extension set before it.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return nullptr;

  std::unique_ptr<SSL_CTX, SslContextFree> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx || SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) {
    return nullptr;
  }
  // The context holds its own references to the certificate and the key, so both may be released
  // when this function returns.
  return ctx;
}

std::vector<std::string> proxyTrap(const std::string& proxy) {
  std::vector<std::string> env;
  // The names in lower and upper case, so that a client that honours one of them would go to the
  // trap.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.push_back(std::string(name) + "=" + proxy);
  }
  return env;
}

TEST(ServiceFaults, UntrustedCertificateFailsTheProbeAndTheUpload) {
  auto ctx = selfSignedContext();
  ASSERT_TRUE(ctx) << "cannot make a certificate";
  std::atomic<int> handshakes{0};
  RawServer tls(16, [&](RawConnection& c) {
    SSL* ssl = SSL_new(ctx.get());
    SSL_set_fd(ssl, c.fd());
    // The client must refuse the certificate; were it to go on, it would get
    // a healthy answer and the test would show it.
    if (SSL_accept(ssl) == 1) {
      handshakes.fetch_add(1);
      char buf[4096];
      (void)SSL_read(ssl, buf, sizeof buf);
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
    }
    SSL_free(ssl);
  });
  RawServer trap(16, [](RawConnection&) {});
  ASSERT_TRUE(tls.listening() && trap.listening());
  const std::string url = "https://127.0.0.1:" + std::to_string(tls.port());
  const std::string wav = writeRecording("tls", "RIFF");

  ProcessResult r = runSidecar(url, faultInput(wav), {}, proxyTrap(trap.url()));
  expectUnusable(r, url, "certificate");
  // A server's handshake is complete only after the client's last message, which a client that
  // refuses the certificate does not send.
  EXPECT_EQ(handshakes.load(), 0);
  EXPECT_EQ(tls.connectionsAccepted(), 3) << "probe at start-up, health, upload: each straight to the service";
  EXPECT_EQ(trap.connectionsAccepted(), 0);
}

TEST(ServiceFaults, ProxyVariablesAreIgnored) {
  RawServer trap(16, [](RawConnection&) {});
  ASSERT_TRUE(trap.listening());
  const std::string trapHost = "127.0.0.1:" + std::to_string(trap.port());
  const std::string wav = writeRecording("proxy", "RIFF");
  for (const std::string& proxy : {"http://" + trapHost, "socks5://" + trapHost, "socks4a://" + trapHost}) {
    SCOPED_TRACE(proxy);
    // A new service for each proxy, so that the count of requests below starts at zero.
    FakeService svc;
    svc.on("GET", "/health", replyWith(200));
    svc.on("POST", "/dictate", replyWith(200, kAgain));
    ProcessResult r =
        runSidecar(svc.url(), "{\"type\":\"health\"}\n" + dictateLine(wav, "direct"), {}, proxyTrap(proxy));
    expectCleanExit(r);
    const std::vector<json> messages = jsonLinesOf(r.out);
    EXPECT_EQ(terminalOf(messages, "direct").value("cleaned_text", ""), "Again.");
    // The start-up probe, the health request and the upload, having all come straight to the
    // service.
    EXPECT_EQ(svc.requests().size(), 3u);
  }
  EXPECT_EQ(trap.connectionsAccepted(), 0);
}

}  // namespace
}  // namespace scribelet
