// Parameter and matrix files: the long and short formats, good and bad files.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support/files.h"
#include "video_encoder/mpeg2_tables.h"
#include "video_encoder/param_files.h"

namespace {

using VAV::StravenneParams;

// Gives each test a directory of its own, so files with the same name in different tests do not
// meet. Tests write a file and pass the returned path straight to the loader.
class Files : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    test_support::WriteFile(path, text);
    return path;
  }
  const test_support::TempDir temp_{"parfiles"};
  // Initialised from temp_, so it has to stay declared after it: members are initialised in the
  // order of their declaration.
  const std::string dir_ = temp_.path();
};

// The lines of a long parameter file as text, with defaults that load successfully. A test changes
// one field and leaves the rest, so a different result can be traced to that field. Strings are
// used instead of numbers so that words and oversized values can be written too.
struct LongFile {
  std::string title = "Test clip";
  std::string intra = "-", nonIntra = "-";
  std::string n = "12", m = "3", width = "720", height = "576", aspect = "2", rate = "3", bitRate = "5000000.9";
  std::string profile = "4", level = "8", progressive = "0", chroma = "1", topFirst = "1";
  std::string fpfd = "0 0 0", cmv = "1 0 0", vlc = "1 0 1", alt = "0 0 1";
  // The first line is for P pictures. The others come in pairs, one pair per distance d to the
  // reference: 3 and 7 for d = 1, 5 and 9 for d = 2. The values all differ, so a test can tell
  // which line was read.
  std::vector<std::string> motion = {"2 2 11 11", "1 1 3 3", "1 1 7 7", "1 1 5 5", "1 1 9 9"};

  std::string Text() const {
    std::vector<std::string> l = {title, "stats", "recon", intra, nonIntra, "stats.txt", "2", "frames", "0",
                                  "00:00:00:00", n, m, "0", "0", width, height, aspect, rate, bitRate, "112", "0",
                                  "0", profile, level, progressive, chroma, "2", "5", "5", "5", "720", "576", "0",
                                  topFirst, fpfd, cmv, "0 0 0", vlc, alt};
    for (int i = 0; i < 11; ++i) l.push_back("0");
    for (const std::string& line : motion) l.push_back(line);
    std::string s;
    for (const std::string& line : l) s += line + "\n";
    return s;
  }
};

std::string ShortText(const std::string& n, const std::string& m, const std::string& title = "VAV short") {
  const std::string lines[] = {title, "x", "-", "-", "x", n, m, "352", "288", "1", "9", "3000000", "5 6 7",
                               "x", "x", "1 0 0", "1", "0 0 0", "1 stats", "2 2 10 10", "1 1 4 4", "1 1 6 6"};
  std::string s;
  for (const std::string& line : lines) s += line + "\n";
  return s;
}

TEST_F(Files, LongFormatFillsTheParameters) {
  LongFile f;
  StravenneParams p;
  ASSERT_EQ(VAV::LoadSettingsFile(p, Write("long.par", f.Text()).c_str()), VAV::StatusSuccess);
  EXPECT_STREQ(p.title, "Test clip");
  EXPECT_EQ(p.gopSize, 12);
  EXPECT_EQ(p.ipDistance, 3);
  EXPECT_EQ(p.format.width, 720);
  EXPECT_EQ(p.format.bitRate, 5000000);  // truncated
  // The file holds codes, not values: aspect code 2 stands for 4:3 and frame-rate code 3 for 25
  // pictures a second.
  EXPECT_EQ(p.format.aspectX, 4);
  EXPECT_EQ(p.format.aspectY, 3);
  EXPECT_DOUBLE_EQ(p.format.frameRate, 25.0);
  // Derived from two lines: progressive is 0 and the top field comes first. LongFormatCases has
  // the other outcomes: 3 for bottom first and 0 for progressive.
  EXPECT_EQ(p.format.interlace, 2);
  EXPECT_EQ(p.format.colorFormat, 5);
  EXPECT_EQ(p.videoFormat, 2);
  // Lines of three numbers fill an array in order. The element checked is the one that differs
  // from another on its line: "1 0 0" at 0, "1 0 1" at 1 and "0 0 1" at 2.
  EXPECT_EQ(p.concealmentMotionVectors[0], 1);
  EXPECT_EQ(p.intraVlcFormat[1], 0);
  EXPECT_EQ(p.alternateScan[2], 1);
  EXPECT_EQ(p.inputFileFormat, 2);
  // Motion: P from the first line (made the full range of its f_code), B from the d = 2 lines.
  EXPECT_EQ(p.searchRangeP[0], 16);
  // M = 3 puts a B picture up to two pictures from its reference, so the d = 2 pair decides: 5 and
  // 9, not the 3 and 7 of d = 1.
  EXPECT_EQ(p.searchRangeB[0], 5);
  EXPECT_EQ(p.searchRangeB[2], 9);
  EXPECT_EQ(p.profile, 4u);
  EXPECT_EQ(p.level, 8u);
}

