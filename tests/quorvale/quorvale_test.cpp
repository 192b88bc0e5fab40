// Quorvale as a codec: set-up values and refusals, input and output room,
// time stamps and duration, the block moving between calls, the channel order
// of six-channel input, and the mapping of core results.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "vav/audio_codec.h"
#include "vav/mpa/mpaenc.h"

using namespace VAV;

namespace {

// The mode follows the channel count alone: 0 for one channel, 1 for anything above it, so five-
// and six-channel set-ups ask for the same mode as stereo. The rate is given in kbit/s and stored
// in bit/s.
QuorvaleParams Params(int rate, int channels, int kbps, int layer, std::uint32_t mask = 0) {
  QuorvaleParams p;
  p.inputFormat.channels = channels;
  p.inputFormat.sampleRate = rate;
  p.inputFormat.channelMask = static_cast<std::int32_t>(mask);
  p.outputFormat.bitRate = kbps * 1000;
  p.layer = layer;
  p.stereoMode = channels > 1 ? 1 : 0;
  return p;
}

// Interleaved tones, a different one per channel.
std::vector<std::int16_t> Tones(int channels, int frames, int rate, int offset = 0) {
  // `offset` counts sample frames already produced, so calls with offsets 0, 1152, 2304 give one
  // unbroken tone per channel rather than a phase jump at each block. `frames` counts samples per
  // channel; the vector holds `channels` times as many.
  std::vector<std::int16_t> pcm(static_cast<std::size_t>(channels) * frames);
  for (int i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      // Six channels get 300, 750, 1200, 1650, 2100 and 2550 Hz. Because no two channels are
      // alike, a swapped pair changes the encoded frames.
      const double f = 300.0 + 450.0 * c;
      pcm[static_cast<std::size_t>(i) * channels + c] =
          static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * f * (i + offset) / rate));
    }
  }
  return pcm;
}

// A MediaData over the caller's bytes.
struct Pcm {
  // The vector must outlive this object and must not be resized while it is in use, since its own
  // memory is attached. Lengths are in bytes, two per sample. The checks are EXPECT because
  // gtest's ASSERT macros return from the function, which a constructor does not allow.
  explicit Pcm(std::vector<std::int16_t>& samples) {
    EXPECT_EQ(VAV::StatusSuccess, data.AttachBuffer(samples.data(), static_cast<std::uint32_t>(samples.size() * 2)));
    EXPECT_EQ(VAV::StatusSuccess, data.SetDataLength(static_cast<std::uint32_t>(samples.size() * 2)));
  }
  MediaData data;
};

TEST(Quorvale, Layer2StereoSizesAndRoom) {
  Quorvale q;
  QuorvaleParams p = Params(44100, 2, 128, 2);
  ASSERT_EQ(q.Setup(&p), StatusSuccess);
  QuorvaleParams report;
  ASSERT_EQ(q.ReportParams(&report), StatusSuccess);
  EXPECT_EQ(report.suggestedInputSize, 4608u);
  EXPECT_EQ(report.suggestedOutputSize, 4608u);
  EXPECT_EQ(report.outputFormat.sampleRate, 44100);
  EXPECT_EQ(report.outputFormat.bitRate, 128000);
  EXPECT_EQ(report.outputFormat.streamCode, 288u);
  EXPECT_EQ(report.inputFormat.streamCode, 1u);
  EXPECT_EQ(report.inputFormat.bitsPerSample, 16);
  EXPECT_EQ(report.outputFormat.channels, 2);

  std::vector<std::int16_t> samples = Tones(2, 1152, 44100);
  MediaData in;
  // One 16-bit sample short of a whole frame (1152 x 2 channels x 2 bytes = 4608). The codec has
  // to ask for more and leave all 4606 bytes in place, so that the caller can add the rest and try
  // again.
  ASSERT_EQ(VAV::StatusSuccess, in.AttachBuffer(samples.data(), 4606));
  ASSERT_EQ(VAV::StatusSuccess, in.SetDataLength(4606));
  MediaData out(1000);
  EXPECT_EQ(q.ProcessFrame(&in, &out), StatusNeedMoreData);
  EXPECT_EQ(in.DataLength(), 4606u);

  Pcm pcm(samples);
  // 417.96 bytes a frame on average: the room asked for is a padded frame's,
  // and the first frame is one.
  MediaData small(417), enough(418);
  // Being one byte short must have no side effects: the input stays whole and no frame is counted,
  // which is what lets the next call encode the same samples into the larger buffer.
  EXPECT_EQ(q.ProcessFrame(&pcm.data, &small), StatusNoRoom);
  EXPECT_EQ(pcm.data.DataLength(), 4608u);
  EXPECT_EQ(q.FramesEncoded(), 0u);
  ASSERT_EQ(q.ProcessFrame(&pcm.data, &enough), StatusSuccess);
  EXPECT_EQ(enough.DataLength(), 418u);
  EXPECT_EQ(enough.DataStart()[0], 0xFF);
  EXPECT_EQ(enough.DataStart()[1] & 0xF0, 0xF0);
  EXPECT_EQ(pcm.data.DataLength(), 0u);
}

