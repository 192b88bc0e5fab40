// End to end, through the real program and plug-ins: sound and picture keep
// the source's times in every container (a late start of either, a hole in
// the sound), sound of any channel count is converted rather than lost, and
// what the program passes over quietly is said: a damaged source, the sound
// track chosen among several. Clips are made by ffmpeg; ffprobe and ffmpeg
// judge the files.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "brackwell_app.h"
#include "m2check.h"
#include "mpa_test_util.h"
#include "program_run.h"
#include "test_env.h"

namespace brackwell_test {
namespace {

// Where a 1 kHz tone sounds in a file, in seconds from its first picture
// (from the file's time 0 when it has none): the first sample of the tone,
// and the first silence of at least 0.2 s after it with where it ends.
struct Timing {
  double onset = NAN;
  double hole_start = NAN, hole_end = NAN;
  double peak = 0;
  double sounding = 0;  // seconds of sound decoded from the onset on
};

constexpr int kRate = 48000;
constexpr int kLoud = 1000;  // the test tone's peaks are about 4,000

Timing Measure(const std::string& file) {
  Timing t;
  double first_picture = 0;
  const std::string picture =
      Capture("ffprobe -v error -select_streams v -read_intervals %+#1 -show_entries frame=best_effort_timestamp_time "
              "-of csv=p=0 " + Quote(file)).first;
  if (!picture.empty()) first_picture = std::atof(picture.c_str());
  // The file's own times kept, and the sound padded from time 0, so a
  // sample's place in the decoded PCM is its time.
  const std::string pcm = Capture("ffmpeg -v error -copyts -i " + Quote(file) +
                                  " -map 0:a:0 -af aresample=async=1:first_pts=0 -ac 1 -ar 48000 -f s16le -")
                              .first;
  const size_t n = pcm.size() / 2;
  auto at = [&](size_t i) {
    return static_cast<int16_t>(static_cast<uint8_t>(pcm[2 * i]) | (static_cast<uint8_t>(pcm[2 * i + 1]) << 8));
  };
  size_t i = 0;
  while (i < n && std::abs(at(i)) <= kLoud) ++i;
  if (i == n) return t;
  t.onset = static_cast<double>(i) / kRate - first_picture;
  t.sounding = static_cast<double>(n - i) / kRate;
  for (size_t k = i; k < n; ++k) t.peak = std::max(t.peak, std::fabs(static_cast<double>(at(k))));
  while (i < n) {
    if (std::abs(at(i)) > kLoud) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && std::abs(at(j)) <= kLoud) ++j;
    if (j - i >= kRate / 5 && j < n) {
      t.hole_start = static_cast<double>(i) / kRate - first_picture;
      t.hole_end = static_cast<double>(j) / kRate - first_picture;
      break;
    }
    i = j;
  }
  return t;
}

class SyncTranscode : public ProgramSuite {
 protected:
  // The program on `source` into `c`; the merged output and exit status.
  static std::pair<std::string, int> Run(const std::string& source, const Container& c, const std::string& dest) {
    fs::remove(dest);
    return RunProgram(source, c.stream, dest);
  }
};

constexpr char kPictures[] = "-f lavfi -i testsrc2=size=96x64:rate=25:d=";
constexpr char kTone[] = "-f lavfi -i sine=f=1000:r=48000:d=";
constexpr char kCoding[] = " -c:v mpeg4 -q:v 5 -c:a pcm_s16le -ac 2";

// The tone is where the source has it against the first picture, within an
// MPEG audio frame (24 ms at 48 kHz), in each output stream: sound that
// starts a second late, pictures that start a second late, and a half-second
// hole in the sound's times, after which the sound must not come early.
TEST_F(SyncTranscode, ToneKeepsItsPlaceAgainstThePictures) {
  constexpr double kFrame = 1152.0 / kRate;
  struct Case {
    const char* name;
    std::string inputs;
    double onset;       // of the tone after the first picture
    double hole_start;  // NAN: none
    double hole_end;
  } const cases[] = {
      {"sound 1 s late", std::string(kPictures) + "3 -itsoffset 1 " + kTone + "2", 1.0, NAN, NAN},
      {"pictures 1 s late", std::string("-itsoffset 1 ") + kPictures + "2 " + kTone + "3", -1.0, NAN, NAN},
      {"0.5 s hole in the sound", std::string(kPictures) + "3 " + kTone + "2.5 -af \"asetpts='if(gte(T,1),PTS+0.5/TB,PTS)'\"",
       0.0, 1.0, 1.5},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string source = Path("timed.mkv");
    ASSERT_TRUE(MakeSource(k.inputs + kCoding, source));
    for (const Container& c : kContainers) {
      SCOPED_TRACE(c.stream);
      if (!Built(c)) continue;
      const std::string dest = Path(std::string("timed") + c.ending);
      const auto [out, status] = Run(source, c, dest);
      ASSERT_EQ(status, 0) << out;
      const Timing t = Measure(dest);
      EXPECT_NEAR(t.onset, k.onset, kFrame);
      if (std::isnan(k.hole_start)) {
        EXPECT_TRUE(std::isnan(t.hole_start)) << t.hole_start << " to " << t.hole_end;
      } else {
        EXPECT_NEAR(t.hole_start, k.hole_start, kFrame);
        EXPECT_NEAR(t.hole_end, k.hole_end, kFrame);
      }
    }
  }
}

// Channels in no known arrangement (no layout in the file, none usual for
// their count) are mixed to stereo: the run succeeds and the sound is all
// there, in the MPEG-2 and the MP4 multiplexer alike.
TEST_F(SyncTranscode, SoundOfAnyChannelCountIsMixedNotLost) {
  for (const int channels : {9, 32}) {
    SCOPED_TRACE(channels);
    std::string split = "[1:a]asplit=" + std::to_string(channels), merge;
    for (int i = 0; i < channels; ++i) {
      split += "[s" + std::to_string(i) + "]";
      merge += "[s" + std::to_string(i) + "]";
    }
    const std::string source = Path("channels.mkv");
    ASSERT_TRUE(MakeSource(std::string(kPictures) + "2 " + kTone + "2 -filter_complex '" + split + ";" + merge +
                         "amerge=inputs=" + std::to_string(channels) + "[a]' -map 0:v -map '[a]' -c:v mpeg4 -q:v 5 "
                         "-c:a pcm_s16le",
                     source));
    ASSERT_EQ(Capture("ffprobe -v error -select_streams a -show_entries stream=channels,channel_layout -of csv=p=0 " +
                      Quote(source)).first,
              std::to_string(channels) + ",unknown\n");
    for (const Container& c : {kProgram, kMp4}) {
      SCOPED_TRACE(c.stream);
      if (!Built(c)) continue;
      const std::string dest = Path(std::string("channels") + c.ending);
      const auto [out, status] = Run(source, c, dest);
      ASSERT_EQ(status, 0) << out;
      EXPECT_NE(out.find("Encoding video is completed"), std::string::npos) << out;
      EXPECT_EQ(Capture("ffprobe -v error -select_streams a -show_entries stream=channels -of csv=p=0 " + Quote(dest))
                    .first,
                "2\n");
      const Timing t = Measure(dest);
      EXPECT_NEAR(t.onset, 0.0, 1152.0 / kRate);
      EXPECT_NEAR(t.sounding, 2.0, 0.1);
      EXPECT_GT(t.peak, 2000);  // the mix neither vanishes nor clips
      EXPECT_LT(t.peak, 32000);
    }
  }
}

// Each speaker's sound is coded in that speaker's channel: a source of four,
// five or six channels (and 2.1) in a WAV file that names its speakers gets
// the Layer II configuration the encoder gives for those speakers, or,
// where no configuration holds them, the nearest one the source mixes them
// to, with a note. Each source channel carries a tone in a subband of its
// own (the LFE one below 375 Hz); the coded subbands of each channel, read
// back by a parser of our own, show where each tone went: the front pair's
// tones in Lo and Ro only, the centre's and each surround's in their own
// extension channel (and, by the downmix, in Lo and Ro), the LFE's in the
// LFE channel and nowhere else.
TEST_F(SyncTranscode, EachSpeakerIsCodedInItsOwnChannel) {
  constexpr int kSubbands = 32;
  struct Case {
    const char* layout;
    std::vector<std::string> speakers;  // the source's channels, in order
    int centre, surround, lfe;           // the multichannel header's fields; all -1: plain stereo
    // Which source speakers sound in Lo, Ro and each extension channel.
    std::vector<std::vector<std::string>> coded;
    const char* note;  // "" none
  } const cases[] = {
      {"quad", {"FL", "FR", "BL", "BR"}, 0, 2, 0, {{"FL", "BL"}, {"FR", "BR"}, {"BL"}, {"BR"}}, ""},
      {"4.0", {"FL", "FR", "FC", "BC"}, 1, 1, 0, {{"FL", "FC", "BC"}, {"FR", "FC", "BC"}, {"FC"}, {"BC"}}, ""},
      {"4.1", {"FL", "FR", "FC", "LFE", "BC"}, 1, 1, 1, {{"FL", "FC", "BC"}, {"FR", "FC", "BC"}, {"FC"}, {"BC"}}, ""},
      {"5.1", {"FL", "FR", "FC", "LFE", "BL", "BR"}, 1, 2, 1,
       {{"FL", "FC", "BL"}, {"FR", "FC", "BR"}, {"FC"}, {"BL"}, {"BR"}}, ""},
      // The back centre goes into both side channels.
      {"6.0", {"FL", "FR", "FC", "BC", "SL", "SR"}, 1, 2, 0,
       {{"FL", "FC", "BC", "SL"}, {"FR", "FC", "BC", "SR"}, {"FC"}, {"BC", "SL"}, {"BC", "SR"}},
       "brackwell: The source's sound is 6.0: the encoder takes it mixed to 5.0(side)\n"},
      // Each side channel joins the back channel on its side.
      {"7.1", {"FL", "FR", "FC", "LFE", "BL", "BR", "SL", "SR"}, 1, 2, 1,
       {{"FL", "FC", "BL", "SL"}, {"FR", "FC", "BR", "SR"}, {"FC"}, {"BL", "SL"}, {"BR", "SR"}},
       "brackwell: The source's sound is 7.1: the encoder takes it mixed to 5.1\n"},
      // No configuration has an LFE without a centre or a surround.
      {"2.1", {"FL", "FR", "LFE"}, -1, -1, -1, {{"FL"}, {"FR"}},
       "brackwell: The source's sound is 2.1: the encoder takes it mixed to stereo, without its LFE channel (as a "
       "standard downmix)\n"},
  };
  const Container& c = kProgram;
  if (!Built(c)) GTEST_SKIP() << "Dunmarrow.so is not built";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.layout);
    // Source channel i: a tone in the middle of subband 2 + 2i (750 Hz each
    // at 48 kHz); the LFE's at 100 Hz, in subband 0.
    std::string inputs, join, map;
    std::map<std::string, int> band;
    for (size_t i = 0; i < k.speakers.size(); ++i) {
      const bool lfe = k.speakers[i] == "LFE";
      band[k.speakers[i]] = lfe ? 0 : 2 + 2 * static_cast<int>(i);
      inputs += " -f lavfi -i sine=f=" + std::to_string(lfe ? 100 : 375 + 750 * band[k.speakers[i]]) + ":r=48000:d=2";
      join += "[" + std::to_string(i) + ":a]";
      // Each input is mono, which is a centre channel: named explicitly, or
      // join would give the first tone to the centre.
      map += (i ? "|" : "") + std::to_string(i) + ".0-" + k.speakers[i];
    }
    const std::string source = Path("speakers.wav");
    ASSERT_TRUE(MakeSource(inputs + " -filter_complex '" + join + "join=inputs=" + std::to_string(k.speakers.size()) +
                               ":channel_layout=" + k.layout + ":map=" + map + "[a]' -map '[a]' -c:a pcm_s16le",
                           source));
    const std::string dest = Path("speakers.mpg"), coded = Path("speakers.mp2");
    const auto [out, status] = Run(source, c, dest);
    ASSERT_EQ(status, 0) << out;
    // Notes are said before the end.
    EXPECT_EQ(out, std::string(k.note) + "Brackwell: Encoding video is completed\n");
    ASSERT_EQ(Capture("ffmpeg -v error -y -i " + Quote(dest) + " -map 0:a -c copy -f mp2 " + Quote(coded)).second, 0);
    const std::string bytes = ReadFile(coded);
    const bool mc = k.centre >= 0;
    const mpatest::ParsedStream stream = mpatest::ParseStream(std::vector<uint8_t>(bytes.begin(), bytes.end()), mc);
    ASSERT_TRUE(stream.ok) << stream.error;
    ASSERT_GT(stream.frames.size(), 60u);
    const mpatest::ParsedFrame& first = stream.frames.front();
    EXPECT_EQ(first.mc, mc);
    EXPECT_EQ(first.channels, 2);
    if (mc) {
      EXPECT_EQ(first.mcCentre, k.centre);
      EXPECT_EQ(first.mcSurround, k.surround);
      EXPECT_EQ(first.mcLfe, k.lfe);
    }
    // Energy by coded channel (Lo, Ro, extension channels) and subband, over
    // the frames away from the ends.
    const size_t channels = k.coded.size();
    std::vector<std::vector<double>> energy(channels, std::vector<double>(kSubbands, 0.0));
    double lfe_energy = 0;
    for (size_t f = 4; f + 4 < stream.frames.size(); ++f) {
      const mpatest::ParsedFrame& frame = stream.frames[f];
      for (size_t ch = 0; ch < channels; ++ch) {
        const std::vector<float>& x = ch < 2 ? frame.samples[ch] : frame.mcSamples[ch - 2];
        for (size_t i = 0; i < x.size(); ++i) energy[ch][i % kSubbands] += double{x[i]} * x[i];
      }
      for (const float v : frame.lfe) lfe_energy += double{v} * v;
    }
    for (size_t ch = 0; ch < channels; ++ch) {
      SCOPED_TRACE("coded channel " + std::to_string(ch));
      const double loudest = *std::max_element(energy[ch].begin(), energy[ch].end());
      EXPECT_GT(loudest, 0.0);
      if (loudest <= 0.0) continue;
      for (const std::string& speaker : k.speakers) {
        const bool expected = std::find(k.coded[ch].begin(), k.coded[ch].end(), speaker) != k.coded[ch].end();
        const double share = energy[ch][band[speaker]] / loudest;
        if (expected) EXPECT_GT(share, 0.05) << speaker;
        else EXPECT_LT(share, 1e-3) << speaker;
      }
    }
    const bool has_lfe = std::find(k.speakers.begin(), k.speakers.end(), "LFE") != k.speakers.end();
    if (has_lfe && k.lfe == 1) {
      EXPECT_GT(lfe_energy, 1.0);
    }
  }
}