TEST_F(Files, LongFormatCases) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything; they work on
    // the file and the parameters passed to them.
    void (*edit)(LongFile&);
    VAV::eVAV_Status status;
    // Null when the status says enough. It also runs after a failed load, which lets the row with
    // huge numbers look at what was kept.
    void (*check)(const StravenneParams&);
  };
  // Codes outside their tables fall back to usual values and the load succeeds, while a GOP that
  // is no whole number of M steps is an error: 15 % 4 leaves 3. In the M = 1 row, 12 appears on no
  // motion line, so it was not read from the file.
  const Case cases[] = {
      {"15 is no multiple of 4", [](LongFile& f) { f.n = "15", f.m = "4"; }, VAV::StatusGeneralError, nullptr},
      {"gop 0", [](LongFile& f) { f.n = "0"; }, VAV::StatusGeneralError, nullptr},
      {"frame-rate code 0", [](LongFile& f) { f.rate = "0"; }, VAV::StatusSuccess,
       [](const StravenneParams& p) { EXPECT_DOUBLE_EQ(p.format.frameRate, 30.0); }},
      {"frame-rate code 9", [](LongFile& f) { f.rate = "9"; }, VAV::StatusSuccess,
       [](const StravenneParams& p) { EXPECT_DOUBLE_EQ(p.format.frameRate, 30.0); }},
      {"aspect code 1", [](LongFile& f) { f.aspect = "1"; }, VAV::StatusSuccess,
       [](const StravenneParams& p) { EXPECT_EQ(p.format.aspectX, 720); EXPECT_EQ(p.format.aspectY, 576); }},
      {"aspect code 7", [](LongFile& f) { f.aspect = "7"; }, VAV::StatusSuccess,
       [](const StravenneParams& p) { EXPECT_EQ(p.format.aspectX, 4); EXPECT_EQ(p.format.aspectY, 3); }},
      {"bottom first", [](LongFile& f) { f.topFirst = "0"; }, VAV::StatusSuccess,
       [](const StravenneParams& p) { EXPECT_EQ(p.format.interlace, 3); }},
      {"progressive", [](LongFile& f) { f.progressive = "1"; }, VAV::StatusSuccess,
       [](const StravenneParams& p) { EXPECT_EQ(p.format.interlace, 0); EXPECT_EQ(p.framePredFrameDct[1], 1); }},
      {"4:2:2", [](LongFile& f) { f.chroma = "2"; }, VAV::StatusSuccess,
       [](const StravenneParams& p) { EXPECT_EQ(p.format.colorFormat, 6); EXPECT_EQ(p.profile, 1u); }},
      {"chroma 9", [](LongFile& f) { f.chroma = "9"; }, VAV::StatusSuccess,
       [](const StravenneParams& p) { EXPECT_EQ(p.format.colorFormat, 5); }},
      {"scalable profile", [](LongFile& f) { f.profile = "2"; }, VAV::StatusGeneralError, nullptr},
      {"M = 1 reads one motion line", [](LongFile& f) { f.n = "4", f.m = "1"; }, VAV::StatusSuccess,
       [](const StravenneParams& p) { EXPECT_EQ(p.searchRangeB[0], 12); EXPECT_EQ(p.searchRangeB[2], 12); }},
      {"M = 2 takes the d = 1 lines", [](LongFile& f) { f.n = "4", f.m = "2"; }, VAV::StatusSuccess,
       [](const StravenneParams& p) { EXPECT_EQ(p.searchRangeB[0], 3); EXPECT_EQ(p.searchRangeB[2], 7); }},
      {"a word for a number keeps the default", [](LongFile& f) { f.width = "wide"; }, VAV::StatusSuccess,
       [](const StravenneParams& p) { EXPECT_EQ(p.format.width, StravenneParams().format.width); }},
      // No level holds such a picture: refused, the numbers read kept.
      {"huge numbers saturate", [](LongFile& f) { f.bitRate = "1e30", f.height = "99999999999999999999"; },
       VAV::StatusGeneralError, [](const StravenneParams& p) {
         // Both 1e30 and the twenty-digit height end at the largest 32-bit int instead of wrapping
         // to a small or negative number that might pass a later check.
         EXPECT_EQ(p.format.bitRate, 2147483647);
         EXPECT_EQ(p.format.height, 2147483647);
       }},
      {"missing matrix file", [](LongFile& f) { f.intra = "/nonexistent/intra.mat"; }, VAV::StatusCannotOpen,
       nullptr},
      {"no motion lines", [](LongFile& f) { f.motion.clear(); }, VAV::StatusSuccess,
       [](const StravenneParams& p) { EXPECT_EQ(p.searchRangeP[0], 32); }},
  };
  for (const Case& c : cases) {
    // File and parameters are new for each row, so no value can carry over from one case to the
    // next.
    LongFile f;
    c.edit(f);
    StravenneParams p;
    EXPECT_EQ(VAV::LoadSettingsFile(p, Write("case.par", f.Text()).c_str()), c.status) << c.what;
    if (c.check) c.check(p);
  }
}