// The frame goes exactly where the output's data starts, aligned or not, and
// no byte around it is touched.
TEST(Quorvale, WritesOnlyTheFrameBytes) {
  // Four successive start addresses cover every alignment modulo 4, so a core that wrote whole
  // words would be caught at both ends of the frame.
  for (std::size_t offset : {0u, 1u, 2u, 3u}) {
    Quorvale q;
    QuorvaleParams p = Params(44100, 2, 128, 2);
    ASSERT_EQ(q.Setup(&p), StatusSuccess);
    // `offset` guard bytes in front and 16 behind the 418 of the frame. The attached buffer is
    // exactly 418 bytes long, so the codec also has to work with no room to spare.
    std::vector<std::uint8_t> memory(offset + 418 + 16, 0xA5);
    MediaData out;
    ASSERT_EQ(VAV::StatusSuccess, out.AttachBuffer(memory.data() + offset, 418));
    std::vector<std::int16_t> samples = Tones(2, 1152, 44100);
    Pcm pcm(samples);
    ASSERT_EQ(q.ProcessFrame(&pcm.data, &out), StatusSuccess) << offset;
    ASSERT_EQ(out.DataLength(), 418u);  // a padded frame
    for (std::size_t i = 0; i < offset; ++i) EXPECT_EQ(memory[i], 0xA5) << offset;
    for (std::size_t i = offset + 418; i < memory.size(); ++i) EXPECT_EQ(memory[i], 0xA5) << offset;
  }
}

// QuorvaleParams itself defaults to Layer III (see ClassIdentity), but the plain parent class
// carries no layer choice, and Setup then has to settle on Layer II.
TEST(Quorvale, PlainAudioParamsRunLayer2) {
  Quorvale q;
  AudioCodecParams p;
  p.inputFormat.channels = 2;
  p.inputFormat.sampleRate = 48000;
  p.outputFormat.bitRate = 192000;
  ASSERT_EQ(q.Setup(&p), StatusSuccess);
  EXPECT_EQ(q.Layer(), 2);
  EXPECT_EQ(q.SamplesPerFrame(), 1152);
  ASSERT_EQ(q.ReportParams(&p), StatusSuccess);
  EXPECT_EQ(p.outputFormat.streamCode, 288u);
}

