// m2check: checks an MPEG-2 program or transport stream against the system
// target decoder and timing rules and prints what it finds.
//   m2check ps|pes|ts|tts FILE
#include <cstdio>
#include <string>

#include "m2check.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: m2check ps|pes|ts|tts FILE\n");
    return 2;
  }
  const std::string type = argv[1];
  m2check::Options o;
  if (type == "ts") o.container = m2check::Container::Transport;
  else if (type == "tts") o.container = m2check::Container::TimestampedTransport;
  else if (type == "pes") o.requireSystemHeader = false;
  else if (type != "ps") return 2;
  const m2check::Report r = m2check::CheckFile(argv[2], o);
  std::fputs(r.Summary().c_str(), stdout);
  return r.ok() ? 0 : 1;
}
