// MP4 boxes: the records of field values the multiplexer prepares, the sizing
// step, and the writers that serialise boxes into memory (one write per box
// tree reaches the stream, and a box's declared size is patched from the bytes
// it really holds).
#pragma once

#include <cstdint>
#include <vector>

#include "mux_common/data_writer.h"

namespace VAV {

constexpr uint32_t FourCC(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

inline constexpr uint32_t kMp4TimeScale = 48000;
inline constexpr uint32_t kFtypSize = 24;
inline constexpr uint32_t kTrexSize = 32;
// ISO 639-2/T "und" packed as three 5-bit letters (each less 0x60).
inline constexpr uint32_t kLanguageUndetermined = ((uint32_t('u') - 0x60) << 10) |
                                                  ((uint32_t('n') - 0x60) << 5) | (uint32_t('d') - 0x60);

// A growing big-endian byte buffer with nested boxes.
class BoxBuffer {
 public:
  void PutBE64(uint64_t v);
  void PutBE32(uint32_t v);
  void PutBE24(uint32_t v);
  void PutBE16(uint32_t v);
  void PutByte(uint32_t v) { bytes_.push_back(uint8_t(v)); }
  void PutBytes(const void* p, size_t n);
  void PutZeros(size_t n) { bytes_.insert(bytes_.end(), n, 0); }
  // Descriptor length in the fixed 4-byte form (7 bits per byte).
  void PutDescriptorLength(uint32_t length);
  // Opens a box (size patched by EndBox); full boxes get version and flags.
  size_t BeginBox(uint32_t type);
  size_t BeginFullBox(uint32_t type, uint32_t version, uint32_t flags);
  void EndBox(size_t start);
  void PatchBE32(size_t at, uint32_t v);

  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  void clear() { bytes_.clear(); }
  void reserve(size_t n) { bytes_.reserve(n); }
  // Writes everything through the writer; StatusGeneralError on a short write.
  eVAV_Status FlushTo(KLD::DataWriter* writer);

 private:
  std::vector<uint8_t> bytes_;
};

struct MovieBoxState {
  uint64_t creationTime = 0;  // seconds since 1904
  uint64_t modificationTime = 0;
  uint32_t timeScale = kMp4TimeScale;
  uint64_t duration = 0;  // in the time scale
  uint32_t nextTrackId = 1;
  uint8_t audioProfileLevel = 0xFF;
  uint8_t visualProfileLevel = 0xFF;
};

struct SampleEntryState {
  uint32_t format = 0;  // avc1, mp4v or mp4a
  uint16_t width = 0, height = 0;
  uint16_t channels = 0, sampleSize = 16;
  uint32_t sampleRate = 0;  // Hz
  uint8_t objectType = 0;
  uint8_t streamTypeByte = 0;  // (stream type << 2) | 1
  uint32_t bufferSize = 0x1800;  // bufferSizeDB of the esds, bytes (24 bits)
  uint32_t maxBitRate = 0, avgBitRate = 0;
  std::vector<uint8_t> config;  // avcC record or decoder specific info
};

struct TrackBoxState {
  uint32_t trackId = 1;
  bool isVideo = false;
  uint64_t duration = 0;  // in the time scale
  uint32_t width = 0, height = 0;  // 16.16
  uint32_t handler = 0;
  const char* handlerName = "";
  // Edit list: presentation starts at this media time (none when < 0).
  int64_t editMediaTime = -1;
  uint64_t editDuration = 0;  // movie time scale
  // An empty edit first: the track starts this long after the movie does.
  uint64_t editEmpty = 0;
  bool editLong = false;      // 64-bit edit fields whatever the values (patched later)
  // Set by the writer: where the edit duration went in its BoxBuffer.
  mutable size_t editDurationAt = 0;
  SampleEntryState entry;
  // Sample tables.
  std::vector<uint32_t> sttsCounts, sttsDeltas;
  std::vector<uint32_t> cttsCounts;
  std::vector<int32_t> cttsOffsets;
  bool cttsSigned = false;  // version 1 (negative offsets)
  std::vector<uint32_t> sizes;
  std::vector<uint64_t> offsets;
  bool co64 = false;
  std::vector<uint32_t> syncSamples;
  bool hasStss = false;
};

// One track's part of a movie fragment.
struct FragmentRun {
  uint32_t trackId = 1;
  bool isVideo = false;
  bool hasCompositionOffsets = false;
  uint64_t baseDecodeTime = 0;
  uint32_t dataOffset = 0;  // from the moof's first byte
  std::vector<uint32_t> durations, sizes, flags;
  std::vector<int32_t> compositionOffsets;
};

struct FragmentRunSet {
  uint32_t sequenceNumber = 0;
  std::vector<FragmentRun> runs;  // tracks without samples are left out
};

// Sample flags of fragments.
inline constexpr uint32_t kSampleFlagsSync = 0x02000000;     // depends on nothing
inline constexpr uint32_t kSampleFlagsNonSync = 0x01010000;  // depends on others, not a sync sample

// Sizes.
uint32_t SampleEntrySize(const SampleEntryState& e);
uint32_t EsdsSize(const SampleEntryState& e);
uint64_t MoovSize(const MovieBoxState& m, const std::vector<TrackBoxState>& tracks, uint32_t mvexSize);
uint32_t MvexSize(int trackCount);
uint32_t TrafSize(const FragmentRun& r);
uint32_t MoofSize(const FragmentRunSet& f);

// Writers.
void WriteFtypBox(BoxBuffer& b);
void WriteMdatHeader(BoxBuffer& b, uint64_t payload);  // 8 bytes, or 16 when large
uint32_t MdatHeaderSize(uint64_t payload);
// With mvexTracks > 0 an mvex with one trex per track of `tracks` closes the box.
void WriteMoovBox(BoxBuffer& b, const MovieBoxState& m, const std::vector<TrackBoxState>& tracks,
                  int mvexTracks);
void WriteMvhdBox(BoxBuffer& b, const MovieBoxState& m);
void WriteIodsBox(BoxBuffer& b, const MovieBoxState& m);
void WriteTrakBox(BoxBuffer& b, const MovieBoxState& m, const TrackBoxState& t);
void WriteTkhdBox(BoxBuffer& b, const MovieBoxState& m, const TrackBoxState& t);
void WriteMdhdBox(BoxBuffer& b, const MovieBoxState& m, const TrackBoxState& t);
void WriteHdlrBox(BoxBuffer& b, const TrackBoxState& t);
void WriteEdtsBox(BoxBuffer& b, const TrackBoxState& t);
uint32_t EdtsSize(const TrackBoxState& t);
void WriteMinfBox(BoxBuffer& b, const TrackBoxState& t);
void WriteDrefBox(BoxBuffer& b);
void WriteStblBox(BoxBuffer& b, const TrackBoxState& t);
void WriteSampleEntry(BoxBuffer& b, const SampleEntryState& e);
void WriteEsdsBox(BoxBuffer& b, const SampleEntryState& e);
// One trex per track id (1 .. trackCount).
void WriteMvexBox(BoxBuffer& b, int trackCount);
void WriteMvexBox(BoxBuffer& b, const std::vector<uint32_t>& trackIds);
void WriteMoofBox(BoxBuffer& b, const FragmentRunSet& f);

}  // namespace VAV
