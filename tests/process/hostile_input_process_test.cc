// The sidecar fed hostile input, as the host sees it: lines at and past the
// size limit, deep nesting, invalid UTF-8, NUL bytes, thousands of requests,
// recordings that are not files. Every line it can read is answered, in
// order, and nothing makes it hang or die.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fake_service.h"
#include "testing/process_runner.h"
#include "testing/recording_file.h"
#include "testing/test_support.h"

namespace scribelet {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testsupport::dictateLine;
using testsupport::expectCleanExit;
using testsupport::FakeService;
using testsupport::jsonLinesOf;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::replyWith;
using testsupport::runScribeletProcess;
using testsupport::runSidecar;
using testsupport::writeRecording;

// One less than 2^20, so a line of this length and its line feed together fill exactly 1 MiB. The
// tests below build lines of this size and one byte more to pin the limit from both sides.
constexpr std::size_t kLongestLine = 1'048'575;  // bytes before the line feed
// U+FFFD in UTF-8, three bytes long: what the sidecar puts where its input or the service's reply
// was not valid UTF-8.
const std::string kReplacement = "\xEF\xBF\xBD";

// Every line on standard output but the "log" messages, each checked to be
// one JSON object in valid UTF-8.
std::vector<json> repliesOf(const std::string& out) {
  // The ready message is kept, so in the tests below index 0 is ready and the replies to requests
  // start at index 1.
  std::vector<json> replies;
  for (const json& m : jsonLinesOf(out)) {
    if (m.value("type", "") != "log") replies.push_back(m);
  }
  return replies;
}

// The process id keeps test processes running at the same time from using the same path. Nothing
// is created or removed here; that is left to the caller.
std::string tempPath(const std::string& name) {
  return ::testing::TempDir() + "hostile_" + name + "_" + std::to_string(::getpid());
}

// dump() escapes control characters, so a line feed or NUL inside a string cannot split the
// request. It throws on invalid UTF-8, so requests with such bytes have to be put together by
// hand.
std::string line(const json& request) { return request.dump() + "\n"; }

// An empty jobId means that the reply must lack the key, not that it holds an empty string.
// Replies are compared as whole objects, so an extra key fails the test as well.
json unknownType(const std::string& type, const std::string& jobId) {
  json m = {{"type", "error"}, {"stage", "protocol"}, {"error", "unknown type: " + type}};
  if (!jobId.empty()) m["job_id"] = jobId;
  return m;
}

// There is no job_id parameter because a line refused as bad JSON is answered without one, even if
// the text contained an id.
json badJson(const std::string& reason) {
  return {{"type", "error"}, {"stage", "protocol"}, {"error", "bad json: " + reason}};
}

const std::string kNotAnObject = "a request must be a JSON object or null, not an array";

// The replies as text, one per line, for a readable failure.
std::string show(const std::vector<json>& replies) {
  // Each reply is cut to 200 bytes, since some tests send lines of about a megabyte and a reply
  // may quote its request.
  std::string text;
  for (const json& m : replies) text += m.dump().substr(0, 200) + "\n";
  return text;
}

// ---- deep nesting and long lines ----

std::string nested(char open, char close, std::size_t depth) {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(HostileInput, DeeplyNestedLinesFillingTheLimit) {
  // {"a":{"a":...{"a":null}...}} as deep as the longest line allows.
  const std::size_t objects = (kLongestLine - 4) / 6;
  // A level costs six bytes, five to open and one to close, and "null" takes four. (1,048,575 - 4)
  // / 6 gives 174,761 levels, so the line has 174,761 * 6 + 4 = 1,048,570 bytes, five under the
  // limit.
  std::string nestedObjects;
  for (std::size_t i = 0; i < objects; ++i) nestedObjects += "{\"a\":";
  nestedObjects += "null" + std::string(objects, '}');
  const std::string tail = ",\"job_id\":\"after the depths\"}";
  const std::string head = "{\"type\":\"deep\",\"junk\":";
  // Halved because nested() writes depth brackets twice, once opening and once closing. The job_id
  // stands behind the junk, so getting it back shows that the parser came out of the nesting and
  // went on reading keys.
  const std::size_t junk = (kLongestLine - head.size() - tail.size()) / 2;

  // A null reply marks a line for which just the start of the error is checked. In the case with a
  // nested "type", the 9 bytes taken off before halving are {"type": and the closing brace.
  struct {
    std::string line;
    json reply;
  } cases[] = {
      {nested('[', ']', kLongestLine / 2), badJson(kNotAnObject)},
      {nestedObjects, unknownType("", "")},
      {head + nested('[', ']', junk) + tail, unknownType("deep", "after the depths")},
      {"{\"type\":" + nested('[', ']', (kLongestLine - 9) / 2) + "}",
       badJson("\"type\" must be a string or null, not an array")},
      {std::string(kLongestLine, '['), json()},  // never closed: the parser's own message
      {std::string(kLongestLine, '{'), json()},
  };
  std::string input;
  // Each hostile line is followed by a plain request carrying the case's index, which shows that
  // reading resumed at the right byte and that no state was left over from the line before.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_LE(cases[i].line.size(), kLongestLine) << i;
    input += cases[i].line + "\n" + line({{"type", "next"}, {"job_id", std::to_string(i)}});
  }
  FakeService svc;
  svc.on("GET", "/health", replyWith(200));
  ProcessResult r = runSidecar(svc.url(), input);
  expectCleanExit(r);
  const std::vector<json> replies = repliesOf(r.out);
  ASSERT_EQ(replies.size(), 1 + 2 * std::size(cases)) << show(replies);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // With ready at index 0, case i has its reply at 1 + 2i and its follow-up at 2 + 2i; case 3,
    // for example, has replies 7 and 8.
    const json& got = replies[1 + 2 * i];
    if (cases[i].reply.is_null()) {
      EXPECT_EQ(got.value("error", "").rfind("bad json: ", 0), 0u) << got.dump();
      EXPECT_FALSE(got.contains("job_id"));
    } else {
      EXPECT_EQ(got, cases[i].reply);
    }
    EXPECT_EQ(replies[2 + 2 * i], unknownType("next", std::to_string(i)));
  }
}

