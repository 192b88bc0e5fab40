// Helpers of the tests that run the real program: start it as a shell would
// (or as nohup would), wait until it is under way, make clips, measure files.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "test_env.h"

extern char** environ;

namespace brackwell_test {

// A log file for a spawned run's output; -1 when it cannot be made.
inline int OpenLog(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

// How the program is started beyond its arguments.
struct SpawnOptions {
  std::string cwd;               // its current folder (empty: ours)
  std::vector<std::string> env;  // NAME=value entries put over our environment
  std::vector<int> ignored;      // signals it starts with ignored, as nohup leaves SIGHUP
  std::vector<int> closed;       // descriptors it starts with closed, as `>&-` leaves them
};

// Starts the program with `args`; its standard output and error go to `out_fd`
// (unless `options` closes them).
// The signals have their usual dispositions and none is blocked, as a shell
// gives them, except those `options` names as ignored.
inline pid_t SpawnBrackwell(std::vector<std::string> args, int out_fd, const SpawnOptions& options = {}) {
  args.insert(args.begin(), VAV_BRACKWELL);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('=') + 1);
    const bool replaced = std::any_of(options.env.begin(), options.env.end(),
                                      [&](const std::string& o) { return o.compare(0, name.size(), name) == 0; });
    if (!replaced) env_text.push_back(entry);
  }
  env_text.insert(env_text.end(), options.env.begin(), options.env.end());
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
  for (int fd : options.closed) posix_spawn_file_actions_addclose(&actions, fd);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGQUIT})
    if (std::find(options.ignored.begin(), options.ignored.end(), sig) == options.ignored.end())
      sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // An ignored disposition is inherited through exec: ignore them here for
  // the moment of the spawn, as nohup does before it runs its command.
  std::vector<struct sigaction> before(options.ignored.size());
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (size_t i = 0; i < options.ignored.size(); ++i) sigaction(options.ignored[i], &ignore, &before[i]);
  pid_t pid = 0;
  if (posix_spawn(&pid, VAV_BRACKWELL, &actions, &attr, argv.data(), envp.data()) != 0) pid = -1;
  for (size_t i = 0; i < options.ignored.size(); ++i) sigaction(options.ignored[i], &before[i], nullptr);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits until the process has written `bytes` (its output, or the MP4's
// media data beside it), however busy the machine is; false when it ended or
// two minutes went by first.
inline bool WaitUntilWritten(pid_t pid, long long bytes) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string io = ReadFile("/proc/" + std::to_string(pid) + "/io");
    const size_t at = io.find("wchar: ");
    if (at == std::string::npos) return false;
    if (std::atoll(io.c_str() + at + 7) > bytes) return true;
    usleep(20000);
  }
  return false;
}

// The exit status of a spawned run (-1 when it did not exit) and its messages.
inline std::pair<int, std::string> Finish(pid_t pid, const std::string& log) {
  int wstatus = 0;
  if (waitpid(pid, &wstatus, 0) != pid) return {-1, ReadFile(log)};
  return {WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, ReadFile(log)};
}

// A run of the program, with its messages in `log`, sent `sig` once it has
// written three megabytes.
struct SignalledRun {
  bool under_way = false;  // it had written them (rather than ended first)
  bool signalled = false;  // the signal was sent
  int status = -1;         // its exit status (-1 when it did not exit)
  std::string out;         // its messages
};
inline SignalledRun RunAndSignal(std::vector<std::string> args, const std::string& log, int sig,
                                 const SpawnOptions& options = {}) {
  SignalledRun run;
  const int fd = OpenLog(log);
  if (fd < 0) return run;
  const pid_t pid = SpawnBrackwell(std::move(args), fd, options);
  close(fd);
  if (pid <= 0) return run;
  run.under_way = WaitUntilWritten(pid, 3 << 20);
  run.signalled = kill(pid, sig) == 0;
  std::tie(run.status, run.out) = Finish(pid, log);
  return run;
}

// Makes a clip with ffmpeg's test sources; `extra` holds the encoding options.
inline bool MakeClip(const std::string& path, const std::string& inputs, const std::string& extra) {
  return MakeSource(inputs + " " + extra, path);
}

// A stream's value from ffprobe (the first stream of that kind), e.g.
// Probe(f, "a", "channels").
inline std::string Probe(const std::string& file, const char* kind, const char* entry) {
  std::string v = Capture(std::string("ffprobe -v error -select_streams ") + kind + " -show_entries stream=" + entry +
                          " -of csv=p=0 " + Quote(file)).first;
  while (!v.empty() && (v.back() == '\n' || v.back() == ',')) v.pop_back();
  return v;
}

// How long a stream lasts when decoded, from the last frame's time and length.
inline double DecodedSeconds(const std::string& file, const char* kind) {
  const std::string out = Capture(std::string("ffprobe -v error -select_streams ") + kind +
                                  " -show_entries frame=pts_time,pkt_duration_time,duration_time -of csv=p=0 " +
                                  Quote(file)).first;
  double first = -1, end = 0;
  size_t at = 0;
  while (at < out.size()) {
    const size_t nl = out.find('\n', at);
    const std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? out.size() : nl + 1;
    // The time, then the length under whichever name this ffprobe knows.
    if (line.empty() || line[0] == 'N') continue;
    const double t = std::atof(line.c_str());
    double d = 0;
    for (size_t comma = line.find(','); comma != std::string::npos; comma = line.find(',', comma + 1))
      d = std::max(d, std::atof(line.c_str() + comma + 1));
    if (first < 0) first = t;
    end = std::max(end, t + d);
  }
  return first < 0 ? 0 : end - first;
}
}  // namespace brackwell_test
