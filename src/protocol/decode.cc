#include "protocol/decode.h"

#include <utility>

#include "util/record_decoder.h"

namespace scribelet {
namespace {

constexpr records::Field<InMsg> kRequestFields[] = {
    {"type", &InMsg::type},
    {"job_id", &InMsg::job_id},
    {"wav_path", &InMsg::wav_path},
    {"source", &InMsg::source},
    {"dictation_options", &InMsg::dictation_options},
    {"cleanup", &InMsg::cleanup},
    {"facts", &InMsg::facts},
};

}  // namespace

Expected<InMsg> decodeRequest(std::string_view line) {
  records::RecordHandler<InMsg, kRequestFields, records::WrongType::fails> handler;
  records::parse(line, handler);
  if (handler.syntaxError) return Failure{std::move(*handler.syntaxError)};
  if (handler.typeError) return Failure{std::move(*handler.typeError)};
  return std::move(handler.record);
}

}  // namespace scribelet
