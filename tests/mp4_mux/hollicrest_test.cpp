// Hollicrest on synthetic streams: every layout read back by the test-side
// reader (sample bytes, times, sync flags, box sizes), durations, codec
// configuration capture, refusals and write failures.
#include <dirent.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "com/streams.h"
#include "mp4_mux/aac_config.h"
#include "mp4_mux/hollicrest.h"
#include "mp4_reader.h"
#include "mux_fixture.h"

using namespace VAV;

namespace {

using Bytes = std::vector<uint8_t>;

// One sample handed to the muxer. A dts below zero means that no decoding time is given: Mux then
// sets no auxiliary time range and orders the unit by its pts.
struct Unit {
  Bytes bytes;
  double pts = 0, dts = -1;
  uint32_t coding = 0;
};

// fps is read for video tracks alone, sampleRate and channels for audio tracks alone. The defaults
// describe a 25 fps video track, so a test sets just what differs.
struct TrackSpec {
  bool video = true;
  uint32_t streamCode = 18;
  double fps = 25;
  int32_t sampleRate = 48000, channels = 2;
  std::vector<Unit> units;
};

// What one run leaves behind. feed keeps the first status other than success from submitting,
// ending the tracks or draining; shutdown is kept apart because a write failure may surface at
// either stage.
struct Result {
  std::string file;
  eVAV_Status feed = StatusSuccess, shutdown = StatusSuccess;
  uint64_t estimate = 0, moov = 0;
  uint32_t fragments = 0;
};

// The count includes the "." and ".." entries and the descriptor opendir itself holds, so it makes
// sense only as a difference between two calls. If the directory cannot be opened the result is 0.
int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Runs one complete multiplexing session over the given tracks and returns the file with the
// statuses. Zero for firstLimit leaves the fragment limits as Setup made them, and UINT64_MAX for
// writeLimit installs no fault. The checks are EXPECT rather than ASSERT because a fatal assertion
// needs a function returning void.
Result Mux(const std::vector<TrackSpec>& specs, int32_t flags, uint32_t firstLimit = 0, uint32_t laterLimit = 0,
           uint64_t writeLimit = UINT64_MAX) {
  Result res;
  IStream* stream = nullptr;
  vav::com::MemoryStream* control = nullptr;
  EXPECT_EQ(vav::com::CreateMemoryStream(&stream, &control), S_OK);
  KLD::CIStreamWriter writer;
  EXPECT_EQ(writer.Setup(stream), StatusSuccess);
  if (writeLimit != UINT64_MAX) {
    vav::com::MemoryStreamFaults f;
    f.write_limit = writeLimit;
    control->SetFaults(f);
  }
  // The three vectors get their full size here and do not grow afterwards: the records point into
  // video and audio, and params points at the records, so a reallocation would leave those
  // pointers dangling.
  std::vector<MuxerTrackRecord> records(specs.size());
  std::vector<VideoStreamFormat> video(specs.size());
  std::vector<AudioStreamFormat> audio(specs.size());
  for (size_t i = 0; i < specs.size(); ++i) {
    // Starting at 16 gives a track without units a nonzero input size; otherwise the size is that
    // of the longest unit, so each unit fits.
    size_t largest = 16;
    for (const Unit& u : specs[i].units) largest = std::max(largest, u.bytes.size());
    records[i].bufferParams.preferredInputSize = uint32_t(largest);
    records[i].bufferParams.sampleCount = 8;
    if (specs[i].video) {
      video[i] = VideoStreamFormat{};
      video[i].width = 320;
      video[i].height = 240;
      video[i].bitRate = 1000000;
      video[i].frameRate = specs[i].fps;
      video[i].streamCode = specs[i].streamCode;
      records[i].trackType = MuxerTrackVideo;
      records[i].format = &video[i];
    } else {
      audio[i] = AudioStreamFormat{};
      audio[i].channels = specs[i].channels;
      audio[i].sampleRate = specs[i].sampleRate;
      audio[i].bitRate = 192000;
      audio[i].bitsPerSample = 16;
      audio[i].streamCode = specs[i].streamCode;
      records[i].trackType = MuxerTrackAudio;
      records[i].format = &audio[i];
    }
  }
  MuxerParams params;
  params.flags = flags;
  params.trackCount = int32_t(specs.size());
  params.tracks = records.data();
  params.dataWriter = &writer;
  std::unique_ptr<Hollicrest> mux(Hollicrest::Create());
  EXPECT_EQ(mux->Setup(&params), StatusSuccess);
  // The limits are set once Setup has succeeded and before the first sample goes in.
  if (firstLimit) {
    EXPECT_EQ(StatusSuccess, mux->SetFragmentLimits(firstLimit, laterLimit));
  }
  // Feed in decoding order across the tracks.
  std::vector<size_t> next(specs.size(), 0);
  // Merges the tracks: each round takes the unit with the lowest next decoding time. The
  // comparison is strict, so a tie goes to the lower track index; with video and audio both
  // starting at 0, the video unit goes first. The loop ends when no track has a unit left.
  for (;;) {
    int pick = -1;
    double best = 0;
    for (size_t i = 0; i < specs.size(); ++i) {
      if (next[i] >= specs[i].units.size()) continue;
      const Unit& u = specs[i].units[next[i]];
      const double t = u.dts >= 0 ? u.dts : u.pts;
      if (pick < 0 || t < best) {
        pick = int(i);
        best = t;
      }
    }
    if (pick < 0) break;
    const Unit& u = specs[size_t(pick)].units[next[size_t(pick)]++];
    MediaData m;
    // AttachBuffer takes a pointer to non-const data, hence the cast on a unit that is const here.
    // The unit lives in specs, which outlives the call.
    EXPECT_EQ(StatusSuccess, m.AttachBuffer(const_cast<uint8_t*>(u.bytes.data()), uint32_t(u.bytes.size())));
    EXPECT_EQ(StatusSuccess, m.SetDataLength(uint32_t(u.bytes.size())));
    m.SetTimeRange(u.pts, u.pts + 0.01);
    if (u.dts >= 0) m.SetAuxTimeRange(u.dts, u.dts + 0.01);
    EXPECT_EQ(StatusSuccess, m.SetCodingType(u.coding));
    // A refusal is noted but does not stop the loop. The tests with a refused track or a dropped
    // frame need the remaining units to be submitted all the same.
    const eVAV_Status st = mux->SubmitSample(&m, pick);
    if (st != StatusSuccess && res.feed == StatusSuccess) res.feed = st;
  }
  // Each track is ended, also after a failure, before the queues are drained.
  for (size_t i = 0; i < specs.size(); ++i) {
    const eVAV_Status st = mux->EndTrack(int(i));
    if (st != StatusSuccess && res.feed == StatusSuccess) res.feed = st;
  }
  const eVAV_Status drained = mux->DrainAll();
  if (drained != StatusSuccess && res.feed == StatusSuccess) res.feed = drained;
  res.shutdown = mux->Shutdown();
  // The sizes and the fragment count are read after Shutdown, when the final movie box has been
  // dealt with, and while the muxer still exists.
  res.estimate = mux->HeaderEstimate();
  res.moov = mux->LastMoovSize();
  res.fragments = mux->FragmentsWritten();
  // The writer is shut down before the contents are copied, and the copy is taken before the
  // stream reference is released, since control belongs to that stream.
  EXPECT_EQ(StatusSuccess, writer.Shutdown());
  res.file = control->Contents();
  stream->Release();
  return res;
}

// MPEG-2-like pictures in decoding order I P B B P B B ...: coded types in
// the picture header, presentation times reordered.
TrackSpec Mpeg2Video(int pictures, bool carryCodingType = false) {
  TrackSpec t;
  const double f = 1.0 / 25;
  for (int i = 0; i < pictures; ++i) {
    int type, display;
    if (i == 0) {
      type = 1;
      display = 0;
    } else if (i % 3 == 1) {
      type = (i % 12 == 1) ? 1 : 2;
      display = i + 2;
    } else {
      type = 3;
      display = i - 1;
    }
    Unit u;
    // Picture start code, then the 10-bit temporal reference and the 3-bit coding type. Display 3
    // with type 1 gives 0x00 and 0xC8: the low two bits of the reference on top, the type in bits
    // 3 to 5. ExpectRoundTrip reads the type back from this byte.
    u.bytes = {0, 0, 1, 0, uint8_t(display >> 2), uint8_t((display << 6) | (type << 3)), 0xFF, 0xF8};
    // The length and the contents depend on i, so a sample read from the wrong offset or with the
    // wrong size does not compare equal.
    for (int k = 0; k < 200 + (i * 37) % 900; ++k) u.bytes.push_back(uint8_t(i * 7 + k));
    u.dts = i * f;
    // The shift by one frame keeps pts from falling below dts. A B picture at position i has
    // display i - 1 and so pts equal to dts; the first picture is decoded at 0 and shown at 0.04
    // s.
    u.pts = (display + 1) * f;
    if (carryCodingType) u.coding = uint32_t(type);
    t.units.push_back(u);
  }
  return t;
}

// MPEG-1 Layer II frames at 48 kHz and 192 kbit/s: 144 * 192000 / 48000 = 576 bytes, the 4-byte
// header and 572 bytes of filler. A frame holds 1152 samples, so the times advance by 24 ms. No
// dts is set.
TrackSpec MpegAudio(int frames) {
  TrackSpec t;
  t.video = false;
  t.streamCode = 0x120;
  for (int i = 0; i < frames; ++i) {
    Unit u;
    u.bytes = {0xFF, 0xFD, 0xA4, 0x00};
    for (int k = 0; k < 572; ++k) u.bytes.push_back(uint8_t(i + k * 3));
    u.pts = i * 1152.0 / 48000;
    t.units.push_back(u);
  }
  return t;
}

// Seconds to the 1/48000 s units of the track tables, rounded to the nearest. One frame at 25 fps
// gives 1920; 1001/30000 s gives 1601.6 and so 1602.
int64_t Units(double s) { return int64_t(std::floor(s * 48000 + 0.5)); }

// Compares a file with the units it was made from, for streams whose units are written unchanged.
// Each track needs at least one unit, because the origin comes from the first. A failed ASSERT
// leaves this function but not the calling test.
void ExpectRoundTrip(const Result& r, const std::vector<TrackSpec>& specs, const char* what) {
  SCOPED_TRACE(what);
  ASSERT_EQ(r.feed, StatusSuccess);
  ASSERT_EQ(r.shutdown, StatusSuccess);
  mp4test::Movie m;
  std::string error;
  ASSERT_TRUE(mp4test::ReadMovie(r.file, &m, &error)) << error;
  ASSERT_EQ(m.tracks.size(), specs.size());
  for (size_t t = 0; t < specs.size(); ++t) {
    const std::vector<mp4test::Sample>& got = m.tracks[t];
    ASSERT_EQ(got.size(), specs[t].units.size()) << "track " << t;
    const Unit& first = specs[t].units[0];
    // The reader's times start at zero with the first decoded sample, so the expected times are
    // taken relative to it. For Mpeg2Video the first picture has dts 0 and cts 1920.
    const int64_t origin = Units(first.dts >= 0 ? first.dts : first.pts);
    for (size_t i = 0; i < got.size(); ++i) {
      const Unit& u = specs[t].units[i];
      // This has to stop the function, because substr throws when the offset lies beyond the end
      // of the file.
      ASSERT_LE(got[i].offset + got[i].size, r.file.size());
      EXPECT_EQ(r.file.substr(got[i].offset, got[i].size), std::string(u.bytes.begin(), u.bytes.end()))
          << "track " << t << " sample " << i;
      bool inside = false;
      // The whole sample must lie within a single mdat range, whose end is exclusive; a sample
      // straddling two boxes fails.
      for (const auto& [from, to] : m.mdats) inside |= got[i].offset >= from && got[i].offset + got[i].size <= to;
      EXPECT_TRUE(inside) << "sample " << i << " outside every mdat";
      EXPECT_EQ(got[i].dts, Units(u.dts >= 0 ? u.dts : u.pts) - origin) << "track " << t << " sample " << i;
      EXPECT_EQ(got[i].cts, Units(u.pts) - origin) << "track " << t << " sample " << i;
      // The coding type sits in byte 5 only if the unit opens with its picture header. Units with
      // a sequence or group header in front cannot be checked by this function.
      const bool key = specs[t].video ? (u.bytes.size() > 5 && ((u.bytes[5] >> 3) & 7) == 1) : true;
      EXPECT_EQ(got[i].sync, key) << "track " << t << " sample " << i;
    }
  }
}

TEST(Hollicrest, EveryLayoutGivesBackEverySampleWithItsTimes) {
  // 60 pictures last 2.4 s and 110 audio frames 2.64 s, so the audio runs on after the last
  // picture.
  const std::vector<TrackSpec> specs = {Mpeg2Video(60), MpegAudio(110)};
  struct Layout {
    const char* name;
    int32_t flags;
    uint32_t first, later;
    bool fragmented;
  } layouts[] = {{"direct", 0, 0, 0, false},
                 {"temporary file", Mp4TempFileMode, 0, 0, false},
                 {"fragments by count", Mp4FragmentByCount, 0, 0, true},
                 {"fragments by size", Mp4FragmentBySize, 3000, 1500, true}};
  for (const Layout& l : layouts) {
    const Result r = Mux(specs, l.flags, l.first, l.later);
    ExpectRoundTrip(r, specs, l.name);
    mp4test::Movie m;
    std::string error;
    ASSERT_TRUE(mp4test::ReadMovie(r.file, &m, &error));
    EXPECT_EQ(m.fragments, r.fragments) << l.name;
    EXPECT_EQ(r.fragments > 0, l.fragmented) << l.name;
    std::string order;
    for (const mp4test::Box& b : m.top) order += b.type + " ";
    // Without the temporary file the movie box comes last, because its tables are complete only
    // once all samples are known; with it, the movie box can precede the media.
    if (l.flags == 0) {
      EXPECT_EQ(order, "ftyp wide mdat moov ");
    } else if (l.flags == Mp4TempFileMode) {
      EXPECT_EQ(order, "ftyp moov mdat ");
    } else {
      // Twenty characters cover exactly the first four box names with their spaces. What follows
      // depends on how many fragments were cut, so it is left out of the comparison.
      EXPECT_EQ(order.substr(0, 20), "ftyp moov mdat moof ");
    }
    if (!l.fragmented) {
      EXPECT_EQ(r.estimate, r.moov) << l.name;
    }
    // Audio declares no sync table: every audio sample is a sync sample.
    const mp4test::Box* moov = nullptr;
    // moov points into m.top, so m must stay alive and unchanged while the pointer is in use.
    for (const mp4test::Box& b : m.top) {
      if (b.type == "moov") moov = &b;
    }
    ASSERT_NE(moov, nullptr);
    const auto traks = moov->FindAll("trak");
    ASSERT_EQ(traks.size(), 2u);
    EXPECT_NE(traks[0]->Find("mdia")->Find("minf")->Find("stbl")->Find("stss"), nullptr);
    EXPECT_EQ(traks[1]->Find("mdia")->Find("minf")->Find("stbl")->Find("stss"), nullptr);
    EXPECT_NE(traks[0]->Find("mdia")->Find("minf")->Find("stbl")->Find("ctts"), nullptr);
  }
}

// Covers durations derived from time stamps, and the frame duration that takes over where stamps
// give none: for the last picture and between equal stamps.
TEST(Hollicrest, DurationsAt2997AndEqualTimes) {
  TrackSpec v;
  v.fps = 29.97;
  for (int i = 0; i < 30; ++i) {
    Unit u;
    u.bytes = {0, 0, 1, 0, 0, uint8_t((i ? 2 : 1) << 3), 1, 2, uint8_t(i)};
    u.pts = i * 1001.0 / 30000;
    v.units.push_back(u);
  }
  const Result r = Mux({v}, Mp4TempFileMode);
  ASSERT_EQ(r.shutdown, StatusSuccess);
  EXPECT_EQ(r.estimate, r.moov);
  mp4test::Movie m;
  std::string error;
  ASSERT_TRUE(mp4test::ReadMovie(r.file, &m, &error)) << error;
  ASSERT_EQ(m.tracks[0].size(), 30u);
  for (size_t i = 1; i < 30; ++i) {
    EXPECT_EQ(m.tracks[0][i].dts, Units(v.units[i].pts)) << i;
    // A frame is 1601.6 units long, so the rounded times run 0, 1602, 3203, 4805 and the steps
    // vary between 1602 and 1601. Each time is rounded from its own stamp, so the error does not
    // add up over the stream.
    const int64_t step = m.tracks[0][i].dts - m.tracks[0][i - 1].dts;
    EXPECT_TRUE(step == 1601 || step == 1602) << i;
  }
  // The last picture lasts 48000 / 29.97 truncated: a run of its own when the
  // one before it is 1602 long.
  const size_t stts = r.file.find("stts");
  // After the type come 4 bytes of version and flags, then the entry count at +8 and entries of 8
  // bytes from +12, each a sample count and a duration. The duration of the last entry is
  // therefore at 8 + 8 * runs from the type.
  const uint32_t runs = mp4test::BE32(r.file, stts + 8);
  EXPECT_EQ(mp4test::BE32(r.file, stts + 8 + 8 * runs), 1601u);

  // Two pictures stamped with the same time: the first lasts one frame at 25 fps.
  TrackSpec same;
  for (int i = 0; i < 3; ++i) {
    Unit u;
    u.bytes = {0, 0, 1, 0, 0, 1 << 3, uint8_t(i)};
    u.pts = i < 2 ? 0.0 : 0.08;
    same.units.push_back(u);
  }
  const Result s = Mux({same}, 0);
  ASSERT_TRUE(mp4test::ReadMovie(s.file, &m, &error)) << error;
  ASSERT_EQ(m.tracks[0].size(), 3u);
  EXPECT_EQ(m.tracks[0][1].dts, 1920);
  // 3840 is the picture's own stamp, 0.08 s. The duration put in for the equal stamps does not
  // push later pictures back.
  EXPECT_EQ(m.tracks[0][2].dts, 1920 + 1920);
}

// Refused samples must leave the track usable: after nine refusals two ordinary pictures go in,
// and the file holds exactly those two.
TEST(Hollicrest, TimesTheTablesCannotHoldAreRefused) {
  mp4test::TwoTrackMux f(256, 256, 8, Mp4TempFileMode);
  Hollicrest mux;
  ASSERT_EQ(mux.Setup(&f.params), StatusSuccess);
  Bytes picture = {0, 0, 1, 0, 0, 1 << 3, 7, 7};
  // Unlike Mux, this sets the auxiliary time range even for a dts of -1, so the negative value
  // itself reaches the muxer. The lambda returns the status so the caller can compare it.
  auto submit = [&](double pts, double dts) {
    MediaData m;
    EXPECT_EQ(StatusSuccess, m.AttachBuffer(picture.data(), uint32_t(picture.size())));
    EXPECT_EQ(StatusSuccess, m.SetDataLength(uint32_t(picture.size())));
    m.SetTimeRange(pts, pts + 0.04);
    m.SetAuxTimeRange(dts, dts + 0.04);
    return mux.SubmitSample(&m, 0);
  };
  const double nan = std::nan(""), inf = HUGE_VAL;
  // Presentation and decoding times that would not survive the conversion to
  // 1/48000 s, or whose differences would not fit 64 bits (+-1.5e14 s gives
  // units that fit one by one, but not their difference).
  const struct {
    // 1.5e14 s is 7.2e18 units, below the 64-bit limit of about 9.22e18, but the distance between
    // +1.5e14 and -1.5e14 is 1.44e19, above it. In C++ converting NaN, an infinity or 1e300 to an
    // integer is undefined, so these must be caught while still floating point.
    double pts, dts;
  } refused[] = {{nan, -1}, {inf, -1}, {-inf, -1}, {1e300, -1}, {1.5e14, -1}, {-1.5e14, -1},
                 {0, nan}, {0, inf}, {0, 1.5e14}};
  for (const auto& t : refused) {
    EXPECT_EQ(submit(t.pts, t.dts), StatusBadValue) << t.pts << " " << t.dts;
  }
  ASSERT_EQ(submit(0, -1), StatusSuccess);
  ASSERT_EQ(submit(0.04, -1), StatusSuccess);
  for (int t = 0; t < 2; ++t) ASSERT_EQ(mux.EndTrack(t), StatusSuccess);
  ASSERT_EQ(mux.Shutdown(), StatusSuccess);
  mp4test::Movie m;
  std::string error;
  ASSERT_TRUE(mp4test::ReadMovie(f.control->Contents(), &m, &error)) << error;
  ASSERT_EQ(m.tracks[0].size(), 2u);
  EXPECT_EQ(m.tracks[0][1].dts, 1920);
}

// A duration in the time table is a 32-bit field, so a frame duration beyond it is limited to the
// largest value instead of keeping only its low bits.
TEST(Hollicrest, DefaultDurationOfAFrameRateNearZeroFitsItsTableEntry) {
  // 1e-6 frames/s: one frame lasts 4.8e10 units, more than 32 bits hold.
  TrackSpec v;
  v.fps = 1e-6;
  for (int i = 0; i < 3; ++i) {
    Unit u;
    u.bytes = {0, 0, 1, 0, 0, 1 << 3, uint8_t(i)};
    v.units.push_back(u);  // all at time 0: durations come from the frame rate
  }
  const Result r = Mux({v}, Mp4TempFileMode);
  ASSERT_EQ(r.feed, StatusSuccess);
  ASSERT_EQ(r.shutdown, StatusSuccess);
  mp4test::Movie m;
  std::string error;
  ASSERT_TRUE(mp4test::ReadMovie(r.file, &m, &error)) << error;
  ASSERT_EQ(m.tracks[0].size(), 3u);
  EXPECT_EQ(m.tracks[0][1].dts, int64_t(UINT32_MAX));
  // The third decoding time is the sum of two limited durations, 8589934590, which itself needs
  // more than 32 bits. The cast comes before the multiplication so the expected value does not
  // wrap.
  EXPECT_EQ(m.tracks[0][2].dts, 2 * int64_t(UINT32_MAX));
}

// With no samples at all the file still has its three top-level boxes, and the mdat is its bare
// 8-byte header. The size estimate must match the movie box here too.
TEST(Hollicrest, EmptyMovie) {
  const Result r = Mux({Mpeg2Video(0), MpegAudio(0)}, Mp4TempFileMode);
  ASSERT_EQ(r.shutdown, StatusSuccess);
  mp4test::Movie m;
  std::string error;
  ASSERT_TRUE(mp4test::ReadMovie(r.file, &m, &error)) << error;
  ASSERT_EQ(m.top.size(), 3u);
  EXPECT_EQ(m.top[0].type, "ftyp");
  EXPECT_EQ(m.top[1].type, "moov");
  EXPECT_EQ(m.top[2].type, "mdat");
  EXPECT_EQ(m.top[2].size, 8u);
  EXPECT_EQ(m.top[1].size, r.estimate);
  for (const auto& t : m.tracks) EXPECT_TRUE(t.empty());
}

// Joins NAL units into a byte stream, each behind a 4-byte start code.
Bytes AnnexB(std::initializer_list<Bytes> nals) {
  Bytes out;
  for (const Bytes& n : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// The low five bits of the first byte give the NAL type: 0x67 SPS, 0x68 PPS, 0x09 delimiter, 0x65
// IDR slice, 0x41 non-IDR slice. Delimiters and parameter sets are taken out of the samples. The
// third unit has nothing else, so five units give four samples and no empty one.
TEST(Hollicrest, H264ParameterSetsOnlyUnitIsDroppedAndTheTrackGoesOn) {
  const Bytes sps = {0x67, 0x4D, 0x40, 0x1E, 0xAB, 0x40};
  const Bytes pps = {0x68, 0xEE, 0x3C, 0x80};
  const Bytes aud = {0x09, 0xF0};
  const Bytes idr = {0x65, 0x88, 0x80, 0x10};
  const Bytes p = {0x41, 0x9A, 0x20, 0x10};
  TrackSpec v;
  v.streamCode = 384;
  const std::vector<Bytes> units = {AnnexB({aud, sps, pps, idr}), AnnexB({aud, p}), AnnexB({sps, pps}),
                                    AnnexB({aud, p}), AnnexB({aud, sps, pps, idr})};
  for (size_t i = 0; i < units.size(); ++i) {
    Unit u;
    u.bytes = units[i];
    u.pts = double(i) / 25;
    v.units.push_back(u);
  }
  for (int32_t flags : {0, int32_t(Mp4TempFileMode)}) {
    const Result r = Mux({v}, flags);
    ASSERT_EQ(r.feed, StatusSuccess);
    ASSERT_EQ(r.shutdown, StatusSuccess);
    mp4test::Movie m;
    std::string error;
    ASSERT_TRUE(mp4test::ReadMovie(r.file, &m, &error)) << error;
    ASSERT_EQ(m.tracks[0].size(), 4u);
    const std::vector<Bytes> expect = {idr, p, p, idr};
    for (size_t i = 0; i < 4; ++i) {
      // The start code is replaced by a 4-byte big-endian length: the IDR slice is stored as 00 00
      // 00 04 65 88 80 10. The units here are a few bytes long, so the upper three length bytes
      // are zero.
      Bytes lp = {0, 0, 0, uint8_t(expect[i].size())};
      lp.insert(lp.end(), expect[i].begin(), expect[i].end());
      EXPECT_EQ(r.file.substr(m.tracks[0][i].offset, m.tracks[0][i].size), std::string(lp.begin(), lp.end()));
      EXPECT_EQ(m.tracks[0][i].sync, i == 0 || i == 3);
    }
    const size_t avcc = r.file.find("avcC");
    // The record begins 4 bytes after the type with its version, followed by profile,
    // compatibility flags and level. That puts the profile at +5 and the level at +7.
    ASSERT_NE(avcc, std::string::npos);
    EXPECT_EQ(uint8_t(r.file[avcc + 5]), 0x4D);  // profile from the SPS
    EXPECT_EQ(uint8_t(r.file[avcc + 7]), 0x1E);  // level
  }
}

Bytes Adts(size_t payload, int index, int channels, bool crc) {
  // The 13-bit length in the header counts the header itself: 7 bytes, or 9 with the checksum. A
  // payload of 10 without checksum gives 17, which is spread over three bytes as 0 in the low bits
  // of byte 3, 2 in byte 4 and 1 in the top bits of byte 5.
  const size_t length = payload + (crc ? 9 : 7);
  Bytes b = {0xFF, uint8_t(crc ? 0xF0 : 0xF1), uint8_t((1 << 6) | (index << 2) | (channels >> 2)),
             uint8_t(((channels & 3) << 6) | (length >> 11)), uint8_t(length >> 3),
             uint8_t(((length & 7) << 5) | 0x1F), 0xFC};
  // The checksum is a fixed pair of bytes, not computed from the frame, so these frames suit code
  // that skips the checksum and not code that verifies it.
  if (crc) b.insert(b.end(), {0xAB, 0xCD});
  // The payload opens with 0x21. Its first three bits are 001, which is not a
  // program_config_element, and the byte cannot be taken for the 0xFF of a sync word.
  for (size_t i = 0; i < payload; ++i) b.push_back(uint8_t(0x21 + i));
  return b;
}

TEST(Hollicrest, AacConfigurationCapture) {
  // config is the expected two-byte AudioSpecificConfig. 0x12 0x10 reads as 00010 0100 0010:
  // object type 2, frequency index 4 (44.1 kHz), channel configuration 2. entryRate is the integer
  // part of the rate in the sample entry; 96000 does not fit its 16 bits and must give 0, not the
  // 30464 that its low bits would leave.
  struct Case {
    const char* name;
    std::vector<Bytes> frames;
    int32_t formatRate;
    int written;
    Bytes config;
    uint32_t entryRate;
  } cases[] = {
      {"adts 44.1 kHz stereo", {Adts(10, 4, 2, false), Adts(11, 4, 2, true), Adts(12, 4, 2, false)}, 44100, 3,
       {0x12, 0x10}, 44100},
      // A rate above 65535 does not wrap in the 16.16 field.
      {"adts 96 kHz", {Adts(10, 0, 2, false), Adts(10, 0, 2, false)}, 96000, 2, {0x10, 0x10}, 0},
      // A first frame without a header: the configuration comes from the format.
      {"raw first frame", {{0x21, 0x22, 0x23}, Adts(10, 3, 2, false)}, 48000, 2, {0x11, 0x90}, 48000},
      // A header whose length overruns the frame: that frame is dropped.
      {"bad length", {Adts(10, 4, 2, false), [] {
                        Bytes b = Adts(10, 4, 2, false);
                        // The header announces 17 bytes but 12 remain, so the frame cannot be
                        // complete. Of the three submitted frames two are written.
                        b.resize(12);
                        return b;
                      }(),
                      Adts(10, 4, 2, false)},
       44100, 2, {0x12, 0x10}, 44100},
  };
  for (const Case& c : cases) {
    TrackSpec a;
    a.video = false;
    a.streamCode = 2048;
    a.sampleRate = c.formatRate;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      Unit u;
      u.bytes = c.frames[i];
      u.pts = double(i) * 1024 / c.formatRate;
      a.units.push_back(u);
    }
    const Result r = Mux({a}, Mp4TempFileMode);
    ASSERT_EQ(r.shutdown, StatusSuccess) << c.name;
    mp4test::Movie m;
    std::string error;
    ASSERT_TRUE(mp4test::ReadMovie(r.file, &m, &error)) << error;
    ASSERT_EQ(int(m.tracks[0].size()), c.written) << c.name;
    // A stored sample starting with 0xFF would mean that the ADTS header was left in, since the
    // payloads here start with 0x21.
    for (const mp4test::Sample& s : m.tracks[0]) EXPECT_NE(uint8_t(r.file[s.offset]), 0xFF) << c.name;
    const size_t esds = r.file.find("esds");
    ASSERT_NE(esds, std::string::npos);
    // Offsets from the type: 4 for the type, 4 for version and flags, 5 for the ES descriptor tag
    // with a 4-byte length, 3 for its id and flags, 5 for the decoder configuration tag and
    // length, 13 for its fixed fields. The next byte is the tag 0x05, and the configuration
    // follows that tag and its 4 length bytes.
    const size_t dsi = esds + 4 + 4 + 5 + 3 + 5 + 13;
    ASSERT_EQ(uint8_t(r.file[dsi]), 0x05) << c.name;
    EXPECT_EQ(r.file.substr(dsi + 5, c.config.size()), std::string(c.config.begin(), c.config.end())) << c.name;
    // From the type of the sample entry, the channel count is at +20, the bits per sample at +22
    // and the 16.16 sample rate at +28, so the shift by 16 leaves whole hertz.
    const size_t mp4a = r.file.find("mp4a");
    EXPECT_EQ(mp4test::BE32(r.file, mp4a + 28) >> 16, c.entryRate) << c.name;
  }
}

// The decoder specific information of the track's esds.
Bytes DecoderSpecificInfo(const std::string& file) {
  const size_t esds = file.find("esds");
  if (esds == std::string::npos) return {};
  const size_t dsi = esds + 4 + 4 + 5 + 3 + 5 + 13;
  if (uint8_t(file[dsi]) != 0x05) return {};
  // Only the last of the four length bytes is read, which is enough for information shorter than
  // 128 bytes. An empty result means that the box or the tag was not found, and callers have to
  // check for it.
  const uint32_t n = uint8_t(file[dsi + 4]);
  return Bytes(file.begin() + long(dsi + 5), file.begin() + long(dsi + 5 + n));
}

// Each unit carries two ADTS frames, the second with a checksum, so four units give eight samples,
// each without its 7 or 9 header bytes.
TEST(Hollicrest, EveryAdtsFrameOfASampleBecomesASample) {
  TrackSpec a;
  a.video = false;
  a.streamCode = 2048;
  a.sampleRate = 44100;
  std::vector<Bytes> frames;
  for (int i = 0; i < 4; ++i) {
    Unit u;
    for (int k = 0; k < 2; ++k) {
      // The payload sizes run from 20 to 27 without repeating, so a frame swapped with another or
      // cut at the wrong place shows up in the comparison.
      frames.push_back(Adts(size_t(20 + 2 * i + k), 4, 2, k == 1));
      u.bytes.insert(u.bytes.end(), frames.back().begin(), frames.back().end());
    }
    u.pts = i * 2048.0 / 44100;
    a.units.push_back(u);
  }
  const Result r = Mux({a}, Mp4TempFileMode);
  ASSERT_EQ(r.feed, StatusSuccess);
  ASSERT_EQ(r.shutdown, StatusSuccess);
  mp4test::Movie m;
  std::string error;
  ASSERT_TRUE(mp4test::ReadMovie(r.file, &m, &error)) << error;
  ASSERT_EQ(m.tracks[0].size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    const size_t header = i % 2 ? 9 : 7;
    EXPECT_EQ(r.file.substr(m.tracks[0][i].offset, m.tracks[0][i].size),
              std::string(frames[i].begin() + long(header), frames[i].end()))
        << i;
    // Just the first frame of a unit has a stamp of its own; the second must come 1024 samples
    // later. At 44.1 kHz that is 1114.56 units, stored as 1115.
    EXPECT_EQ(m.tracks[0][i].dts, Units(i * 1024.0 / 44100)) << i;
  }
}

// ADTS with channel configuration 0 whose raw data opens with a
// program_config_element: one front pair, one back single element, one LFE.
Bytes AdtsWithElementList() {
  BitState w;
  std::vector<uint8_t> buffer(32);
  StartBitWriter(&w, buffer.data(), buffer.data() + buffer.size());
  PutCachedBits(&w, 5, 3);  // ID_PCE
  // Value and width of each field in order: tag, profile, frequency index 4, the element counts
  // (one front, no side, one back, one LFE, no data or coupling), three absent mixdowns, then the
  // elements themselves. The front element is marked as a pair, which makes 2 + 1 + 1 = 4
  // channels.
  const uint32_t fields[][2] = {{0, 4}, {1, 2}, {4, 4}, {1, 4}, {0, 4}, {1, 4}, {1, 2}, {0, 3}, {0, 4},
                                {0, 1}, {0, 1}, {0, 1}, {1, 1}, {0, 4}, {0, 1}, {1, 4}, {2, 4}};
  for (const auto& f : fields) PutCachedBits(&w, f[0], int(f[1]));
  // The comment length must start on a byte boundary. The 3-bit element id and 48 bits of fields
  // make 51, so 5 bits of padding lead to 56, and the comment byte completes 8 bytes. The 7-byte
  // header in front does not change the alignment.
  if (BitPosition(&w) % 8) PutCachedBits(&w, 0, int(8 - BitPosition(&w) % 8));
  PutCachedBits(&w, 0, 8);  // no comment
  FlushBitWriter(&w);
  Bytes raw(buffer.begin(), buffer.begin() + BitWriterByteCount(&w));
  raw.insert(raw.end(), {0xE0, 0x11, 0x22});  // an END element and filler
  // Adts is called with the right length so that its header is correct, and its filler payload is
  // then overwritten with the raw data from byte 7 on.
  Bytes b = Adts(raw.size(), 4, 0, false);
  std::copy(raw.begin(), raw.end(), b.begin() + 7);
  return b;
}

TEST(Hollicrest, AacWithoutAStandardDescriptionIsDescribedFromWhatIsKnown) {
  // rate and channels are what the written configuration must say after being parsed, whichever
  // way it encodes them. elementList tells whether the channels have to be described by elements
  // instead of by a channel configuration.
  struct Case {
    const char* name;
    Bytes first;
    int32_t formatRate, formatChannels;
    uint32_t rate;  // of the written configuration
    int32_t channels;
    bool elementList;
  } cases[] = {
      {"channel configuration 0 with an element list", AdtsWithElementList(), 44100, 2, 44100, 4, true},
      {"channel configuration 0, channels from the format", Adts(10, 4, 0, false), 44100, 6, 44100, 6, false},
      {"raw first frame at a rate outside the table", {0x21, 0x22, 0x23}, 50000, 2, 50000, 2, false},
      {"reserved frequency index, rate from the format", Adts(10, 13, 2, false), 37800, 2, 37800, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackSpec a;
    a.video = false;
    a.streamCode = 2048;
    a.sampleRate = c.formatRate;
    a.channels = c.formatChannels;
    for (int i = 0; i < 3; ++i) {
      Unit u;
      // The same frame is submitted three times, so any frame that was dropped would show in the
      // sample count.
      u.bytes = c.first;
      u.pts = i * 1024.0 / c.formatRate;
      a.units.push_back(u);
    }
    const Result r = Mux({a}, Mp4TempFileMode);
    ASSERT_EQ(r.feed, StatusSuccess);
    ASSERT_EQ(r.shutdown, StatusSuccess);
    mp4test::Movie m;
    std::string error;
    ASSERT_TRUE(mp4test::ReadMovie(r.file, &m, &error)) << error;
    EXPECT_EQ(m.tracks[0].size(), 3u);
    const Bytes dsi = DecoderSpecificInfo(r.file);
    ASSERT_FALSE(dsi.empty());
    AudioSpecificConfigRecord config;
    BitState reader;
    StartBitReader(&reader, dsi.data(), dsi.data() + dsi.size());
    // Reading the configuration back with the parser checks its meaning, not one particular byte
    // pattern. This matters for 50000 and 37800 Hz, which have no entry in the standard frequency
    // table.
    ASSERT_EQ(ReadAudioSpecificConfig(&config, &reader), 0);
    EXPECT_EQ(config.objectType, 2);
    EXPECT_EQ(AacSamplingFrequency(config, false), c.rate);
    EXPECT_EQ(AacChannelCount(config), c.channels);
    EXPECT_EQ(config.channelConfiguration == 0, c.elementList);
    const size_t mp4a = r.file.find("mp4a");
    // One 32-bit read covers the channel count and the 16 bits per sample: four channels give
    // 0x00040010. The count must be the one the configuration describes, not the 2 that the format
    // stated in the first case.
    EXPECT_EQ(mp4test::BE32(r.file, mp4a + 20), uint32_t(c.channels) << 16 | 16u);
  }
}

// The refusal shows up in the status of the submissions, while Shutdown still succeeds and the
// file holds one complete video track.
TEST(Hollicrest, AnAacTrackThatCannotBeDescribedIsRefusedAndTheOthersAreWritten) {
  TrackSpec a;
  a.video = false;
  a.streamCode = 2048;
  a.sampleRate = 44100;
  a.channels = 7;  // no channel configuration for seven channels, and no element list
  for (int i = 0; i < 20; ++i) {
    Unit u;
    u.bytes = Adts(10, 4, 0, false);
    u.pts = i * 1024.0 / 44100;
    a.units.push_back(u);
  }
  const std::vector<TrackSpec> specs = {Mpeg2Video(12), a};
  const Result r = Mux(specs, Mp4TempFileMode);
  EXPECT_EQ(r.feed, StatusCannotHandle);
  EXPECT_EQ(r.shutdown, StatusSuccess);
  mp4test::Movie m;
  std::string error;
  ASSERT_TRUE(mp4test::ReadMovie(r.file, &m, &error)) << error;
  ASSERT_EQ(m.tracks.size(), 1u);
  EXPECT_EQ(m.tracks[0].size(), 12u);
  // The estimate must leave out the refused track as well; otherwise it would exceed the movie box
  // actually written.
  EXPECT_EQ(r.estimate, r.moov);
  EXPECT_EQ(r.file.find("mp4a"), std::string::npos);
}

TEST(Hollicrest, FragmentedEditListRunsToTheEnd) {
  for (int32_t flags : {int32_t(Mp4TempFileMode), int32_t(Mp4FragmentByCount)}) {
    const Result r = Mux({Mpeg2Video(60)}, flags);
    ASSERT_EQ(r.shutdown, StatusSuccess);
    mp4test::Movie m;
    std::string error;
    ASSERT_TRUE(mp4test::ReadMovie(r.file, &m, &error)) << error;
    ASSERT_EQ(m.tracks[0].size(), 60u);
    const size_t elst = r.file.find("elst");
    ASSERT_NE(elst, std::string::npos);
    // The edit covers every picture (the first shown is at 1920), also when
    // the movie box was written before the later fragments.
    if (flags == Mp4FragmentByCount) {
      EXPECT_GT(r.fragments, 1u);
      // Version 1 of the box has 64-bit fields, with the duration at +12 and the media time at +20
      // from the type; version 0 has 32-bit fields at +12 and +16. The expected duration is 60 *
      // 1920 = 115200 in both layouts.
      EXPECT_EQ(r.file[elst + 4], 1);
      EXPECT_EQ(mp4test::BE64(r.file, elst + 12), 60u * 1920);
      EXPECT_EQ(mp4test::BE64(r.file, elst + 20), 1920u);
    } else {
      EXPECT_EQ(mp4test::BE32(r.file, elst + 12), 60u * 1920);
      EXPECT_EQ(mp4test::BE32(r.file, elst + 16), 1920u);
    }
  }
}

// A stream cut at a group of pictures: its first picture decoded (I, shown
// at 0.12 s) is followed by two B pictures shown before it. In an open group
// they refer to a picture the file does not have, so presentation begins with
// the I picture (a player finds a key frame where the edit starts); in a
// closed group they decode and presentation begins with them.
TEST(Hollicrest, AnOpenFirstGroupIsShownFromItsFirstDecodedPicture) {
  struct Case {
    const char* name;
    uint8_t gopFlags;  // last byte of the group header: closed_gop is 0x40
    uint32_t mediaTime, shown;  // where the edit starts in the track, and how long it lasts
  } const cases[] = {{"open", 0x00, 5760, 4 * 1920}, {"closed", 0x40, 1920, 6 * 1920}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackSpec t;
    const double f = 1.0 / 25;
    const int types[] = {1, 3, 3, 2, 3, 3};
    const int shown[] = {2, 0, 1, 5, 3, 4};
    for (int i = 0; i < 6; ++i) {
      Unit u;
      // Only the first unit has a group header, and the flags in its last byte are the one
      // difference between the two cases.
      if (i == 0) u.bytes = {0, 0, 1, 0xB8, 0, 8, 0, c.gopFlags};
      const Bytes picture = {0, 0, 1, 0, uint8_t(shown[i] >> 2), uint8_t((shown[i] << 6) | (types[i] << 3)), 0xFF,
                             0xF8};
      u.bytes.insert(u.bytes.end(), picture.begin(), picture.end());
      // The filler repeats a single byte value, so it cannot form a start code inside the unit.
      u.bytes.resize(u.bytes.size() + 300, uint8_t(i));
      u.dts = i * f;
      u.pts = (shown[i] + 1) * f;
      t.units.push_back(u);
    }
    for (int32_t flags : {0, int32_t(Mp4TempFileMode)}) {
      const Result r = Mux({t}, flags);
      ASSERT_EQ(r.shutdown, StatusSuccess);
      const size_t elst = r.file.find("elst");
      ASSERT_NE(elst, std::string::npos);
      EXPECT_EQ(mp4test::BE32(r.file, elst + 16), c.mediaTime) << flags;
      EXPECT_EQ(mp4test::BE32(r.file, elst + 12), c.shown) << flags;
    }
  }
}

TEST(Hollicrest, Mpeg2ObjectTypeFromTheStreamAndUndeterminedLanguage) {
  // The profile is in bits 4 to 6: 0x48 has profile 4 (Main) and maps to 0x61, 0x58 has 5 (Simple)
  // and maps to 0x60. Values with the top bit set are the 4:2:2 profile, 0x65 at either level.
  struct Case {
    uint8_t profileAndLevel;
    uint8_t expected;
  } cases[] = {{0x58, 0x60}, {0x48, 0x61}, {0x38, 0x62}, {0x26, 0x63}, {0x14, 0x64}, {0x85, 0x65}, {0x82, 0x65}};
  for (const Case& c : cases) {
    TrackSpec v = Mpeg2Video(3);
    // A sequence header and extension in front of the first picture.
    Bytes head = {0, 0, 1, 0xB3, 0x14, 0x00, 0xF0, 0x13, 0xFF, 0xFF, 0xE0, 0x18,
                  0, 0, 1, 0xB5, uint8_t(0x10 | (c.profileAndLevel >> 4)), uint8_t(c.profileAndLevel << 4), 0x0A,
                  0x00, 0x00, 0x01};
    head.insert(head.end(), v.units[0].bytes.begin(), v.units[0].bytes.end());
    v.units[0].bytes = head;
    const Result r = Mux({v}, Mp4TempFileMode);
    ASSERT_EQ(r.shutdown, StatusSuccess);
    const size_t esds = r.file.find("esds");
    ASSERT_NE(esds, std::string::npos);
    // This is the first byte of the decoder configuration fields, 21 bytes after the type of the
    // box.
    EXPECT_EQ(uint8_t(r.file[esds + 4 + 4 + 5 + 3 + 5]), c.expected) << int(c.profileAndLevel);
    const size_t mdhd = r.file.find("mdhd");
    // The language code packs three letters into 5 bits each, counted from 0x60: u = 21, n = 14, d
    // = 4 give 0x55C4. It sits in the upper half of the last 32-bit word of the version 0 box.
    EXPECT_EQ(mp4test::BE32(r.file, mdhd + 24) >> 16, 0x55C4u);  // "und"
  }
}

TEST(Hollicrest, ConfigurationFromTheFirstSample) {
  const Bytes headers = {0, 0, 1, 0xB0, 0x01, 0, 0, 1, 0xB5, 0x09, 0, 0, 1, 0x20, 0x08, 0xC8};
  const Bytes vop = {0, 0, 1, 0xB6, 0x10, 0x60, 0x51};
  // A record with empty lists of parameter sets. The low two bits of 0xFF announce 4-byte lengths,
  // which agrees with the 00 00 00 02 in front of the sample in the pass-through case.
  const Bytes avcc = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE0, 0};
  struct Case {
    const char* name;
    bool video;
    uint32_t streamCode;
    int32_t flags;
    std::vector<Bytes> units;
    Bytes config;
    std::vector<Bytes> written;
  } cases[] = {
      // MPEG-4 visual: the headers in front of the first VOP become the
      // configuration; the first sample starts at the VOP.
      {"mpeg-4 visual", true, 20, 0, {[&] {
         Bytes b = headers;
         b.insert(b.end(), vop.begin(), vop.end());
         return b;
       }(), vop}, headers, {vop, vop}},
      // Passed through: the whole first unit is the configuration and is not written.
      {"mpeg-4 visual passed through", true, 20, Mp4PassH264, {headers, vop}, headers, {vop}},
      {"h264 passed through", true, 384, Mp4PassH264, {avcc, {0, 0, 0, 2, 0x65, 0x88}}, avcc,
       {{0, 0, 0, 2, 0x65, 0x88}}},
      {"raw aac", false, 2048, Mp4PassAac, {{0x12, 0x10}, {0x21, 0x1A}}, {0x12, 0x10}, {{0x21, 0x1A}}},
  };
  for (const Case& c : cases) {
    TrackSpec t;
    t.video = c.video;
    t.streamCode = c.streamCode;
    for (size_t i = 0; i < c.units.size(); ++i) {
      Unit u;
      u.bytes = c.units[i];
      u.pts = double(i) / 25;
      t.units.push_back(u);
    }
    // The temporary file layout puts the movie box in front of the media data, which the position
    // check at the end of the loop relies on.
    const Result r = Mux({t}, c.flags | Mp4TempFileMode);
    ASSERT_EQ(r.shutdown, StatusSuccess) << c.name;
    mp4test::Movie m;
    std::string error;
    ASSERT_TRUE(mp4test::ReadMovie(r.file, &m, &error)) << error;
    ASSERT_EQ(m.tracks[0].size(), c.written.size()) << c.name;
    for (size_t i = 0; i < c.written.size(); ++i) {
      EXPECT_EQ(r.file.substr(m.tracks[0][i].offset, m.tracks[0][i].size),
                std::string(c.written[i].begin(), c.written[i].end()))
          << c.name;
    }
    const std::string config(c.config.begin(), c.config.end());
    const size_t at = r.file.find(config);
    ASSERT_NE(at, std::string::npos) << c.name;
    EXPECT_LT(at, r.file.find("mdat")) << c.name;  // inside the movie box
  }
}

// The limit is the number of bytes the stream accepts before it fails. The media comes to 23680
// bytes of video and 34560 of audio, 58240 in all, so a limit of 40000 is hit in the middle of the
// direct layout's media data.
TEST(Hollicrest, WriteFailuresReachTheCallerAndTemporaryFilesClose) {
  const std::vector<TrackSpec> specs = {Mpeg2Video(40), MpegAudio(60)};
  struct Case {
    const char* name;
    int32_t flags;
    uint64_t limit;
  } cases[] = {{"direct, early", 0, 100},
               {"direct, late", 0, 40000},
               {"temporary file, at the copy", Mp4TempFileMode, 5000},
               {"fragments", Mp4FragmentByCount, 20000}};
  // Taken before any run. Mux destroys its muxer and writer on return, so a higher count
  // afterwards means that a temporary file was left open.
  const int before = OpenDescriptors();
  for (const Case& c : cases) {
    const Result r = Mux(specs, c.flags, 0, 0, c.limit);
    EXPECT_TRUE(r.feed != StatusSuccess || r.shutdown != StatusSuccess) << c.name;
    // Shutdown has to fail even when feeding has already reported the error, so that a caller who
    // checks just the last status still learns that the file is incomplete.
    EXPECT_NE(r.shutdown, StatusSuccess) << c.name;
    EXPECT_EQ(OpenDescriptors(), before) << c.name;
  }
}

// Inodes of the open regular files that have no name (temporary files).
std::set<ino_t> NamelessFiles() {
  // A temporary file that was unlinked while open has a link count of zero. Descriptors from 1024
  // up are not looked at, and a set counts a file once even when several descriptors refer to it.
  std::set<ino_t> r;
  for (int fd = 0; fd < 1024; ++fd) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0) r.insert(st.st_ino);
  }
  return r;
}

