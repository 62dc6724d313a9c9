#include "client/multipart.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "text/ascii.h"

namespace scribelet {
namespace {

constexpr std::size_t kBoundaryBytes = 30;

// Opens a part: its delimiter line, its header lines and the empty line
// that ends them. Every part but the first starts on a new line.
void openPart(std::string& out, std::string_view boundary, std::string_view disposition,
              std::string_view contentType = {}) {
  if (!out.empty()) out += "\r\n";
  out += "--";
  out += boundary;
  out += "\r\n";
  out += "Content-Disposition: ";
  out += disposition;
  out += "\r\n";
  if (!contentType.empty()) {
    out += "Content-Type: ";
    out += contentType;
    out += "\r\n";
  }
  out += "\r\n";
}

}  // namespace

Expected<std::string> newBoundary() {
  unsigned char random[kBoundaryBytes];
  if (::getentropy(random, sizeof random) != 0) {
    return Failure{fmt::format("multipart boundary: {}", std::strerror(errno))};
  }
  std::string hex;
  hex.reserve(2 * sizeof random);
  for (unsigned char b : random) appendHex(hex, b, 2);
  return hex;
}

UploadForm buildUploadForm(std::string_view boundary, std::string_view options, bool cleanup) {
  UploadForm form;
  form.contentType = "multipart/form-data; boundary=";
  form.contentType += boundary;

  std::string& head = form.head;
  if (!options.empty()) {
    openPart(head, boundary, "form-data; name=\"dictation_options\"");
    head += options;  // opaque to us: sent byte for byte
  }
  if (!cleanup) {  // the switch is sent only to turn clean-up off
    openPart(head, boundary, "form-data; name=\"cleanup\"");
    head += "false";
  }
  openPart(head, boundary, "form-data; name=\"file\"; filename=\"recording.wav\"", "application/octet-stream");

  form.tail = "\r\n--";
  form.tail += boundary;
  form.tail += "--\r\n";
  return form;
}

}  // namespace scribelet
