/*
 * Checks the lookup against the running test binary and against a small tree of files, folders and
 * links built anew for each fixture test. The data path is checked on strings alone, since
 * computing it touches no file.
 */
#include "platform/executable_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace scribelet {
namespace {

namespace fs = std::filesystem;

TEST(ExecutablePath, TheSystemNamesThisTestProgram) {
  // A name no search is expected to find, so that a path can only have come from the system.
  const std::string path = executablePath("no-such-name");
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(fs::path(path).is_absolute()) << path;
  EXPECT_EQ(fs::path(path).filename(), "scribelet_tests");
  EXPECT_TRUE(fs::equivalent(path, fs::canonical(path))) << path;
}

class ProgramName : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::path(::testing::TempDir()) / ("program_name_" + std::to_string(::getpid()));
    fs::remove_all(root);
    for (const char* dir : {"a", "b", "real", "links"}) fs::create_directories(root / dir);
    makeFile("b/tool", 0755);
    makeFile("a/tool", 0644);  // not executable: skipped
    // A folder passes the execute check, so only the regular-file test keeps it from being found.
    fs::create_directories(root / "a/dir");
    makeFile("real/prog", 0755);
    fs::create_symlink(root / "real/prog", root / "links/prog");
  }
  void TearDown() override { fs::remove_all(root); }

  void makeFile(const std::string& name, int mode) {
    std::ofstream(root / name) << "#!/bin/sh\n";
    ::chmod((root / name).c_str(), static_cast<mode_t>(mode));
  }

  fs::path root;
};

TEST_F(ProgramName, ResolvedAsAShellWouldFindIt) {
  const std::string r = root.string();
  // Results have their links resolved, and the temporary folder may itself lie behind one, so
  // expected paths start from the canonical root.
  const std::string canonicalRoot = fs::canonical(root).string();
  // In the second case the empty entry between the colons is the working directory, and a miss
  // there moves on to b. The case of a/tool with b as the path shows that a name with a slash is
  // not searched for, even though b holds an executable tool.
  struct {
    std::string argv0, path, want;
  } cases[] = {
      {"tool", r + "/a:" + r + "/b", canonicalRoot + "/b/tool"},
      {"tool", r + "/missing::" + r + "/b", canonicalRoot + "/b/tool"},
      {"tool", r + "/a", ""},
      {"dir", r + "/a", ""},
      {"prog", r + "/links", canonicalRoot + "/real/prog"},
      {r + "/links/prog", "", canonicalRoot + "/real/prog"},
      {r + "/a/../b/tool", "", canonicalRoot + "/b/tool"},
      {r + "/a/tool", r + "/b", ""},
      {"", r + "/b", ""},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveProgramName(c.argv0, c.path), c.want) << c.argv0 << " in " << c.path;
}

TEST(InstalledDataPath, BesideTheBinFolder) {
  struct {
    std::string executable, want;
  } cases[] = {
      {"/usr/bin/scribelet", "/usr/share/scribelet/sample.wav"},
      {"/opt/homebrew/Cellar/scribelet/0.1.0/bin/scribelet",
       "/opt/homebrew/Cellar/scribelet/0.1.0/share/scribelet/sample.wav"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(installedDataPath(c.executable, "sample.wav"), c.want) << c.executable;
}

}  // namespace
}  // namespace scribelet