TEST(Quorvale, TimeStampsAndDuration) {
  Quorvale q;
  QuorvaleParams p = Params(48000, 2, 192, 2);
  ASSERT_EQ(q.Setup(&p), StatusSuccess);
  std::vector<std::int16_t> samples = Tones(2, 1152 * 10, 48000);
  Pcm pcm(samples);
  // A negative start marks the input as unstamped, so the codec counts time itself from zero: one
  // frame is 1152 / 48000 = 0.024 s.
  pcm.data.SetTimeRange(-1, 0);
  MediaData out(2000);
  double start = 0, end = 0;
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(VAV::StatusSuccess, out.SetDataLength(0));
    ASSERT_EQ(q.ProcessFrame(&pcm.data, &out), StatusSuccess);
    out.GetTimeRange(&start, &end);
    EXPECT_NEAR(start, 0.024 * i, 1e-9) << i;
    EXPECT_NEAR(end, 0.024 * (i + 1), 1e-9) << i;
    // The input moves on past what was consumed and carries the next time.
    EXPECT_EQ(pcm.data.DataLength(), 4608u * static_cast<std::uint32_t>(9 - i));
    EXPECT_NEAR(pcm.data.StartTime(), 0.024 * (i + 1), 1e-9);
    // The codec has just written the next time into the input. Wiping it again makes the following
    // frame's stamp depend on the codec's own running time, not on what it reads back.
    pcm.data.SetTimeRange(-1, 0);
  }
  float duration = 0;
  ASSERT_EQ(q.GetDuration(&duration), StatusSuccess);
  EXPECT_FLOAT_EQ(duration, 0.24f);
  EXPECT_EQ(q.GetDuration(nullptr), StatusNullArgument);

  // A stamped input sets the time line.
  std::vector<std::int16_t> more = Tones(2, 1152, 48000);
  Pcm stamped(more);
  stamped.data.SetTimeRange(5.0, 0);
  // The stamp of 5.0 replaces the running time of 0.24 reached so far; the output and RunningTime
  // both go on from there, to 5.0 + 0.024.
  ASSERT_EQ(q.ProcessFrame(&stamped.data, &out), StatusSuccess);
  out.GetTimeRange(&start, &end);
  EXPECT_DOUBLE_EQ(start, 5.0);
  EXPECT_DOUBLE_EQ(end, 5.024);
  EXPECT_DOUBLE_EQ(q.RunningTime(), 5.024);

  // The smallest concrete AudioCodec: it overrides nothing about duration, so the call below
  // reaches the base class, which reports no implementation and still sets the value to -1.
  struct Bare : AudioCodec {
    eVAV_Status ProcessFrame(MediaData*, MediaData*) override { return StatusSuccess; }
    eVAV_Status ReportParams(BaseCodecParams*) override { return StatusSuccess; }
    eVAV_Status ResetState() override { return StatusSuccess; }
  } base;
  float unknown = 0;
  EXPECT_EQ(base.GetDuration(&unknown), StatusNoImplementation);
  EXPECT_EQ(unknown, -1.0f);
}

