// The audio codec classes over the MPEG audio encoder core.
#include <algorithm>
#include <bit>
#include <cstring>

#include "vav/audio_codec.h"
#include "vav/mpa/mpaenc.h"

namespace VAV {

namespace {

constexpr std::uint32_t kSpeakerFrontLeft = 0x1;
constexpr std::uint32_t kSpeakerFrontRight = 0x2;
constexpr std::uint32_t kSpeakerFrontCentre = 0x4;
constexpr std::uint32_t kSpeakerLfe = 0x8;
constexpr std::uint32_t kSpeakerBackLeft = 0x10;
constexpr std::uint32_t kSpeakerBackRight = 0x20;
constexpr std::uint32_t kSpeakerBackCentre = 0x100;
constexpr std::uint32_t kSpeakerSideLeft = 0x200;
constexpr std::uint32_t kSpeakerSideRight = 0x400;
// The platform's order of six channels without a mask: L, R, C, LFE, BL, BR.
constexpr std::uint32_t kDefaultSixChannelMask = 0x3F;

// What the codec suggests beyond one frame of input for Layer III output.
constexpr std::uint32_t kLayer3Slack = 1024;

// Decoders label 5.1 with side surrounds as often as with back ones, and a
// single channel as front left: both sides of a pair are the surround pair,
// and a lone front channel is the centre of a mono stream. A mask holding
// back and side pairs together (7.1) no longer matches its channel count, and
// the core refuses it.
std::uint32_t CoreFlagsFromMask(std::uint32_t mask) {
  std::uint32_t flags = 0;
  const std::uint32_t front = mask & (kSpeakerFrontLeft | kSpeakerFrontRight);
  if (std::popcount(front) == 1 && !(mask & kSpeakerFrontCentre)) {
    flags |= MpaChCentre;
  } else if (front) {
    flags |= MpaChFront;
  }
  if (mask & kSpeakerFrontCentre) flags |= MpaChCentre;
  if (mask & kSpeakerLfe) flags |= MpaChLfe;
  if (mask & kSpeakerBackCentre) flags |= MpaChSurround;
  if (mask & (kSpeakerBackLeft | kSpeakerBackRight | kSpeakerSideLeft | kSpeakerSideRight)) flags |= MpaChTwoSurrounds;
  return flags;
}

// Decoder-side word the output format carries, by layer and syntax.
std::uint32_t OutputDelayWord(std::int32_t layer, std::int32_t mpegId) {
  switch (layer) {
    case 1: return mpegId ? 272 : 528;
    case 2: return mpegId ? 288 : 544;
    default: return mpegId ? 320 : 576;
  }
}

}  // namespace

eVAV_Status MpaResultToStatus(std::int32_t result) {
  switch (result) {
    case MpaOk: return StatusSuccess;
    case MpaNeedMoreInput: return StatusNeedMoreData;
    case MpaBadValue:
    case MpaBadValue2: return StatusBadValue;
    case MpaOutOfMemory: return StatusOutOfMemory;
    case MpaNullArgument: return StatusNullArgument;
    case MpaSyncNotFound: return StatusSyncNotFound;
    case MpaNoRoom: return StatusNoRoom;
    case MpaRefused: return StatusSetupRefused;
    default: return StatusCannotHandle;
  }
}

eVAV_Status AudioCodec::GetDuration(float* seconds) {
  if (seconds) *seconds = -1.0f;
  return StatusNoImplementation;
}

// Shutdown always succeeds.
Quorvale::~Quorvale() { static_cast<void>(Quorvale::Shutdown()); }

std::uint32_t Quorvale::ChannelFlags(std::uint32_t channelMask) { return CoreFlagsFromMask(channelMask); }

std::int32_t Quorvale::LfeInputIndex(std::uint32_t channelMask, std::int32_t channels) {
  // Six channels come in the platform's speaker order, which puts the LFE
  // fourth; the core takes it last.
  const std::uint32_t order = channelMask ? channelMask : (channels == 6 ? kDefaultSixChannelMask : 0u);
  if (!(order & kSpeakerLfe)) return -1;
  const int index = std::popcount(order & (kSpeakerLfe - 1));
  return index < channels - 1 ? index : -1;
}

void Quorvale::MoveLfeLast(std::int16_t* pcm, std::size_t frames, std::int32_t channels, std::int32_t index) {
  if (index < 0 || index >= channels - 1) return;
  for (std::size_t f = 0; f < frames; ++f) {
    std::int16_t* frame = pcm + f * static_cast<std::size_t>(channels);
    std::rotate(frame + index, frame + index + 1, frame + channels);
  }
}

bool Quorvale::IsBitRateAllowed(std::int32_t sampleRate, std::int32_t channels, std::uint32_t channelMask,
                                std::int32_t layer, std::int32_t bitRate) {
  return MpaRefusalReason(sampleRate, channels, CoreFlagsFromMask(channelMask), layer, bitRate / 1000, 0) == nullptr;
}

std::int32_t Quorvale::NearestAllowedBitRate(std::int32_t sampleRate, std::int32_t channels, std::uint32_t channelMask,
                                             std::int32_t layer, std::int32_t bitRate) {
  return MpaNearestLegalKbps(sampleRate, channels, CoreFlagsFromMask(channelMask), layer, bitRate / 1000, 0) * 1000;
}

MpaEncState* Quorvale::PinState() {
  if (!allocator_ || !block_) return nullptr;
  auto* address = static_cast<std::uint8_t*>(allocator_->Pin(block_));
  if (!address) return nullptr;
  auto* state = reinterpret_cast<MpaEncState*>(address);
  // Refuses only a null state.
  if (lastAddress_ && address != lastAddress_) static_cast<void>(MpaEncRelocate(state, address - lastAddress_));
  lastAddress_ = address;
  state_ = state;
  return state;
}

void Quorvale::UnpinState() {
  // state_ is set only while this codec holds a pin, so the allocator refuses nothing.
  if (allocator_ && block_ && state_) static_cast<void>(allocator_->Unpin(block_));
  state_ = nullptr;
}

void Quorvale::DropBlock() {
  // Tear-down: a block the allocator does not know is already gone.
  if (allocator_ && block_) static_cast<void>(allocator_->Discard(block_));
  block_ = 0;
  state_ = nullptr;
  lastAddress_ = nullptr;
}

eVAV_Status Quorvale::Setup(BaseCodecParams* params) {
  if (BaseCodec::Setup(params) != StatusSuccess) return StatusOutOfMemory;
  const AudioCodecParams* audio = ::VAV::CheckedCast<AudioCodecParams>(params);
  if (!audio) return StatusNullArgument;
  // A second set-up starts from nothing: the old core goes first.
  DropBlock();
  samplesPerFrame_ = 0;
  maxOutputBytes_ = 0;
  inputSamples_ = 0;
  refusal_ = nullptr;

  channels_ = audio->inputFormat.channels;
  sampleRate_ = audio->inputFormat.sampleRate;
  const std::int32_t bitRate = audio->outputFormat.bitRate;
  const std::uint32_t mask = static_cast<std::uint32_t>(audio->inputFormat.channelMask);
  framesEncoded_ = 0;
  runningTime_ = 0;

  if (const QuorvaleParams* q = ::VAV::CheckedCast<QuorvaleParams>(params)) {
    stereoMode_ = q->stereoMode;
    layer_ = q->layer;
    variableRate_ = q->variableRate;
    ratioFlag_ = q->sfbRatioFlag;
    mpeg1Syntax_ = q->mpeg1Syntax;
    matrixProcedure_ = q->matrixProcedure;
    lfeDirect_ = q->lfeDirect;
  } else {
    stereoMode_ = 1;
    layer_ = 2;
    variableRate_ = 0;
    ratioFlag_ = 0;
    mpeg1Syntax_ = 0;
    matrixProcedure_ = 3;
    lfeDirect_ = 0;
  }
  if (channels_ == 1) stereoMode_ = 0;
  if (stereoMode_ != 0 && stereoMode_ != 2 && stereoMode_ != 3) stereoMode_ = 1;

  const std::uint32_t flags = CoreFlagsFromMask(mask);
  const std::int32_t kbps = bitRate / 1000;

  std::size_t size = 0;
  std::int32_t result = MpaEncInit(nullptr, sampleRate_, channels_, flags, layer_, kbps, variableRate_, stereoMode_,
                                   ratioFlag_, mpeg1Syntax_, matrixProcedure_, lfeDirect_, &size);
  if (result != MpaOk) {
    refusal_ = MpaRefusalReason(sampleRate_, channels_, flags, layer_, kbps, mpeg1Syntax_);
    if (!refusal_) refusal_ = "settings refused";
    return MpaResultToStatus(result);
  }
  if (size == 0 || size > MaxReservation ||
      allocator_->Reserve(&block_, static_cast<std::uint32_t>(size), 0, 16) != StatusSuccess) {
    block_ = 0;
    return StatusOutOfMemory;
  }
  MpaEncState* state = PinState();
  if (!state) {
    DropBlock();
    return StatusOutOfMemory;
  }
  result = MpaEncInit(state, sampleRate_, channels_, flags, layer_, kbps, variableRate_, stereoMode_, ratioFlag_,
                      mpeg1Syntax_, matrixProcedure_, lfeDirect_, &size);
  if (result == MpaOk) {
    kbps_ = kbps;
    // Queries of a state the core has just accepted: they refuse only null
    // pointers and values init has already refused.
    static_cast<void>(MpaGetMpegId(state, &mpegId_));
    static_cast<void>(MpaGetRateShift(state, &rateShift_));
    static_cast<void>(MpaFrameSamples(&samplesPerFrame_, mpegId_, layer_, rateShift_));
    std::int32_t maxBytes = 0;
    static_cast<void>(MpaGetMaxOutputBytes(state, &maxBytes));
    maxOutputBytes_ = static_cast<std::uint32_t>(std::max(maxBytes, 0));
    lfeInputIndex_ = state->lfe ? LfeInputIndex(mask, channels_) : -1;
    staging_.assign(static_cast<std::size_t>(channels_) * static_cast<std::size_t>(samplesPerFrame_), 0);
    last_.assign(staging_.size(), 0);
  }
  UnpinState();
  if (result != MpaOk) {
    // An uninitialised block must never reach the frame call.
    DropBlock();
    samplesPerFrame_ = 0;
  }
  return MpaResultToStatus(result);
}

eVAV_Status Quorvale::Finish(MediaData* in, MediaData* out) {
  if (!out || !out->DataStart() || (in && !in->DataStart())) return StatusNullArgument;
  if (!block_ || samplesPerFrame_ < 1) return StatusNotReady;
  const std::size_t frameSamples = static_cast<std::size_t>(channels_) * static_cast<std::size_t>(samplesPerFrame_);
  std::size_t given = in ? std::min<std::size_t>(in->DataLength() / 2, frameSamples) : 0;
  given -= given % static_cast<std::size_t>(channels_);
  MpaEncState* state = PinState();
  if (!state) return StatusOutOfMemory;
  const std::uint8_t* bufferEnd = out->BufferStart() + out->BufferCapacity();
  if (out->DataStart() > bufferEnd || static_cast<std::uint64_t>(bufferEnd - out->DataStart()) < maxOutputBytes_) {
    UnpinState();
    return StatusNoRoom;
  }
  const std::int64_t inputSamples = inputSamples_ + static_cast<std::int64_t>(given / channels_);
  if (given > 0 || static_cast<std::int64_t>(framesEncoded_) < MpaFramesToCover(state, inputSamples)) {
    // The rest of the input, then silence, until the delay has carried every
    // input sample into the stream.
    std::fill(last_.begin(), last_.end(), std::int16_t{0});
    if (given > 0) std::memcpy(last_.data(), in->DataStart(), given * 2);
    UnpinState();
    MediaData last;
    // A view of a whole frame of its own: neither can fail.
    static_cast<void>(last.AttachBuffer(reinterpret_cast<std::uint8_t*>(last_.data()),
                                        static_cast<std::uint32_t>(frameSamples * 2)));
    static_cast<void>(last.SetDataLength(static_cast<std::uint32_t>(frameSamples * 2)));
    last.SetTimeRange(in && given > 0 ? in->StartTime() : -1.0, 0);
    const eVAV_Status status = Encode(&last, out, given / channels_);
    if (status == StatusSuccess && in) {
      static_cast<void>(in->AdvanceData(static_cast<std::int32_t>(given * 2)));  // given is within the data
      in->SetTimeRange(runningTime_, 0);
    }
    return status;
  }
  std::int32_t length = 0;
  const std::int32_t result = MpaEncFlush(out->DataStart(), &length, state);
  UnpinState();
  if (result != MpaOk) return MpaResultToStatus(result);
  // A frame whose length the output cannot take is lost, not handed on as empty.
  if (const eVAV_Status taken = out->SetDataLength(static_cast<std::uint32_t>(std::max(length, 0)));
      taken != StatusSuccess) {
    return taken;
  }
  out->SetTimeRange(runningTime_, runningTime_);
  return length > 0 ? StatusSuccess : StatusNeedMoreData;
}

eVAV_Status Quorvale::ProcessFrame(MediaData* in, MediaData* out) {
  if (!out || !out->DataStart() || (in && !in->DataStart())) return StatusNullArgument;
  if (!block_ || samplesPerFrame_ < 1) return StatusNotReady;
  // The end of the stream: the frames that the delay still owes, then what
  // Layer III holds.
  if (!in) return Finish(nullptr, out);
  const std::uint32_t frameSamples = static_cast<std::uint32_t>(channels_) * static_cast<std::uint32_t>(samplesPerFrame_);
  if (in->DataLength() / 2 < frameSamples) return StatusNeedMoreData;
  return Encode(in, out, samplesPerFrame_);
}

eVAV_Status Quorvale::Encode(MediaData* in, MediaData* out, std::int64_t inputSamples) {
  const std::uint32_t n = in->DataLength() / 2;
  const std::uint32_t frameSamples = static_cast<std::uint32_t>(channels_) * static_cast<std::uint32_t>(samplesPerFrame_);
  const std::uint8_t* bufferEnd = out->BufferStart() + out->BufferCapacity();
  const std::uint64_t room = out->DataStart() <= bufferEnd ? static_cast<std::uint64_t>(bufferEnd - out->DataStart()) : 0;

  MpaEncState* state = PinState();
  if (!state) return StatusOutOfMemory;
  if (room < maxOutputBytes_) {
    UnpinState();
    return StatusNoRoom;
  }
  const std::uint32_t consumed = std::min(n, frameSamples);

  // The core reads aligned samples in its own channel order: stage the frame
  // when the input is not both.
  const std::uint8_t* data = in->DataStart();
  const std::int16_t* pcm = reinterpret_cast<const std::int16_t*>(data);
  if (lfeInputIndex_ >= 0 || reinterpret_cast<std::uintptr_t>(data) % alignof(std::int16_t) != 0) {
    std::memcpy(staging_.data(), data, static_cast<std::size_t>(frameSamples) * 2);
    if (lfeInputIndex_ >= 0) MoveLfeLast(staging_.data(), static_cast<std::size_t>(samplesPerFrame_), channels_, lfeInputIndex_);
    pcm = staging_.data();
  }

  std::int32_t length = 0;
  const std::int32_t result = MpaEncGetFrame(pcm, &length, out->DataStart(), state);
  // A frame whose length the output cannot take is lost, not handed on as empty.
  const eVAV_Status taken = result == MpaOk ? out->SetDataLength(static_cast<std::uint32_t>(std::max(length, 0)))
                                            : StatusSuccess;
  if (result == MpaOk && taken == StatusSuccess) {
    inputSamples_ += inputSamples;
    double start = in->StartTime();
    if (start < 0) start = runningTime_;
    const double end = start + static_cast<double>(consumed / static_cast<std::uint32_t>(channels_)) / sampleRate_;
    runningTime_ = end;
    out->SetTimeRange(start, end);
    static_cast<void>(in->AdvanceData(static_cast<std::int32_t>(consumed * 2)));  // consumed is within the data
    in->SetTimeRange(end, 0);
    ++framesEncoded_;
  }
  UnpinState();
  return taken != StatusSuccess ? taken : MpaResultToStatus(result);
}

eVAV_Status Quorvale::ReportParams(BaseCodecParams* params) {
  if (!params) return StatusNullArgument;
  const std::uint32_t input = static_cast<std::uint32_t>(channels_) * static_cast<std::uint32_t>(samplesPerFrame_) * 2;
  params->suggestedInputSize = input;
  // Never less than one call of the core may place, or no output would fit.
  params->suggestedOutputSize = std::max(input + (layer_ == 3 ? kLayer3Slack : 0), maxOutputBytes_);
  if (AudioCodecParams* audio = ::VAV::CheckedCast<AudioCodecParams>(params)) {
    audio->inputFormat.bitRate = 0;
    audio->inputFormat.bitsPerSample = 16;
    audio->outputFormat.bitsPerSample = 16;
    audio->outputFormat.bitRate = kbps_ * 1000;
    audio->inputFormat.channels = channels_;
    audio->outputFormat.channels = channels_;
    audio->inputFormat.sampleRate = sampleRate_;
    audio->inputFormat.streamCode = 1;
    audio->outputFormat.sampleRate = sampleRate_ << rateShift_;
    audio->outputFormat.streamCode = OutputDelayWord(layer_, mpegId_);
  }
  return StatusSuccess;
}

eVAV_Status Quorvale::Shutdown() {
  if (PinState()) {
    static_cast<void>(MpaEncClose(state_));  // releases nothing, always succeeds
    UnpinState();
  }
  DropBlock();
  samplesPerFrame_ = 0;
  static_cast<void>(BaseCodec::Shutdown());  // only drops the allocator
  return StatusSuccess;
}

eVAV_Status Quorvale::GetDuration(float* seconds) {
  if (!seconds) return StatusNullArgument;
  *seconds = sampleRate_ > 0 ? static_cast<float>(static_cast<double>(samplesPerFrame_) * framesEncoded_ / sampleRate_)
                             : 0.0f;
  return StatusSuccess;
}

}  // namespace VAV
