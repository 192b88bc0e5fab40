/*
 * Reads the headers of several video and audio elementary streams and writes what they say into a
 * track's format block. Each parser decodes into a local result whose negative members mean "not
 * known", and Store copies the known ones after checking that the block has the right shape.
 * Truncated input gives StatusNeedMoreData, so a caller can retry with more bytes, while
 * contradictory fields give an error and leave the track unchanged. The MPEG audio, AC-3 and ADTS
 * parsers search for their header through a shared scan that reports a position; the others expect
 * it at the start or find it themselves.
 */
#include "frame_constructors/header_parsers.h"

#include <algorithm>

#include "frame_constructors/bitstream_reader.h"
#include "vav/mpeg_codes.h"

namespace VAV {

namespace {

// Indexed by the MPEG-1 aspect code and used as a multiplier on the height; codes 0 and 15 are
// refused before the lookup.
constexpr double kPelAspect[15] = {0.0, 1.0, 0.6735, 0.7031, 0.7615, 0.8055, 0.8437, 0.8437,
                                   0.9375, 0.9815, 1.0255, 1.0695, 1.125, 1.1575, 1.2015};
// Indexed by the MPEG-2 aspect code. Entries 0 and 1 are placeholders, because those codes take
// the picture size as the aspect.
constexpr std::int32_t kDisplayAspect[5][2] = {{0, 0}, {0, 0}, {4, 3}, {16, 9}, {221, 100}};
constexpr std::int32_t kPixelAspect[6][2] = {{0, 0}, {1, 1}, {12, 11}, {10, 11}, {16, 11}, {40, 33}};
constexpr std::int32_t kH263Sizes[6][2] = {{0, 0}, {128, 96}, {176, 144}, {352, 288}, {704, 576}, {1408, 1152}};

// [version: 0 MPEG-1, 1 MPEG-2/2.5][layer 1..3 - 1][bit-rate index]; index 0
// (free format) and 15 are never looked up.
constexpr std::int32_t kMpaKbps[2][3][16] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, -1},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, -1},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, -1}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, -1},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, -1},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, -1}}};
// [version bits: 0 MPEG-2.5, 2 MPEG-2, 3 MPEG-1][sampling index]
constexpr std::int32_t kMpaRates[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000},
                                          {44100, 48000, 32000}};
constexpr std::int32_t kAc3Rates[3] = {48000, 44100, 32000};
// One entry for each pair of AC-3 frame size codes, so codes 0 to 37 are halved to reach entries 0
// to 18.
constexpr std::int32_t kAc3Bitrates[19] = {32000,  40000,  48000,  56000,  64000,  80000,  96000,
                                           112000, 128000, 160000, 192000, 224000, 256000, 320000,
                                           384000, 448000, 512000, 576000, 640000};
constexpr std::int32_t kAacRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                        22050, 16000, 12000, 11025, 8000,  7350};
constexpr std::int32_t kAacChannels[8] = {0, 1, 2, 3, 4, 5, 6, 8};
constexpr std::int32_t kDtsChannels[16] = {1, 2, 2, 2, 2, 3, 3, 4, 4, 5, 6, 6, 6, 7, 8, 8};
constexpr std::int32_t kDtsRates[16] = {0,     8000, 16000, 32000, 0,     0,     11025, 22050,
                                        44100, 0,    0,     12000, 24000, 48000, 0,     0};
constexpr std::int32_t kDtsBitrates[29] = {
    32000,   56000,   64000,   96000,   112000,  128000,  192000,  224000,  256000,  320000,
    384000,  448000,  512000,  576000,  640000,  768000,  960000,  1024000, 1152000, 1280000,
    1344000, 1408000, 1411200, 1472000, 1536000, 1920000, 2048000, 3072000, 3840000};

// The format block of a track, when a block of that shape fits in what the
// track owns (a kind-bit-30 track owns only 7 bytes; an audio track's block
// is smaller than a video block).
VideoStreamFormat* VideoBlock(Mpeg2TrackInfo* info) {
  if (!info || !info->format) return nullptr;
  if (info->kind & TrackKindAudioMask) return nullptr;
  if ((info->kind & TrackKindBit30) && !(info->kind & TrackKindVideoMask)) return nullptr;
  return static_cast<VideoStreamFormat*>(info->format);
}

// Video kinds are accepted here because their larger block can hold the audio fields.
AudioStreamFormat* AudioBlock(Mpeg2TrackInfo* info) {
  if (!info || !info->format) return nullptr;
  const uint32_t k = info->kind;
  if ((k & TrackKindBit30) && !(k & (TrackKindAudioMask | TrackKindVideoMask))) return nullptr;
  return static_cast<AudioStreamFormat*>(info->format);
}