// A request line of exactly n bytes: {"type":"next","job_id":"<id>","pad":"pp…"}.
std::string requestOfLength(std::size_t n, const std::string& id) {
  const std::string head = "{\"type\":\"next\",\"job_id\":\"" + id + "\",\"pad\":\"";
  // The 2 stands for the closing quote and brace. n must be at least head.size() + 2, or the
  // unsigned subtraction wraps and asks for an enormous string.
  return head + std::string(n - head.size() - 2, 'p') + "\"}";
}

TEST(HostileInput, LinesAroundTheLimit) {
  const std::string small = line({{"type", "next"}, {"job_id", "small"}});
  const std::string later = line({{"type", "next"}, {"job_id", "later"}});
  // An overlong line stops the sidecar with a clean exit: what came before it is answered, and
  // "later" behind it is not. The carriage return counts towards the length, so kLongestLine - 1
  // bytes plus CR still fit while kLongestLine plus CR are one too many. A line of blanks gets no
  // reply but is held to the same limit.
  struct {
    std::string name;
    std::string input;
    std::vector<std::string> answered;  // job ids, in order
  } cases[] = {
      {"longest lines back to back, one with CR LF, blanks, and one at the end without a line feed",
       small + requestOfLength(kLongestLine, "a") + "\n" + requestOfLength(kLongestLine - 1, "b") + "\r\n" +
           std::string(kLongestLine, ' ') + "\n" + requestOfLength(kLongestLine, "c") + "\n" + later +
           requestOfLength(kLongestLine, "d"),
       {"small", "a", "b", "c", "later", "d"}},
      {"one byte over because of its CR", small + requestOfLength(kLongestLine, "x") + "\r\n" + later, {"small"}},
      {"one byte over", small + requestOfLength(kLongestLine + 1, "x") + "\n" + later, {"small"}},
      {"one byte over at the end without a line feed", small + requestOfLength(kLongestLine + 1, "x"), {"small"}},
      {"far over", small + requestOfLength(5 * kLongestLine, "x") + "\n" + later + later, {"small"}},
      {"over in blanks", small + std::string(kLongestLine + 1, ' ') + "\n" + later, {"small"}},
  };
  FakeService svc;
  svc.on("GET", "/health", replyWith(200));
  for (const auto& tc : cases) {
    // Each case needs a process of its own, because the overlong line ends the one that reads it.
    SCOPED_TRACE(tc.name);
    ProcessResult r = runSidecar(svc.url(), tc.input);
    expectCleanExit(r);
    const std::vector<json> replies = repliesOf(r.out);
    ASSERT_EQ(replies.size(), 1 + tc.answered.size()) << show(replies);
    for (std::size_t i = 0; i < tc.answered.size(); ++i) {
      EXPECT_EQ(replies[1 + i], unknownType("next", tc.answered[i]));
    }
    // An overlong line ends the bridge without a word.
    EXPECT_EQ(r.err.find("scribelet: ", 1), std::string::npos) << r.err;
  }
}

