// The multiplexer base and MPEG2Muxer: defaults, track choice, stream ids,
// PIDs and tables, clocks, and what happens when writes or samples fail.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "mpeg2_mux/mpeg2_muxer.h"
#include "mux_test_util.h"

using namespace VAV;
using m2test::Be16;
using m2test::Be32;
using m2test::VectorWriter;

namespace {

// A base-only multiplexer whose tracks answer fixed times.
class TimesMuxer : public Muxer {
 public:
  eVAV_Status Setup(MuxerParams* p) override { return AdoptParams(p); }
  eVAV_Status DrainAll() override { return StatusSuccess; }
  eVAV_Status PeekTrackTime(int track, double* t) override {
    if (answers[track] != StatusSuccess) return answers[track];
    *t = times[track];
    return StatusSuccess;
  }
  using Muxer::PickEarliestTrack;
  std::map<int, double> times;
  std::map<int, eVAV_Status> answers;
};

struct Tracks {
  std::vector<MuxerTrackRecord> records;
  std::vector<VideoStreamFormat> video;
  std::vector<AudioStreamFormat> audio;
  Tracks() {
    video.reserve(40);
    audio.reserve(40);
  }
  void Video(int32_t code, int32_t bitRate, double fps = 25) {
    VideoStreamFormat v{};
    v.streamCode = static_cast<uint32_t>(code);
    v.bitRate = bitRate;
    v.frameRate = fps;
    video.push_back(v);
    MuxerTrackRecord r;
    r.trackType = MuxerTrackVideo;
    r.format = &video.back();
    r.bufferParams.sampleCount = 20;
    records.push_back(r);
  }
  void Audio(int32_t code, int32_t bitRate, int rate = 48000, int channels = 2, int bits = 16) {
    AudioStreamFormat a{};
    a.streamCode = static_cast<uint32_t>(code);
    a.bitRate = bitRate;
    a.sampleRate = rate;
    a.channels = channels;
    a.bitsPerSample = bits;
    audio.push_back(a);
    MuxerTrackRecord r;
    r.trackType = MuxerTrackAudio;
    r.format = &audio.back();
    r.bufferParams.sampleCount = 20;
    records.push_back(r);
  }
  void Fill(MuxerParams& p, KLD::DataWriter* w, int32_t type) {
    p.systemType = type;
    p.trackCount = static_cast<int32_t>(records.size());
    p.tracks = records.data();
    p.dataWriter = w;
  }
};

eVAV_Status Submit(Muxer& m, int track, const std::vector<uint8_t>& bytes, double start, double end) {
  MediaData d;
  EXPECT_EQ(StatusSuccess, d.AttachBuffer(const_cast<uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size())));
  EXPECT_EQ(StatusSuccess, d.SetDataLength(static_cast<uint32_t>(bytes.size())));
  d.SetTimeRange(start, end);
  return m.SubmitSample(&d, track);
}

std::vector<uint8_t> Bytes(size_t n, uint8_t v = 0x5A) { return std::vector<uint8_t>(n, v); }

TEST(MuxerBase, DefaultsAndRefusals) {
  TimesMuxer m;
  VideoStreamFormat v{};
  AudioStreamFormat a{};
  MuxerTrackRecord recs[3];
  recs[0].trackType = MuxerTrackVideo;
  recs[0].format = &v;
  recs[1].trackType = MuxerTrackAudio;
  recs[1].format = &a;
  recs[2].trackType = MuxerTrackAudio;
  recs[2].format = &a;
  recs[2].bufferParams.preferredOutputSize = 300000;  // a producer with large units
  MuxerParams p;
  p.trackCount = 3;
  p.tracks = recs;
  ASSERT_EQ(m.Setup(&p), StatusSuccess);
  EXPECT_EQ(m.Track(0)->bufferParams.preferredInputSize, 500000u);
  EXPECT_EQ(m.Track(0)->bufferParams.preferredOutputSize, 500000u);
  EXPECT_EQ(m.Track(0)->bufferParams.sampleCount, 5u);
  EXPECT_EQ(m.Track(1)->bufferParams.preferredInputSize, 12500u);
  EXPECT_EQ(m.Track(2)->bufferParams.preferredInputSize, 300000u);
  // The copy is deep.
  EXPECT_NE(m.Track(0)->format, &v);
  EXPECT_EQ(m.FindTrack(MuxerTrackAudio, 1), 2);
  EXPECT_EQ(m.FindTrack(MuxerTrackVideo, 1), -1);
  EXPECT_EQ(m.EndTrack(3), StatusInvalidSettings);

  recs[2].trackType = MuxerTrackPrivate;
  EXPECT_EQ(m.Setup(&p), StatusInvalidSettings);
  recs[2].bufferParams.preferredInputSize = 1000;
  EXPECT_EQ(m.Setup(&p), StatusSuccess);
  recs[1].format = nullptr;
  EXPECT_EQ(m.Setup(&p), StatusNullArgument);
  p.tracks = nullptr;  // a count without records
  EXPECT_EQ(m.Setup(&p), StatusNullArgument);
  EXPECT_EQ(m.TrackCount(), 0);
  p.trackCount = -1;
  EXPECT_EQ(m.Setup(&p), StatusInvalidSettings);
  EXPECT_EQ(m.Setup(nullptr), StatusNullArgument);
}

