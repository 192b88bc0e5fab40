#include "video_encoder/param_files.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "vav/sys_file.h"
#include "video_encoder/mpeg2_tables.h"

namespace VAV {

namespace {

constexpr int kLineSize = 256;  // a line of up to 255 characters

// One parameter file, read line by line. Every value is converted from the
// start of its line with the scan rules of "%d", "%lf" and "%s": blanks are
// skipped, conversion stops at the first character that does not fit, and a
// value that does not convert leaves its field unchanged. Numbers are parsed
// here, saturated to 32 bits, rather than by sscanf, whose overflow is undefined.
class LineReader {
 public:
  explicit LineReader(const char* name) : file_(SysFileOpen(name, "rt")) {}
  ~LineReader() { Close(); }
  void Close() {
    if (file_) SysFileClose(file_);
    file_ = nullptr;
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  bool IsOpen() const { return file_ != nullptr; }
  // The next line; false at the end of the file.
  bool Next() {
    pos_ = line_;
    if (!SysFileGets(line_, kLineSize, file_)) {
      line_[0] = 0;
      return false;
    }
    return true;
  }
  // Reads `count` lines that are skipped whatever they hold.
  bool Skip(int count) {
    for (int i = 0; i < count; ++i)
      if (!Next()) return false;
    return true;
  }
  const char* Line() const { return line_; }

  // "%d": the next integer of the line.
  bool Int(int32_t* value) {
    SkipBlanks();
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(pos_, &end, 10);
    if (end == pos_) return false;
    pos_ = end;
    *value = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
    return true;
  }
  // Up to `n` "%d" conversions in a row, each stored as it converts.
  int Ints(int32_t* values, int n) {
    int done = 0;
    while (done < n && Int(&values[done])) ++done;
    return done;
  }
  // "%lf".
  bool Double(double* value) {
    SkipBlanks();
    char* end = nullptr;
    const double v = std::strtod(pos_, &end);
    if (end == pos_) return false;
    pos_ = end;
    *value = v;
    return true;
  }
  // "%s" into a buffer of `size` bytes.
  bool Word(char* out, size_t size) {
    SkipBlanks();
    size_t n = 0;
    while (pos_[n] && !std::isspace(static_cast<unsigned char>(pos_[n]))) ++n;
    if (n == 0) return false;
    if (n >= size) n = size - 1;
    std::memcpy(out, pos_, n);
    out[n] = 0;
    pos_ += n;
    return true;
  }

 private:
  void SkipBlanks() {
    while (*pos_ && std::isspace(static_cast<unsigned char>(*pos_))) ++pos_;
  }

  SysFile* file_;
  char line_[kLineSize] = {};
  const char* pos_ = line_;
};

void ReadInt(LineReader& r, int32_t* field) {
  int32_t v = 0;
  if (r.Int(&v)) *field = v;
}

// The title is the first line without its line end.
void ReadTitle(const LineReader& r, StravenneParams& p) {
  size_t n = strnlen(r.Line(), sizeof p.title - 1);
  std::memcpy(p.title, r.Line(), n);
  p.title[n] = 0;
  while (n > 0 && (p.title[n - 1] == '\n' || p.title[n - 1] == '\r')) p.title[--n] = 0;
}

// A bit rate given as a real number, truncated toward zero and held within 32 bits.
void ReadBitRate(LineReader& r, StravenneParams& p) {
  double v = 0;
  if (!r.Double(&v) || v != v) return;
  if (v > 2147483647.0) v = 2147483647.0;
  if (v < -2147483648.0) v = -2147483648.0;
  p.format.bitRate = static_cast<int32_t>(v);
}

// The motion lines: the P range, then forward and backward lines for each
// further distance; distances 1 and 2 give the near and far B ranges. Lines
// for distances of 3 or more carry nothing that is used.
void ReadMotionLines(LineReader& r, StravenneParams& p) {
  int32_t v[4];
  if (!r.Next()) return;
  int32_t got = r.Ints(v, 4);
  if (got > 2) p.searchRangeP[0] = v[2];
  if (got > 3) p.searchRangeP[1] = v[3];
  for (int32_t d = 1; d < p.ipDistance && d <= 2; ++d) {
    for (int dir = 0; dir < 2; ++dir) {
      if (!r.Next()) return;
      got = r.Ints(v, 4);
      int32_t* pair = &p.searchRangeB[dir * 2];
      if (got > 2) pair[0] = v[2];
      if (got > 3) pair[1] = v[3];
    }
  }
}

bool GopStructureFits(const StravenneParams& p) {
  return p.gopSize >= 1 && p.ipDistance >= 1 && p.gopSize % p.ipDistance == 0;
}

void SetAspectAndRate(StravenneParams& p, int32_t aspectCode, int32_t rateCode) {
  if (aspectCode < 1 || aspectCode > 4) aspectCode = 2;
  if (aspectCode == 1) {
    p.format.aspectX = p.format.width;
    p.format.aspectY = p.format.height;
  } else {
    p.format.aspectX = AspectRatioTable[aspectCode][0];
    p.format.aspectY = AspectRatioTable[aspectCode][1];
  }
  if (rateCode < 1 || rateCode > 8) rateCode = 5;
  p.format.frameRate = mpeg2::kFrameRateTable[rateCode];
}

eVAV_Status Finish(StravenneParams& p, const char* intraName, const char* nonIntraName) {
  const eVAV_Status level = p.CheckProfileLevel();
  if (level < 0) return level;
  if (const eVAV_Status normalised = p.NormaliseCodingFlags(); normalised != StatusSuccess) return normalised;
  return p.LoadQuantMatrices(intraName, nonIntraName);
}

}  // namespace

eVAV_Status ReadShortSettingsFile(StravenneParams& p, const char* fileName) {
  p.format.colorFormat = 5;
  p.profile = ProfileMain;
  p.level = LevelMain;
  if (!fileName) return StatusCannotOpen;
  char intra[kLineSize] = "-", nonIntra[kLineSize] = "-";
  int32_t aspectCode = 0, rateCode = 0, progressive = 0;
  {
    LineReader r(fileName);
    if (!r.IsOpen()) return StatusCannotOpen;
    if (!r.Next()) return StatusGeneralError;
    ReadTitle(r, p);
    if (!r.Skip(1) || !r.Next()) return StatusGeneralError;
    r.Word(intra, sizeof intra);
    if (!r.Next()) return StatusGeneralError;
    r.Word(nonIntra, sizeof nonIntra);
    if (!r.Skip(1)) return StatusGeneralError;
    int32_t* const fields[] = {&p.gopSize, &p.ipDistance, &p.format.width, &p.format.height,
                               &aspectCode, &rateCode, &p.format.bitRate};
    for (int32_t* field : fields) {
      if (!r.Next()) return StatusGeneralError;
      ReadInt(r, field);
    }
    if (!r.Next()) return StatusGeneralError;
    r.Ints(p.fixedQuantiser, 3);
    if (!r.Skip(2) || !r.Next()) return StatusGeneralError;
    r.Ints(p.framePredFrameDct, 3);
    if (!r.Next()) return StatusGeneralError;
    ReadInt(r, &progressive);
    if (!r.Next()) return StatusGeneralError;
    r.Ints(p.intraVlcFormat, 3);
    if (!r.Skip(1)) return StatusGeneralError;  // line 19: converted, not used
    if (!GopStructureFits(p)) return StatusGeneralError;
    ReadMotionLines(r, p);
  }
  SetAspectAndRate(p, aspectCode, rateCode);
  p.format.interlace = progressive ? 0 : 2;
  return Finish(p, intra, nonIntra);
}

namespace {

struct LongValues {
  char intra[kLineSize] = "-";
  char nonIntra[kLineSize] = "-";
  int32_t aspectCode = 0, rateCode = 0, progressive = 0, chroma = 0, topFirst = 0;
};

// Lines 2 to the motion lines of the long format (line 1 already read).
eVAV_Status ReadLongBody(LineReader& r, StravenneParams& p, LongValues& v) {
  char unused[kLineSize];
  if (!r.Skip(2) || !r.Next()) return StatusGeneralError;
  r.Word(v.intra, sizeof v.intra);
  if (!r.Next()) return StatusGeneralError;
  r.Word(v.nonIntra, sizeof v.nonIntra);
  if (!r.Next()) return StatusGeneralError;
  r.Word(unused, sizeof unused);
  if (!r.Next()) return StatusGeneralError;
  ReadInt(r, &p.inputFileFormat);
  if (!r.Skip(2) || !r.Next()) return StatusGeneralError;  // line 10: time code, not used
  int32_t* const fields[] = {&p.gopSize, &p.ipDistance, &p.mpeg1, &p.fieldPictures, &p.format.width,
                             &p.format.height, &v.aspectCode, &v.rateCode};
  for (int32_t* field : fields) {
    if (!r.Next()) return StatusGeneralError;
    ReadInt(r, field);
  }
  if (!r.Next()) return StatusGeneralError;
  ReadBitRate(r, p);
  int32_t profile = static_cast<int32_t>(p.profile), level = static_cast<int32_t>(p.level);
  int32_t* const more[] = {&p.vbvBufferSize, &p.lowDelay, &p.constrainedParameters, &profile, &level,
                           &v.progressive, &v.chroma, &p.videoFormat, &p.colourPrimaries,
                           &p.transferCharacteristics, &p.matrixCoefficients};
  for (int32_t* field : more) {
    if (!r.Next()) return StatusGeneralError;
    ReadInt(r, field);
  }
  p.profile = static_cast<uint32_t>(profile);
  p.level = static_cast<uint32_t>(level);
  if (!r.Skip(3) || !r.Next()) return StatusGeneralError;
  ReadInt(r, &v.topFirst);
  if (!r.Next()) return StatusGeneralError;
  r.Ints(p.framePredFrameDct, 3);
  if (!r.Next()) return StatusGeneralError;
  r.Ints(p.concealmentMotionVectors, 3);
  if (!r.Skip(1) || !r.Next()) return StatusGeneralError;
  r.Ints(p.intraVlcFormat, 3);
  if (!r.Next()) return StatusGeneralError;
  r.Ints(p.alternateScan, 3);
  if (!r.Skip(11)) return StatusGeneralError;
  if (!GopStructureFits(p)) return StatusGeneralError;
  p.format.colorFormat = v.chroma == 2 ? 6 : v.chroma == 3 ? 7 : 5;
  ReadMotionLines(r, p);
  return StatusSuccess;
}

}  // namespace

eVAV_Status LoadSettingsFile(StravenneParams& p, const char* fileName) {
  if (!fileName) return StatusCannotOpen;
  LongValues v;
  {
    LineReader r(fileName);
    if (!r.IsOpen()) return StatusCannotOpen;
    if (!r.Next()) return StatusGeneralError;
    const bool shortFormat = std::strstr(r.Line(), "Varur Kernels") || std::strstr(r.Line(), "VAV");
    if (!shortFormat) {
      ReadTitle(r, p);
      const eVAV_Status s = ReadLongBody(r, p, v);
      if (s != StatusSuccess) return s;
    } else {
      r.Close();
      return ReadShortSettingsFile(p, fileName);
    }
  }
  for (int t = 0; t < 3; ++t) {
    p.framePredFrameDct[t] = p.framePredFrameDct[t] ? 1 : 0;
    p.concealmentMotionVectors[t] = p.concealmentMotionVectors[t] ? 1 : 0;
    p.intraVlcFormat[t] = p.intraVlcFormat[t] ? 1 : 0;
    p.alternateScan[t] = p.alternateScan[t] ? 1 : 0;
  }
  SetAspectAndRate(p, v.aspectCode, v.rateCode);
  p.format.interlace = v.progressive ? 0 : v.topFirst ? 2 : 3;
  return Finish(p, v.intra, v.nonIntra);
}

}  // namespace VAV