TEST(Hollicrest, FragmentCutsCreateNoFilesAndReuseTheTracksMedia) {
  const TrackSpec video = Mpeg2Video(72);
  const TrackSpec audio = MpegAudio(130);
  for (uint32_t size : {0u, 200000u}) {  // segments that fit in memory, and larger ones
    SCOPED_TRACE(size);
    mp4test::TwoTrackMux f(size + 2000, 1000, 4, Mp4FragmentByCount);
    Hollicrest mux;
    ASSERT_EQ(mux.Setup(&f.params), StatusSuccess);
    // Taken after Setup, so the files counted later are those opened while samples come in.
    const std::set<ino_t> before = NamelessFiles();
    std::set<ino_t> seen;
    size_t a = 0;
    for (size_t v = 0; v < video.units.size(); ++v) {
      Bytes picture = video.units[v].bytes;
      picture.resize(picture.size() + size, 0x5A);
      // Audio due at or before the picture's decoding time goes first. The last picture is decoded
      // at 2.84 s, so 119 of the 130 audio frames are submitted; the final check therefore
      // compares with a and not with the length of the audio stream.
      for (; a < audio.units.size() && audio.units[a].pts <= video.units[v].dts; ++a) {
        Bytes frame = audio.units[a].bytes;
        MediaData m;
        ASSERT_EQ(StatusSuccess, m.AttachBuffer(frame.data(), uint32_t(frame.size())));
        ASSERT_EQ(StatusSuccess, m.SetDataLength(uint32_t(frame.size())));
        m.SetTimeRange(audio.units[a].pts, audio.units[a].pts + 0.024);
        ASSERT_EQ(mux.SubmitSample(&m, 1), StatusSuccess);
      }
      MediaData m;
      ASSERT_EQ(StatusSuccess, m.AttachBuffer(picture.data(), uint32_t(picture.size())));
      ASSERT_EQ(StatusSuccess, m.SetDataLength(uint32_t(picture.size())));
      m.SetTimeRange(video.units[v].pts, video.units[v].pts + 0.04);
      m.SetAuxTimeRange(video.units[v].dts, video.units[v].dts + 0.04);
      ASSERT_EQ(mux.SubmitSample(&m, 0), StatusSuccess);
      // Looking after each picture also catches files that exist for a short time, which a single
      // look at the end would miss.
      for (ino_t i : NamelessFiles()) {
        if (!before.count(i)) seen.insert(i);
      }
    }
    for (int t = 0; t < 2; ++t) ASSERT_EQ(mux.EndTrack(t), StatusSuccess);
    ASSERT_EQ(mux.Shutdown(), StatusSuccess);
    EXPECT_GE(mux.FragmentsWritten(), 4u);
    // Small segments stay in memory; large ones spill to one file per track
    // (and one for the first segment), each kept for every later segment.
    EXPECT_LE(seen.size(), size ? 3u : 0u);
    mp4test::Movie movie;
    std::string error;
    ASSERT_TRUE(mp4test::ReadMovie(f.control->Contents(), &movie, &error)) << error;
    EXPECT_EQ(movie.tracks[0].size(), video.units.size());
    EXPECT_EQ(movie.tracks[1].size(), a);
  }
}