TEST(MuxerBase, PickEarliestTrack) {
  TimesMuxer m;
  AudioStreamFormat a{};
  MuxerTrackRecord recs[3];
  for (auto& r : recs) {
    r.trackType = MuxerTrackAudio;
    r.format = &a;
  }
  MuxerParams p;
  p.trackCount = 3;
  p.tracks = recs;
  ASSERT_EQ(m.Setup(&p), StatusSuccess);
  struct Row {
    double t0, t1, t2;
    eVAV_Status a1;
    bool final;
    eVAV_Status want;
    int index;
  };
  const Row rows[] = {
      {0.5, 0.5, 0.2, StatusSuccess, false, StatusSuccess, 2},
      {0.5, 0.5, 0.9, StatusSuccess, false, StatusSuccess, 0},
      {0.5, 0.1, 0.9, StatusNeedMoreData, false, StatusNeedMoreData, -1},
      {0.5, 0.1, 0.3, StatusNeedMoreData, true, StatusSuccess, 2},
      {0.5, 0.1, 0.3, StatusStreamFinished, false, StatusSuccess, 2},
  };
  for (const Row& r : rows) {
    m.times = {{0, r.t0}, {1, r.t1}, {2, r.t2}};
    m.answers = {{0, StatusSuccess}, {1, r.a1}, {2, StatusSuccess}};
    int i = -1;
    EXPECT_EQ(m.PickEarliestTrack(&i, r.final), r.want);
    if (r.want == StatusSuccess) {
      EXPECT_EQ(i, r.index);
    }
  }
  m.answers = {{0, StatusStreamFinished}, {1, StatusStreamFinished}, {2, StatusStreamFinished}};
  int i = -1;
  EXPECT_EQ(m.PickEarliestTrack(&i, true), StatusStreamFinished);
}

// Pack-level view of a program stream.
struct Packs {
  std::vector<const uint8_t*> packs;
  bool endCode = false;
  explicit Packs(const std::vector<uint8_t>& b, size_t size = 2048) {
    size_t i = 0;
    for (; i + size <= b.size(); i += size) packs.push_back(b.data() + i);
    endCode = b.size() == i + 4 && Be32(b.data() + i) == 0x000001B9u;
  }
};

TEST(MPEG2Muxer, ProgramStreamIdsRatesAndSystemHeader) {
  VectorWriter sink;
  Tracks t;
  t.Video(18, 4000000);
  t.Audio(256, 128000);
  MPEG2MuxerParams p;
  t.Fill(p, &sink, SystemTypeProgram);
  MPEG2Muxer m;
  ASSERT_EQ(m.Setup(&p), StatusSuccess);
  EXPECT_EQ(m.TotalRate(), 516000);
  EXPECT_EQ(static_cast<MPEG2PSChunkWriter*>(m.Writer(0))->StreamId(), 0xE0);
  EXPECT_EQ(static_cast<MPEG2PSChunkWriter*>(m.Writer(1))->StreamId(), 0xC0);
  ASSERT_EQ(Submit(m, 0, Bytes(6000), 1.0, 0.96), StatusSuccess);
  ASSERT_EQ(Submit(m, 1, Bytes(3000), 0.9, 1.0), StatusSuccess);
  ASSERT_EQ(m.EndTrack(0), StatusSuccess);
  ASSERT_EQ(m.EndTrack(1), StatusSuccess);
  ASSERT_EQ(m.DrainAll(), StatusStreamFinished);
  Packs ps(sink.bytes);
  ASSERT_GE(ps.packs.size(), 5u);
  EXPECT_TRUE(ps.endCode);
  EXPECT_EQ(sink.bytes.size() % 2048, 4u);
  const uint8_t* first = ps.packs[0];
  // program_mux_rate: what the tracks declare plus the packs' own bytes and a margin.
  const uint32_t muxRate = (Be32(first + 10) >> 10) & 0x3FFFFF;
  EXPECT_EQ(muxRate * 50.0, m.MuxRate());
  EXPECT_GT(muxRate, 516000u / 50);
  EXPECT_LT(muxRate, 516000u * 1.2 / 50);
  // system header: rate bound, bounds, entries (E0, 488, scale 1), (C0, 125, scale 0)
  const uint8_t* sys = first + 14;
  ASSERT_EQ(Be32(sys), 0x000001BBu);
  EXPECT_EQ(Be16(sys + 4), 12u);
  EXPECT_EQ(((Be32(sys + 6) >> 9) & 0x3FFFFF), muxRate);  // rate_bound
  EXPECT_EQ(sys[9] >> 2, 1);  // audio bound
  EXPECT_EQ(sys[10] & 0x1F, 1);  // video bound
  EXPECT_EQ(sys[12], 0xE0);
  EXPECT_EQ(Be16(sys + 13), 0xE000u | 488u);
  EXPECT_EQ(sys[15], 0xC0);
  EXPECT_EQ(Be16(sys + 16), 0xC000u | 125u);
  // Only the first pack carries it (the data lasts far less than 4.9 s).
  for (size_t i = 1; i < ps.packs.size(); ++i) EXPECT_NE(Be32(ps.packs[i] + 14), 0x000001BBu);
  // The audio pack comes first: its time is earlier.
  EXPECT_EQ(ps.packs[0][14 + 18 + 3], 0xC0);
}