// A source with damaged stretches still transcodes; the program says so once,
// on its own line, with where the stretches lie, instead of FFmpeg's raw
// complaints (also those of the decoder's slice threads: a slice per row of
// macroblocks); the sound after the damage stays in place.
TEST_F(SyncTranscode, DamagedSourceIsToldOnceWithItsTimes) {
  const std::string clean = Path("clean.ts"), source = Path("damaged.ts");
  ASSERT_TRUE(MakeSource("-f lavfi -i testsrc2=size=176x144:rate=25:d=3 -f lavfi -i sine=f=1000:r=48000:d=3 -c:v mpeg2video "
                         "-q:v 4 -slices 9 -c:a mp2 -ac 2",
                         clean));
  {
    std::ifstream in(clean, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Every 20th byte of the middle tenth overwritten, transport headers included.
    for (size_t i = bytes.size() * 45 / 100; i < bytes.size() * 55 / 100; i += 20) bytes[i] = static_cast<char>(i * 37);
    std::ofstream(source, std::ios::binary) << bytes;
  }
  const Container& c = kProgram;
  if (!Built(c)) GTEST_SKIP() << "Dunmarrow.so is not built";
  const std::string dest = Path("damaged.mpg");
  const auto [out, status] = Run(source, c, dest);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("Encoding video is completed"), std::string::npos) << out;
  // No raw decoder line: every line is the program's own.
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);)
    EXPECT_TRUE(l.starts_with("The source has damaged stretches (") || l == "Brackwell: Encoding video is completed" ||
                l.starts_with("brackwell: "))
        << l;
  const size_t line = out.find("The source has damaged stretches");
  ASSERT_NE(line, std::string::npos) << out;
  EXPECT_EQ(out.find("damaged", out.find('\n', line)), std::string::npos) << out;  // said once
  // The stretches lie in the damaged middle of the 3 s clip: each "a-b s".
  const size_t open = out.find('(', line), close = out.find(')', line);
  ASSERT_LT(open, close);
  const std::string stretches = out.substr(open + 1, close - open - 1);
  int told = 0;
  for (size_t dash = stretches.find('-'); dash != std::string::npos; dash = stretches.find('-', dash + 1)) {
    const size_t from = stretches.find_last_of(' ', dash) + 1;
    EXPECT_GT(std::atof(stretches.c_str() + from), 0.9) << stretches;
    EXPECT_LT(std::atof(stretches.c_str() + dash + 1), 2.9) << stretches;
    ++told;
  }
  EXPECT_GE(told, 1) << stretches;
  // A damaged time gives the sound a duration of hours; both streams still
  // run to the clip's end, so neither is said to end early.
  EXPECT_EQ(stretches.find("ends at"), std::string::npos) << stretches;
  // Sound after the damage is not early: the file's sound lasts the clip.
  const Timing t = Measure(dest);
  EXPECT_NEAR(t.onset, 0.0, 1152.0 / kRate);
  EXPECT_NEAR(t.sounding, 3.0, 0.1);
}