// Follows the growth of the output in the direct layout to see when each sample is written.
// Samples are 100 bytes of one letter, so both their number and their order can be read from the
// contents.
TEST(Hollicrest, InterleavesByTimeAndWaitsForAnEmptyTrackUntilDrained) {
  mp4test::TwoTrackMux f(256, 256, 8, 0);
  vav::com::MemoryStream* control = f.control;
  Hollicrest mux;
  ASSERT_EQ(mux.Setup(&f.params), StatusSuccess);
  auto submit = [&](int track, double t, uint8_t tag) {
    Bytes b(100, tag);
    MediaData m;
    EXPECT_EQ(StatusSuccess, m.AttachBuffer(b.data(), uint32_t(b.size())));
    EXPECT_EQ(StatusSuccess, m.SetDataLength(uint32_t(b.size())));
    m.SetTimeRange(t, t + 0.04);
    return mux.SubmitSample(&m, track);
  };
  // Video at 0 and 0.04 while audio has nothing: video 0 goes (equal latest
  // times: the lower index first), then the empty audio queue stops the step.
  ASSERT_EQ(submit(0, 0.0, 'v'), StatusSuccess);
  ASSERT_EQ(submit(0, 0.04, 'w'), StatusSuccess);
  ASSERT_EQ(submit(0, 0.08, 'x'), StatusSuccess);
  // 24 bytes of ftyp, then 8 of wide and 8 of the mdat header. After three video samples 'v' and
  // 'w' are written and 'x' is held back.
  const size_t header = 24 + 16;
  EXPECT_EQ(control->Contents().size(), header + 200);
  ASSERT_EQ(submit(1, 0.0, 'a'), StatusSuccess);
  // The audio sample is written on arrival, but 'x' still waits because the audio queue is empty
  // again.
  EXPECT_EQ(control->Contents().size(), header + 300);
  EXPECT_EQ(control->Contents().substr(header, 300), std::string(100, 'v') + std::string(100, 'w') + std::string(100, 'a'));
  // Only draining lets the video continue past the silent audio track.
  ASSERT_EQ(mux.EndTrack(0), StatusSuccess);
  // Ending the video track does not release 'x': the track being waited for is the audio track,
  // which is still open.
  EXPECT_EQ(control->Contents().size(), header + 300);
  ASSERT_EQ(mux.DrainAll(), StatusSuccess);
  EXPECT_EQ(control->Contents().size(), header + 400);
  ASSERT_EQ(mux.Shutdown(), StatusSuccess);
}

