// The video encoder's parameter files (long and short formats) and the
// quantiser matrix files they name. The input is the parameter file, then a
// NUL byte and the text of a matrix file the parameter file can name as
// "m.txt". A loaded set must keep matrix weights in 1..255, and the encoder
// must set itself up from it or refuse it, never fault.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "scratch_dir.h"
#include "video_encoder/mpeg2_encoder.h"
#include "video_encoder/param_files.h"

using namespace VAV;

namespace {

std::string g_dir;

void WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) abort();
  if (size && std::fwrite(data, 1, size, f) != size) abort();
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = vav_fuzz::MakeScratchDir("par");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t* nul = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
  const std::size_t parSize = nul ? std::size_t(nul - data) : size;
  // The matrix name "m.txt" means the fuzzer's own matrix file (the working
  // directory stays where it is, so the fuzzer's relative paths keep working).
  std::string par(reinterpret_cast<const char*>(data), parSize);
  const std::string matrix = g_dir + "/m.txt";
  for (std::size_t at = par.find("m.txt"); at != std::string::npos; at = par.find("m.txt", at + matrix.size()))
    par.replace(at, 5, matrix);
  WriteFile(g_dir + "/p.par", reinterpret_cast<const std::uint8_t*>(par.data()), par.size());
  if (nul) WriteFile(g_dir + "/m.txt", nul + 1, size - parSize - 1);
  else unlink((g_dir + "/m.txt").c_str());

  StravenneParams p;
  if (LoadSettingsFile(p, (g_dir + "/p.par").c_str()) != StatusSuccess) return 0;
  for (int i = 0; i < 64; ++i) {
    if (p.intraMatrix[i] < 1 || p.intraMatrix[i] > 255) abort();
    if (p.nonIntraMatrix[i] < 1 || p.nonIntraMatrix[i] > 255) abort();
  }
  // Pictures beyond this only cost memory here; the encoder's own caps are
  // tested elsewhere.
  if (p.format.width > 1024 || p.format.height > 1024) return 0;
  p.threadCount = 1;
  MPEG2VideoEncoderBase encoder;
  // Setting up or refusing are both answers; only a fault is one.
  static_cast<void>(encoder.Setup(&p));
  return 0;
}