TEST(Quorvale, RefusalsAndLifecycle) {
  Quorvale q;
  std::vector<std::int16_t> samples = Tones(2, 1152, 44100);
  Pcm pcm(samples);
  MediaData out(2000);
  EXPECT_EQ(q.ProcessFrame(&pcm.data, &out), StatusNotReady);
  // The two calls with a null input differ only in the output. A missing output is an argument
  // error even before set-up, while a null input is a valid request (it drains the stream) and so
  // gets as far as the readiness check.
  EXPECT_EQ(q.ProcessFrame(nullptr, nullptr), StatusNullArgument);
  EXPECT_EQ(q.ProcessFrame(nullptr, &out), StatusNotReady);
  MediaData empty;
  // A MediaData without a buffer counts as a missing output, and this too is found before the
  // codec's readiness is looked at.
  EXPECT_EQ(q.ProcessFrame(&pcm.data, &empty), StatusNullArgument);

  BaseCodecParams notAudio;
  EXPECT_EQ(q.Setup(&notAudio), StatusNullArgument);
  EXPECT_EQ(q.Setup(nullptr), StatusOutOfMemory);

  // Each of the next three sets spoils one value of an otherwise good set: the sampling rate, the
  // layer, then the bit rate.
  QuorvaleParams rate = Params(11000, 2, 128, 2);
  EXPECT_EQ(q.Setup(&rate), StatusSetupRefused);
  EXPECT_EQ(q.ProcessFrame(&pcm.data, &out), StatusNotReady);  // nothing half set up is run
  QuorvaleParams layer = Params(44100, 2, 128, 4);
  EXPECT_EQ(q.Setup(&layer), StatusSetupRefused);
  QuorvaleParams free = Params(44100, 2, 0, 2);
  EXPECT_EQ(q.Setup(&free), StatusSetupRefused);

  QuorvaleParams good = Params(44100, 2, 128, 2);
  ASSERT_EQ(q.Setup(&good), StatusSuccess);
  ASSERT_EQ(q.Setup(&good), StatusSuccess);  // again: the first block goes
  // No allocator was given, so the codec made a default one. One slot in use after two set-ups
  // shows that the second released the first one's block instead of leaking it.
  auto* allocator = dynamic_cast<DefaultMemoryAllocator*>(q.Allocator());
  ASSERT_NE(allocator, nullptr);
  EXPECT_EQ(allocator->SlotsUsed(), 1u);
  ASSERT_EQ(q.ProcessFrame(&pcm.data, &out), StatusSuccess);
  // The end of a Layer II stream: one more frame carries the last input
  // samples past the filter bank's delay (481 samples), then nothing is left.
  ASSERT_EQ(VAV::StatusSuccess, out.SetDataLength(0));
  // 1152 input samples plus the delay of 481 make 1633, more than one frame of 1152 and less than
  // two, hence exactly one extra frame.
  EXPECT_EQ(q.ProcessFrame(nullptr, &out), StatusSuccess);
  EXPECT_EQ(out.DataLength(), 418u);  // padded, as the first
  EXPECT_EQ(q.FramesEncoded(), 2u);
  ASSERT_EQ(VAV::StatusSuccess, out.SetDataLength(0));
  EXPECT_EQ(q.ProcessFrame(nullptr, &out), StatusNeedMoreData);
  EXPECT_EQ(out.DataLength(), 0u);
  EXPECT_EQ(q.Shutdown(), StatusSuccess);
  EXPECT_EQ(q.Allocator(), nullptr);
  // Shutting down twice has to be harmless: the second call finds no allocator and still succeeds.
  EXPECT_EQ(q.Shutdown(), StatusSuccess);
  EXPECT_EQ(q.ResetState(), StatusNoImplementation);
  EXPECT_EQ(q.ChangeParams(&good), StatusNoImplementation);
}

TEST(Quorvale, ClassIdentity) {
  Quorvale q;
  QuorvaleParams p;
  EXPECT_STREQ(AudioCodec::TypeTag(), "AudioCodec");
  // A tag is matched by the address of its TypeTag function, and a class also answers to the tags
  // of its parents. The reverse does not hold, as the plain AudioCodecParams shows at the end.
  EXPECT_TRUE(q.IsOfTag(&AudioCodec::TypeTag));
  EXPECT_TRUE(q.IsOfTag(&BaseCodec::TypeTag));
  EXPECT_NE(::VAV::CheckedCast<AudioCodec>(static_cast<BaseCodec*>(&q)), nullptr);
  EXPECT_STREQ(QuorvaleParams::TypeTag(), "QuorvaleParams");
  EXPECT_TRUE(p.IsOfTag(&AudioCodecParams::TypeTag));
  EXPECT_EQ(p.layer, 3);
  EXPECT_EQ(p.stereoMode, 1);
  AudioCodecParams a;
  EXPECT_FALSE(a.IsOfTag(&QuorvaleParams::TypeTag));
  EXPECT_EQ(a.inputFormat.channels, 0);
}

TEST(Quorvale, CoreResultsMapToStatuses) {
  // Several codes share a status: 2 and 4 are both bad values, and 9, 10 and the negative code all
  // end as StatusCannotHandle.
  const std::pair<int, eVAV_Status> table[] = {
      {0, StatusSuccess},     {1, StatusNeedMoreData}, {2, StatusBadValue},     {3, StatusOutOfMemory},
      {4, StatusBadValue},    {5, StatusNullArgument}, {6, StatusSyncNotFound}, {7, StatusNoRoom},
      {8, StatusSetupRefused}, {9, StatusCannotHandle}, {10, StatusCannotHandle}, {-1, StatusCannotHandle}};
  for (auto [code, status] : table) EXPECT_EQ(MpaResultToStatus(code), status) << code;
}