// Keeps only the bytes written below 64 and at or above `keepFrom`, so a file
// beyond 4 GiB can be written without holding it.
class SparseWriter : public KLD::DataWriter {
 public:
  // keepFrom is an absolute file position, and byte 0 of tail corresponds to it. The caller must
  // know where the part it wants to inspect begins.
  explicit SparseWriter(uint64_t keepFrom) : keepFrom_(keepFrom) {}
  eVAV_Status Setup(IStream*) override { return StatusSuccess; }
  eVAV_Status Shutdown() override { return StatusSuccess; }
  eVAV_Status Rewind() override {
    position_ = 0;
    return StatusSuccess;
  }
  eVAV_Status WriteBytes(const void* data, int* size) override {
    const auto* p = static_cast<const uint8_t*>(data);
    for (int i = 0; i < *size; ++i, ++position_) {
      // Bytes are stored by position, so when the muxer seeks back to fill in a size, head holds
      // the later value.
      if (position_ < 64) head[position_] = p[i];
      if (position_ >= keepFrom_) {
        if (tail.size() < position_ - keepFrom_ + 1) tail.resize(position_ - keepFrom_ + 1);
        tail[position_ - keepFrom_] = p[i];
      }
      // Jumps over the bytes that are not kept, which makes a gigabyte of media cheap. The skip is
      // one less than the distance because the loop increment adds the last step: at position 64
      // with 1000 bytes left and keepFrom_ far away, 999 are skipped and the increment ends the
      // call at 1064. Taking the smaller distance makes the jump land on keepFrom_ and not past
      // it.
      if (position_ >= 64 && position_ < keepFrom_ && *size - i > 1) {
        const uint64_t skip = std::min<uint64_t>(keepFrom_ - position_, uint64_t(*size - i)) - 1;
        position_ += skip;
        i += int(skip);
      }
    }
    return StatusSuccess;
  }
  // The position is put together from two 32-bit halves, and a null high means zero. The last
  // argument is ignored, so the offset is taken as absolute.
  eVAV_Status SeekTo(uint32_t low, const int32_t* high, int) override {
    position_ = (uint64_t(high ? uint32_t(*high) : 0u) << 32) | low;
    return StatusSuccess;
  }
  eVAV_Status Tell(uint32_t* low, uint32_t* high) override {
    *low = uint32_t(position_);
    *high = uint32_t(position_ >> 32);
    return StatusSuccess;
  }
  uint8_t head[64] = {};
  std::string tail;