// ---- many requests ----

TEST(HostileInput, TenThousandRequestsAllAnsweredInOrder) {
  FakeService svc;
  svc.on("GET", "/health", replyWith(200));
  svc.on("POST", "/dictate", replyWith(200, R"({"cleaned_text":"ok"})"));
  const std::string wav = writeRecording("many", "RIFF");
  std::string input;
  std::vector<json> expected = {{{"type", "ready"}, {"api_url", svc.url()}, {"healthy", true}}};
  // The rarer kinds are tested first and take their places from the i % 4 pattern: 10 health
  // checks displace blank lines, and 20 dictations displace missing files. What remains is 2500
  // unknown types, 2500 arrays, 2480 missing files and 2490 blank lines. With two replies to a
  // dictation and the ready message, that makes 1 + 10 + 40 + 2500 + 2500 + 2480 = 7531 replies.
  for (int i = 0; i < 10'000; ++i) {
    const std::string id = std::to_string(i);
    if (i % 1000 == 999) {
      input += line({{"type", "health"}, {"job_id", id}});
      // A health_result does not carry the request's job_id, so the place in the sequence is what
      // ties it to its request.
      expected.push_back({{"type", "health_result"}, {"ok", true}, {"detail", svc.url()}});
    } else if (i % 500 == 250) {
      input += line({{"type", "dictate"}, {"job_id", id}, {"wav_path", wav}, {"source", id}});
      expected.push_back({{"type", "status"}, {"job_id", id}, {"state", "sending"}, {"source", id}});
      expected.push_back({{"type", "result"}, {"job_id", id}, {"source", id}, {"cleaned_text", "ok"}});
    } else if (i % 4 == 0) {
      input += line({{"type", "next"}, {"job_id", id}});
      expected.push_back(unknownType("next", id));
    } else if (i % 4 == 1) {
      input += "[" + id + "]\n";
      expected.push_back(badJson(kNotAnObject));
    } else if (i % 4 == 2) {
      const std::string path = "/nonexistent/" + id + ".wav";
      input += dictateLine(path, id);
      expected.push_back({{"type", "error"},
                          {"job_id", id},
                          {"source", "mic"},
                          {"stage", "read"},
                          {"error", "read wav: open " + path + ": No such file or directory"}});
    } else {
      // A line of nothing but whitespace is skipped silently. Nothing is added to expected, so an
      // error reply here would shift the later replies and fail the comparison.
      input += "  \t\r\n";  // no reply
    }
  }
  ProcessOptions options;
  options.apiUrl = svc.url();
  options.input = input;
  options.timeout = 60s;
  ProcessResult r = runScribeletProcess(options);
  expectCleanExit(r);
  std::vector<json> replies = repliesOf(r.out);
  // Durations are removed so that whole objects can be compared; erasing a key that an object does
  // not have does nothing.
  for (json& m : replies) m.erase("ms");  // varies
  ASSERT_EQ(replies.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // An ASSERT, because one lost or extra reply would put all later ones out of step and bury the
    // first difference under thousands of failures.
    ASSERT_EQ(replies[i], expected[i]) << "reply " << i;
  }
}