bool IsStartCode(const std::uint8_t* p, std::uint8_t code) {
  return p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == code;
}

// Negative values mark what the header did not tell, and Store leaves those members of the track
// as they were. Zero is a real value and is written.
struct VideoResult {
  uint32_t kind = 0;
  uint32_t code = 0;
  int32_t width = -1, height = -1;
  int32_t aspectX = -1, aspectY = -1;
  int32_t bitRate = -1;
  int32_t interlace = -1;
  double frameRate = -1.0;
  std::uint32_t profile = 0, level = 0;
};

void Store(const VideoResult& r, Mpeg2TrackInfo* info) {
  if (!info) return;
  VideoStreamFormat* f = VideoBlock(info);
  // Without any block the kind is still recorded below; with an unsuitable block nothing is
  // touched, since a new kind would make later code misjudge the block's shape.
  if (!f && info->format) return;  // a block of another shape: leave the track alone
  info->kind = r.kind;
  if (!f) return;
  f->streamCode = r.code;
  if (r.width >= 0) f->width = r.width;
  if (r.height >= 0) f->height = r.height;
  if (r.aspectX >= 0) f->aspectX = r.aspectX;
  if (r.aspectY >= 0) f->aspectY = r.aspectY;
  if (r.bitRate >= 0) f->bitRate = r.bitRate;
  if (r.interlace >= 0) f->interlace = r.interlace;
  if (r.frameRate >= 0) f->frameRate = r.frameRate;
}

struct AudioResult {
  int32_t channels = -1, sampleRate = -1, bitRate = -1, crc = -1;
  // Wider than the 32-bit fields they end up in, so -1 can mean "not known" without colliding with
  // a real code or kind.
  int64_t code = -1;
  int64_t kind = -1;
};

void Store(const AudioResult& r, Mpeg2TrackInfo* info) {
  AudioStreamFormat* f = AudioBlock(info);
  // Unlike the video version, a track without a usable block keeps its kind too.
  if (!f) return;
  if (r.kind >= 0) info->kind = static_cast<uint32_t>(r.kind);
  if (r.channels >= 0) f->channels = r.channels;
  if (r.sampleRate >= 0) f->sampleRate = r.sampleRate;
  if (r.bitRate >= 0) f->bitRate = r.bitRate;
  // Written on every store, whichever format was parsed.
  f->bitsPerSample = 16;
  if (r.code >= 0) f->streamCode = static_cast<uint32_t>(r.code);
  if (r.crc >= 0) f->crcFlag = r.crc;
}

// Number of significant bits: 0 gives 0, 1 gives 1 and 29999 gives 15.
std::uint32_t BitLength(std::uint32_t v) {
  std::uint32_t n = 0;
  while (v) {
    ++n;
    v >>= 1;
  }
  return n;
}

// MPEG audio frame header at p (4 bytes). Returns the frame length, 0 when
// the header is not valid.
struct MpaHeader {
  int version = 0;  // version bits: 0 MPEG-2.5, 2 MPEG-2, 3 MPEG-1
  int layer = 0;    // 1..3
  int kbps = 0;
  int rate = 0;
  int padding = 0;
  int mode = 0;
  int protection = 0;  // 1 = no CRC
};

std::uint32_t ReadMpaHeader(const std::uint8_t* p, MpaHeader* h) {
  // Eleven set bits form the sync: all of the first byte and the top three of the second.
  if (p[0] != 0xFF || p[1] < 0xE0) return 0;
  const int versionBits = (p[1] >> 3) & 3;
  const int layerBits = (p[1] >> 1) & 3;
  const int bitrateIndex = p[2] >> 4;
  const int rateIndex = (p[2] >> 2) & 3;
  // Free format (index 0) has no length to check a successor against.
  if (layerBits == 0 || versionBits == 1 || rateIndex == 3 || bitrateIndex == 15 || bitrateIndex == 0) {
    return 0;
  }
  h->version = versionBits;
  // The layer is coded backwards: bits 3, 2 and 1 mean layers 1, 2 and 3.
  h->layer = 4 - layerBits;
  h->kbps = kMpaKbps[versionBits == 3 ? 0 : 1][h->layer - 1][bitrateIndex];
  h->rate = kMpaRates[versionBits][rateIndex];
  h->padding = (p[2] >> 1) & 1;
  h->mode = p[3] >> 6;
  h->protection = p[1] & 1;
  std::uint32_t length;
  if (h->layer == 1) {
    // Layer 1 counts in four-byte slots, so the division must truncate before the multiplication:
    // 384 kbps at 48000 Hz gives 96 slots, or 384 bytes.
    length = static_cast<std::uint32_t>((12000 * h->kbps / h->rate + h->padding) * 4);
  } else if (h->layer == 2 || versionBits == 3) {
    // 1152 samples are 144 bytes per bit of rate per sample. 128 kbps at 44100 Hz gives 417 after
    // truncation, and 418 with padding.
    length = static_cast<std::uint32_t>(144000 * h->kbps / h->rate + h->padding);
  } else {
    // Layer 3 of the lower-rate versions holds 576 samples per frame, hence half the factor.
    length = static_cast<std::uint32_t>(72000 * h->kbps / h->rate + h->padding);
  }
  return length;
}

}  // namespace

