/*
 * Pairs request keys with InMsg members and leaves the parsing to the shared record decoder.
 */
#include "protocol/decode.h"

#include "records/record_decoder.h"

namespace scribelet {
namespace {

// A key that matches no entry here is ignored, whatever the type of its value.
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
  return records::decodeRecord(line, kRequestFields, records::WrongType::fails, "a request");
}

}  // namespace scribelet