TEST(MPEG2Muxer, StreamIdsOfThePesBuildAndPrivateStreams) {
  VectorWriter sink;
  Tracks t;
  t.Audio(256, 128000);
  t.Audio(256, 128000);
  t.Audio(4, 384000);
  t.Audio(2, 0);
  MPEG2MuxerParams p;
  t.Fill(p, &sink, SystemTypePes);
  MPEG2Muxer m;
  ASSERT_EQ(m.Setup(&p), StatusSuccess);
  auto ps = [&](int i) { return static_cast<MPEG2PSChunkWriter*>(m.Writer(i)); };
  EXPECT_EQ(ps(0)->StreamId(), 0xC0);
  EXPECT_EQ(ps(1)->StreamId(), 0xC0);
  EXPECT_EQ(ps(2)->StreamId(), 0xBD);
  EXPECT_EQ(ps(2)->SubStreamId(), 0x80);
  EXPECT_EQ(ps(3)->SubStreamId(), 0xA0);
  // 16 + 16 + 48 + 192 kB/s (LPCM from its sample format)
  EXPECT_EQ(m.TotalRate(), 16000 + 16000 + 48000 + 192000);
}

TEST(MPEG2Muxer, TransportPidsAndPcr) {
  struct Row {
    std::vector<int> kinds;  // 1 audio, 2 video
    int pcrPid;
  };
  for (const Row& r : {Row{{1, 2}, 113}, Row{{1, 1}, 112}}) {
    VectorWriter sink;
    Tracks t;
    for (int k : r.kinds) {
      if (k == 2) t.Video(18, 4000000);
      else t.Audio(256, 128000);
    }
    MPEG2MuxerParams p;
    t.Fill(p, &sink, SystemTypeTransport);
    MPEG2Muxer m;
    ASSERT_EQ(m.Setup(&p), StatusSuccess);
    const PMTTableWriterParams* prog = m.ProgramParams(0);
    ASSERT_NE(prog, nullptr);
    EXPECT_EQ(prog->pmtPid, 110);
    EXPECT_EQ(prog->programNumber, 1);
    EXPECT_EQ(prog->pcrPid, r.pcrPid);
    EXPECT_EQ(prog->elementaryPids[0], 112);
    EXPECT_EQ(prog->elementaryPids[1], 113);
    EXPECT_EQ(static_cast<MPEG2TSChunkWriter*>(m.Writer(0))->Pid(), 112);
  }
}

// MPEG audio in the PMT: stream_type 4 (13818-3) for the lower sampling
// frequencies and for more than two channels (the multichannel extension
// behind an MPEG-1 basic part), else 3.
TEST(MPEG2Muxer, PmtStreamTypesOfAudioForms) {
  struct Row {
    int32_t code, rate, channels, streamType;
  } rows[] = {
      {256, 48000, 2, 3}, {256, 44100, 1, 3}, {256, 32000, 2, 3},  {256, 24000, 2, 4}, {256, 16000, 1, 4},
      {256, 48000, 6, 4}, {256, 44100, 5, 4}, {0x120, 48000, 2, 3}, {0x220, 24000, 2, 4}, {0x220, 48000, 2, 4},
      {4, 48000, 6, 129}, {2, 48000, 2, 131},
  };
  for (const Row& r : rows) {
    VectorWriter sink;
    Tracks t;
    t.Video(18, 4000000);
    t.Audio(r.code, 384000, r.rate, r.channels);
    MPEG2MuxerParams p;
    t.Fill(p, &sink, SystemTypeTransport);
    MPEG2Muxer m;
    ASSERT_EQ(m.Setup(&p), StatusSuccess);
    const PMTTableWriterParams* prog = m.ProgramParams(0);
    ASSERT_NE(prog, nullptr);
    EXPECT_EQ(prog->streamTypes[0], 2);
    EXPECT_EQ(prog->streamTypes[1], r.streamType) << r.code << " " << r.rate << " Hz " << r.channels << " channels";
  }
}