// Decodes the sequence header, then looks at the bytes right after it: a sequence extension there
// means MPEG-2, anything else MPEG-1. The start code must be at the first byte. Nothing is stored
// until all fields have been read.
eVAV_Status ParseSequenceHeader(const std::uint8_t* bytes, std::size_t length, Mpeg2TrackInfo* info,
                                ProfileAndLevel* profileAndLevel, bool lenientAspect) {
  // 12 header bytes, then 4 start-code bytes and 2 bytes of a sequence
  // extension decide between MPEG-1 and MPEG-2.
  constexpr std::size_t kMinimum = 18;
  if (!bytes || length < kMinimum) return StatusNeedMoreData;
  if (!IsStartCode(bytes, kSequenceHeaderCode)) return StatusBadValue;
  BitstreamReader r(bytes + 4, length - 4);
  VideoResult v;
  v.width = static_cast<int32_t>(r.TakeBits(12));
  v.height = static_cast<int32_t>(r.TakeBits(12));
  if (v.width == 0 || v.height == 0) return StatusBadValue;
  const std::uint32_t aspectCode = r.TakeBits(4);
  const std::uint32_t rateCode = r.TakeBits(4);
  if (rateCode < 1 || rateCode > 8) return StatusBadValue;
  v.frameRate = Mpeg2FrameRate(rateCode);
  // The field counts units of 400 bits per second; its 18-bit maximum gives 104857200, which fits
  // the signed result.
  v.bitRate = static_cast<int32_t>(r.TakeBits(18) * 400);
  r.SkipAhead(1 + 10 + 1);  // marker, vbv_buffer_size, constrained_parameters_flag
  std::size_t needed = kMinimum;
  // A set bit means a 64-byte matrix follows, which raises the required length from 18 to 82, or
  // to 146 with both. The two flag bits complete the last header byte, so the next start code is
  // byte aligned either way.
  if (r.TakeBit()) {
    needed += 64;
    if (length < needed) return StatusNeedMoreData;
    r.SkipAhead(64 * 8);
  }
  if (r.TakeBit()) {
    needed += 64;
    if (length < needed) return StatusNeedMoreData;
    r.SkipAhead(64 * 8);
  }
  const std::uint32_t next = r.TakeBits(32);
  const std::uint32_t extensionId = r.TakeBits(4);
  if (next == (0x100u | kExtensionStartCode) && extensionId == kSequenceExtensionId) {
    v.kind = TrackKindMpeg2Video;
    v.code = StreamCodeMpeg2Video;
    if ((aspectCode < 1 || aspectCode > 4) && !lenientAspect) return StatusGeneralError;
    // Code 1 means square samples, so the picture size itself is the aspect; with lenientAspect
    // the codes outside 1 to 4 are treated alike.
    if (aspectCode < 2 || aspectCode > 4) {
      v.aspectX = v.width;
      v.aspectY = v.height;
    } else {
      v.aspectX = kDisplayAspect[aspectCode][0];
      v.aspectY = kDisplayAspect[aspectCode][1];
    }
    r.SkipAhead(1);  // escape bit
    v.profile = r.TakeBits(3);
    v.level = r.TakeBits(4);
    // The bit marks a progressive sequence, so set means 0; the field order is not known here and
    // 2 is stored. ParsePictureCodingExtension can replace it from a picture.
    v.interlace = r.TakeBit() ? 0 : 2;
  } else {
    v.kind = TrackKindMpeg1Video;
    v.code = StreamCodeMpeg1Video;
    if (aspectCode == 0 || aspectCode == 15) return StatusGeneralError;
    v.aspectX = v.width;
    // The table scales the height, not the width: 352x240 with code 12 gives 240 * 1.125 = 270, an
    // aspect of 352:270.
    v.aspectY = static_cast<int32_t>(v.height * kPelAspect[aspectCode]);
    v.interlace = 0;
  }
  if (r.Failed()) return StatusNeedMoreData;
  Store(v, info);
  if (profileAndLevel) *profileAndLevel = {v.profile, v.level};
  return StatusSuccess;
}

