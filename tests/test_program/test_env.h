// Shared set-up of the program's tests: a private registry root, the fake
// plug-in registered in it, scripts written on the fly, and a short source
// file made by ffmpeg.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "brackwell_app.h"
#include "com/guid.h"
#include "test_support/files.h"

namespace brackwell_test {

namespace fs = std::filesystem;
using test_support::ReadFile;
using test_support::WriteFile;

inline std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Runs a command line built only from our own paths; its standard output
// (bytes as they come) and exit status (-1 when it did not exit).
inline std::pair<std::string, int> Capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return {out, -1};
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  const int status = pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// A fresh directory under $TMPDIR, removed with the object.
class TempDir {
 public:
  const fs::path& path() const { return path_; }

 private:
  test_support::TempDir dir_{"brackwell-test"};
  fs::path path_ = dir_.path();
};

// Makes a source file with ffmpeg from `args` (inputs and coding). One encoder
// thread: ffmpeg's threaded encoders cut a stream differently on each core
// count, and a test that damages chosen bytes needs the same file everywhere.
inline bool MakeSource(const std::string& args, const std::string& path) {
  return std::system(("ffmpeg -nostdin -v error -y " + args + " -threads 1 " + Quote(path)).c_str()) == 0;
}

inline void WriteScript(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
}

// Points the registry at a private root for the life of the object.
class PrivateRegistry {
 public:
  PrivateRegistry() : root_(dir_.path() / "registry") {
    const char* old = std::getenv("VAV_REGISTRY");
    if (old) old_ = old, had_old_ = true;
    setenv("VAV_REGISTRY", root_.c_str(), 1);
  }
  ~PrivateRegistry() {
    if (had_old_) setenv("VAV_REGISTRY", old_.c_str(), 1);
    else unsetenv("VAV_REGISTRY");
  }
  const fs::path& root() const { return root_; }
  const fs::path& dir() const { return dir_.path(); }
  // Registers the fake plug-in (all six classes) with the real regsvr.
  bool RegisterFakes() const {
    return brackwell::RunScript(Script("exec " + Quote(VAV_REGSVR) + " " + Quote(VAV_FAKE_PLUGIN))) == 0;
  }
  // The fakes first (plug-ins not built stand in by them, so the start-up
  // check passes), then registry.bat over the built plug-ins in `pluginDir`.
  void RegisterPlugins(const char* pluginDir) const {
    RegisterFakes();
    setenv("VAV_PLUGIN_DIR", pluginDir, 1);
    brackwell::RunScript(VAV_REGISTRY_BAT);
    unsetenv("VAV_PLUGIN_DIR");
  }
  // Drops one class record, as if that plug-in had never been registered.
  bool Forget(const CLSID& clsid) const {
    return fs::remove(root_ / "classes" / (vav::com::GuidToString(clsid) + ".reg"));
  }
  // Writes a script file in the private folder; returns its path.
  std::string Script(const std::string& body, const std::string& name = "script.sh") const {
    const fs::path p = dir_.path() / name;
    WriteScript(p, body);
    return p.string();
  }

 private:
  TempDir dir_;
  fs::path root_;
  std::string old_;
  bool had_old_ = false;
};

#ifdef VAV_PLUGIN_DIR
// The program's output streams and the plug-in that writes each.
struct Container {
  const char* stream;
  const char* module;
  const char* ending;
};
inline constexpr Container kTransport{"MPEG2 Transport", "Fenwrathe", ".mpg"};
inline constexpr Container kProgram{"MPEG2 Program", "Dunmarrow", ".mpg"};
inline constexpr Container kPes{"MPEG2 PE packets", "Corrowin", ".mpg"};
inline constexpr Container kMp4{"MP4 packets", "Hollicrest", ".mp4"};
inline constexpr Container kContainers[] = {kTransport, kProgram, kPes, kMp4};

// Whether the plug-in that writes `c` is built.
inline bool Built(const Container& c) {
  return fs::exists(fs::path(VAV_PLUGIN_DIR) / (std::string(c.module) + ".so"));
}

// A suite of runs of the program against a private registry of the built
// plug-ins, registered once for the suite.
class ProgramSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    reg_ = new PrivateRegistry;
    reg_->RegisterPlugins(VAV_PLUGIN_DIR);
  }
  static void TearDownTestSuite() {
    delete reg_;
    reg_ = nullptr;
  }
  static std::string Path(const std::string& name) { return (reg_->dir() / name).string(); }
  // The program from `source` into output stream `stream` with `more`
  // options; its merged output and exit status.
  static std::pair<std::string, int> RunProgram(const std::string& source, const std::string& stream,
                                                const std::string& dest, const std::string& more = "") {
    return Capture(Quote(VAV_BRACKWELL) + " --no-progress --source " + Quote(source) + " --select " +
                   Quote("Output Stream=" + stream) + " " + more + " --destination " + Quote(dest) + " 2>&1");
  }
  static inline PrivateRegistry* reg_ = nullptr;
};
#endif

}  // namespace brackwell_test
