#include "client/dictate_response.h"

#include <utility>

#include "util/record_decoder.h"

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
  records::RecordHandler<DictateResponse, kReplyFields, records::WrongType::skipped> handler;
  records::parse(body, handler);
  if (handler.syntaxError) return Failure{std::move(*handler.syntaxError)};
  if (handler.topError) return Failure{"a reply must be " + std::move(*handler.topError)};
  return std::move(handler.record);
}

}  // namespace scribelet
