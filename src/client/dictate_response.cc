#include "client/dictate_response.h"

#include "records/record_decoder.h"

namespace scribelet {
namespace {

// clang-format off
constexpr records::Field<DictateResponse> kReplyFields[] = {
    {"raw_text", &DictateResponse::raw_text},
    {"cleaned_text", &DictateResponse::cleaned_text},
    {"type", &DictateResponse::type},
    {"applied", &DictateResponse::applied},
    {"error", &DictateResponse::error},
    {"stage", &DictateResponse::stage},
};
// clang-format on

}  // namespace

Expected<DictateResponse> decodeDictateResponse(std::string_view body) {
  return records::decodeRecord(body, kReplyFields, records::WrongType::skipped, "a reply");
}

}  // namespace scribelet
