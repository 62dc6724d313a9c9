#include "body_reading.h"

#include <httplib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace scribelet::devservice {
namespace {

// The length the request declares; 0 for a chunked body or none.
std::size_t declaredLength(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return 0;
  return std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
}

// Counts the bytes of a body against its limit.
class Meter {
 public:
  Meter(const httplib::Request& req, std::size_t maxBytes)
      : maxBytes_(maxBytes), over_(declaredLength(req) > maxBytes) {}
  // Counts n more bytes; false once the body is over the limit.
  bool take(std::size_t n) {
    received_ += n;
    over_ = over_ || received_ > maxBytes_;
    return !over_;
  }
  bool over() const { return over_; }

 private:
  std::size_t maxBytes_;
  std::size_t received_ = 0;
  bool over_;
};

// Reads the body to its end, counting it and keeping none of it; false when
// it does not parse.
bool drain(const httplib::Request& req, const httplib::ContentReader& reader, Meter& meter) {
  const auto count = [&](const char*, std::size_t n) {
    meter.take(n);
    return true;
  };
  // httplib reads a multipart body only part by part.
  if (req.is_multipart_form_data()) return reader([](const httplib::MultipartFormData&) { return true; }, count);
  return reader(count);
}

}  // namespace

Expected<ReceivedForm, BodyFailure> receiveForm(const httplib::Request& req, const httplib::ContentReader& reader,
                                                std::size_t maxBytes) {
  Meter meter(req, maxBytes);
  std::optional<std::string> file, options, cleanup;
  bool read = true;
  if (req.is_multipart_form_data()) {
    std::string* into = nullptr;  // the part being kept, or null
    read = reader(
        [&](const httplib::MultipartFormData& part) {
          into = nullptr;
          if (meter.over()) return true;
          if (part.name == "file" && !file) {
            into = &file.emplace();
            into->reserve(std::min(declaredLength(req), maxBytes));
          } else if (part.name == "dictation_options" && !options) {
            into = &options.emplace();
          } else if (part.name == "cleanup" && !cleanup) {
            into = &cleanup.emplace();
          }
          return true;
        },
        [&](const char* data, std::size_t n) {
          if (!meter.take(n)) {
            // Over the limit: what was kept goes at once, the rest is read and dropped.
            into = nullptr;
            file.reset();
            options.reset();
            cleanup.reset();
          }
          if (into != nullptr) into->append(data, n);
          return true;
        });
  } else {
    read = drain(req, reader, meter);  // no parts to find
  }
  if (meter.over()) return BodyFailure::tooLarge;
  if (!read) return BodyFailure::unreadable;
  return ReceivedForm{file ? sharedBytes(std::move(*file)) : nullptr, std::move(options), std::move(cleanup)};
}

Expected<std::string, BodyFailure> receiveText(const httplib::Request& req, const httplib::ContentReader& reader,
                                               std::size_t maxBytes) {
  Meter meter(req, maxBytes);
  if (req.is_multipart_form_data()) {
    if (!drain(req, reader, meter)) return BodyFailure::unreadable;
    if (meter.over()) return BodyFailure::tooLarge;
    return std::string{};
  }
  std::string text;
  const bool read = reader([&](const char* data, std::size_t n) {
    if (meter.take(n)) {
      text.append(data, n);
    } else {
      std::string().swap(text);  // over the limit: freed at once
    }
    return true;
  });
  if (meter.over()) return BodyFailure::tooLarge;
  if (!read) return BodyFailure::unreadable;
  return text;
}

void discardBody(const httplib::Request& req, const httplib::ContentReader& reader) {
  Meter meter(req, SIZE_MAX);
  drain(req, reader, meter);
}

}  // namespace scribelet::devservice