// An allocator that hands the block back at a new address at every pin.
class MovingAllocator : public MemoryAllocator {
 public:
  eVAV_Status Setup(const void*) override { return StatusSuccess; }
  eVAV_Status Shutdown() override { return StatusSuccess; }
  eVAV_Status Reserve(BlockId* out, std::uint32_t size, std::uint32_t, std::uint32_t) override {
    size_ = size;
    // Aligned can skip up to 63 bytes, so 64 spare bytes keep `size` usable ones behind the
    // aligned address in either copy.
    copies_[0].assign(size + 64, 0);
    copies_[1].assign(size + 64, 0);
    *out = 1;
    return StatusSuccess;
  }
  // The two copies take turns. The current contents go to the other copy, and the old one is then
  // overwritten, so a pointer kept from an earlier pin reads 0xCD instead of data that happens to
  // be still right. The copy has to come before the fill.
  void* Pin(BlockId id) override {
    if (id != 1) return nullptr;
    std::uint8_t* from = Aligned(copies_[which_]);
    which_ ^= 1;
    std::uint8_t* to = Aligned(copies_[which_]);
    std::memcpy(to, from, size_);
    std::memset(from, 0xCD, size_);
    ++pins;
    return to;
  }
  // Nothing to do here: the move happens at the next Pin, which also spoils the old address.
  eVAV_Status Unpin(BlockId) override { return StatusSuccess; }
  eVAV_Status Discard(BlockId) override { return StatusSuccess; }
  eVAV_Status DiscardNow(BlockId) override { return StatusSuccess; }
  int pins = 0;

 private:
  static std::uint8_t* Aligned(std::vector<std::uint8_t>& v) {
    // Rounds up to a multiple of 64: an address ending in 0x01 moves to 0x40, and one already
    // aligned stays.
    return reinterpret_cast<std::uint8_t*>((reinterpret_cast<std::uintptr_t>(v.data()) + 63) & ~std::uintptr_t{63});
  }
  std::vector<std::uint8_t> copies_[2];
  std::uint32_t size_ = 0;
  int which_ = 0;
};

// Frames are the same whether or not the allocator moves the block.
TEST(Quorvale, BlockMayMoveBetweenCalls) {
  for (int layer : {2, 3}) {
    SCOPED_TRACE(layer);
    // Declared ahead of the codecs so that it is destroyed after them, as codec `a` holds its
    // block here.
    MovingAllocator moving;
    Quorvale a, b;
    QuorvaleParams p = Params(32000, 2, 96, layer);
    p.allocator = &moving;
    ASSERT_EQ(a.Setup(&p), StatusSuccess);
    QuorvaleParams plain = Params(32000, 2, 96, layer);
    ASSERT_EQ(b.Setup(&plain), StatusSuccess);
    for (int i = 0; i < 6; ++i) {
      // Each codec gets its own copy of the same samples, and the offset keeps the tones running
      // on from frame to frame.
      std::vector<std::int16_t> s1 = Tones(2, 1152, 32000, 1152 * i), s2 = s1;
      Pcm p1(s1), p2(s2);
      MediaData o1(4000), o2(4000);
      ASSERT_EQ(a.ProcessFrame(&p1.data, &o1), StatusSuccess);
      ASSERT_EQ(b.ProcessFrame(&p2.data, &o2), StatusSuccess);
      ASSERT_EQ(o1.DataLength(), o2.DataLength());
      EXPECT_EQ(std::memcmp(o1.DataStart(), o2.DataStart(), o1.DataLength()), 0) << "frame " << i;
    }
    // Six frames and the set-up make seven. Without this check the comparison could pass with a
    // block that never moved.
    EXPECT_GE(moving.pins, 7);
    EXPECT_EQ(a.Shutdown(), StatusSuccess);
  }
}