// ---- bytes that are not text ----

bool onlyReplacements(const std::string& text) {
  // Empty text must fail: callers pass value(key, ""), so a missing field arrives here as an empty
  // string and would otherwise pass. How many replacements there are is left open; the text just
  // has to be made of whole ones.
  if (text.empty() || text.size() % kReplacement.size() != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += kReplacement.size()) {
    if (text.compare(i, kReplacement.size(), kReplacement) != 0) return false;
  }
  return true;
}

TEST(HostileInput, InvalidUtf8InEveryField) {
  // A lone continuation byte, overlong forms of "/" and of a double quote, a
  // UTF-16 surrogate, a cut sequence, a code point past U+10FFFF, a five-byte
  // form, and bytes that never occur in UTF-8.
  const std::string bad = "\x80\xC0\xAF\xC0\xA2\xED\xA0\x80\xE2\x82\xF4\x90\x80\x80\xF8\x88\x80\x80\x80\xFE\xFF";
  const std::string wav = writeRecording("utf8", "RIFF");
  // Adds the quotes without escaping anything, so the bad bytes reach the sidecar raw. Use it just
  // for text that holds no quote or backslash.
  auto quoted = [](const std::string& s) { return "\"" + s + "\""; };
  const std::string input =
      "{\"type\":" + quoted(bad) + ",\"job_id\":" + quoted(bad) + "}\n" +
      "{\"type\":\"dictate\",\"job_id\":" + quoted(bad) + ",\"wav_path\":" + quoted(wav) +
      ",\"source\":" + quoted(bad) + ",\"dictation_options\":" + quoted("opts" + bad) + ",\"cleanup\":false}\n" +
      "{\"type\":\"dictate\",\"job_id\":\"bad path\",\"wav_path\":" + quoted(wav + bad) + "}\n" + "{\"type" + bad +
      "\":\"health\",\"job_id\":\"bad key\"}\n" + "{\"type\":\"x\\udc00\",\"job_id\":\"\\ud800\"}\n" +
      // An overlong double quote must not close the string.
      "{\"type\":\"next\",\"job_id\":\"a\xC0\xA2}\n" + "{\"type\":\"health\"}" + bad + "\n" + bad +
      "{\"type\":\"health\"}\n" + "\xEF\xBB\xBF{\"type\":\"health\"}\n" + "{\"type\":\"health\"}\n";

  FakeService svc;
  svc.on("GET", "/health", replyWith(200));
  svc.on("POST", "/dictate", replyWith(200, "{\"cleaned_text\":\"" + bad + "\",\"applied\":[\"" + bad + "\"]}"));
  ProcessResult r = runSidecar(svc.url(), input);
  expectCleanExit(r);
  const std::vector<json> replies = repliesOf(r.out);
  // Ten lines go in and each is answered once, except the dictation that goes through, which gives
  // a status and a result. With ready that makes twelve.
  ASSERT_EQ(replies.size(), 12u) << show(replies);

  // 1: every field of a bad type.
  EXPECT_TRUE(onlyReplacements(replies[1].value("job_id", ""))) << replies[1].dump();
  const std::string unknown = replies[1].value("error", "");
  ASSERT_EQ(unknown.rfind("unknown type: ", 0), 0u) << unknown;
  // 14 is the length of "unknown type: ", so what is left is the type as the sidecar decoded it.
  EXPECT_TRUE(onlyReplacements(unknown.substr(14))) << unknown;

  // 2: a dictation whose texts all hold bad bytes still goes through; what the
  // service sends back bad is replaced too.
  EXPECT_EQ(replies[2].value("type", ""), "status");
  EXPECT_TRUE(onlyReplacements(replies[2].value("source", ""))) << replies[2].dump();
  EXPECT_EQ(replies[3].value("type", ""), "result") << replies[3].dump();
  EXPECT_TRUE(onlyReplacements(replies[3].value("job_id", "")));
  EXPECT_TRUE(onlyReplacements(replies[3].value("cleaned_text", ""))) << replies[3].dump();
  ASSERT_EQ(replies[3].value("applied", json::array()).size(), 1u);
  EXPECT_TRUE(onlyReplacements(replies[3]["applied"][0].get<std::string>()));
  const auto requests = svc.requests();
  // In order: the start-up probe, the upload, and the health request from the last line. The
  // upload is therefore requests[1].
  ASSERT_EQ(requests.size(), 3u);  // probes and the one upload
  // The blank line ends the headers of a multipart part, so this finds the options at the very
  // start of their field's value.
  EXPECT_NE(requests[1].body.find("\r\n\r\nopts" + kReplacement), std::string::npos);
  EXPECT_EQ(requests[1].body.find(bad), std::string::npos) << "the options were sent as decoded";

  // 3: a path with bad bytes names no file.
  EXPECT_EQ(replies[4].value("stage", ""), "read") << replies[4].dump();
  // Just the beginning is compared: it shows that the path was decoded with replacements before
  // the open, whatever number of them follows.
  EXPECT_EQ(replies[4].value("error", "").rfind("read wav: open " + wav + kReplacement, 0), 0u);

  // The key with bad bytes after "type" is another key, so the request counts as having no type,
  // although its value is "health". The rest of the object is still read, which is why job_id
  // comes back.
  EXPECT_EQ(replies[5], unknownType("", "bad key"));
  EXPECT_EQ(replies[6], unknownType("x" + kReplacement, kReplacement));
  // These are the overlong quote, which leaves its string open, bad bytes after an object, bad
  // bytes before one, and a byte order mark before one. Bad bytes are replaced inside strings but
  // break the line outside them, and a leading byte order mark is refused too.
  for (std::size_t i = 7; i <= 10; ++i) {
    EXPECT_EQ(replies[i].value("error", "").rfind("bad json: ", 0), 0u) << i << ": " << replies[i].dump();
    EXPECT_FALSE(replies[i].contains("job_id"));
  }
  EXPECT_EQ(replies[11].value("type", ""), "health_result");
}

