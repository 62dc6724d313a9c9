// Runs a transcript file (transcript.h) as written: the built binary against
// the scripted fake service on 127.0.0.1, the host's lines on its standard
// input, its output, exit status and the requests the service received
// compared with the file's.
#pragma once

#include <string>

namespace scribelet::testsupport {

// Reads the transcript at path and runs it, with the files it names in a
// scratch folder called scratchName under the test's temporary folder. Every
// difference is reported as a test failure at its line of the transcript;
// shown is how failures name the file.
void runTranscript(const std::string& path, const std::string& shown, const std::string& scratchName);

}  // namespace scribelet::testsupport