// Six channels come as L, R, C, LFE, BL, BR; the core takes L, R, C, BL, BR,
// LFE. The codec reorders a copy and leaves the caller's samples alone.
// Decoders label 5.1 with back (0x3F) or side (0x60F) surrounds: both are
// the same input order, coded alike.
TEST(Quorvale, SixChannelInputIsReorderedForTheCore) {
  for (std::uint32_t mask : {0u, 0x3Fu, 0x60Fu}) {
    SCOPED_TRACE(mask);
    Quorvale q;
    QuorvaleParams p = Params(48000, 6, 384, 2, mask);
    ASSERT_EQ(q.Setup(&p), StatusSuccess);
    std::size_t size = 0;
    // With a null state the core only reports the size it needs; the second call, with the same
    // arguments, sets up the aligned block.
    ASSERT_EQ(MpaEncInit(nullptr, 48000, 6, 0x56, 2, 384, 0, 1, 0, 0, 0, 0, &size), 0);
    std::vector<std::uint8_t> block(size + 64);
    auto* core = reinterpret_cast<MpaEncState*>(
        (reinterpret_cast<std::uintptr_t>(block.data()) + 63) & ~std::uintptr_t{63});
    ASSERT_EQ(MpaEncInit(core, 48000, 6, 0x56, 2, 384, 0, 1, 0, 0, 0, 0, &size), 0);
    for (int i = 0; i < 3; ++i) {
      std::vector<std::int16_t> platform = Tones(6, 1152, 48000, 1152 * i);
      std::vector<std::int16_t> coreOrder(platform.size());
      for (int f = 0; f < 1152; ++f) {
        const std::int16_t* s = &platform[static_cast<std::size_t>(f) * 6];
        std::int16_t* d = &coreOrder[static_cast<std::size_t>(f) * 6];
        // LFE moves from position 3 to the end, and the two back channels each move up one place.
        // This reference order is written out here by hand, so the codec's own reordering is
        // checked against something independent.
        d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = s[4], d[4] = s[5], d[5] = s[3];
      }
      const std::vector<std::int16_t> before = platform;
      Pcm pcm(platform);
      MediaData out(4000);
      ASSERT_EQ(q.ProcessFrame(&pcm.data, &out), StatusSuccess);
      // The reordering must not show in the caller's buffer, even though the codec is handed that
      // memory directly.
      EXPECT_EQ(platform, before);
      std::vector<std::uint8_t> expected(4000);
      std::int32_t length = 0;
      ASSERT_EQ(MpaEncGetFrame(coreOrder.data(), &length, expected.data(), core), 0);
      ASSERT_EQ(static_cast<std::uint32_t>(length), out.DataLength());
      EXPECT_EQ(std::memcmp(expected.data(), out.DataStart(), out.DataLength()), 0) << "frame " << i;
    }
  }
}