TEST_F(Files, TruncatedAndOddFilesAreRefusedSafely) {
  const std::string full = LongFile().Text();
  // A file that stops within its fixed lines is an error, not old values again.
  for (size_t cut : {size_t{0}, full.size() / 4, full.size() / 2}) {
    StravenneParams p;
    EXPECT_EQ(VAV::LoadSettingsFile(p, Write("cut.par", full.substr(0, cut)).c_str()), VAV::StatusGeneralError)
        << cut;
  }
  StravenneParams p;
  EXPECT_EQ(VAV::LoadSettingsFile(p, (dir_ + "/none.par").c_str()), VAV::StatusCannotOpen);
  // A null name gets the same status as a missing file, so callers need handle just one case.
  EXPECT_EQ(VAV::LoadSettingsFile(p, nullptr), VAV::StatusCannotOpen);
  // An overlong line is one line: its rest does not shift the lines after it.
  LongFile f;
  f.title = std::string(1000, 'T');
  StravenneParams q;
  ASSERT_EQ(VAV::LoadSettingsFile(q, Write("long-line.par", f.Text()).c_str()), VAV::StatusSuccess);
  // The title keeps 255 characters. The GOP size checked next sits ten lines further down, so it
  // would be wrong if the other 745 characters had been taken for lines of their own.
  EXPECT_EQ(std::string(q.title), std::string(255, 'T'));
  EXPECT_EQ(q.gopSize, 12);
  // Binary noise never reads outside its buffers, and is refused.
  std::string noise;
  // The same bytes on every run, so a failure can be repeated. 251 is prime and does not divide
  // 7919, so the values run through 0 to 250, zero bytes and line feeds included.
  for (int i = 0; i < 5000; ++i) noise.push_back(static_cast<char>((i * 7919) % 251));
  StravenneParams r;
  EXPECT_EQ(VAV::LoadSettingsFile(r, Write("noise.par", noise).c_str()), VAV::StatusGeneralError);
}