 private:
  uint64_t keepFrom_;
  uint64_t position_ = 0;
};

TEST(Hollicrest, FilesBeyondFourGigabytesUse64BitOffsetsAndSizes) {
  // 4100 pictures of 1 MiB are 4299161600 bytes, just above the 4294967296 that 32 bits can
  // address.
  constexpr uint32_t kSize = 1 << 20;
  constexpr int kPictures = 4100;  // 4.3e9 bytes of media
  const uint64_t payload = uint64_t(kSize) * kPictures;
  // The media starts at 40, after 24 bytes of ftyp and 16 of header, so tail begins exactly at the
  // movie box.
  SparseWriter writer(40 + payload);
  VideoStreamFormat v{};
  v.frameRate = 25;
  v.streamCode = 18;
  MuxerTrackRecord record;
  record.trackType = MuxerTrackVideo;
  record.format = &v;
  record.bufferParams.preferredInputSize = kSize;
  record.bufferParams.sampleCount = 2;
  MuxerParams params;
  params.trackCount = 1;
  params.tracks = &record;
  params.dataWriter = &writer;
  Hollicrest mux;
  ASSERT_EQ(mux.Setup(&params), StatusSuccess);
  Bytes picture(kSize, 0x55);
  const uint8_t header[6] = {0, 0, 1, 0, 0, 1 << 3};
  std::copy(header, header + 6, picture.begin());
  for (int i = 0; i < kPictures; ++i) {
    MediaData m;
    EXPECT_EQ(StatusSuccess, m.AttachBuffer(picture.data(), kSize));
    EXPECT_EQ(StatusSuccess, m.SetDataLength(kSize));
    m.SetTimeRange(i * 0.04, (i + 1) * 0.04);
    ASSERT_EQ(mux.SubmitSample(&m, 0), StatusSuccess) << i;
  }
  ASSERT_EQ(mux.EndTrack(0), StatusSuccess);
  ASSERT_EQ(mux.Shutdown(), StatusSuccess);
  // ftyp, then a 16-byte mdat header with the 64-bit size.
  const std::string head(reinterpret_cast<const char*>(writer.head), 64);
  // A 32-bit size of 1 says that the real size follows the type as 64 bits. These 16 bytes are the
  // space that wide and a short mdat header fill in a smaller file, so the media offsets stay the
  // same. The explicit length is needed because the literal contains zero bytes.
  EXPECT_EQ(head.substr(24, 8), std::string("\0\0\0\1mdat", 8));
  EXPECT_EQ(mp4test::BE64(head, 32), payload + 16);
  // The movie box follows the media data with 64-bit chunk offsets.
  const std::string& moov = writer.tail;
  ASSERT_EQ(moov.substr(4, 4), "moov");
  // The size field must equal everything kept in tail, so nothing follows the movie box.
  EXPECT_EQ(mp4test::BE32(moov, 0), moov.size());
  const size_t co64 = moov.find("co64");
  ASSERT_NE(co64, std::string::npos);
  EXPECT_EQ(mp4test::BE32(moov, co64 + 8), uint32_t(kPictures));
  // The table has one chunk per picture, with the count at +8 and 8-byte offsets from +12. The
  // last picture starts at 40 + 4298113024, which no longer fits 32 bits.
  EXPECT_EQ(mp4test::BE64(moov, co64 + 12 + 8ull * (kPictures - 1)), 40 + payload - kSize);
}