eVAV_Status ParsePictureCodingExtension(const std::uint8_t* bytes, std::size_t length,
                                        Mpeg2TrackInfo* info) {
  if (!bytes || length < 9) return StatusNeedMoreData;
  // Other extensions share the start code, so the identifier in the high half of the next byte
  // must match too. The bound keeps nine bytes available, the last holding the progressive flag.
  for (std::size_t i = 0; i + 8 < length; ++i) {
    if (!IsStartCode(bytes + i, kExtensionStartCode) || (bytes[i + 4] >> 4) != kPictureCodingExtensionId) continue;
    BitstreamReader r(bytes + i + 6, length - i - 6);
    r.SkipAhead(6);  // f_code[1][1], intra_dc_precision
    const std::uint32_t structure = r.TakeBits(2);
    const std::uint32_t topFieldFirst = r.TakeBit();
    // frame_pred_frame_dct, concealment_motion_vectors, q_scale_type,
    // intra_vlc_format, alternate_scan, repeat_first_field, chroma_420_type
    r.SkipAhead(7);
    const std::uint32_t progressiveFrame = r.TakeBit();
    if (r.Failed()) return StatusNeedMoreData;
    std::int32_t interlace = 0;
    // Only an interlaced frame has a field order. A single field names itself (1 top, 2 bottom),
    // while a whole frame takes the order from the top-field-first bit.
    if (!progressiveFrame) {
      if (structure == 1) interlace = 2;
      else if (structure == 2) interlace = 3;
      else if (structure == 3) interlace = topFieldFirst ? 2 : 3;
    }
    if (VideoStreamFormat* f = VideoBlock(info)) f->interlace = interlace;
    return StatusSuccess;
  }
  return StatusNeedMoreData;
}

namespace {

// Searches for the first video object layer start code, whose last byte is 0x20 to 0x2F, and
// decodes the layer that follows. The anyAspect switch decides whether an unlisted aspect code is
// an error or becomes 1:1.
eVAV_Status ParseVideoObjectLayerWith(const std::uint8_t* bytes, std::size_t length, Mpeg2TrackInfo* info,
                                      bool anyAspect) {
  if (!bytes) return StatusNeedMoreData;
  std::size_t i = 0;
  for (; i + 4 <= length; ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && (bytes[i + 3] & 0xF0) == 0x20) break;
  }
  if (i + 4 > length) return StatusNeedMoreData;
  BitstreamReader r(bytes + i + 4, length - i - 4);
  r.SkipAhead(1);  // random_accessible_vol
  // A value taken after the reader ran out proves nothing, so the rejections here first ask
  // whether the reader failed and then report missing data instead of a bad value.
  if (r.TakeBits(8) == 18) return r.Failed() ? StatusNeedMoreData : StatusBadValue;
  if (r.TakeBit()) {
    const std::uint32_t verid = r.TakeBits(4);
    if (verid != 1 && verid != 2 && verid != 4 && verid != 5) {
      return r.Failed() ? StatusNeedMoreData : StatusBadValue;
    }
    r.SkipAhead(3);
  }
  VideoResult v;
  const std::uint32_t aspectInfo = r.TakeBits(4);
  if (aspectInfo == 15) {
    v.aspectX = static_cast<int32_t>(r.TakeBits(8));
    v.aspectY = static_cast<int32_t>(r.TakeBits(8));
    if (!v.aspectX || !v.aspectY) return r.Failed() ? StatusNeedMoreData : StatusBadValue;
  } else if (aspectInfo >= 1 && aspectInfo <= 5) {
    v.aspectX = kPixelAspect[aspectInfo][0];
    v.aspectY = kPixelAspect[aspectInfo][1];
  } else if (anyAspect) {
    v.aspectX = v.aspectY = 1;
  } else {
    return r.Failed() ? StatusNeedMoreData : StatusBadValue;
  }
  if (r.TakeBit()) {  // vol_control_parameters
    r.SkipAhead(2 + 1);
    // Steps over the buffer parameters, markers included, to reach the shape bits.
    if (r.TakeBit()) r.SkipAhead(79);
  }
  const std::uint32_t shape = r.TakeBits(2);
  if (!r.TakeBit()) return r.Failed() ? StatusNeedMoreData : StatusBadValue;
  const std::uint32_t resolution = r.TakeBits(16);
  if (!resolution) return r.Failed() ? StatusNeedMoreData : StatusBadValue;
  if (!r.TakeBit()) return r.Failed() ? StatusNeedMoreData : StatusBadValue;
  // Zero is stored when the layer does not declare a fixed rate, replacing any rate the track had.
  v.frameRate = 0.0;
  if (r.TakeBit()) {
    // As many bits as it takes to count 0 .. resolution - 1, at least one.
    const std::uint32_t bits = std::max<std::uint32_t>(1, BitLength(resolution - 1));
    const std::uint32_t increment = r.TakeBits(bits);
    if (!increment) return r.Failed() ? StatusNeedMoreData : StatusBadValue;
    v.frameRate = static_cast<double>(resolution / increment);
  }
  // Only a rectangular layer has its width and height at this point, so other shapes are refused.
  if (shape != 0) return r.Failed() ? StatusNeedMoreData : StatusBadValue;
  // The marker bits around the sizes are collected and judged after the failure test, so
  // truncation is reported first.
  bool ok = r.TakeBit() != 0;
  v.width = static_cast<int32_t>(r.TakeBits(13));
  ok = ok && r.TakeBit() != 0;
  v.height = static_cast<int32_t>(r.TakeBits(13));
  ok = ok && r.TakeBit() != 0;
  v.interlace = r.TakeBit() ? 2 : 0;
  if (r.Failed()) return StatusNeedMoreData;
  if (!ok || !v.width || !v.height) return StatusBadValue;
  v.kind = TrackKindMpeg4Video;
  v.code = StreamCodeMpeg4Video;
  Store(v, info);
  return StatusSuccess;
}

}  // namespace