TEST(MPEG2Muxer, SetupRefusals) {
  struct Row {
    int32_t systemType;
    int kind;  // 0 AAC audio, 1 unknown track type, 2 no tracks, 3 huge rate, 4 video on audio type, 5 H.264 in PS
    eVAV_Status want;
  };
  const Row rows[] = {
      {SystemTypeProgram, 0, StatusCannotHandle},    {SystemTypeTransport, 0, StatusSuccess},
      {SystemTypeProgram, 1, StatusInvalidSettings}, {SystemTypeTransport, 1, StatusInvalidSettings},
      {4112, 2, StatusInvalidSettings},              {SystemTypeTransport, 3, StatusInvalidSettings},
      {4128, 4, StatusInvalidSettings},              {SystemTypePes, 5, StatusCannotHandle},
  };
  for (const Row& r : rows) {
    VectorWriter sink;
    Tracks t;
    MPEG2MuxerParams p;
    switch (r.kind) {
      case 0: t.Audio(2048, 128000); break;
      case 1:
        t.Video(18, 4000000);
        t.Audio(256, 128000);
        t.records[1].trackType = 3;
        t.records[1].bufferParams.preferredInputSize = 1000;
        break;
      case 2: break;
      case 3: t.Video(18, 0x7FFFFFFF); break;
      case 4: t.Video(18, 4000000); break;
      case 5: t.Video(384, 4000000); break;
    }
    t.Fill(p, &sink, r.systemType);
    if (r.kind == 2) p.tracks = t.records.data() ? t.records.data() : reinterpret_cast<MuxerTrackRecord*>(&p);
    MPEG2Muxer m;
    EXPECT_EQ(m.Setup(&p), r.want) << r.systemType << " kind " << r.kind;
  }
}

TEST(MPEG2Muxer, ProgramStreamTrackLimits) {
  // 16 video, 8 AC-3, 8 LPCM and 32 MPEG audio tracks fit a program stream; one more does not.
  struct Row {
    int kind;  // 0 video, 1 AC-3, 2 LPCM, 3 MPEG audio
    int count;
    eVAV_Status want;
  };
  const Row rows[] = {{0, 16, StatusSuccess}, {0, 17, StatusInvalidSettings}, {1, 8, StatusSuccess},
                      {1, 9, StatusInvalidSettings}, {2, 8, StatusSuccess}, {2, 9, StatusInvalidSettings},
                      {3, 32, StatusSuccess}, {3, 33, StatusInvalidSettings}};
  for (const Row& r : rows) {
    VectorWriter sink;
    Tracks t;
    for (int i = 0; i < r.count; ++i) {
      if (r.kind == 0) t.Video(18, 1000000);
      else t.Audio(r.kind == 1 ? 4 : (r.kind == 2 ? 2 : 256), 128000);
      t.records.back().bufferParams.preferredInputSize = 4096;
      t.records.back().bufferParams.sampleCount = 1;
    }
    MPEG2MuxerParams p;
    t.Fill(p, &sink, SystemTypeProgram);
    MPEG2Muxer m;
    EXPECT_EQ(m.Setup(&p), r.want) << "kind " << r.kind << " count " << r.count;
  }
}

TEST(MPEG2Muxer, SystemHeaderEvery4_9SecondsOfClock) {
  VectorWriter sink;
  Tracks t;
  t.Video(18, 1000000);
  MPEG2MuxerParams p;
  t.Fill(p, &sink, SystemTypeProgram);
  MPEG2Muxer m;
  ASSERT_EQ(m.Setup(&p), StatusSuccess);
  for (int i = 0; i < 375; ++i) ASSERT_EQ(Submit(m, 0, Bytes(5000), 1.0 + i * 0.04, 1.0 + i * 0.04), StatusSuccess);
  ASSERT_EQ(m.EndTrack(0), StatusSuccess);
  ASSERT_EQ(m.DrainAll(), StatusStreamFinished);
  Packs ps(sink.bytes);
  std::vector<double> at;
  for (const uint8_t* pack : ps.packs) {
    if (Be32(pack + 14) == 0x000001BBu) at.push_back(m2test::ReadScr(pack) / 27000000.0);
  }
  // 15 s of clock: at the start, then every 4.9 s (the first pack past it).
  ASSERT_EQ(at.size(), 4u);
  for (size_t i = 1; i < at.size(); ++i) {
    EXPECT_GE(at[i] - at[i - 1], kTableInterval);
    EXPECT_LT(at[i] - at[i - 1], kTableInterval + 0.05);
  }
}