TEST_F(Files, ShortFormat) {
  StravenneParams p;
  // Set to the 4:2:2 values on purpose. The short format has no lines for them, so the 5 and 4
  // expected below show that the reader resets these fields instead of leaving what was there.
  p.profile = 1;
  p.format.colorFormat = 6;
  ASSERT_EQ(VAV::LoadSettingsFile(p, Write("short.par", ShortText("12", "3")).c_str()), VAV::StatusSuccess);
  EXPECT_STREQ(p.title, "VAV short");  // read entirely as the short format
  EXPECT_EQ(p.format.colorFormat, 5);
  EXPECT_EQ(p.profile, 4u);
  EXPECT_EQ(p.format.width, 352);
  EXPECT_EQ(p.format.aspectX, 352);  // code 1: square samples
  EXPECT_DOUBLE_EQ(p.format.frameRate, 30.0);  // code 9
  EXPECT_EQ(p.format.bitRate, 3000000);
  EXPECT_EQ(p.fixedQuantiser[2], 7);
  EXPECT_EQ(p.format.interlace, 0);
  // M is 3 here as well, but this format has one B pair for every distance, so 4 and 6 come
  // straight from its last two lines.
  EXPECT_EQ(p.searchRangeB[0], 4);
  EXPECT_EQ(p.searchRangeB[2], 6);
  StravenneParams q;
  // The short reader called directly applies the same GOP rule: 15 is no multiple of 4.
  EXPECT_EQ(VAV::ReadShortSettingsFile(q, Write("bad.par", ShortText("15", "4")).c_str()), VAV::StatusGeneralError);
  StravenneParams r;
  EXPECT_EQ(VAV::ReadShortSettingsFile(r, (dir_ + "/none.par").c_str()), VAV::StatusCannotOpen);
  EXPECT_EQ(r.profile, 4u);  // its defaults are set before the file is opened
}

TEST_F(Files, MatrixFiles) {
  std::string twoPerLine, shortFile, zero;
  // The reader must take the first number of a line and ignore the rest. If it took the 99 as
  // well, entry 63 could not be 64.
  for (int i = 0; i < 64; ++i) twoPerLine += std::to_string(i + 1) + ", 99\n";
  for (int i = 0; i < 63; ++i) shortFile += "16\n";
  // The full 64 entries, with a zero at index 10. The count is right, so the refusal is due to the
  // zero, which MPEG-2 does not allow in a quantiser matrix.
  for (int i = 0; i < 64; ++i) zero += i == 10 ? "0\n" : "16\n";
  const std::string intra = Write("intra.mat", twoPerLine);
  StravenneParams p;
  ASSERT_EQ(p.LoadQuantMatrices(intra.c_str(), "-"), VAV::StatusSuccess);
  EXPECT_EQ(p.customIntraMatrix, 1);
  EXPECT_EQ(p.intraMatrix[0], 1);
  EXPECT_EQ(p.intraMatrix[63], 64);
  EXPECT_EQ(p.customNonIntraMatrix, 0);
  EXPECT_EQ(p.LoadQuantMatrices("-", Write("short.mat", shortFile).c_str()), VAV::StatusGeneralError);
  EXPECT_EQ(p.LoadQuantMatrices("", Write("zero.mat", zero).c_str()), VAV::StatusGeneralError);
  // The intra matrix loaded above is gone although the later calls failed on their other file. A
  // call that names no intra matrix puts the default back, so a failed load does not leave the
  // parameters as they were.
  EXPECT_EQ(p.customIntraMatrix, 0);
  EXPECT_EQ(p.intraMatrix[0], VAV::mpeg2::kDefaultIntraMatrix[0]);
  // A long file naming the matrix file takes it.
  LongFile f;
  f.intra = intra;
  StravenneParams q;
  ASSERT_EQ(VAV::LoadSettingsFile(q, Write("m.par", f.Text()).c_str()), VAV::StatusSuccess);
  EXPECT_EQ(q.intraMatrix[5], 6);
}

}  // namespace