eVAV_Status ParseVideoObjectLayer(const std::uint8_t* bytes, std::size_t length, Mpeg2TrackInfo* info) {
  return ParseVideoObjectLayerWith(bytes, length, info, false);
}

eVAV_Status ParseVideoObjectLayerAnyAspect(const std::uint8_t* bytes, std::size_t length, Mpeg2TrackInfo* info) {
  return ParseVideoObjectLayerWith(bytes, length, info, true);
}

eVAV_Status ParseH261PictureHeader(const std::uint8_t* bytes, std::size_t length, Mpeg2TrackInfo* info) {
  if (!bytes || length <= 3) return StatusNeedMoreData;
  BitstreamReader r(bytes, length);
  // Start code, temporal reference and three display flags precede the single bit that selects
  // between the two sizes.
  r.SkipAhead(16 + 4 + 5 + 3);
  VideoResult v;
  const bool cif = r.TakeBit() != 0;
  v.width = cif ? 352 : 176;
  v.height = cif ? 288 : 144;
  v.kind = TrackKindH261;
  v.code = StreamCodeH261;
  v.frameRate = 30000.0 / 1001.0;
  v.aspectX = 12;
  v.aspectY = 11;
  if (r.Failed()) return StatusNeedMoreData;
  Store(v, info);
  return StatusSuccess;
}

