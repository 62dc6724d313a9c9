/*
 * Writes the bytes unchanged under a path made from the name and process id, so reusing a name in
 * one process replaces the earlier file.
 */
#include "testing/recording_file.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

namespace scribelet::testsupport {

std::string writeRecording(const std::string& name, const std::string& bytes) {
  const std::string path = ::testing::TempDir() + "scribelet_" + name + "_" + std::to_string(::getpid()) + ".wav";
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

}  // namespace scribelet::testsupport