TEST(HostileInput, NulBytes) {
  const std::string wav = writeRecording("nul", "RIFF");
  // Built by count, because a string made from the literal "\0" would be empty. Appended to
  // literals below, it keeps its one byte.
  const std::string nul(1, '\0');
  const std::string input = "{\"type\":\"he" + nul + "alth\"}\n" + "{\"type\":\"health\"}" + nul + "\n" + nul +
                            "{\"type\":\"health\"}\n" + std::string(64, '\0') + "\n" +
                            line({{"type", "x" + nul + "y"}, {"job_id", "a" + nul + "b"}}) +
                            dictateLine(wav + nul + ".txt", "nul path") +
                            line({{"type", "dictate"},
                                  {"job_id", "nul texts"},
                                  {"wav_path", wav},
                                  {"source", "mi" + nul + "c"},
                                  {"dictation_options", "opt" + nul + "ions"}}) +
                            line({{"type", "health"}});
  FakeService svc;
  svc.on("GET", "/health", replyWith(200));
  svc.on("POST", "/dictate", replyWith(200, R"({"cleaned_text":"n\u0000l"})"));
  ProcessResult r = runSidecar(svc.url(), input);
  expectCleanExit(r);
  const std::vector<json> replies = repliesOf(r.out);
  // Ready, four refused lines, the unknown type, the unreadable path, status and result of the
  // dictation, and the health result.
  ASSERT_EQ(replies.size(), 10u) << show(replies);
  for (std::size_t i = 1; i <= 4; ++i) {
    EXPECT_EQ(replies[i].value("error", "").rfind("bad json: ", 0), 0u) << i << ": " << replies[i].dump();
  }
  EXPECT_EQ(replies[5], unknownType("x" + nul + "y", "a" + nul + "b"));

  // A path cut at its NUL would name another file: it names none.
  EXPECT_EQ(replies[6].value("stage", ""), "read") << replies[6].dump();
  // The part before the NUL is the path of a recording that exists, so a path cut there would have
  // been uploaded. The reason given is the system's text for EINVAL.
  EXPECT_EQ(replies[6].value("error", ""), "read wav: open " + wav + nul + ".txt: Invalid argument");

  EXPECT_EQ(replies[7].value("source", ""), "mi" + nul + "c");
  EXPECT_EQ(replies[8].value("cleaned_text", ""), "n" + nul + "l") << replies[8].dump();
  // The log shows the NUL escaped; the messages carry it as it was.
  EXPECT_NE(r.err.find("scribelet: [mi\\x00c] uploading 4 bytes to /dictate\n"), std::string::npos) << r.err;
  const auto requests = svc.requests();
  ASSERT_EQ(requests.size(), 3u) << "the start-up probe, the one upload, the health request";
  // The line break straight after "ions" shows that the field was sent at its full length and not
  // cut at the NUL.
  EXPECT_NE(requests[1].body.find("\r\n\r\nopt" + nul + "ions\r\n"), std::string::npos);
  EXPECT_EQ(replies[9].value("type", ""), "health_result");
}