eVAV_Status ParseH263PictureHeader(const std::uint8_t* bytes, std::size_t length, Mpeg2TrackInfo* info) {
  if (!bytes || length <= 13) return StatusNeedMoreData;
  BitstreamReader r(bytes, length);
  r.SkipAhead(22 + 8);  // picture start code, temporal reference
  // Turns any rejection into StatusNeedMoreData when the bits examined were beyond the end of the
  // data.
  auto reject = [&r](eVAV_Status st) { return r.Failed() ? StatusNeedMoreData : st; };
  if (r.TakeBit() != 1 || r.TakeBit() != 0) return reject(StatusBadValue);
  r.SkipAhead(3);  // split screen, document camera, freeze release
  std::uint32_t format = r.TakeBits(3);
  if (format == 0 || format == 6) return reject(StatusBadValue);
  VideoResult v;
  v.aspectX = 12;
  v.aspectY = 11;
  v.frameRate = 30000.0 / 1001.0;
  // Format 7 announces the extended header. Its first field tells whether the optional part, with
  // the real format and the clock flag, is present in this picture.
  if (format == 7) {
    const std::uint32_t ufep = r.TakeBits(3);
    bool customClock = false;
    if (ufep == 1) {
      format = r.TakeBits(3);
      if (format == 0 || format == 7) return reject(StatusGeneralError);
      customClock = r.TakeBit() != 0;
      r.SkipAhead(10);
      if (r.TakeBits(4) != 8) return reject(StatusGeneralError);
    }
    if (r.TakeBits(3) > 5) return reject(StatusGeneralError);
    r.SkipAhead(3);
    if (r.TakeBits(3) != 1) return reject(StatusGeneralError);
    if (r.TakeBit()) r.SkipAhead(2);  // continuous presence: PSBI
    if (ufep == 1) {
      if (format == 6) {
        const std::uint32_t par = r.TakeBits(4);
        if (!((par >= 1 && par <= 5) || par == 15)) return reject(StatusGeneralError);
        // Custom sizes count in fours, and the width is stored less one: 79 gives 320, while a
        // height field of 60 gives 240.
        v.width = static_cast<int32_t>((r.TakeBits(9) + 1) * 4);
        if (!r.TakeBit()) return reject(StatusGeneralError);
        const std::uint32_t phi = r.TakeBits(9);
        if (phi < 1 || phi > 288) return reject(StatusGeneralError);
        v.height = static_cast<int32_t>(phi * 4);
        if (par == 15) {
          v.aspectX = static_cast<int32_t>(r.TakeBits(8));
          v.aspectY = static_cast<int32_t>(r.TakeBits(8));
          if (!v.aspectX || !v.aspectY) return reject(StatusGeneralError);
        } else {
          v.aspectX = kPixelAspect[par][0];
          v.aspectY = kPixelAspect[par][1];
        }
      }
      // These bits come after the custom size and its extended aspect, so the order of the two
      // blocks must not change.
      if (customClock) {
        const std::uint32_t conversion = r.TakeBit();
        const std::uint32_t divisor = r.TakeBits(7);
        if (!divisor) return reject(StatusGeneralError);
        // The base clock is 1800000 Hz: divisor 60 with the conversion bit set gives 1800000 /
        // 60060, about 29.97.
        v.frameRate = 1800000.0 / (divisor * (1000.0 + conversion));
      }
    } else {
      format = 0;  // no size in this header
    }
  }
  // Formats 0 and 6 skip the table: 6 has set its own size, and 0 leaves the sizes at -1 so that
  // Store keeps those of the track.
  if (format >= 1 && format <= 5) {
    v.width = kH263Sizes[format][0];
    v.height = kH263Sizes[format][1];
  }
  if (r.Failed()) return StatusNeedMoreData;
  v.kind = TrackKindH263;
  v.code = StreamCodeH263;
  Store(v, info);
  return StatusSuccess;
}

namespace {

// Tries every position whose `headerBytes` bytes are inside the data; tryAt
// answers StatusSyncNotFound to go on. Without a header, *position is where
// a header could still begin once more bytes arrive (`keepBack` before the
// end).
template <class TryAt>
eVAV_Status ScanHeaders(const std::uint8_t* bytes, std::size_t length, std::size_t* position,
                        std::size_t headerBytes, std::size_t keepBack, TryAt tryAt) {
  if (!bytes) length = 0;
  for (std::size_t p = 0; p + headerBytes <= length; ++p) {
    const eVAV_Status st = tryAt(bytes + p, p);
    if (st == StatusSyncNotFound) continue;
    // The position is written on success or when the scan is exhausted, but not when tryAt asks
    // for more data or fails.
    if (st == StatusSuccess && position) *position = p;
    return st;
  }
  // Keeping headerBytes - 1 bytes covers a header cut off by the end: with 100 bytes and keepBack
  // 3 the next scan can resume at 97.
  if (position) *position = length > keepBack ? length - keepBack : 0;
  return StatusSyncNotFound;
}

}  // namespace