TEST(MPEG2Muxer, PcrKeepsComingAfterTheVideoEnds) {
  VectorWriter sink;
  Tracks t;
  t.Video(18, 1000000);
  t.Audio(256, 128000);
  MPEG2MuxerParams p;
  t.Fill(p, &sink, SystemTypeTransport);
  MPEG2Muxer m;
  ASSERT_EQ(m.Setup(&p), StatusSuccess);
  // Video for 1 s, audio for 3 s.
  for (int i = 0; i < 125; ++i) {
    if (i < 25) {
      ASSERT_EQ(Submit(m, 0, Bytes(4000), 1.0 + i * 0.04, 1.0 + i * 0.04), StatusSuccess);
    }
    if (i == 25) {
      ASSERT_EQ(m.EndTrack(0), StatusSuccess);
    }
    ASSERT_EQ(Submit(m, 1, Bytes(384), 1.0 + i * 0.024, 1.024 + i * 0.024), StatusSuccess);
  }
  ASSERT_EQ(m.EndTrack(1), StatusSuccess);
  ASSERT_EQ(m.DrainAll(), StatusStreamFinished);
  ASSERT_EQ(sink.bytes.size() % 188, 0u);
  std::vector<double> pcr;
  size_t lastAudio = 0;
  for (size_t i = 0; i < sink.bytes.size(); i += 188) {
    const uint8_t* k = sink.bytes.data() + i;
    const int pid = static_cast<int>(Be16(k + 1) & 0x1FFF);
    if (pid == 113) lastAudio = pcr.size();
    if (pid == 112 && (k[3] & 0x20) && k[4] >= 7 && (k[5] & 0x10)) pcr.push_back(m2test::ReadPcr(k) / 27000000.0);
  }
  ASSERT_GT(pcr.size(), 30u);
  for (size_t i = 1; i < pcr.size(); ++i) EXPECT_LE(pcr[i] - pcr[i - 1], 0.1) << i;
  // PCRs run on through the audio that outlasts the video.
  EXPECT_GE(pcr.back(), 3.0);
  EXPECT_GE(lastAudio + 1, pcr.size() - 2);
}

TEST(MPEG2Muxer, FullRingMakesRoomWithoutEndingTheStream) {
  // A PES-build multiplexer whose video runs far ahead while the audio track
  // has nothing yet: the video ring fills up.
  for (int32_t type : {int32_t{SystemTypePes}, int32_t{SystemTypeTransport}}) {
    VectorWriter sink;
    Tracks t;
    t.Video(18, 4000000);
    t.Audio(256, 192000);
    for (auto& r : t.records) {
      r.bufferParams.preferredInputSize = 100000;
      r.bufferParams.sampleCount = 2;
    }
    MPEG2MuxerParams p;
    t.Fill(p, &sink, type);
    MPEG2Muxer m;
    ASSERT_EQ(m.Setup(&p), StatusSuccess);
    const int units = 300;  // 12 s of 20 kB pictures: more than the ring
    for (int i = 0; i < units; ++i) {
      ASSERT_EQ(Submit(m, 0, Bytes(20000, static_cast<uint8_t>(i)), 1.0 + i * 0.04, 1.0 + i * 0.04), StatusSuccess) << i;
    }
    // Only what made room went out: the ring (4 MB, lending 1 MB at a time) stays full.
    EXPECT_GT(sink.bytes.size(), 0u);
    EXPECT_GT(m.Writer(0)->QueuedBytes(), m.Writer(0)->RingSize() - 2 * m.Writer(0)->LargestSample() - 2 * 20000);
    EXPECT_LT(sink.bytes.size(), (units * 20000 - m.Writer(0)->QueuedBytes()) * 1.1);
    for (int i = 0; i < 500; ++i) {
      ASSERT_EQ(Submit(m, 1, Bytes(576, 0xA5), 1.0 + i * 0.024, 1.024 + i * 0.024), StatusSuccess) << i;
    }
    ASSERT_EQ(m.EndTrack(0), StatusSuccess);
    ASSERT_EQ(m.EndTrack(1), StatusSuccess);
    ASSERT_EQ(m.DrainAll(), StatusStreamFinished);
    // The stream ends once, at its end.
    if (type == SystemTypePes) {
      Packs ps(sink.bytes);
      EXPECT_TRUE(ps.endCode);
      EXPECT_EQ(sink.bytes.size() % 2048, 4u);
      for (const uint8_t* pack : ps.packs) ASSERT_EQ(Be32(pack), 0x000001BAu);
    }
    // Everything went out: 300 pictures and 500 audio frames.
    size_t audio = 0;
    if (type == SystemTypePes) {
      Packs ps(sink.bytes);
      for (const uint8_t* pack : ps.packs) {
        if (pack[14 + 3] == 0xC0) audio += Be16(pack + 14 + 4) - 3 - pack[14 + 8];
      }
      EXPECT_EQ(audio, 500u * 576);
    }
  }
}