// ---- recordings that are not files ----

TEST(HostileInput, RecordingsThatAreNotRegularFilesFailToRead) {
  const std::string dir = tempPath("dir");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // This FIFO has no writer, and a plain open for reading would block until one came. The held one
  // below covers the other way to hang, where the open succeeds and the read waits.
  const std::string fifo = tempPath("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO with a writer that never writes: read would wait for ever.
  const std::string heldFifo = tempPath("held_fifo");
  ASSERT_EQ(::mkfifo(heldFifo.c_str(), 0600), 0);
  // Opened for reading and writing, so the open does not wait for another end. The descriptor has
  // to stay open until the sidecar is done; if it were closed earlier, a reader would no longer
  // find a writer there.
  const int holder = ::open(heldFifo.c_str(), O_RDWR);
  ASSERT_GE(holder, 0);
  const std::string zeroLink = tempPath("zero_link") + ".wav";
  ASSERT_EQ(::symlink("/dev/zero", zeroLink.c_str()), 0);
  // Sparse files: one byte past the bound, and far more than memory.
  const std::string pastBound = tempPath("past_bound") + ".wav";
  const std::string huge = tempPath("huge") + ".wav";
  // 2^30 + 1 is 1,073,741,825 bytes, one past the limit, and 2^40 is 1,099,511,627,776; both
  // numbers appear in the expected errors. The shifts start from off_t because a shift by 40 does
  // not fit an int.
  for (const auto& [path, size] : {std::pair{pastBound, (off_t{1} << 30) + 1}, std::pair{huge, off_t{1} << 40}}) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0) << path;
    ::close(fd);
  }
  const std::string wav = writeRecording("real", "RIFF");
  // The last component alone has 5004 bytes, more than file systems accept, so this case fails
  // when the path is opened, before there is a file to look at.
  const std::string longName = dir + "/" + std::string(5000, 'a') + ".wav";

  struct Case {
    std::string path;
    std::string error;
  };
  std::vector<Case> cases = {
      {dir, "read " + dir + ": is a directory"},
      {fifo, "read " + fifo + ": not a regular file"},
      {heldFifo, "read " + heldFifo + ": not a regular file"},
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {zeroLink, "read " + zeroLink + ": not a regular file"},
      {"/dev/null", "read /dev/null: not a regular file"},
      // The sidecar's own standard input: reading it would eat the requests.
      {"/dev/stdin", "read /dev/stdin: not a regular file"},
      {"/proc/self/fd/0", "read /proc/self/fd/0: not a regular file"},
      // A regular file whose read fails.
      {"/proc/self/mem", "read /proc/self/mem: Input/output error"},
      {pastBound, "read " + pastBound + ": file too large (1073741825 bytes, limit 1073741824)"},
      {huge, "read " + huge + ": file too large (1099511627776 bytes, limit 1073741824)"},
      {longName, "open " + longName + ": File name too long"},
  };
  // The /proc cases are Linux's: elsewhere (macOS) those paths do not exist.
  std::erase_if(cases,
                [](const Case& c) { return c.path.rfind("/proc/", 0) == 0 && ::access(c.path.c_str(), F_OK) != 0; });
  // The job ids are indexes into cases, so the lines must be built after erase_if has run;
  // otherwise ids and expectations would part where the /proc paths are missing.
  std::string input;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    input += dictateLine(cases[i].path, std::to_string(i));
  }
  // A good recording goes last: its result shows that no earlier case swallowed the rest of the
  // input or left the sidecar stuck.
  input += dictateLine(wav, "real");
  FakeService svc;
  svc.on("GET", "/health", replyWith(200));
  svc.on("POST", "/dictate", replyWith(200, R"({"cleaned_text":"real"})"));
  ProcessOptions options;
  options.apiUrl = svc.url();
  options.input = input;
  options.timeout = 20s;
  ProcessResult r = runScribeletProcess(options);
  ::close(holder);
  // Removed before the checks, because a failing ASSERT returns from the test at once and would
  // leave the files behind.
  for (const std::string& path : {fifo, heldFifo, zeroLink, pastBound, huge}) std::remove(path.c_str());
  ::rmdir(dir.c_str());

  expectCleanExit(r);
  const std::vector<json> replies = repliesOf(r.out);
  // One error for each case, plus ready and the real recording's status and result. A recording
  // that cannot be read gets no status message first.
  ASSERT_EQ(replies.size(), cases.size() + 3) << show(replies);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Cut short because one of the paths is over 5000 bytes long.
    SCOPED_TRACE(cases[i].path.substr(0, 100));
    EXPECT_EQ(replies[1 + i], (json{{"type", "error"},
                                    {"job_id", std::to_string(i)},
                                    {"source", "mic"},
                                    {"stage", "read"},
                                    {"error", "read wav: " + cases[i].error}}));
  }
  EXPECT_EQ(replies[replies.size() - 1].value("cleaned_text", ""), "real");
  EXPECT_EQ(svc.requests().size(), 2u) << "only the real recording was uploaded";
}

