// The audio codec classes: AudioCodecParams and AudioCodec, the audio face of
// the codec contract, and Quorvale, the MPEG audio encoder core behind it.
#pragma once

#include <cstdint>
#include <vector>

#include "vav/stream_format.h"
#include "vav/base_codec.h"

namespace VAV {

struct MpaEncState;

class AudioCodecParams : public BaseCodecParams {
  VAV_IDENTITY(AudioCodecParams, BaseCodecParams)

 public:
  AudioCodecParams() = default;
  AudioCodecParams(const AudioCodecParams&) = default;
  AudioCodecParams& operator=(const AudioCodecParams&) = default;
  ~AudioCodecParams() override = default;

  AudioStreamFormat inputFormat{};
  AudioStreamFormat outputFormat{};
  std::uint32_t lastWord = 0;
};

class QuorvaleParams : public AudioCodecParams {
  VAV_IDENTITY(QuorvaleParams, AudioCodecParams)

 public:
  QuorvaleParams() = default;
  QuorvaleParams(const QuorvaleParams&) = default;
  QuorvaleParams& operator=(const QuorvaleParams&) = default;
  ~QuorvaleParams() override = default;

  std::int32_t stereoMode = 1;  // 0 mono, 1 stereo, 2 mid/side, 3 intensity / automatic
  std::int32_t layer = 3;
  std::int32_t variableRate = 0;
  std::int32_t sfbRatioFlag = 0;
  std::int32_t mpeg1Syntax = 0;
  std::int32_t matrixProcedure = 0;
  std::int32_t lfeDirect = 0;
};

class AudioCodec : public BaseCodec {
  VAV_IDENTITY(AudioCodec, BaseCodec)

 public:
  AudioCodec() = default;
  ~AudioCodec() override = default;

  // Seconds coded so far; -1 and StatusNoImplementation when unknown.
  virtual eVAV_Status GetDuration(float* seconds);
};

// Maps a result code of the encoder core to a media-class status.
eVAV_Status MpaResultToStatus(std::int32_t result);

// The MPEG audio encoder: 16-bit interleaved PCM in, one frame per call. The
// core's state lives in one block of the codec's allocator, pinned only while
// a call runs. Answers its class checks as an AudioCodec.
class Quorvale : public AudioCodec {
 public:
  Quorvale() = default;
  ~Quorvale() override;

  eVAV_Status Setup(BaseCodecParams* params) override;
  // Encodes one frame from the input's data into the output's buffer (from its
  // data start). The input advances past what was consumed. A null input is
  // Finish(nullptr, out).
  eVAV_Status ProcessFrame(MediaData* in, MediaData* out) override;
  // End of stream, one output per call: `in` (null, or less than a frame) is
  // the last input, completed with silence; then frames of silence until the
  // encoder's delay has carried every input sample into the stream; then what
  // Layer III still holds. StatusNeedMoreData when nothing is left.
  eVAV_Status Finish(MediaData* in, MediaData* out);
  // The core's channel-configuration flags for a speaker mask (0x1 front
  // left ... 0x400 side right); side surrounds count as the surround pair, a
  // lone front channel as mono.
  static std::uint32_t ChannelFlags(std::uint32_t channelMask);
  // Where the LFE sits in interleaved input of this mask (0: the platform's
  // default order) when it must move to the end for the core, else -1; and the move.
  static std::int32_t LfeInputIndex(std::uint32_t channelMask, std::int32_t channels);
  static void MoveLfeLast(std::int16_t* pcm, std::size_t frames, std::int32_t channels, std::int32_t index);
  // Whether Setup takes this bit rate (bit/s) with this layer, sampling rate,
  // channel count and speaker mask (0: the default layout) at the default
  // stream options; and the nearest bit rate it takes (the lower of two at the
  // same distance), 0 when it takes none.
  static bool IsBitRateAllowed(std::int32_t sampleRate, std::int32_t channels, std::uint32_t channelMask,
                               std::int32_t layer, std::int32_t bitRate);
  static std::int32_t NearestAllowedBitRate(std::int32_t sampleRate, std::int32_t channels,
                                            std::uint32_t channelMask, std::int32_t layer, std::int32_t bitRate);
  // Why the last Setup was refused, or nullptr.
  const char* RefusalReason() const { return refusal_; }
  eVAV_Status ReportParams(BaseCodecParams* params) override;
  eVAV_Status Shutdown() override;
  eVAV_Status ResetState() override { return StatusNoImplementation; }
  eVAV_Status ChangeParams(BaseCodecParams*) override { return StatusNoImplementation; }
  eVAV_Status GetDuration(float* seconds) override;

  std::uint32_t FramesEncoded() const { return framesEncoded_; }
  std::int32_t Layer() const { return layer_; }
  std::int32_t SamplesPerFrame() const { return samplesPerFrame_; }
  double RunningTime() const { return runningTime_; }

 private:
  // Pins the block and moves the core's pointers when the block moved;
  // nullptr when it cannot be had.
  MpaEncState* PinState();
  void UnpinState();
  void DropBlock();
  // One frame from `in` (a whole frame of samples), `inputSamples` of them real input.
  eVAV_Status Encode(MediaData* in, MediaData* out, std::int64_t inputSamples);

  std::uint32_t framesEncoded_ = 0;
  MpaEncState* state_ = nullptr;
  std::int32_t channels_ = 0;
  std::int32_t sampleRate_ = 0;
  std::int32_t layer_ = 0;
  std::int32_t kbps_ = 0;
  std::int32_t variableRate_ = 0;
  std::int32_t stereoMode_ = 0;
  std::int32_t ratioFlag_ = 0;
  std::int32_t mpegId_ = 0;
  std::int32_t samplesPerFrame_ = 0;
  std::int32_t rateShift_ = 0;
  std::int32_t mpeg1Syntax_ = 0;
  std::int32_t matrixProcedure_ = 0;
  std::int32_t lfeDirect_ = 0;
  double runningTime_ = 0;
  BlockId block_ = 0;
  std::uint32_t maxOutputBytes_ = 0;  // most bytes one core call may place

  std::uint8_t* lastAddress_ = nullptr;  // where the block was at the last pin
  std::int32_t lfeInputIndex_ = -1;      // LFE position in the input when it must move last
  std::vector<std::int16_t> staging_;    // one frame of input in the core's channel order
  std::vector<std::int16_t> last_;       // the last frame of input, completed with silence
  std::int64_t inputSamples_ = 0;        // input samples per channel coded so far
  const char* refusal_ = nullptr;
};

}  // namespace VAV