TEST(MPEG2Muxer, AlignmentAndEqualTimes) {
  VectorWriter sink;
  Tracks t;
  t.Video(18, 4000000);
  MPEG2MuxerParams p;
  t.Fill(p, &sink, SystemTypeProgram);
  p.alignment = 200;
  p.systemTimeDelay = 0;
  MPEG2Muxer m;
  ASSERT_EQ(m.Setup(&p), StatusSuccess);
  // Two units with the same decoding time.
  ASSERT_EQ(Submit(m, 0, Bytes(300), 1.04, 1.0), StatusSuccess);
  ASSERT_EQ(Submit(m, 0, Bytes(300), 1.08, 1.0), StatusSuccess);
  ASSERT_EQ(m.EndTrack(0), StatusSuccess);
  ASSERT_EQ(m.DrainAll(), StatusStreamFinished);
  Packs ps(sink.bytes, 256);
  ASSERT_GE(ps.packs.size(), 3u);
  EXPECT_TRUE(ps.endCode);
  // Each pack starts once the previous one has arrived at program_mux_rate,
  // and the clock starts ahead of the first decoding time.
  const double rate = m.MuxRate();
  uint64_t prev = 0;
  for (size_t i = 0; i < ps.packs.size(); ++i) {
    ASSERT_EQ(Be32(ps.packs[i]), 0x000001BAu);
    EXPECT_EQ(((Be32(ps.packs[i] + 10) >> 10) & 0x3FFFFF) * 50.0, rate);
    const uint64_t scr = m2test::ReadScr(ps.packs[i]);
    if (i) {
      EXPECT_GE(scr + 1, prev + static_cast<uint64_t>(256 * 27000000.0 / rate)) << i;
    }
    prev = scr;
  }
  EXPECT_LT(m2test::ReadScr(ps.packs[0]), 27000000u);

  // Timestamped transport stream: the prefix is each packet's clock, one
  // packet time apart or more; the tables come first.
  VectorWriter tts;
  t.Fill(p, &tts, SystemTypeTimestamped);
  MPEG2Muxer m2;
  ASSERT_EQ(m2.Setup(&p), StatusSuccess);
  ASSERT_EQ(Submit(m2, 0, Bytes(100), 1.04, 1.0), StatusSuccess);
  ASSERT_EQ(Submit(m2, 0, Bytes(100), 1.08, 1.0), StatusSuccess);
  EXPECT_EQ(StatusSuccess, m2.EndTrack(0));
  ASSERT_EQ(m2.DrainAll(), StatusStreamFinished);
  ASSERT_EQ(tts.bytes.size() % 192, 0u);
  ASSERT_GE(tts.bytes.size(), 4u * 192);
  EXPECT_EQ(Be16(tts.bytes.data() + 5) & 0x1FFF, 0u);
  EXPECT_EQ(Be16(tts.bytes.data() + 192 + 5) & 0x1FFF, static_cast<uint32_t>(kPmtPid));
  const double step = 188 * 27000000.0 / m2.MuxRate();
  for (size_t i = 192; i < tts.bytes.size(); i += 192) {
    const double d = static_cast<double>(Be32(tts.bytes.data() + i)) - Be32(tts.bytes.data() + i - 192);
    EXPECT_NEAR(d, step, 1.0) << i / 192;
  }
}

TEST(MPEG2Muxer, UnitsLargerThanTheDeclaredRate) {
  VectorWriter sink;
  Tracks t;
  t.Video(18, 100000);  // 12500 bytes per second declared
  MPEG2MuxerParams p;
  t.Fill(p, &sink, SystemTypeTransport);
  MPEG2Muxer m;
  ASSERT_EQ(m.Setup(&p), StatusSuccess);
  ASSERT_EQ(Submit(m, 0, Bytes(200000), 1.0, 0.96), StatusSuccess);
  // Far beyond anything a producer can hand over: refused, and the refusal
  // stays visible at the end.
  EXPECT_EQ(Submit(m, 0, Bytes(5 << 20), 1.04, 1.0), StatusNoRoom);
  ASSERT_EQ(m.EndTrack(0), StatusSuccess);
  EXPECT_EQ(m.DrainAll(), StatusNoRoom);
  // Everything accepted was written.
  size_t payload = 0;
  for (size_t i = 0; i < sink.bytes.size(); i += 188) {
    const uint8_t* k = sink.bytes.data() + i;
    if ((Be16(k + 1) & 0x1FFF) != 112) continue;
    size_t s = 4;
    if (k[3] & 0x20) s += 1 + k[4];
    if (k[1] & 0x40) s += 9 + k[s + 8];
    payload += 188 - s;
  }
  EXPECT_EQ(payload, 200000u);
}

TEST(MPEG2Muxer, LongSingleTrackNeverStalls) {
  // Far more data than the ring holds, in units smaller than a pack: the
  // ring wraps many times while each pack waits for its bytes.
  for (int32_t type : {int32_t{SystemTypeProgram}, int32_t{SystemTypeTransport}}) {
    VectorWriter sink;
    Tracks t;
    t.Audio(288, 384000);
    MPEG2MuxerParams p;
    t.Fill(p, &sink, type);
    MPEG2Muxer m;
    ASSERT_EQ(m.Setup(&p), StatusSuccess);
    const int frames = 6000;  // 6.9 MB against a 4 MiB ring
    for (int i = 0; i < frames; ++i) {
      ASSERT_EQ(Submit(m, 0, Bytes(1152, static_cast<uint8_t>(i)), 1.0 + i * 0.024, 1.024 + i * 0.024),
                StatusSuccess)
          << i;
    }
    ASSERT_EQ(m.EndTrack(0), StatusSuccess);
    ASSERT_EQ(m.DrainAll(), StatusStreamFinished);
    EXPECT_GT(sink.bytes.size(), static_cast<size_t>(frames) * 1152);
  }
}