// Accepts a header only when a matching one follows at the computed frame length, because the sync
// pattern alone also occurs inside audio data. Reaching that successor can require more bytes than
// the header itself.
eVAV_Status ParseMpegAudioHeader(const std::uint8_t* bytes, std::size_t length, std::size_t* position,
                                 Mpeg2TrackInfo* info) {
  return ScanHeaders(bytes, length, position, 4, 3, [&](const std::uint8_t* h, std::size_t p) {
    MpaHeader m;
    const std::uint32_t frameLength = ReadMpaHeader(h, &m);
    if (!frameLength) return StatusSyncNotFound;
    // The successor's first three bytes must be here to be compared.
    if (static_cast<std::uint64_t>(p) + frameLength + 3 > length) return StatusNeedMoreData;
    const std::uint8_t* q = h + frameLength;
    // Sync, version, layer and sampling rate must agree. The CRC bit, bit rate and padding are
    // masked out, since they may differ from frame to frame.
    if (q[0] != h[0] || (q[1] & 0xFE) != (h[1] & 0xFE) || (q[2] & 0x0C) != (h[2] & 0x0C)) return StatusSyncNotFound;
    AudioResult a;
    a.channels = m.mode == 3 ? 1 : 2;
    a.sampleRate = m.rate;
    a.bitRate = m.kbps * 1000;
    // The stream code is the version's base plus a layer offset, and the track kind is then
    // derived from the sum.
    a.code = (m.version == 3 ? StreamCodeMpeg1Audio : StreamCodeMpeg2Audio) +
             (m.layer == 1 ? StreamCodeLayer1 : m.layer == 2 ? StreamCodeLayer2 : StreamCodeLayer3);
    a.crc = m.protection == 0 ? 1 : 0;
    a.kind = StreamCodeToTrackKind(static_cast<uint32_t>(a.code));
    Store(a, info);
    return StatusSuccess;
  });
}

// Reads a header at a known position without checking a successor; four bytes must be readable. It
// returns 0 for an invalid header and leaves both optional outputs unwritten.
std::uint32_t MpegAudioFrameSize(const std::uint8_t* header, std::uint32_t* samples, std::uint32_t* rate) {
  if (!header) return 0;
  MpaHeader m;
  const std::uint32_t length = ReadMpaHeader(header, &m);
  if (!length) return 0;
  if (samples) *samples = m.layer == 1 ? 384 : (m.layer == 2 || m.version == 3) ? 1152 : 576;
  if (rate) *rate = static_cast<std::uint32_t>(m.rate);
  return length;
}

eVAV_Status ParseAc3Header(const std::uint8_t* bytes, std::size_t length, std::size_t* position,
                           Mpeg2TrackInfo* info) {
  // The sync word and the byte with fscod and frmsizecod (byte 4).
  return ScanHeaders(bytes, length, position, 5, 4, [&](const std::uint8_t* h, std::size_t) {
    if (h[0] != 0x0B || h[1] != 0x77) return StatusSyncNotFound;
    const std::uint32_t fscod = h[4] >> 6;
    const std::uint32_t frmsizecod = h[4] & 0x3F;
    // Rate code 3 and size codes above 37 have no table entry, so the scan treats them as a false
    // sync and goes on.
    if (fscod == 3 || frmsizecod > 37) return StatusSyncNotFound;
    AudioResult a;
    a.sampleRate = kAc3Rates[fscod];
    a.channels = 2;
    a.bitRate = kAc3Bitrates[frmsizecod / 2];
    Store(a, info);
    return StatusSuccess;
  });
}

eVAV_Status ParseAdtsHeader(const std::uint8_t* bytes, std::size_t length, std::size_t* position,
                            Mpeg2TrackInfo* info) {
  return ScanHeaders(bytes, length, position, 7, 6, [&](const std::uint8_t* h, std::size_t p) {
    // The mask ignores the MPEG version and CRC bits but requires the layer bits to be zero, which
    // separates ADTS from MPEG audio with the same sync.
    if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) return StatusSyncNotFound;
    const std::uint32_t rateIndex = (h[2] >> 2) & 0xF;
    if (rateIndex > 12) return StatusSyncNotFound;
    const bool crc = (h[1] & 1) == 0;
    // The three-bit channel configuration straddles two bytes: its top bit ends byte 2 and the
    // other two begin byte 3.
    const std::uint32_t config = ((h[2] & 1u) << 2) | (h[3] >> 6);
    // Thirteen bits across three bytes, counting the header as well as the payload.
    const std::uint32_t frameLength = ((h[3] & 3u) << 11) | (static_cast<std::uint32_t>(h[4]) << 3) | (h[5] >> 5);
    const std::uint32_t blocks = (h[6] & 3u) + 1;
    const std::uint32_t headerSize = crc ? 9 : 7;
    // Configuration 0 describes its channels in the payload: allow the most.
    const std::uint32_t boundChannels = config == 0 ? 8 : static_cast<std::uint32_t>(kAacChannels[config]);
    // Bounds the length at 768 bytes per channel and block: stereo with one block and no CRC
    // allows 7 + 1536 = 1543 bytes. A larger value indicates a false sync and would otherwise make
    // the scan wait for data in vain.
    const std::uint32_t maxLength = headerSize + blocks * 768 * boundChannels;
    if (frameLength <= headerSize || frameLength > maxLength) return StatusSyncNotFound;
    if (static_cast<std::uint64_t>(p) + frameLength + 3 > length) return StatusNeedMoreData;
    const std::uint8_t* q = h + frameLength;
    // The rate index, profile and sync must repeat in the next header; the mask on byte 2 leaves
    // out its private bit and the channel bit.
    if (q[0] != h[0] || (q[1] & 0xFE) != (h[1] & 0xFE) || (q[2] & 0xFC) != (h[2] & 0xFC)) return StatusSyncNotFound;
    AudioResult a;
    a.crc = crc ? 1 : 0;
    a.sampleRate = kAacRates[rateIndex];
    a.channels = kAacChannels[config];
    a.bitRate = 0;
    a.code = StreamCodeAac;
    a.kind = TrackKindAac;
    Store(a, info);
    return StatusSuccess;
  });
}