TEST(Quorvale, ChannelLayoutsThatDecodersGiveAreTakenOthersRefusedWithAReason) {
  // More than two channels are taken for Layer II only; the other layers give StatusCannotHandle.
  // Above six channels the set-up is refused even for Layer II, with or without a mask.
  const struct {
    const char* name;
    int channels;
    std::uint32_t mask;
    int layer, kbps;
    eVAV_Status expected;
    const char* reason;  // a word the refusal names
  } cases[] = {
      {"mono labelled front left", 1, 0x1, 2, 96, StatusSuccess, nullptr},
      {"mono labelled front right", 1, 0x2, 2, 96, StatusSuccess, nullptr},
      {"mono labelled front left, Layer III", 1, 0x1, 3, 64, StatusSuccess, nullptr},
      {"5.1 with side surrounds", 6, 0x60F, 2, 384, StatusSuccess, nullptr},
      {"5.0 with side surrounds", 5, 0x607, 2, 384, StatusSuccess, nullptr},
      {"5.1, Layer III", 6, 0x60F, 3, 320, StatusCannotHandle, "Layer"},
      {"three channels, Layer I", 3, 0x7, 1, 384, StatusCannotHandle, "Layer"},
      {"7.1, Layer II", 8, 0x63F, 2, 384, StatusSetupRefused, "channel"},
      {"seven channels without a mask, Layer II", 7, 0, 2, 384, StatusSetupRefused, "5.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Quorvale q;
    QuorvaleParams p = Params(48000, c.channels, c.kbps, c.layer, c.mask);
    ASSERT_EQ(q.Setup(&p), c.expected);
    if (c.expected == StatusSuccess) {
      // The reason belongs to refusals only: it is null after a successful set-up and must be set
      // after a failed one.
      EXPECT_EQ(q.RefusalReason(), nullptr);
      std::vector<std::int16_t> samples = Tones(c.channels, 1152, 48000);
      Pcm pcm(samples);
      MediaData out(8000);
      ASSERT_EQ(q.ProcessFrame(&pcm.data, &out), StatusSuccess);
      // The top two bits of the fourth header byte are the channel mode, where 3 means a single
      // channel. Five- and six-channel streams must therefore carry one of the two-channel modes.
      const int mode = out.DataStart()[3] >> 6;
      EXPECT_EQ(mode == 3, c.channels == 1) << "channel mode " << mode;
    } else {
      ASSERT_NE(q.RefusalReason(), nullptr);
      EXPECT_NE(std::string(q.RefusalReason()).find(c.reason), std::string::npos) << q.RefusalReason();
    }
  }
}

TEST(Quorvale, Layer3SizesAndRates) {
  Quorvale q;
  QuorvaleParams p = Params(22050, 1, 64, 3);
  ASSERT_EQ(q.Setup(&p), StatusSuccess);
  QuorvaleParams report;
  ASSERT_EQ(q.ReportParams(&report), StatusSuccess);
  EXPECT_EQ(report.suggestedInputSize, 1152u);
  EXPECT_EQ(report.suggestedOutputSize, 1152u + 1024u);
  EXPECT_EQ(report.outputFormat.sampleRate, 22050);
  EXPECT_EQ(report.outputFormat.streamCode, 576u);

  // The reservoir holds back part of the stream until the end, and the room
  // asked for covers the largest placement of one call.
  std::vector<std::int16_t> samples = Tones(1, 576 * 8, 22050);
  Pcm pcm(samples);
  std::uint32_t total = 0;
  for (int i = 0; i < 8; ++i) {
    MediaData out(report.suggestedOutputSize);
    // Success does not promise a whole frame of output here, because the reservoir may hold bytes
    // back. That is why only the sum over all calls is compared, at the end.
    ASSERT_EQ(q.ProcessFrame(&pcm.data, &out), StatusSuccess);
    total += out.DataLength();
  }
  // A quarter of the suggested size is 544 bytes. That would hold two frames of 209, yet it is
  // refused, since the room asked for is the largest a single call may place.
  MediaData tooSmall(report.suggestedOutputSize / 4), rest(report.suggestedOutputSize);
  EXPECT_EQ(q.ProcessFrame(nullptr, &tooSmall), StatusNoRoom);
  // Frames of silence until the last input sample is past the delay (1376
  // samples: 11 frames of 576 for 8 x 576 input samples), then the reservoir.
  eVAV_Status end = StatusSuccess;
  // The bound of 16 only keeps a stream that never ends from hanging the test; (4608 + 1376) / 576
  // rounds up to 11 frames, 8 of which are already done.
  for (int i = 0; i < 16 && end == StatusSuccess; ++i) {
    ASSERT_EQ(VAV::StatusSuccess, rest.SetDataLength(0));
    end = q.ProcessFrame(nullptr, &rest);
    // Added before the status is looked at, so bytes delivered together with the final
    // StatusNeedMoreData count as well.
    total += rest.DataLength();
  }
  EXPECT_EQ(end, StatusNeedMoreData);
  EXPECT_EQ(q.FramesEncoded(), 11u);
  // 64 kbit/s at 22.05 kHz: 208.98 bytes a frame, so each of these 11 carries the padding byte.
  EXPECT_EQ(total, 11u * 209u);

  Quorvale low;
  QuorvaleParams p8 = Params(8000, 1, 32, 3);
  ASSERT_EQ(low.Setup(&p8), StatusSuccess);
  // 8 kHz input is coded at 16 kHz, so the 576 coded samples of a frame take only 288 from the
  // input.
  EXPECT_EQ(low.SamplesPerFrame(), 288);
  ASSERT_EQ(low.ReportParams(&report), StatusSuccess);
  EXPECT_EQ(report.outputFormat.sampleRate, 16000);
}

}  // namespace