TEST(MPEG2Muxer, WriteFailuresAreLatched) {
  for (int32_t type : {int32_t{SystemTypeProgram}, int32_t{SystemTypeTransport}, int32_t{SystemTypeTimestamped}, int32_t{4112}}) {
    for (bool shortOk : {false, true}) {
      VectorWriter sink;
      Tracks t;
      t.Video(18, 4000000);
      MPEG2MuxerParams p;
      t.Fill(p, &sink, type);
      MPEG2Muxer m;
      ASSERT_EQ(m.Setup(&p), StatusSuccess);
      sink.budget = 3000;
      sink.shortSucceeds = shortOk;
      eVAV_Status st = StatusSuccess;
      int n = 0;
      for (; n < 50 && st == StatusSuccess; ++n) st = Submit(m, 0, Bytes(1500), 1.0 + n * 0.04, 0.96 + n * 0.04);
      EXPECT_NE(st, StatusSuccess) << type;
      EXPECT_LT(n, 50);
      const size_t written = sink.bytes.size();
      EXPECT_EQ(Submit(m, 0, Bytes(10), 9.0, 8.0), st);
      EXPECT_EQ(m.EndTrack(0), st);
      EXPECT_EQ(m.DrainAll(), st);
      EXPECT_EQ(sink.bytes.size(), written) << "nothing written after the failure";
    }
  }
}

TEST(MPEG2Muxer, TimestampedPrefixNeverStepsBack) {
  for (int32_t type : {int32_t{SystemTypeTimestamped}, int32_t{SystemTypeTimestampedZero}}) {
    VectorWriter sink;
    Tracks t;
    t.Video(18, 4000000);
    t.Audio(256, 128000);
    MPEG2MuxerParams p;
    t.Fill(p, &sink, type);
    MPEG2Muxer m;
    ASSERT_EQ(m.Setup(&p), StatusSuccess);
    for (int i = 0; i < 300; ++i) {  // 12 s: three table bursts
      ASSERT_EQ(Submit(m, 1, Bytes(384), 1.0 + i * 0.04, 1.04 + i * 0.04), StatusSuccess);
      ASSERT_EQ(Submit(m, 0, Bytes(700), 1.04 + i * 0.04, 1.0 + i * 0.04), StatusSuccess);
    }
    EXPECT_EQ(StatusSuccess, m.EndTrack(0));
    EXPECT_EQ(StatusSuccess, m.EndTrack(1));
    ASSERT_EQ(m.DrainAll(), StatusStreamFinished);
    ASSERT_EQ(sink.bytes.size() % 192, 0u);
    uint32_t prev = 0;
    int tables = 0;
    for (size_t i = 0; i < sink.bytes.size(); i += 192) {
      const uint8_t* k = sink.bytes.data() + i;
      ASSERT_EQ(k[4], 0x47);
      const uint32_t prefix = Be32(k);
      const int pid = static_cast<int>(Be16(k + 5) & 0x1FFF);
      if (pid == 0) ++tables;
      if (type == SystemTypeTimestampedZero) {
        if (pid >= 112) {
          EXPECT_EQ(prefix, 0u);
        }
        continue;
      }
      EXPECT_GE(prefix, prev) << "packet " << i / 192;
      prev = prefix;
    }
    // PAT and PMT every 0.4 s of clock.
    EXPECT_GE(tables, 12 / 0.4 - 1);
  }
}

// 25 small MPEG-2 pictures, the first behind a sequence header and extension
// stating `rateValue` (18 bits), `rateExtension` (12 bits) and profile and
// level `pl`.
std::vector<std::vector<uint8_t>> Pictures(uint32_t rateValue, uint32_t rateExtension, int pl) {
  std::vector<std::vector<uint8_t>> units;
  for (int k = 0; k < 25; ++k) {
    std::vector<uint8_t> u;
    if (k == 0) {
      // 352x288, 4:3, 25 frame/s; vbv_buffer_size 112, constrained 0, no matrices.
      u = {0, 0, 1, 0xB3, 0x16, 0x01, 0x20, 0x23,
           static_cast<uint8_t>(rateValue >> 10), static_cast<uint8_t>(rateValue >> 2),
           static_cast<uint8_t>((rateValue & 3) << 6 | 0x20 | 112 >> 5), static_cast<uint8_t>((112 & 31) << 3)};
      // Extension: id 1, profile and level, progressive, 4:2:0, no size extensions.
      const std::vector<uint8_t> ext = {0, 0, 1, 0xB5, static_cast<uint8_t>(0x10 | pl >> 4),
                                        static_cast<uint8_t>((pl & 15) << 4 | 0x0A),
                                        static_cast<uint8_t>(rateExtension >> 7 & 0x1F),
                                        static_cast<uint8_t>((rateExtension & 0x7F) << 1 | 1), 0, 0};
      u.insert(u.end(), ext.begin(), ext.end());
    }
    // Picture header: temporal reference k, I picture.
    const std::vector<uint8_t> pic = {0, 0, 1, 0, static_cast<uint8_t>(k >> 2), static_cast<uint8_t>((k & 3) << 6 | 1 << 3),
                                      0xFF, 0xF8};
    u.insert(u.end(), pic.begin(), pic.end());
    u.resize(u.size() + 60, 0x55);
    units.push_back(u);
  }
  return units;
}