// Of several sound tracks the program encodes the one the source marks as its
// default (else the first) and names it, by number and language; every track
// left out is named the same way, subtitles among them. A single sound track
// and nothing left out needs no word. (The pictures take 1.84 Mbit/s
// uncompressed, less than the default video rate: that is said after.)
TEST_F(SyncTranscode, TheTracksUsedAndLeftOutAreNamed) {
  const std::string videoRate =
      "Bitrate 10.00 Mbit/s becomes 1.84 Mbit/s: 96x64 pictures at 25 frames/s take no more uncompressed";
  const Container& c = kProgram;
  if (!Built(c)) GTEST_SKIP() << "Dunmarrow.so is not built";
  const std::string subtitles = Path("words.srt");
  std::ofstream(subtitles) << "1\n00:00:00,000 --> 00:00:00,800\nWords\n";
  // Track 1 is silence, track 2 the tone: the tone in the output tells which was encoded.
  const std::string two = std::string(kPictures) + "1 -f lavfi -i anullsrc=r=48000:cl=stereo:d=1 " + kTone + "1 ";
  struct Case {
    const char* name;
    std::string inputs;
    std::string said;  // the program's line; empty: none
    bool tone;         // the second track (the tone) was encoded
  } const cases[] = {
      {"default marked on the second", two + "-i " + Quote(subtitles) +
           " -map 0 -map 1 -map 2 -map 3 -metadata:s:a:0 language=fra -metadata:s:a:1 language=eng "
           "-metadata:s:s:0 language=eng -disposition:a:0 0 -disposition:a:1 default -c:s srt",
       "the source has 2 audio tracks and 1 subtitle track; audio track 2 (eng, 2 channels at 48000 Hz) is encoded; "
       "left out: audio track 1 (fra), subtitle track 1 (eng)",
       true},
      {"none marked", two + "-map 0 -map 1 -map 2 -disposition:a:0 0 -disposition:a:1 0",
       "the source has 2 audio tracks; audio track 1 (2 channels at 48000 Hz) is encoded; left out: audio track 2",
       false},
      {"one track and subtitles", std::string(kPictures) + "1 " + kTone + "1 -i " + Quote(subtitles) +
           " -map 0 -map 1 -map 2 -c:s srt",
       "the source has 1 subtitle track; left out: subtitle track 1", true},
      {"one track", std::string(kPictures) + "1 " + kTone + "1", "", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string source = Path("tracks.mkv");
    ASSERT_TRUE(MakeSource(k.inputs + " -c:v mpeg4 -q:v 5 -c:a pcm_s16le -ac 2", source));
    const std::string dest = Path("tracks.mpg");
    const auto [out, status] = Run(source, c, dest);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> said;
    for (size_t at = out.find("brackwell: "); at != std::string::npos; at = out.find("brackwell: ", at + 1))
      said.push_back(out.substr(at + 11, out.find('\n', at) - at - 11));
    std::vector<std::string> want;
    if (!k.said.empty()) want.push_back(k.said);
    want.push_back(videoRate);
    EXPECT_EQ(said, want) << out;
    EXPECT_EQ(Measure(dest).peak > kLoud, k.tone);
  }
}

// A sound track that holds no sample gives no track in any container (a
// transport stream that lists a stream it never sends keeps players waiting),
// and the run says so; the pictures are all there.
TEST_F(SyncTranscode, ASoundTrackWithoutSamplesIsLeftOutEverywhere) {
  const std::string source = Path("silent.mkv");
  ASSERT_TRUE(MakeSource(std::string(kPictures) + "1 " + kTone + "1 -map 0:v -map 1:a" + kCoding + " -frames:a 0", source));
  auto streams = [](const std::string& file) {
    return Capture("ffprobe -v error -show_entries format=nb_streams -of csv=p=0 " + Quote(file)).first;
  };
  ASSERT_EQ(streams(source), "2\n");
  for (const Container& c : kContainers) {
    SCOPED_TRACE(c.stream);
    if (!Built(c)) continue;
    const std::string dest = Path(std::string("silent") + c.ending);
    const auto [out, status] = Run(source, c, dest);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("the audio input received no samples; it is left out of the output"), std::string::npos)
        << out;
    EXPECT_EQ(streams(dest), "1\n");
    const std::string frames = Capture("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                                       "stream=nb_read_frames -of csv=p=0 " + Quote(dest)).first;
    EXPECT_EQ(std::atoi(frames.c_str()), 25) << frames;
  }
}

// Every container tells its length without a word from ffprobe, within a
// picture of the source's, for HD at 50 fps (at 50 Mbit/s too), SD and
// variable frame rates alike. A transport stream must send its last pictures
// and sound frames in the file's last 250,000 bytes, where ffprobe takes each
// stream's last time stamps (500,000 when a stream has none there), rather
// than up to a second ahead with null packets after them (at 50 Mbit/s the
// window holds 37 ms of the stream); program streams and PES packs carry no
// padding after their last pictures, MP4 its durations in its tables. The
// decoder model holds throughout, and a transport stream keeps its constant
// rate. A single picture alone is a whole stream too.
TEST_F(SyncTranscode, EveryContainersEndTellsTheDuration) {
  const std::string hd = "-f lavfi -i testsrc2=size=1280x720:rate=50:d=2.5 " + std::string(kTone) + "2.5";
  struct Case {
    const char* name;
    std::string inputs;
    const char* options;  // the program's
    double picture;       // seconds
  } const cases[] = {
      {"1280x720 at 50 fps", hd, "", 0.02},
      {"1280x720 at 50 fps, 50 Mbit/s", hd, "--trackbar 'Video encoder settings/Bitrate=50'", 0.02},
      {"1280x720, variable frame rate",
       hd + " -vf \"select='lt(n\\,40)+gt(n\\,60)*not(mod(n\\,3))+eq(n\\,124)'\" -vsync vfr", "", 0.02},
      {"720x576 at 25 fps, bit rate unrestricted",
       "-f lavfi -i testsrc2=size=720x576:rate=25:d=2.5 " + std::string(kTone) + "2.5",
       "--select 'Bitrate control=Bitrate unrestricted'", 0.04},
      // Shorter than the tables' interval: one PAT and PMT, ahead of the
      // first PCR, so before time 0.
      {"one picture, no sound", "-f lavfi -i testsrc2=size=720x576:rate=25:d=0.04", "", 0.04},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string source = Path("ending.mkv");
    ASSERT_TRUE(MakeSource(k.inputs + kCoding, source));
    const double seconds = DecodedSeconds(source, "v");
    for (const Container& c : kContainers) {
      SCOPED_TRACE(c.stream);
      if (!Built(c)) continue;
      const std::string dest = Path(std::string("ending") + c.ending);
      fs::remove(dest);
      const auto [out, status] = RunProgram(source, c.stream, dest, k.options);
      ASSERT_EQ(status, 0) << out;
      // What ffprobe says while it finds the duration ("no PTS found at end of file").
      const std::string probe = "ffprobe -v warning -show_entries format=duration -of csv=p=0 " + Quote(dest);
      EXPECT_EQ(Capture(probe + " 2>&1 >/dev/null").first, "");
      EXPECT_NEAR(std::atof(Probe(dest, "v:0", "duration").c_str()), seconds, k.picture + 1e-3);
      if (c.ending != std::string(".mpg")) continue;
      m2check::Options o;
      if (std::string(c.module) == kTransport.module) {
        o.container = m2check::Container::Transport;
        o.constantRate = true;
      }
      o.requireSystemHeader = std::string(c.module) == kProgram.module;
      const m2check::Report r = m2check::CheckFile(dest, o);
      EXPECT_TRUE(r.ok()) << r.Summary();
    }
  }
}

}  // namespace
}  // namespace brackwell_test
