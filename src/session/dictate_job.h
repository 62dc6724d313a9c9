// One dictation request from start to end.
#pragma once

#include "client/api.h"
#include "output/emitter.h"
#include "output/logf.h"
#include "protocol/messages.h"

namespace scribelet {

// Reads the recording, announces the upload, uploads it and ends with exactly
// one "result" or "error" message. Reports nothing to the caller and throws
// nothing: a job that an exception (memory running out) ends early still
// ends in its one "error".
void handleDictate(Emitter& out, const Logf& log, ApiClient& client, InMsg request);

}  // namespace scribelet