// A rate that the stream's own bytes state: held to what its profile and
// level allow, so the output stays in proportion to the pictures (a
// transport stream is written at the planned rate); a sequence header
// beyond every level is refused before anything is written.
TEST(MPEG2Muxer, RateStatedByTheStreamIsHeldToItsLevel) {
  struct Case {
    const char* what;
    uint32_t rateValue, rateExtension;
    int pl;
    int32_t declared;     // the format's rate, bit/s
    double plannedAtMost;  // bit/s; 0: refused
  };
  const Case cases[] = {
      {"2.1 Gbit/s (extension 0x14)", 15000, 0x14, 0x48, 6000000, 0},
      {"429 Gbit/s (extension 0xFFF)", 15000, 0xFFF, 0x48, 6000000, 0},
      {"60 Mbit/s at main level", 150000, 0, 0x48, 6000000, 15e6},
      {"80 Mbit/s at low level", 200000, 0, 0x4A, 1000000, 4e6},
      {"a format stating 400 Mbit/s", 15000, 0, 0x48, 400000000, 15e6},
      {"50 Mbit/s, 4:2:2 profile at main level", 125000, 0, 0x85, 6000000, 50e6},
  };
  const auto pictures = [](const Case& c) { return Pictures(c.rateValue, c.rateExtension, c.pl); };
  for (const Case& c : cases) {
    for (int32_t type : {int32_t{SystemTypeTransport}, int32_t{SystemTypeProgram}}) {
      SCOPED_TRACE(std::string(c.what) + (type == SystemTypeTransport ? ", transport" : ", program"));
      VectorWriter sink;
      sink.budget = 64 << 20;  // before the cap: runaway output, stopped here
      Tracks t;
      t.Video(18, c.declared);
      MPEG2MuxerParams p;
      t.Fill(p, &sink, type);
      MPEG2Muxer m;
      ASSERT_EQ(m.Setup(&p), StatusSuccess);
      // A refused stream is refused from the moment its clock would start;
      // until then, and for every other stream, each step succeeds.
      const auto expectTaken = [&c](eVAV_Status st) {
        if (c.plannedAtMost == 0 && st == StatusBadValue) return;
        EXPECT_EQ(st, StatusSuccess);
      };
      const auto units = pictures(c);
      size_t in = 0;
      for (size_t k = 0; k < units.size(); ++k) {
        expectTaken(Submit(m, 0, units[k], 1.0 + 0.04 * static_cast<double>(k), 1.0 + 0.04 * static_cast<double>(k)));
        in += units[k].size();
      }
      expectTaken(m.EndTrack(0));
      const eVAV_Status drained = m.DrainAll();
      if (c.plannedAtMost == 0) {
        EXPECT_EQ(drained, StatusBadValue);
        EXPECT_EQ(sink.bytes.size(), 0u);
        continue;
      }
      ASSERT_EQ(drained, StatusStreamFinished);
      // The rate planned for the video, with what the multiplex adds to it.
      EXPECT_LE(m.MuxRate(), c.plannedAtMost / 8 * 1.1 + 30000);
      EXPECT_GE(m.MuxRate(), c.plannedAtMost / 8);
      // A second of pictures (and the clock's lead) at that rate.
      EXPECT_LT(static_cast<double>(sink.bytes.size()), 2.2 * m.MuxRate() + 20 * static_cast<double>(in));
    }
  }
}

// An audio format stating a rate no audio decoder's buffer can take in: the
// transport stream still runs at what the T-STD lets through, not at the
// stated rate.
TEST(MPEG2Muxer, AudioRateStatedByTheFormatIsHeldToTheDecodersIntake) {
  VectorWriter sink;
  sink.budget = 64 << 20;
  Tracks t;
  t.Audio(0x120, 400000000);  // MPEG-1 Layer II at "400 Mbit/s"
  MPEG2MuxerParams p;
  t.Fill(p, &sink, SystemTypeTransport);
  MPEG2Muxer m;
  ASSERT_EQ(m.Setup(&p), StatusSuccess);
  for (int k = 0; k < 40; ++k) {
    ASSERT_EQ(Submit(m, 0, Bytes(384), 1.0 + 0.024 * k, 1.024 + 0.024 * k), StatusSuccess);
  }
  EXPECT_EQ(StatusSuccess, m.EndTrack(0));
  ASSERT_EQ(m.DrainAll(), StatusStreamFinished);
  EXPECT_LE(m.MuxRate(), 2.0e6 / 8 * 3);
  EXPECT_LT(sink.bytes.size(), 1u << 20);
}

}  // namespace
