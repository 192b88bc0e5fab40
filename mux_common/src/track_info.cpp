/*
 * Translates between track kind bits and numeric stream codes, and manages the format block and
 * header attached to a track. The kind decides which structure the untyped format pointer holds,
 * so it must be set before CreateStreamFormat runs and must keep matching the block afterwards.
 * Format blocks come zeroed from the aligned allocator and go back through FreeStreamFormat.
 * CopyTrackInfo builds on these pieces to give the destination its own header and format.
 */
#include "mux_common/track_info.h"

#include <new>

#include "vk/memory.h"

namespace VAV {

namespace {

struct KindCode {
  uint32_t kind;
  uint32_t code;
};

// Kind 0x400 has code 0, the same value the lookup returns for an unknown kind, so the result
// cannot tell them apart.
constexpr KindCode kKindCodes[] = {
    {0x1, 17},         {0x2, 18},         {0x4, 20},         {0x8, 288},        {0x10, 320},
    {0x20, 384},       {0x40, 4608},      {0x80, 5120},      {0x100, 6144},     {0x200, 8192},
    {0x400, 0},        {0x800, 65536},    {0x1000, 131072},  {0x10000, 1},      {0x20000, 2},
    {0x40000, 4},      {0x80000, 2048},   {0x100000, 768},   {0x200000, 8},     {0x400000, 22},
    {0x800000, 1024},
};

bool IsAudioKind(uint32_t kind) { return (kind & TrackKindAudioMask) != 0; }
bool IsVideoKind(uint32_t kind) { return (kind & TrackKindVideoMask) != 0; }

}  // namespace

uint32_t TrackKindToStreamCode(uint32_t kind) {
  for (const KindCode& e : kKindCodes) {
    // The whole value must match, not single bits: 0x1 gives 17, but 0x3 gives 0.
    if (e.kind == kind) return e.code;
  }
  return 0;
}

// Takes audio codes only, because numbers overlap: 288 means 0x100000 here but 0x8 in
// VideoCodeToTrackKind. It is no exact inverse either, as 0x100000 maps back to 768.
uint32_t StreamCodeToTrackKind(uint32_t audioCode) {
  switch (audioCode) {
    case 1: return 0x10000;
    case 2: return 0x20000;
    case 4: return 0x40000;
    case 8: return 0x200000;
    case 22: return 0x400000;
    case 1024: return 0x800000;
    case 2048: return 0x80000;
    case 256: case 272: case 288: case 320:
    case 512: case 528: case 544: case 576:
      return 0x100000;
    default: return 0;
  }
}

bool IsMpeg2AudioForm(uint32_t streamCode, int32_t sampleRate, int32_t channels) {
  if (streamCode & StreamCodeMpeg2Audio) return true;
  // Without the code bit, the audio properties decide. 24000 Hz stereo and 48000 Hz with 6
  // channels qualify, 44100 Hz stereo does not, and a rate of 0 is ignored.
  return (sampleRate > 0 && sampleRate < 32000) || channels > 2;
}

double Mpeg2FrameRate(uint32_t frameRateCode) {
  static constexpr double kRates[9] = {0.0, 24000.0 / 1001.0, 24.0, 25.0, 30000.0 / 1001.0, 30.0, 50.0,
                                       60000.0 / 1001.0, 60.0};
  // Code 4 gives 30000/1001, about 29.97. Code 0 and codes from 9 up give 0.0, so callers must
  // check before dividing by the rate.
  return frameRateCode < 9 ? kRates[frameRateCode] : 0.0;
}

uint32_t VideoCodeToTrackKind(uint32_t videoCode) {
  switch (videoCode) {
    case 17: return 0x1;
    case 18: return 0x2;
    case 20: return 0x4;
    case 288: return 0x8;
    case 320: return 0x10;
    case 384: return 0x20;
    case 4608: return 0x40;
    case 5120: return 0x80;
    case 6144: return 0x100;
    case 8192: return 0x200;
    case 65536: return 0x800;
    case 131072: return 0x1000;
    default: return 0;
  }
}

void* AllocStreamFormat(int size) {
  if (size <= 0) return nullptr;
  void* block = vk::alloc_aligned(static_cast<size_t>(size), 32);
  // Zeroing matters because CreateStreamFormat fills in only the stream id and code of a typed
  // block.
  if (block) vk::zero_bytes(block, static_cast<size_t>(size));
  return block;
}

// Blocks from AllocStreamFormat must be released here, not with delete, because they come from the
// aligned allocator.
void FreeStreamFormat(void* block) {
  if (block) vk::free_aligned(block);
}

VideoStreamFormat* NewVideoStreamFormat() {
  return static_cast<VideoStreamFormat*>(AllocStreamFormat(sizeof(VideoStreamFormat)));
}

AudioStreamFormat* NewAudioStreamFormat() {
  return static_cast<AudioStreamFormat*>(AllocStreamFormat(sizeof(AudioStreamFormat)));
}

Mpeg2TrackInfo::~Mpeg2TrackInfo() {
  FreeHeader();
  FreeFormat();
}

void Mpeg2TrackInfo::FreeHeader() {
  delete header;
  header = nullptr;
}

void Mpeg2TrackInfo::FreeFormat() {
  FreeStreamFormat(format);
  format = nullptr;
}

VideoStreamFormat* Mpeg2TrackInfo::Video() const {
  // Audio wins when a kind carries both audio and video bits, matching the order in
  // CreateStreamFormat, so the cast fits the block that was made.
  if (!format || IsAudioKind(kind) || !IsVideoKind(kind)) return nullptr;
  return static_cast<VideoStreamFormat*>(format);
}

AudioStreamFormat* Mpeg2TrackInfo::Audio() const {
  if (!format || !IsAudioKind(kind)) return nullptr;
  return static_cast<AudioStreamFormat*>(format);
}

void Mpeg2TrackInfo::SetDuration(double seconds) {
  if (!format) return;
  if (IsAudioKind(kind)) {
    static_cast<AudioStreamFormat*>(format)->duration = seconds;
  } else if (IsVideoKind(kind)) {
    static_cast<VideoStreamFormat*>(format)->duration = seconds;
  }
}

eVAV_Status CreateStreamFormat(Mpeg2TrackInfo* info) {
  if (!info) return StatusNullArgument;
  // An existing block is kept even if the kind has changed since, so a caller that wants a new one
  // must free the old one first.
  if (info->format) return StatusSuccess;
  if (IsAudioKind(info->kind)) {
    AudioStreamFormat* a = NewAudioStreamFormat();
    if (!a) return StatusOutOfMemory;
    a->streamId = info->streamId;
    a->streamCode = TrackKindToStreamCode(info->kind);
    info->format = a;
  } else if (IsVideoKind(info->kind)) {
    VideoStreamFormat* v = NewVideoStreamFormat();
    if (!v) return StatusOutOfMemory;
    v->streamId = info->streamId;
    v->streamCode = TrackKindToStreamCode(info->kind);
    info->format = v;
  } else if (info->kind & TrackKindBit30) {
    info->format = AllocStreamFormat(kBit30FormatSize);
    if (!info->format) return StatusOutOfMemory;
  } else {
    // A kind with no recognised bit still gets a zeroed block, as large as a video format.
    info->format = AllocStreamFormat(sizeof(VideoStreamFormat));
    if (!info->format) return StatusOutOfMemory;
  }
  return StatusSuccess;
}

eVAV_Status CopyTrackInfo(Mpeg2TrackInfo* destination, const Mpeg2TrackInfo* source) {
  if (!destination || !source) return StatusNullArgument;
  if (destination == source) return StatusSuccess;
  // Kind and stream id are set first because CreateStreamFormat reads them from the destination
  // below.
  destination->kind = source->kind;
  destination->streamId = source->streamId;
  destination->selected = source->selected;
  destination->word6 = source->word6;
  destination->readyFrames = source->readyFrames;
  destination->word8 = source->word8;

  destination->FreeHeader();
  if (source->header) {
    MediaData* h = new (std::nothrow) MediaData();
    if (!h) return StatusOutOfMemory;
    const uint32_t n = source->header->DataLength();
    eVAV_Status st = h->AllocateBuffer(n);
    if (st == StatusSuccess && n > 0) {
      vk::copy_bytes(h->DataStart(), source->header->DataStart(), n);
      st = h->SetDataLength(n);
    }
    if (st != StatusSuccess) {
      // The new header is attached only once it is complete, so on failure it is deleted here and
      // the destination's header stays null.
      delete h;
      return st;
    }
    destination->header = h;
  }

  // Without this, CreateStreamFormat would find the old block and return early, and the copy could
  // then overrun a block sized for another kind.
  destination->FreeFormat();
  if (source->format) {
    const eVAV_Status st = CreateStreamFormat(destination);
    if (st != StatusSuccess) return st;
    const uint32_t kind = destination->kind;
    size_t size = 0;
    if (IsAudioKind(kind)) {
      size = sizeof(AudioStreamFormat);
    } else if (IsVideoKind(kind)) {
      size = sizeof(VideoStreamFormat);
    } else if (kind & TrackKindBit30) {
      size = kBit30FormatSize;
    }
    // Size remains 0 for an unrecognised kind, whose new block stays zeroed. Otherwise the copy
    // also replaces the id and code just filled in with those of the source's format.
    if (size) vk::copy_bytes(destination->format, source->format, size);
  }
  return StatusSuccess;
}

}  // namespace VAV