// AddressSanitizer reserves terabytes of address space for its shadow
// memory: such a build cannot start under a limit on it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
// The features are tested in an #if of their own: a preprocessor that lacks __has_feature cannot
// parse the call, even behind a defined() that is false.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A recording under the 1 GiB bound that memory cannot hold (the address
// space is limited to less than the file): one read error naming the size,
// and the sidecar goes on.
TEST(HostileInput, ARecordingMemoryCannotHoldFailsToRead) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer build cannot run under an address-space limit";
  // The size must lie between two limits: below the 1,073,741,824 byte bound, or the file would be
  // refused as too large, and above the 536,870,912 bytes of address space set below, so that no
  // buffer for it can be had.
  constexpr off_t kSize = 900'000'000;
  const std::string big = tempPath("no_room") + ".wav";
  const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kSize), 0);  // sparse: nothing is written
  ::close(fd);
  const std::string small = writeRecording("after_no_room", "RIFF");

  FakeService svc;
  svc.on("GET", "/health", replyWith(200));
  svc.on("POST", "/dictate", replyWith(200, R"({"cleaned_text":"after"})"));
  ProcessOptions options;
  options.apiUrl = svc.url();
  options.addressSpaceLimit = std::size_t{512} << 20;
  options.timeout = 20s;
  options.input = dictateLine(big, "big") + line({{"type", "health"}}) + dictateLine(small, "small");
  ProcessResult sidecar = runScribeletProcess(options);
  // The second run keeps the service address, the timeout and the address-space limit, and takes
  // the same file through --selftest with no requests on its input.
  options.input.clear();
  options.args = {"--selftest", big};
  ProcessResult report = runScribeletProcess(options);
  std::remove(big.c_str());

  const std::string cause = "read " + big + ": not enough memory to hold the file (900000000 bytes)";
  expectCleanExit(sidecar);
  const std::vector<json> replies = repliesOf(sidecar.out);
  // Ready, the error for the big file, the health result, then status and result for the small
  // one. The status, at index 3, is not looked at.
  ASSERT_EQ(replies.size(), 5u) << show(replies) << sidecar.err;
  EXPECT_EQ(replies[0], (json{{"type", "ready"}, {"api_url", svc.url()}, {"healthy", true}}));
  EXPECT_EQ(replies[1], (json{{"type", "error"},
                              {"job_id", "big"},
                              {"source", "mic"},
                              {"stage", "read"},
                              {"error", "read wav: " + cause}}));
  EXPECT_EQ(replies[2], (json{{"type", "health_result"}, {"ok", true}, {"detail", svc.url()}}));
  EXPECT_EQ(replies[4].value("cleaned_text", ""), "after") << show(replies);

  // Exit status 1 without a signal tells a reported failure from an abort, which is how an
  // uncaught std::bad_alloc would end the process.
  EXPECT_EQ(report.exitCode, 1) << report.err;
  EXPECT_EQ(report.termSignal, 0);
  EXPECT_NE(report.out.find("[2/2] POST /dictate (" + big + ") ... FAIL (read " + big + ": " + cause + ")\n"),
            std::string::npos)
      << report.out;
}

