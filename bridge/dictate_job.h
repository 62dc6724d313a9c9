// One dictation request from start to end.
#pragma once

#include "api.h"
#include "emitter.h"
#include "logf.h"
#include "messages.h"

namespace scribelet {

// Reads the recording, announces the upload, uploads it and ends with exactly
// one "result" or "error" message. Reports nothing to the caller and throws
// nothing: a job that an exception (memory running out) ends early still
// ends in its one "error".
void handleDictate(emitter& out, const logf& log, apiClient& client, inMsg request);

}  // namespace scribelet
