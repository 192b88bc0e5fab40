/*
 * Reads just enough of H.264, MPEG video and AAC streams to describe and cut samples for an MP4
 * file. The H.264 conversion puts slices and SEI into length-prefixed form and files the parameter
 * sets in a ParameterSetStore, from which the avcC record is built later, so conversion has to run
 * first. The picture shape is then parsed back out of that record. The remaining functions keep no
 * state: they scan a caller's bytes for frame kinds, header fields or decoder configuration, or
 * map stream codes to the object types of the esds box.
 */
#include "mp4_mux/codec_config.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "frame_constructors/h264_parser.h"
#include "mux_common/track_info.h"
#include "vk/memory.h"

namespace VAV {

namespace {

constexpr uint8_t kStartCode[3] = {0, 0, 1};

// Next 00 00 01 at or after `from`, or `size` when there is none.
size_t NextStartCode(const uint8_t* data, size_t size, size_t from) {
  // Without this check size - from would wrap for a start beyond the end.
  if (from >= size) return size;
  // The match is relative to data + from, hence the addition on the next line.
  const std::ptrdiff_t at = vk::find_pattern(data + from, size - from, kStartCode, 3);
  return at < 0 ? size : from + size_t(at);
}

// Exp-Golomb reader over the unescaped head of a NAL unit.
struct RbspReader {
  // Holds the head alone: a field beyond the first 64 unescaped bytes reads as the end of the
  // data. The ids wanted here sit in the first few bytes.
  uint8_t bytes[64];
  size_t size = 0;
  size_t bit = 0;
  RbspReader(const uint8_t* nal, size_t n) {
    int zeros = 0;
    for (size_t i = 0; i < n && size < sizeof(bytes); ++i) {
      // A 3 after two zero bytes is an escape put in to avoid a false start code. It is skipped
      // and the zero count restarts, so 00 00 03 01 is stored as 00 00 01.
      if (zeros >= 2 && nal[i] == 3) {
        zeros = 0;
        continue;
      }
      zeros = nal[i] == 0 ? zeros + 1 : 0;
      bytes[size++] = nal[i];
    }
  }
  int Bit() {
    if (bit >= size * 8) return -1;
    // Bits are taken from the most significant end of each byte.
    const int b = (bytes[bit / 8] >> (7 - bit % 8)) & 1;
    ++bit;
    return b;
  }
  // -1 when the bits run out or the code is longer than 31 bits.
  long Ue() {
    int zeros = 0;
    for (;;) {
      const int b = Bit();
      if (b < 0) return -1;
      if (b) break;
      if (++zeros > 31) return -1;
    }
    unsigned long v = 0;
    for (int i = 0; i < zeros; ++i) {
      const int b = Bit();
      if (b < 0) return -1;
      v = (v << 1) | unsigned(b);
    }
    // With n leading zeros the value is 2^n - 1 plus the n bits after the first 1. For 00101, n is
    // 2 and the suffix 01 is 1, giving 3 + 1 = 4.
    return long((1ul << zeros) - 1 + v);
  }
};

}  // namespace

// Files a sequence set (7), picture set (8) or sequence set extension (13) under the id parsed
// from its own bits. A later set with the same id replaces the earlier one, and an empty slot
// means the id is unused. Returns false, leaving the store as it was, for other types, ids out of
// range and bad sizes.
bool ParameterSetStore::Store(const uint8_t* nal, size_t size) {
  // The avcC record gives each set a 16-bit length, so a longer one could not be written.
  if (size < 2 || size > 0xFFFF) return false;
  const int type = nal[0] & 0x1F;
  if (type == 7) {
    if (size < 5) return false;
    // The id of a sequence set follows the NAL header and three bytes of profile, constraints and
    // level; in the other two types it comes right after the header.
    RbspReader r(nal + 4, size - 4);
    const long id = r.Ue();
    if (id < 0 || id >= 32) return false;
    sequence[size_t(id)].assign(nal, nal + size);
    return true;
  }
  RbspReader r(nal + 1, size - 1);
  const long id = r.Ue();
  if (type == 13) {
    if (id < 0 || id >= 32) return false;
    extension[size_t(id)].assign(nal, nal + size);
    return true;
  }
  if (type == 8) {
    if (id < 0 || id >= 256) return false;
    picture[size_t(id)].assign(nal, nal + size);
    return true;
  }
  return false;
}

void ParameterSetStore::Clear() {
  for (auto& s : sequence) s.clear();
  for (auto& s : extension) s.clear();
  for (auto& s : picture) s.clear();
}

// Appends to `out` without clearing it, so the caller empties it between samples. Returns the
// number of slices, SEI not counted: 0 tells the caller there is no picture here, even if SEI was
// appended. Unit types not named below, such as access unit delimiters, are dropped. `store` may
// be null.
int ConvertAnnexBToLengthPrefixed(const uint8_t* data, size_t size, std::vector<uint8_t>* out,
                                  ParameterSetStore* store) {
  int slices = 0;
  size_t sc = NextStartCode(data, size, 0);
  while (sc < size) {
    const size_t first = sc + 3;
    const size_t next = NextStartCode(data, size, first);
    size_t end = next;
    // Zero bytes in front of a start code belong to it (a 4-byte start code or
    // trailing zero padding), never to the unit.
    while (end > first && data[end - 1] == 0) --end;
    if (end > first) {
      const uint8_t* nal = data + first;
      const size_t len = end - first;
      const int type = nal[0] & 0x1F;
      // Slices, and the SEI messages that go with them (timing, recovery
      // points, the encoder's own notes), travel in the sample.
      if (type == 1 || type == 5 || type == 19 || type == 6) {
        if (len > 0xFFFFFFFFu) return -1;
        // The length is big-endian in four bytes, the size that the avcC record announces: a unit
        // of 300 bytes gets 00 00 01 2C.
        const uint8_t prefix[4] = {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
        out->insert(out->end(), prefix, prefix + 4);
        out->insert(out->end(), nal, nal + len);
        slices += type != 6;
      } else if (type == 7 || type == 8 || type == 13) {
        // A set the store rejects is passed over and the conversion goes on.
        if (store) store->Store(nal, len);
      }
    }
    sc = next;
  }
  return slices;
}

// Returns an empty vector when no sequence set is stored. Sets go out in id order, and the
// profile, compatibility and level bytes are copied from the one with the lowest id.
std::vector<uint8_t> BuildAvcDecoderConfig(const ParameterSetStore& store) {
  std::vector<uint8_t> r;
  const std::vector<uint8_t>* first = nullptr;
  int sequences = 0;
  for (const auto& s : store.sequence) {
    if (s.empty()) continue;
    if (!first) first = &s;
    ++sequences;
  }
  if (!first || first->size() < 4) return r;
  r.push_back(1);
  r.push_back((*first)[1]);
  r.push_back((*first)[2]);
  r.push_back((*first)[3]);
  // The low two bits hold the length size minus one: 3, for the four-byte prefixes of the
  // conversion.
  r.push_back(0xFF);
  r.push_back(uint8_t(0xE0 | sequences));  // at most 32 ids, and the field holds 31
  auto put = [&r](const std::vector<uint8_t>& s) {
    r.push_back(uint8_t(s.size() >> 8));
    r.push_back(uint8_t(s.size()));
    r.insert(r.end(), s.begin(), s.end());
  };
  int written = 0;
  for (const auto& s : store.sequence) {
    if (s.empty() || written == 31) continue;
    put(s);
    ++written;
  }
  // Replaces the provisional count by the sets really written. With all 32 ids in use, 0xE0 | 32
  // is still 0xE0, a count of 0; here it becomes 0xE0 | 31, which is 0xFF.
  r[5] = uint8_t(0xE0 | written);
  written = 0;
  r.push_back(0);
  const size_t countAt = r.size() - 1;
  for (const auto& p : store.picture) {
    // The picture set count is one byte, so of 256 possible ids at most 255 are written.
    if (p.empty() || written == 255) continue;
    put(p);
    ++written;
  }
  r[countAt] = uint8_t(written);
  return r;
}

// Reads the first sequence set of the record, whose length is at byte 6 and data at byte 8.
// `shape` is written only when true is returned.
bool H264ShapeOfAvcConfig(const uint8_t* record, size_t size, H264PictureShape* shape) {
  if (!record || size < 8 || (record[5] & 0x1F) == 0) return false;
  const size_t length = (size_t(record[6]) << 8) | record[7];
  if (length < 4 || length > size - 8) return false;
  auto sets = std::make_unique<H264ParameterSets>();
  if (sets->ParseSequenceSet(record + 8, length) != StatusSuccess) return false;
  // The only set parsed is the valid one.
  uint32_t id = 0;
  while (id < 32 && !sets->Sequence(id).valid) ++id;
  if (id == 32) return false;
  const H264SequenceSet& sps = sets->Sequence(id);
  int32_t width = 0, height = 0;
  if (H264PictureSize(sps, &width, &height) != StatusSuccess) return false;
  // The boxes hold 16 bits of each.
  shape->width = uint32_t(std::min(width, 0xFFFF));
  shape->height = uint32_t(std::min(height, 0xFFFF));
  // The shown width is scaled by the sample aspect ratio, in 64 bits to avoid overflow: 1440 coded
  // at 4:3 gives 1920. A ratio with a zero term counts as square.
  const uint64_t shown = sps.sarWidth && sps.sarHeight ? uint64_t(width) * sps.sarWidth / sps.sarHeight : uint64_t(width);
  shape->displayWidth = uint32_t(std::clamp<uint64_t>(shown, 1, 0xFFFF));
  return true;
}

// Returns 1 when the first type 1 or 5 slice is an IDR slice (5), otherwise 0. Units before that
// slice are stepped over.
int FrameKindAnnexB(const uint8_t* data, size_t size) {
  size_t sc = NextStartCode(data, size, 0);
  while (sc + 3 < size) {
    const int type = data[sc + 3] & 0x1F;
    if (type == 5) return 1;
    if (type == 1) return 0;
    sc = NextStartCode(data, size, sc + 3);
  }
  return 0;
}

int FrameKindLengthPrefixed(const uint8_t* data, size_t size) {
  size_t at = 0;
  while (at + 4 < size) {
    const uint32_t len = (uint32_t(data[at]) << 24) | (uint32_t(data[at + 1]) << 16) |
                         (uint32_t(data[at + 2]) << 8) | data[at + 3];
    const int type = data[at + 4] & 0x1F;
    if (type == 5) return 1;
    if (type == 1) return 0;
    // The loop condition keeps at + 4 below size, so the subtraction cannot wrap. A length that
    // overruns the data ends the walk.
    if (len == 0 || len > size - at - 4) return 0;
    at += 4 + size_t(len);
  }
  return 0;
}

int FrameKindMpeg4Visual(const uint8_t* data, size_t size) {
  static const uint8_t kVop[4] = {0, 0, 1, kVopStartCode};
  const std::ptrdiff_t at = vk::find_pattern(data, size, kVop, 4);
  if (at < 0 || size_t(at) + 4 >= size) return 0;
  // The top two bits are the coding type, 0 for I, 1 for P, 2 for B and 3 for S. Adding 1 leaves 0
  // free for "not found" and makes 1 a key frame, as in the other functions.
  return (data[at + 4] >> 6) + 1;
}

int FrameKindMpeg2Video(const uint8_t* data, size_t size) {
  static const uint8_t kPicture[4] = {0, 0, 1, kPictureStartCode};
  const std::ptrdiff_t at = vk::find_pattern(data, size, kPicture, 4);
  if (at < 0 || size_t(at) + 5 >= size) return 0;
  // The type follows a 10-bit temporal reference, so it lies in bits 5 to 3 of the second byte:
  // 0x10 gives 2, a P picture.
  const int type = (data[at + 5] >> 3) & 7;
  return type >= 1 && type <= 3 ? type : 0;
}

// Offset of the first VOP or group header, or -1 when there is none. The caller keeps the bytes
// before it as decoder configuration, so 0 means there are none.
long FindMpeg4VisualPayload(const uint8_t* data, size_t size) {
  for (size_t i = 0; i + 3 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 &&
        (data[i + 3] == kVopStartCode || data[i + 3] == kGroupOfVopStartCode)) {
      return long(i);
    }
  }
  return -1;
}

// Returns 1 when there is no sync word, so the data may be a raw frame, and -1 when there is one
// but the header or frame does not fit. The sizes and `variable` are set only on 0.
int ParseAdtsHeader(const uint8_t* data, size_t size, AdtsFixedHeader* fixed, uint32_t* headerSize,
                    uint32_t* frameSize, AdtsVariableHeader* variable) {
  if (size < 2 || data[0] != 0xFF || (data[1] & 0xF0) != 0xF0) return 1;
  if (size < 7) return -1;
  BitState r;
  StartBitReader(&r, data, data + size);
  AdtsVariableHeader v;
  if (ReadAdtsFixedHeader(fixed, &r) != 0 || ReadAdtsVariableHeader(&v, &r) != 0) return -1;
  const uint32_t header = fixed->protectionAbsent ? 7 : 9;
  // A frame at least as long as its header lets the caller subtract the two, and always moves its
  // loop forward.
  if (uint32_t(v.frameLength) < header || size_t(v.frameLength) > size) return -1;
  *headerSize = header;
  *frameSize = uint32_t(v.frameLength);
  if (variable) *variable = v;
  return 0;
}

bool ReadLeadingProgramConfigElement(const uint8_t* raw, size_t size, ProgramConfigElementRecord* pce) {
  constexpr uint32_t kIdPce = 5;  // id_syn_ele of a program_config_element
  if (size < 2) return false;
  BitState r;
  StartBitReader(&r, raw, raw + size);
  if (GetBits(&r, 3) != kIdPce) return false;
  // Running past the end counts as failure even if the element itself was accepted.
  return ReadProgramConfigElement(pce, &r) >= 0 && !r.overrun;
}

// An empty result means the format cannot be described, and the caller then refuses the track.
// Index 15 stands for a rate written out in 24 bits, and channel configuration 0 needs a program
// config element.
std::vector<uint8_t> MakeAudioSpecificConfig(int32_t objectType, int32_t frequencyIndex,
                                             int32_t channelConfiguration, uint32_t frequency,
                                             const ProgramConfigElementRecord* pce) {
  AudioSpecificConfigRecord c{};
  c.objectType = objectType;
  c.samplingFrequencyIndex = frequencyIndex;
  c.samplingFrequency = frequency;
  c.channelConfiguration = channelConfiguration;
  if (frequencyIndex < 0 || (frequencyIndex > 12 && frequencyIndex != 15)) return {};
  if (frequencyIndex == 15 && (frequency == 0 || frequency > 0xFFFFFF)) return {};
  if (channelConfiguration < 0 || channelConfiguration > 7) return {};
  if (channelConfiguration == 0) {
    if (!pce) return {};
    c.ga.pce = *pce;
  }
  uint8_t bytes[400] = {};
  BitState w;
  StartBitWriter(&w, bytes, bytes + sizeof(bytes));
  if (WriteAudioSpecificConfig(c, &w) != 0) return {};
  return std::vector<uint8_t>(bytes, bytes + BitWriterByteCount(&w));
}

int32_t AacIndexOfFrequency(uint32_t hz) {
  for (int32_t i = 0; i < 13; ++i) {
    if (AacFrequencyOfIndex(i) == hz) return i;
  }
  return -1;
}

uint8_t ObjectTypeOfVideo(uint32_t streamCode) {
  switch (streamCode) {
    case 20: return 0x20;   // MPEG-4 visual
    case 17: return 0x6A;   // MPEG-1 video
    // Provisional for MPEG-2: the profile found by ObjectTypeOfMpeg2Video replaces it once a
    // sequence extension has been seen.
    case 18: case 97: return 0x61;  // MPEG-2 video, main profile
    default: return uint8_t(streamCode);
  }
}

// Returns 0 when no sequence extension is found, so the caller can try again with a later sample.
uint8_t ObjectTypeOfMpeg2Video(const uint8_t* data, size_t size) {
  static const uint8_t kExtension[4] = {0, 0, 1, kExtensionStartCode};
  size_t at = 0;
  while (at + 5 < size) {
    const std::ptrdiff_t found = vk::find_pattern(data + at, size - at, kExtension, 4);
    if (found < 0) return 0;
    at += size_t(found);
    if (at + 5 >= size) return 0;
    if ((data[at + 4] >> 4) == kSequenceExtensionId) {  // sequence extension: profile_and_level_indication follows
      // The byte straddles two bytes behind the 4-bit extension id: 14 8x gives 0x48, whose
      // profile bits are 4, Main.
      const uint8_t pl = uint8_t((data[at + 4] << 4) | (data[at + 5] >> 4));
      if (pl & 0x80) {
        // Escaped profiles: 4:2:2 at main (0x85) and high (0x82) level; the
        // multi-view profile (0x8A-0x8E) is coded on the main profile.
        const int level = pl & 0x0F;
        return level == 5 || level == 2 ? 0x65 : 0x61;
      }
      switch ((pl >> 4) & 7) {
        case 5: return 0x60;  // Simple
        case 4: return 0x61;  // Main
        case 3: return 0x62;  // SNR scalable
        case 2: return 0x63;  // Spatially scalable
        case 1: return 0x64;  // High
        default: return 0x61;
      }
    }
    // Another kind of extension: step past its start code, or the search would find it again.
    at += 4;
  }
  return 0;
}

uint32_t VbvBufferBytesOfMpegVideo(const uint8_t* data, size_t size) {
  static const uint8_t kSequence[4] = {0, 0, 1, kSequenceHeaderCode};
  const std::ptrdiff_t at = vk::find_pattern(data, size, kSequence, 4);
  if (at < 0 || size_t(at) + 12 > size) return 0;
  const uint8_t* h = data + at + 4;
  // The 10-bit size is split five and five around a byte boundary: 0x23 0x80 gives 3 * 32 + 16 =
  // 112 units, or 229376 bytes.
  uint32_t units = (uint32_t(h[6] & 0x1F) << 5) | (h[7] >> 3);
  // The sequence extension, when one follows the header (and its matrices),
  // holds vbv_buffer_size_extension.
  static const uint8_t kExtension[4] = {0, 0, 1, kExtensionStartCode};
  const size_t from = size_t(at) + 12;
  const std::ptrdiff_t ext = vk::find_pattern(data + from, size - from, kExtension, 4);
  if (ext >= 0 && from + size_t(ext) + 9 <= size) {
    const uint8_t* e = data + from + size_t(ext) + 4;
    // Only the extension right behind the header, before any other start code.
    static const uint8_t kStart[3] = {0, 0, 1};
    const std::ptrdiff_t other = vk::find_pattern(data + from, size - from, kStart, 3);
    // Both searches begin at `from`, so equal offsets mean the first start code there is the
    // extension. Its eight bits go above the ten of the header; the 18-bit total times 2048 still
    // fits 32 bits.
    if ((e[0] >> 4) == kSequenceExtensionId && other == ext) units |= uint32_t(e[4]) << 10;
  }
  return units * 2048;  // units of 16 x 1024 bits
}

// True only for a group header whose closed_gop bit is 0, found before any picture. The caller
// uses it to keep leading pictures that cannot be decoded out of the edit.
bool StartsWithOpenGroup(const uint8_t* data, size_t size) {
  for (size_t i = 0; i + 7 < size; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    // closed_gop follows the 25-bit time code.
    if (data[i + 3] == kGroupStartCode) return ((data[i + 7] >> 6) & 1) == 0;
    if (data[i + 3] == kPictureStartCode) return false;  // a picture before any group header
  }
  return false;
}

uint8_t ObjectTypeOfAudio(uint32_t streamCode, int32_t sampleRate, int32_t channels) {
  if (streamCode & 0x800) return 0x40;
  // Layered MPEG audio: 0x69 is the MPEG-2 form and 0x6B the MPEG-1 form.
  if (streamCode & 0x300) return IsMpeg2AudioForm(streamCode, sampleRate, channels) ? 0x69 : 0x6B;
  return uint8_t(streamCode);
}

// Visual is 4 and audio is 5. Set-up shifts this left by two and adds 1, giving 0x11 or 0x15 in
// the esds.
uint8_t StreamTypeOfTrack(int32_t trackType) { return trackType == 2 ? 4 : 5; }

}  // namespace VAV
