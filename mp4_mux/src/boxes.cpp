/*
 * Builds the boxes of an MP4 file in a growing big-endian byte buffer that is then flushed to a
 * writer. A box begins with a size of 0, which EndBox replaces once the content is there, so inner
 * boxes must be closed before outer ones. Beside the writers stand functions that compute the same
 * sizes in advance, for callers that need offsets before the boxes exist. Each such pair must
 * change together; the choice between 32-bit and 64-bit fields comes from helpers that both sides
 * share.
 */
#include "mp4_mux/boxes.h"

#include <algorithm>

#include <climits>
#include <cstring>

namespace VAV {

void BoxBuffer::PutBE64(uint64_t v) {
  PutBE32(uint32_t(v >> 32));
  PutBE32(uint32_t(v));
}
void BoxBuffer::PutBE32(uint32_t v) {
  const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  bytes_.insert(bytes_.end(), b, b + 4);
}
void BoxBuffer::PutBE24(uint32_t v) {
  const uint8_t b[3] = {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  bytes_.insert(bytes_.end(), b, b + 3);
}
void BoxBuffer::PutBE16(uint32_t v) {
  bytes_.push_back(uint8_t(v >> 8));
  bytes_.push_back(uint8_t(v));
}
// The guard lets callers pass the null data pointer of an empty vector.
void BoxBuffer::PutBytes(const void* p, size_t n) {
  if (n) bytes_.insert(bytes_.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
}
// Always uses four bytes of 7 bits each, though shorter forms exist: 200 becomes 80 80 81 48. The
// fixed width is what lets EsdsSize work with constants. Lengths must stay below 2^28.
void BoxBuffer::PutDescriptorLength(uint32_t length) {
  PutByte(0x80 | ((length >> 21) & 0x7F));
  PutByte(0x80 | ((length >> 14) & 0x7F));
  PutByte(0x80 | ((length >> 7) & 0x7F));
  PutByte(length & 0x7F);
}
// Returns a position rather than a pointer, because the vector may move its bytes as it grows.
size_t BoxBuffer::BeginBox(uint32_t type) {
  const size_t start = bytes_.size();
  PutBE32(0);
  PutBE32(type);
  return start;
}
size_t BoxBuffer::BeginFullBox(uint32_t type, uint32_t version, uint32_t flags) {
  const size_t start = BeginBox(type);
  PutByte(version);
  PutBE24(flags);
  return start;
}
// The size includes the header and has 32 bits, so a box closed this way must stay below 4 GiB.
void BoxBuffer::EndBox(size_t start) { PatchBE32(start, uint32_t(bytes_.size() - start)); }
void BoxBuffer::PatchBE32(size_t at, uint32_t v) {
  bytes_[at] = uint8_t(v >> 24);
  bytes_[at + 1] = uint8_t(v >> 16);
  bytes_[at + 2] = uint8_t(v >> 8);
  bytes_[at + 3] = uint8_t(v);
}

// On success and on a failed write alike the buffer ends up empty, so a failed flush cannot be
// repeated, and positions from BeginBox no longer apply. Only a null writer leaves the bytes in
// place.
eVAV_Status BoxBuffer::FlushTo(KLD::DataWriter* writer) {
  if (!writer) return StatusNullArgument;
  size_t done = 0;
  eVAV_Status st = StatusSuccess;
  while (done < bytes_.size()) {
    // The writer takes its count as an int, so large buffers go out in pieces of at most 1 GiB.
    const size_t chunk = bytes_.size() - done > (1u << 30) ? (1u << 30) : bytes_.size() - done;
    int n = int(chunk);
    st = writer->WriteBytes(bytes_.data() + done, &n);
    // A short write counts as a failure too, and the writer's own status is replaced by the
    // general one.
    if (st != StatusSuccess || size_t(n) != chunk) {
      st = StatusGeneralError;
      break;
    }
    done += chunk;
  }
  bytes_.clear();
  return st;
}

namespace {

// One version covers all time fields of a box, so a single value beyond 32 bits widens them all.
bool NeedsVersion1(uint64_t a, uint64_t b, uint64_t c) {
  return a > UINT32_MAX || b > UINT32_MAX || c > UINT32_MAX;
}
bool MovieV1(const MovieBoxState& m) {
  return NeedsVersion1(m.creationTime, m.modificationTime, m.duration);
}
// Both the tkhd and the mdhd box use this answer, although the mdhd duration leaves out the empty
// edit. That way MoovSize needs only one flag per track.
bool TrackV1(const MovieBoxState& m, const TrackBoxState& t) {
  return NeedsVersion1(m.creationTime, m.modificationTime, t.duration + t.editEmpty);
}

// The identity matrix: the first two diagonal entries are 1.0 in 16.16, the last is 1.0 in 2.30.
constexpr uint32_t kMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

void PutTimes(BoxBuffer& b, bool v1, uint64_t creation, uint64_t modification) {
  if (v1) {
    b.PutBE64(creation);
    b.PutBE64(modification);
  } else {
    b.PutBE32(uint32_t(creation));
    b.PutBE32(uint32_t(modification));
  }
}
void PutDuration(BoxBuffer& b, bool v1, uint64_t d) {
  if (v1) b.PutBE64(d);
  else b.PutBE32(uint32_t(d));
}

// Adds up what WriteStblBox emits. An audio track of 100 samples with one stts run, 32-bit
// offsets, no stss or ctts and a 2-byte config takes 8 + 24 + 100 + 420 + 416 + 1216 = 2184 bytes.
// The offset table is counted by the number of sizes, so both vectors must be equally long.
uint32_t StblSize(const TrackBoxState& t) {
  const uint64_t n = t.sizes.size();
  uint64_t s = 8;
  s += 16 + 8ull * t.sttsCounts.size();
  if (!t.cttsCounts.empty()) s += 16 + 8ull * t.cttsCounts.size();
  s += 16 + SampleEntrySize(t.entry);
  s += 20 + 4 * n;
  s += 16 + (t.co64 ? 8 : 4) * n;
  s += 16 + 12 * n;
  if (t.hasStss) s += 16 + 4ull * t.syncSamples.size();
  return uint32_t(s);
}

}  // namespace

// Box header 12, outer descriptor 8, decoder config 18 and the closing descriptor 3 make 41. A
// config adds its own 5-byte descriptor header and its bytes.
uint32_t EsdsSize(const SampleEntryState& e) {
  return e.config.empty() ? 41 : 46 + uint32_t(e.config.size());
}

uint32_t SampleEntrySize(const SampleEntryState& e) {
  switch (e.format) {
    case FourCC("mp4a"): return 36 + EsdsSize(e);
    case FourCC("mp4v"): return 86 + EsdsSize(e);
    case FourCC("avc1"): return 94 + uint32_t(e.config.size());
    default: return 16;
  }
}

// Depends on the co64 flags but not on the offsets themselves, so a caller can size the movie box
// first and fill in the media offsets afterwards.
uint64_t MoovSize(const MovieBoxState& m, const std::vector<TrackBoxState>& tracks, uint32_t mvexSize) {
  uint64_t s = 8 + (MovieV1(m) ? 120 : 108) + 24;
  for (const TrackBoxState& t : tracks) {
    const bool v1 = TrackV1(m, t);
    const uint64_t minf = 8 + (t.isVideo ? 20 : 16) + 36 + uint64_t(StblSize(t));
    // The 58 bytes for hdlr are 33 plus the name, so they hold only for handler names of exactly
    // 25 characters.
    const uint64_t mdia = 8 + (v1 ? 44 : 32) + 58 + minf;
    s += 8 + (v1 ? 104 : 92) + EdtsSize(t) + mdia;
  }
  return s + mvexSize;
}

// kTrexSize has to match the trex box of WriteMvexBox: a 12-byte header and five 32-bit fields, 32
// bytes.
uint32_t MvexSize(int trackCount) { return 8 + kTrexSize * uint32_t(trackCount); }

// A video run of 10 samples with composition offsets takes 68 + 10 * 16 = 228 bytes. The
// per-sample part must follow the same conditions as the trun flags in WriteMoofBox.
uint32_t TrafSize(const FragmentRun& r) {
  const uint32_t per = 8 + (r.isVideo ? 4 : 0) + (r.hasCompositionOffsets ? 4 : 0);
  return 8 + 20 + 20 + 20 + per * uint32_t(r.sizes.size());
}

// Data offsets in the runs count from the start of the moof, so a caller needs this size before it
// can set them.
uint32_t MoofSize(const FragmentRunSet& f) {
  uint32_t s = 8 + 16;
  for (const FragmentRun& r : f.runs) s += TrafSize(r);
  return s;
}

void WriteFtypBox(BoxBuffer& b) {
  const size_t box = b.BeginBox(FourCC("ftyp"));
  b.PutBE32(FourCC("mp41"));
  b.PutBE32(1);
  b.PutBE32(FourCC("mp41"));
  b.PutBE32(FourCC("isom"));
  b.EndBox(box);
}

// The largest payload for the short header is 4294967287 bytes; with the 8 header bytes it just
// fills 32 bits.
uint32_t MdatHeaderSize(uint64_t payload) { return payload + 8 > UINT32_MAX ? 16 : 8; }

void WriteMdatHeader(BoxBuffer& b, uint64_t payload) {
  if (MdatHeaderSize(payload) == 16) {
    // A size of 1 tells readers that the real size, which includes this 16-byte header, follows
    // the type as 64 bits.
    b.PutBE32(1);
    b.PutBE32(FourCC("mdat"));
    b.PutBE64(payload + 16);
  } else {
    b.PutBE32(uint32_t(payload + 8));
    b.PutBE32(FourCC("mdat"));
  }
}

void WriteMvhdBox(BoxBuffer& b, const MovieBoxState& m) {
  const bool v1 = MovieV1(m);
  const size_t box = b.BeginFullBox(FourCC("mvhd"), v1, 0);
  PutTimes(b, v1, m.creationTime, m.modificationTime);
  b.PutBE32(m.timeScale);
  PutDuration(b, v1, m.duration);
  b.PutBE32(0x00010000);
  b.PutBE16(0x0100);
  b.PutZeros(2 + 8);
  for (uint32_t v : kMatrix) b.PutBE32(v);
  b.PutZeros(24);
  b.PutBE32(m.nextTrackId);
  b.EndBox(box);
}

void WriteIodsBox(BoxBuffer& b, const MovieBoxState& m) {
  const size_t box = b.BeginFullBox(FourCC("iods"), 0, 0);
  // The descriptor holds 7 bytes: one 16-bit field and five single ones. MoovSize counts the whole
  // box as 24.
  b.PutByte(0x10);
  b.PutDescriptorLength(7);
  b.PutBE16(0x004F);
  b.PutByte(0xFF);
  b.PutByte(0xFF);
  b.PutByte(m.audioProfileLevel);
  b.PutByte(m.visualProfileLevel);
  b.PutByte(0xFF);
  b.EndBox(box);
}

void WriteTkhdBox(BoxBuffer& b, const MovieBoxState& m, const TrackBoxState& t) {
  const bool v1 = TrackV1(m, t);
  const size_t box = b.BeginFullBox(FourCC("tkhd"), v1, 1);
  PutTimes(b, v1, m.creationTime, m.modificationTime);
  b.PutBE32(t.trackId);
  b.PutBE32(0);
  PutDuration(b, v1, t.duration + t.editEmpty);  // in the movie: the empty edit too
  b.PutZeros(8);
  b.PutBE16(0);
  b.PutBE16(0);
  b.PutBE16(t.isVideo ? 0 : 0x0100);
  b.PutBE16(0);
  for (uint32_t v : kMatrix) b.PutBE32(v);
  // Width and height go out unchanged, so they must already be in the field's 16.16 form, with
  // 1280 pixels given as 1280 << 16.
  b.PutBE32(t.width);
  b.PutBE32(t.height);
  b.EndBox(box);
}

void WriteMdhdBox(BoxBuffer& b, const MovieBoxState& m, const TrackBoxState& t) {
  const bool v1 = TrackV1(m, t);
  const size_t box = b.BeginFullBox(FourCC("mdhd"), v1, 0);
  PutTimes(b, v1, m.creationTime, m.modificationTime);
  // The track shares the movie's time scale, so durations need no conversion between the two. This
  // one is the media alone, without the empty edit.
  b.PutBE32(m.timeScale);
  PutDuration(b, v1, t.duration);
  b.PutBE16(kLanguageUndetermined);
  b.PutBE16(0);
  b.EndBox(box);
}

void WriteHdlrBox(BoxBuffer& b, const TrackBoxState& t) {
  const size_t box = b.BeginFullBox(FourCC("hdlr"), 0, 0);
  b.PutBE32(0);
  b.PutBE32(t.handler);
  b.PutZeros(12);
  b.PutBytes(t.handlerName, std::strlen(t.handlerName));
  b.PutByte(0);
  b.EndBox(box);
}

void WriteDrefBox(BoxBuffer& b) {
  const size_t box = b.BeginFullBox(FourCC("dref"), 0, 0);
  b.PutBE32(1);
  // Flag 1 says that the media data is in this same file, so the entry carries no address.
  const size_t url = b.BeginFullBox(FourCC("url "), 0, 1);
  b.EndBox(url);
  b.EndBox(box);
}

void WriteEsdsBox(BoxBuffer& b, const SampleEntryState& e) {
  const uint32_t d = uint32_t(e.config.size());
  // An empty decoder specific info makes readers refuse the track: leave it out.
  const uint32_t dsi = d ? 5 + d : 0;
  const size_t box = b.BeginFullBox(FourCC("esds"), 0, 0);
  b.PutByte(0x03);
  // 24 is 3 bytes of fields, 18 of decoder config and 3 of the closing descriptor; an inner config
  // enlarges both this length and the next one.
  b.PutDescriptorLength(24 + dsi);
  b.PutBE16(1);
  b.PutByte(0x10);
  b.PutByte(0x04);
  b.PutDescriptorLength(13 + dsi);
  b.PutByte(e.objectType);
  b.PutByte(e.streamTypeByte);
  // The field has 24 bits. Clamping keeps a larger buffer size at the maximum, where cutting it
  // off would leave an arbitrary small number.
  b.PutBE24(std::min<uint32_t>(e.bufferSize, 0xFFFFFF));
  b.PutBE32(e.maxBitRate);
  b.PutBE32(e.avgBitRate);
  if (d) {
    b.PutByte(0x05);
    b.PutDescriptorLength(d);
    b.PutBytes(e.config.data(), d);
  }
  b.PutByte(0x06);
  // This length is a plain single byte, unlike the four-byte lengths above, and is counted that
  // way in EsdsSize.
  b.PutByte(0x01);
  b.PutByte(0x02);
  b.EndBox(box);
}

// A format other than the three known ones gets just the 16 common bytes, as SampleEntrySize
// expects.
void WriteSampleEntry(BoxBuffer& b, const SampleEntryState& e) {
  const size_t box = b.BeginBox(e.format);
  b.PutZeros(6);
  // Refers to the first and only entry that WriteDrefBox puts out.
  b.PutBE16(1);
  if (e.format == FourCC("mp4a")) {
    b.PutZeros(8);
    b.PutBE16(e.channels);
    b.PutBE16(e.sampleSize);
    b.PutBE32(0);
    // 16.16 only holds rates below 65536; higher rates come from the decoder
    // configuration, so the field is left 0 rather than wrapped.
    b.PutBE32(e.sampleRate < 65536 ? e.sampleRate << 16 : 0);
    WriteEsdsBox(b, e);
  } else if (e.format == FourCC("mp4v") || e.format == FourCC("avc1")) {
    b.PutZeros(16);
    b.PutBE16(e.width);
    b.PutBE16(e.height);
    b.PutBE32(0x00480000);
    b.PutBE32(0x00480000);
    b.PutBE32(0);
    b.PutBE16(1);
    b.PutZeros(32);
    b.PutBE16(0x0018);
    b.PutBE16(0xFFFF);
    if (e.format == FourCC("mp4v")) {
      WriteEsdsBox(b, e);
    } else {
      // The config is copied as it is, so it must already be a complete avcC record.
      const size_t avcc = b.BeginBox(FourCC("avcC"));
      b.PutBytes(e.config.data(), e.config.size());
      b.EndBox(avcc);
    }
  }
  b.EndBox(box);
}

void WriteStblBox(BoxBuffer& b, const TrackBoxState& t) {
  const size_t stbl = b.BeginBox(FourCC("stbl"));
  size_t box = b.BeginFullBox(FourCC("stts"), 0, 0);
  b.PutBE32(uint32_t(t.sttsCounts.size()));
  for (size_t i = 0; i < t.sttsCounts.size(); ++i) {
    b.PutBE32(t.sttsCounts[i]);
    b.PutBE32(t.sttsDeltas[i]);
  }
  b.EndBox(box);
  if (!t.cttsCounts.empty()) {
    // Version 1 makes the offsets signed. The cast below keeps the bit pattern, so -1024 goes out
    // as 0xFFFFFC00.
    box = b.BeginFullBox(FourCC("ctts"), t.cttsSigned ? 1 : 0, 0);
    b.PutBE32(uint32_t(t.cttsCounts.size()));
    for (size_t i = 0; i < t.cttsCounts.size(); ++i) {
      b.PutBE32(t.cttsCounts[i]);
      b.PutBE32(uint32_t(t.cttsOffsets[i]));
    }
    b.EndBox(box);
  }
  box = b.BeginFullBox(FourCC("stsd"), 0, 0);
  b.PutBE32(1);
  WriteSampleEntry(b, t.entry);
  b.EndBox(box);
  box = b.BeginFullBox(FourCC("stsz"), 0, 0);
  // A common size of 0 tells readers to use the size table that follows.
  b.PutBE32(0);
  b.PutBE32(uint32_t(t.sizes.size()));
  for (uint32_t s : t.sizes) b.PutBE32(s);
  b.EndBox(box);
  box = b.BeginFullBox(t.co64 ? FourCC("co64") : FourCC("stco"), 0, 0);
  b.PutBE32(uint32_t(t.offsets.size()));
  for (uint64_t o : t.offsets) {
    if (t.co64) b.PutBE64(o);
    else b.PutBE32(uint32_t(o));
  }
  b.EndBox(box);
  // Each sample is a chunk of its own, which is why the offset table above has one entry per
  // sample. This table spells that out chunk by chunk, at 12 bytes each.
  box = b.BeginFullBox(FourCC("stsc"), 0, 0);
  b.PutBE32(uint32_t(t.sizes.size()));
  for (size_t i = 0; i < t.sizes.size(); ++i) {
    b.PutBE32(uint32_t(i + 1));
    b.PutBE32(1);
    b.PutBE32(1);
  }
  b.EndBox(box);
  // Without this box readers take every sample as a sync sample, while an empty one means that
  // none is. The flag is therefore separate from the list, whose sample numbers must count from 1.
  if (t.hasStss) {
    box = b.BeginFullBox(FourCC("stss"), 0, 0);
    b.PutBE32(uint32_t(t.syncSamples.size()));
    for (uint32_t s : t.syncSamples) b.PutBE32(s);
    b.EndBox(box);
  }
  b.EndBox(stbl);
}

void WriteMinfBox(BoxBuffer& b, const TrackBoxState& t) {
  const size_t minf = b.BeginBox(FourCC("minf"));
  if (t.isVideo) {
    const size_t box = b.BeginFullBox(FourCC("vmhd"), 0, 0);
    b.PutZeros(8);
    b.EndBox(box);
  } else {
    const size_t box = b.BeginFullBox(FourCC("smhd"), 0, 0);
    b.PutZeros(4);
    b.EndBox(box);
  }
  const size_t dinf = b.BeginBox(FourCC("dinf"));
  WriteDrefBox(b);
  b.EndBox(dinf);
  WriteStblBox(b, t);
  b.EndBox(minf);
}

namespace {
// editLong forces the wide form even for small values, so that a longer duration can later be
// patched in without moving any bytes. The media time is signed in the short form, hence its lower
// limit.
bool EditV1(const TrackBoxState& t) {
  return t.editLong || t.editDuration > UINT32_MAX || t.editEmpty > UINT32_MAX || t.editMediaTime > INT32_MAX;
}
}  // namespace

uint32_t EdtsSize(const TrackBoxState& t) {
  // A negative media time means that the track has no edit list; WriteEdtsBox makes the same test.
  // An empty edit plus a real one in short form take 8 + 16 + 2 * 12 = 48 bytes.
  if (t.editMediaTime < 0) return 0;
  const uint32_t entries = t.editEmpty ? 2 : 1;
  return 8 + 16 + entries * (EditV1(t) ? 20 : 12);
}

void WriteEdtsBox(BoxBuffer& b, const TrackBoxState& t) {
  if (t.editMediaTime < 0) return;
  const bool v1 = EditV1(t);
  const size_t edts = b.BeginBox(FourCC("edts"));
  const size_t elst = b.BeginFullBox(FourCC("elst"), v1, 0);
  b.PutBE32(t.editEmpty ? 2 : 1);
  if (t.editEmpty) {
    // Nothing is shown until the track's first sample is due.
    if (v1) {
      b.PutBE64(t.editEmpty);
      // A media time of -1, all ones in either width, is what marks the edit as empty.
      b.PutBE64(UINT64_MAX);
    } else {
      b.PutBE32(uint32_t(t.editEmpty));
      b.PutBE32(UINT32_MAX);
    }
    b.PutBE32(0x00010000);
  }
  // Remembers where the real edit's duration sits so that it can be patched later. The position
  // counts from the start of this buffer, not of the output, and stays unset when no edit list is
  // written.
  t.editDurationAt = b.size();
  if (v1) {
    b.PutBE64(t.editDuration);
    b.PutBE64(uint64_t(t.editMediaTime));
  } else {
    b.PutBE32(uint32_t(t.editDuration));
    b.PutBE32(uint32_t(t.editMediaTime));
  }
  b.PutBE32(0x00010000);  // rate 1.0
  b.EndBox(elst);
  b.EndBox(edts);
}

void WriteTrakBox(BoxBuffer& b, const MovieBoxState& m, const TrackBoxState& t) {
  const size_t trak = b.BeginBox(FourCC("trak"));
  WriteTkhdBox(b, m, t);
  WriteEdtsBox(b, t);
  const size_t mdia = b.BeginBox(FourCC("mdia"));
  WriteMdhdBox(b, m, t);
  WriteHdlrBox(b, t);
  WriteMinfBox(b, t);
  b.EndBox(mdia);
  b.EndBox(trak);
}

void WriteMvexBox(BoxBuffer& b, const std::vector<uint32_t>& trackIds) {
  const size_t box = b.BeginBox(FourCC("mvex"));
  for (uint32_t id : trackIds) {
    const size_t trex = b.BeginFullBox(FourCC("trex"), 0, 0);
    b.PutBE32(id);
    b.PutBE32(1);  // the one sample description
    // Default duration, size and flags are left 0: every run states its own durations and sizes,
    // and each tfhd sets its own default flags.
    b.PutBE32(0);
    b.PutBE32(0);
    b.PutBE32(0);
    b.EndBox(trex);
  }
  b.EndBox(box);
}

// Assumes that the tracks are numbered from 1 without gaps; the other form takes the IDs as they
// are.
void WriteMvexBox(BoxBuffer& b, int trackCount) {
  std::vector<uint32_t> ids;
  for (int i = 1; i <= trackCount; ++i) ids.push_back(uint32_t(i));
  WriteMvexBox(b, ids);
}

void WriteMoovBox(BoxBuffer& b, const MovieBoxState& m, const std::vector<TrackBoxState>& tracks,
                  int mvexTracks) {
  const size_t moov = b.BeginBox(FourCC("moov"));
  WriteMvhdBox(b, m);
  WriteIodsBox(b, m);
  for (const TrackBoxState& t : tracks) WriteTrakBox(b, m, t);
  // mvexTracks only switches the box on. The IDs come from the tracks themselves, so there is one
  // trex per trak whatever the number says, and the size given to MoovSize must be based on the
  // number of tracks.
  if (mvexTracks > 0) {
    std::vector<uint32_t> ids;
    for (const TrackBoxState& t : tracks) ids.push_back(t.trackId);
    WriteMvexBox(b, ids);
  }
  b.EndBox(moov);
}

void WriteMoofBox(BoxBuffer& b, const FragmentRunSet& f) {
  const size_t moof = b.BeginBox(FourCC("moof"));
  size_t box = b.BeginFullBox(FourCC("mfhd"), 0, 0);
  b.PutBE32(f.sequenceNumber);
  b.EndBox(box);
  for (const FragmentRun& r : f.runs) {
    const size_t traf = b.BeginBox(FourCC("traf"));
    // Data offsets count from the moof, and samples not flagged otherwise take
    // the track's default flags.
    box = b.BeginFullBox(FourCC("tfhd"), 0, 0x020020);
    b.PutBE32(r.trackId);
    b.PutBE32(r.isVideo ? kSampleFlagsNonSync : kSampleFlagsSync);
    b.EndBox(box);
    // The 64-bit form is used even for small times, so TrafSize can count a fixed 20 bytes.
    box = b.BeginFullBox(FourCC("tfdt"), 1, 0);
    b.PutBE64(r.baseDecodeTime);
    b.EndBox(box);
    // Announces a data offset plus a duration and size per sample, then flags for video and
    // composition offsets where present. The loop below must write exactly these fields in this
    // order, or readers lose their place.
    uint32_t flags = 0x000001 | 0x000100 | 0x000200;
    if (r.isVideo) flags |= 0x000400;
    if (r.hasCompositionOffsets) flags |= 0x000800;
    box = b.BeginFullBox(FourCC("trun"), r.hasCompositionOffsets ? 1 : 0, flags);
    b.PutBE32(uint32_t(r.sizes.size()));
    b.PutBE32(r.dataOffset);
    // The sizes vector sets the count. Durations must be as long, and so must flags for video and
    // the composition offsets when they are announced.
    for (size_t i = 0; i < r.sizes.size(); ++i) {
      b.PutBE32(r.durations[i]);
      b.PutBE32(r.sizes[i]);
      if (r.isVideo) b.PutBE32(r.flags[i]);
      if (r.hasCompositionOffsets) b.PutBE32(uint32_t(r.compositionOffsets[i]));
    }
    b.EndBox(box);
    b.EndBox(traf);
  }
  b.EndBox(moof);
}

}  // namespace VAV