eVAV_Status ParseDtsHeader(const std::uint8_t* bytes, std::size_t length, Mpeg2TrackInfo* info) {
  if (!bytes || length < 4) return StatusNeedMoreData;
  std::uint32_t amode = 0, sfreq = 0, rate = 0;
  if (bytes[0] == 0x7F && bytes[1] == 0xFE && bytes[2] == 0x80 && bytes[3] == 0x01) {
    if (length < 10) return StatusNeedMoreData;
    // The six-bit channel arrangement is split over bytes 7 and 8, and the bit-rate index likewise
    // over bytes 8 and 9, so ten bytes are required.
    amode = ((bytes[7] & 0xFu) << 2) | (bytes[8] >> 6);
    sfreq = (bytes[8] >> 2) & 0xF;
    rate = ((bytes[8] & 3u) << 3) | (bytes[9] >> 5);
  }
  AudioResult a;
  // Arrangements above 15 are outside the table and are counted as two channels.
  a.channels = kDtsChannels[amode > 15 ? 1 : amode];
  a.sampleRate = kDtsRates[sfreq];
  a.bitRate = rate <= 28 ? kDtsBitrates[rate] : 0;
  a.code = StreamCodeDts;
  a.kind = TrackKindDts;
  Store(a, info);
  return StatusSuccess;
}

eVAV_Status ParseAudioSpecificConfig(const std::uint8_t* bytes, std::size_t length, Mpeg2TrackInfo* info) {
  if (!bytes || length < 2) return StatusNeedMoreData;
  BitstreamReader r(bytes, length);
  const std::uint32_t objectType = r.TakeBits(5);
  // The escape value is followed by six more bits, which must be consumed for the rate index to
  // line up.
  if (objectType == 31) r.SkipAhead(6);  // escaped object type
  const std::uint32_t rateIndex = r.TakeBits(4);
  std::int32_t rate;
  if (rateIndex == 15) {
    // Index 15 means the rate itself follows as a 24-bit number instead of a table index.
    rate = static_cast<std::int32_t>(r.TakeBits(24));
  } else if (rateIndex <= 12) {
    rate = kAacRates[rateIndex];
  } else {
    return r.Failed() ? StatusNeedMoreData : StatusBadValue;  // 13, 14 reserved
  }
  const std::uint32_t config = r.TakeBits(4);
  if (r.Failed()) return StatusNeedMoreData;
  if (config > 7) return StatusBadValue;
  AudioResult a;
  a.sampleRate = rate;
  a.channels = kAacChannels[config];
  // Kind, stream code and bit rate stay unknown in this result, so the track keeps its own.
  Store(a, info);
  return StatusSuccess;
}

// Derives the bit rate from the channel count already in the track instead of from stream bytes. A
// track without a usable audio block is left alone and still reports success.
eVAV_Status ApplyLpcmFormat(Mpeg2TrackInfo* info) {
  AudioStreamFormat* f = AudioBlock(info);
  if (!f) return StatusSuccess;
  AudioResult a;
  const std::int64_t channels = std::clamp<std::int64_t>(f->channels, 0, 64);
  // 48000 samples of 16 bits make 768000 bits per second per channel, so stereo gives 1536000.
  // Clamping to 64 channels keeps the product at 49152000 or less, within 32 bits.
  a.bitRate = static_cast<std::int32_t>(channels * 768000);
  a.sampleRate = 48000;
  Store(a, info);
  return StatusSuccess;
}

}  // namespace VAV