// Start-up under address-space limits around the least that lets it announce
// itself: below, it may fail to start (without a word from it, or with its
// own), but once "ready" is out every request is answered and nothing ends
// the process.
TEST(HostileInput, NothingAbortsAfterReadyUnderATightAddressSpace) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer build cannot run under an address-space limit";
  FakeService svc;
  svc.on("GET", "/health", replyWith(200));
  svc.on("POST", "/dictate", replyWith(200, R"({"cleaned_text":"ok"})"));
  const std::string wav = writeRecording("tight", "RIFF");
  ProcessOptions options;
  options.apiUrl = svc.url();
  options.timeout = 10s;
  options.input = line({{"type", "health"}}) + dictateLine(wav, "d") + line({{"type", "next"}});
  // Changes the shared options in place, so the runs differ in the limit and in nothing else.
  auto runUnder = [&](std::size_t limit) {
    options.addressSpaceLimit = limit;
    return runScribeletProcess(options);
  };
  auto announced = [](const ProcessResult& r) { return r.out.rfind("{\"type\":\"ready\"", 0) == 0; };

  // The least limit, to 64 KiB, under which "ready" comes out.
  constexpr std::size_t kStep = 64 << 10;
  // A binary search that keeps "ready" coming out at high; low is taken to be too little without
  // being tried. The 511 MiB between them shrink to 65,408 bytes, within one step, after 13 runs.
  std::size_t low = 1 << 20, high = std::size_t{512} << 20;
  if (!announced(runUnder(high))) GTEST_SKIP() << "this system does not start the sidecar under 512 MiB";
  while (high - low > kStep) {
    const std::size_t mid = low + (high - low) / 2;
    (announced(runUnder(mid)) ? high : low) = mid;
  }

  // Around it, in steps smaller than the line buffer's 1 MiB.
  for (std::size_t limit = high - 8 * kStep; limit <= high + 48 * kStep; limit += 2 * kStep) {
    // The limits run from 512 KiB below the one found to 3 MiB above it, 128 KiB apart, which
    // makes 29 runs. high is more than 1 MiB, so the start of the range cannot wrap below zero.
    SCOPED_TRACE(std::to_string(limit >> 10) + " KiB");
    const ProcessResult r = runUnder(limit);
    EXPECT_FALSE(r.timedOut);
    // Failing to start is accepted at any of these limits, but hanging is not, so the timeout is
    // checked before this.
    if (!announced(r)) continue;
    EXPECT_EQ(r.termSignal, 0) << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::vector<json> replies = repliesOf(r.out);
    // Four or five replies are possible: a dictation that fails to read its file gives an error
    // alone, while one that gets further gives a status first. The end of the dictation is
    // therefore looked up from the back, just before the reply to "next".
    ASSERT_GE(replies.size(), 4u) << show(replies) << r.err;
    EXPECT_EQ(replies[1].value("type", ""), "health_result");
    const std::string ended = replies[replies.size() - 2].value("type", "");
    EXPECT_TRUE(ended == "result" || ended == "error") << show(replies);
    EXPECT_EQ(replies.back(), unknownType("next", ""));
  }
}

}  // namespace
}  // namespace scribelet