// A multiplexer base of the standard build, set up without input buffers.
class PlainMuxer : public Muxer {
 public:
  // Does nothing beyond adopting the parameters, so no track has an input buffer and the base
  // class's own answers can be observed.
  eVAV_Status Setup(MuxerParams* params) override { return AdoptParams(params); }
  eVAV_Status DrainAll() override { return StatusSuccess; }
  eVAV_Status PeekTrackTime(int, double*) override { return StatusNoImplementation; }
};

TEST(Hollicrest, TrackInputWithoutItsBufferIsNotReady) {
  // The second track's buffer cannot be built (a ring beyond the largest the
  // queue takes), so Setup stops before it exists.
  mp4test::TwoTrackMux f(256, 0x7FFFFFFF, 8, Mp4TempFileMode);
  Hollicrest mux;
  EXPECT_NE(mux.Setup(&f.params), StatusSuccess);
  PlainMuxer plain;
  // Both muxers get the same parameters, so a difference in their answers does not come from the
  // settings.
  ASSERT_EQ(plain.Setup(&f.params), StatusSuccess);
  Bytes b(16, 1);
  MediaData m;
  ASSERT_EQ(StatusSuccess, m.AttachBuffer(b.data(), uint32_t(b.size())));
  // The MP4 build answers StatusNotReady where the standard one answers StatusNullArgument.
  EXPECT_EQ(mux.AcquireTrackInput(&m, 1), StatusNotReady);
  EXPECT_EQ(plain.AcquireTrackInput(&m, 1), StatusNullArgument);
  ASSERT_EQ(StatusSuccess, m.SetDataLength(16));
  // The qualified call bypasses virtual dispatch and runs the base class's function on the
  // Hollicrest object.
  EXPECT_EQ(mux.Muxer::CommitTrackInput(&m, 1), StatusNotReady);
  EXPECT_EQ(plain.CommitTrackInput(&m, 1), StatusNullArgument);
  EXPECT_EQ(mux.Muxer::EndTrack(1), StatusNotReady);
  EXPECT_EQ(plain.EndTrack(1), StatusNullArgument);
  // Indexes outside the tracks and missing holders answer as before.
  EXPECT_EQ(mux.AcquireTrackInput(&m, 2), StatusInvalidSettings);
  EXPECT_EQ(mux.AcquireTrackInput(nullptr, 0), StatusNullArgument);
  // The first track's buffer was built before Setup failed on the second, so this track still
  // gives out input.
  EXPECT_EQ(mux.AcquireTrackInput(&m, 0), StatusSuccess);
}

// A Setup that fails for want of a writer must leave an object that can still be asked questions,
// shut down successfully and be destroyed.
TEST(Hollicrest, RefusesBadSetup) {
  MuxerParams params;
  std::unique_ptr<Hollicrest> mux(Hollicrest::Create());
  VideoStreamFormat v{};
  MuxerTrackRecord r;
  r.trackType = MuxerTrackVideo;
  r.format = &v;
  params.trackCount = 1;
  params.tracks = &r;
  EXPECT_EQ(mux->Setup(&params), StatusNullArgument);  // no data writer
  double t = 0;
  EXPECT_EQ(mux->PeekTrackTime(0, &t), StatusNoImplementation);
  EXPECT_EQ(mux->Shutdown(), StatusSuccess);
}

}  // namespace
