/*
 * Parses and writes the bit-level descriptions of AAC and ALS audio: ADTS headers, the audio
 * specific config and the program config element, each to or from a plain record. The parsers
 * shared by both kinds of input are templates over a bit reader or a byte cursor. They read their
 * fields straight through and look for an overrun afterwards, so a record means something only
 * when the call succeeded. The writers mirror this: they put bits, flush, then look at the
 * writer's overrun flag. The functions near the end derive channel count and sampling rate from a
 * filled record.
 */
#include "mp4_mux/aac_config.h"

#include <cstring>

namespace VAV {

namespace {

// Indexes 13 and 14 have no rate. Index 15 announces an explicit 24-bit rate in the stream, so its
// 0 here is not the answer for such a stream.
constexpr uint32_t kFrequencies[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                       16000, 12000, 11025, 8000,  7350,  0,     0,     0};

// Signed, so that a position beyond the end would fail the "enough left" tests instead of wrapping
// to a huge count.
int64_t BitsLeft(const BitState* r) { return int64_t(r->end - r->start) * 8 - BitPosition(r); }

// Skips n bits; false (and nothing moved) when fewer remain.
bool SkipBits(BitState* r, uint64_t n) {
  // The first test catches counts of 2^63 and more, which would turn negative and slip through the
  // second.
  if (int64_t(n) < 0 || int64_t(n) > BitsLeft(r)) return false;
  const int64_t pos = BitPosition(r) + int64_t(n);
  // The new position is split into whole bytes and bits used of the current byte: bit 21 becomes
  // byte 2 with accBits 5.
  r->current = r->start + pos / 8;
  r->accBits = int32_t(pos % 8);
  return true;
}

int32_t Get(BitState* r, int n) { return int32_t(GetBits(r, n)); }

// Types above 30 use an escape: five bits of 31, then six more bits counted from 32. Type 36 is
// stored as 31 followed by 4.
int32_t ReadObjectType(BitState* r) {
  int32_t t = Get(r, 5);
  if (t == 31) t = 32 + Get(r, 6);
  return t;
}

// Both values are always set. For indexes 13 and 14 the frequency comes out as 0, which is not
// treated as an error here.
void ReadFrequency(BitState* r, int32_t* index, uint32_t* frequency) {
  *index = Get(r, 4);
  *frequency = *index == 15 ? GetBits(r, 24) : AacFrequencyOfIndex(*index);
}

// Pads the unfinished byte with zero bits: with 3 bits pending, 5 zeros follow. On a byte boundary
// nothing is written.
void AlignWriter(BitState* w) {
  if (w->accBits) PutCachedBits(w, 0, 8 - w->accBits);
}

}  // namespace

// Returns 0 for index 15 and for anything out of range, so callers must handle the explicit rate
// before they ask.
uint32_t AacFrequencyOfIndex(int32_t index) {
  return index >= 0 && index < 16 ? kFrequencies[index] : 0;
}

namespace {

// The readers below run on either bit source: the bit reader, or a byte
// cursor. Both read bits past the end as 0 and say so afterwards.
struct BitReaderSource {
  // Held by pointer: ReadAdtsFixed and ReadAdtsVariable take their source by value, yet the
  // caller's reader still moves on.
  BitState* r;
  uint32_t Get(int n) { return GetBits(r, n); }
  void Align() { AlignBitsToByte(r); }
  bool Overrun() const { return r->overrun != 0; }
};

struct ByteCursorSource {
  AacByteCursor* c;
  uint32_t Get(int n) { return ReadBitsFromBytes(&c->cursor, &c->bitOffset, n, c->end); }
  void Align() { AlignByteCursor(&c->cursor, &c->bitOffset); }
  // A cursor exactly at the end with no bits used means that the data was consumed to the last
  // bit, which is fine. One bit further is an overrun.
  bool Overrun() const { return c->cursor > c->end || (c->cursor == c->end && c->bitOffset != 0); }
};

// Returns 0 on success, 1 when the sync word is missing and -1 when the data ran out. The header
// takes 28 bits, so the source is left in the middle of a byte, where the variable header begins.
template <class Source>
int32_t ReadAdtsFixed(AdtsFixedHeader* h, Source r) {
  // Missing bits read as 0 and spoil the sync word too. Asking for the overrun first keeps "too
  // little data" apart from "not a header".
  if (r.Get(12) != 0xFFF) return r.Overrun() ? -1 : 1;
  h->id = int32_t(r.Get(1));
  h->layer = int32_t(r.Get(2));
  h->protectionAbsent = int32_t(r.Get(1));
  h->profile = int32_t(r.Get(2));
  h->samplingFrequencyIndex = int32_t(r.Get(4));
  h->privateBit = int32_t(r.Get(1));
  h->channelConfiguration = int32_t(r.Get(3));
  h->originalCopy = int32_t(r.Get(1));
  h->home = int32_t(r.Get(1));
  return r.Overrun() ? -1 : 0;
}

// Takes the 28 bits right after the fixed header and must run on the same reader without aligning
// it. Together the two make 56 bits, or 7 bytes.
template <class Source>
int32_t ReadAdtsVariable(AdtsVariableHeader* h, Source r) {
  h->copyrightIdBit = int32_t(r.Get(1));
  h->copyrightIdStart = int32_t(r.Get(1));
  h->frameLength = int32_t(r.Get(13));
  h->bufferFullness = int32_t(r.Get(11));
  h->rawDataBlocks = int32_t(r.Get(2));
  return r.Overrun() ? -1 : 0;
}

}  // namespace

int32_t ReadAdtsFixedHeader(AdtsFixedHeader* h, BitState* r) { return ReadAdtsFixed(h, BitReaderSource{r}); }
int32_t ReadAdtsFixedHeader(AdtsFixedHeader* h, AacByteCursor* c) { return ReadAdtsFixed(h, ByteCursorSource{c}); }
int32_t ReadAdtsVariableHeader(AdtsVariableHeader* h, BitState* r) {
  return ReadAdtsVariable(h, BitReaderSource{r});
}
int32_t ReadAdtsVariableHeader(AdtsVariableHeader* h, AacByteCursor* c) {
  return ReadAdtsVariable(h, ByteCursorSource{c});
}

// The ADTS profile is the object type less one: profile 1 gives type 2. Profile 3 gives type 4
// only when the id bit is 0; with id 1 it has no object type and 0 is returned.
int32_t AacObjectTypeFromAdts(const AdtsFixedHeader& h) {
  if (h.id == 1 && h.profile == 3) return 0;
  return (h.profile & 3) + 1;
}

// Does not pad to a byte, because WriteAudioSpecificConfig may put the element list directly
// behind these bits. For the same reason the flush has to leave the bit position as it is.
int32_t WriteGaSpecificConfig(const GaSpecificConfigRecord& g, BitState* w) {
  PutCachedBits(w, uint32_t(g.frameLengthFlag & 1), 1);
  PutCachedBits(w, uint32_t(g.dependsOnCoreCoder & 1), 1);
  if (g.dependsOnCoreCoder) PutCachedBits(w, uint32_t(g.coreCoderDelay) & 0x3FFF, 14);
  PutCachedBits(w, uint32_t(g.extensionFlag & 1), 1);
  FlushBitWriter(w);
  return w->overrun ? -1 : 0;
}

int32_t WriteProgramConfigElement(const ProgramConfigElementRecord& p, BitState* w) {
  // Masks each value to its field, so that one out of range cannot spill into its neighbours. The
  // shift needs n below 32.
  auto put = [w](int32_t v, int n) { PutCachedBits(w, uint32_t(v) & ((1u << n) - 1), n); };
  // Counts are checked before the first bit goes out. The mask would otherwise shorten a count of
  // 16 to 0 while the loops below still wrote 16 entries.
  if (p.numFront > 15 || p.numSide > 15 || p.numBack > 15 || p.numLfe > 3 || p.numAssocData > 7 ||
      p.numValidCc > 15 || p.commentLength < 0 || p.commentLength > 255 || p.numFront < 0 || p.numSide < 0 ||
      p.numBack < 0 || p.numLfe < 0 || p.numAssocData < 0 || p.numValidCc < 0) {
    return -1;
  }
  put(p.elementInstanceTag, 4);
  put(p.objectType, 2);
  put(p.samplingFrequencyIndex, 4);
  put(p.numFront, 4);
  put(p.numSide, 4);
  put(p.numBack, 4);
  put(p.numLfe, 2);
  put(p.numAssocData, 3);
  put(p.numValidCc, 4);
  put(p.monoMixdownPresent, 1);
  if (p.monoMixdownPresent) put(p.monoMixdownElement, 4);
  put(p.stereoMixdownPresent, 1);
  if (p.stereoMixdownPresent) put(p.stereoMixdownElement, 4);
  put(p.matrixMixdownPresent, 1);
  if (p.matrixMixdownPresent) {
    put(p.matrixMixdownIdx, 2);
    put(p.pseudoSurroundEnable, 1);
  }
  // Five bits per element: the pair flag, then the tag. All counts precede the lists, since a
  // reader needs them to know where each list ends.
  auto group = [&put](int32_t n, const int32_t* isCpe, const int32_t* tag) {
    for (int32_t i = 0; i < n; ++i) {
      put(isCpe[i], 1);
      put(tag[i], 4);
    }
  };
  group(p.numFront, p.frontIsCpe, p.frontTag);
  group(p.numSide, p.sideIsCpe, p.sideTag);
  group(p.numBack, p.backIsCpe, p.backTag);
  for (int32_t i = 0; i < p.numLfe; ++i) put(p.lfeTag[i], 4);
  for (int32_t i = 0; i < p.numAssocData; ++i) put(p.assocTag[i], 4);
  for (int32_t i = 0; i < p.numValidCc; ++i) {
    put(p.ccIndSw[i], 1);
    put(p.ccTag[i], 4);
  }
  // The comment starts on a byte boundary of the writer's whole output, not one counted from the
  // start of this element. ReadPce aligns in the same way.
  AlignWriter(w);
  put(p.commentLength, 8);
  for (int32_t i = 0; i < p.commentLength; ++i) put(p.comment[i], 8);
  FlushBitWriter(w);
  return w->overrun ? -1 : 0;
}

// Example: type 2, index 4 (44100 Hz), 2 channels and clear flags give 00010 0100 0010 000, the
// bytes 0x12 0x10. Types 5 and 8 to 30 put out some bits and still return -1, so after a failure
// the output must be thrown away.
int32_t WriteAudioSpecificConfig(const AudioSpecificConfigRecord& c, BitState* w) {
  const int32_t type = c.objectType;
  // 31 is the escape value of the 5-bit field and cannot be written as a type.
  if (type < 1 || type > 30) return -1;
  PutCachedBits(w, uint32_t(type), 5);
  PutCachedBits(w, uint32_t(c.samplingFrequencyIndex) & 15, 4);
  if (c.samplingFrequencyIndex == 15) PutCachedBits(w, c.samplingFrequency & 0xFFFFFF, 24);
  PutCachedBits(w, uint32_t(c.channelConfiguration) & 15, 4);
  if (type == 5) {
    PutCachedBits(w, uint32_t(c.extensionSamplingFrequencyIndex) & 15, 4);
    if (c.extensionSamplingFrequencyIndex == 15) {
      PutCachedBits(w, c.extensionSamplingFrequency & 0xFFFFFF, 24);
    }
    PutCachedBits(w, uint32_t(c.objectType), 5);
    FlushBitWriter(w);
    return -1;
  }
  if (type > 7) {
    FlushBitWriter(w);
    return -1;
  }
  if (WriteGaSpecificConfig(c.ga, w) != 0) return -1;
  // Channel configuration 0: the channels are those of the element list that
  // follows (extension flag 0, so it comes right after the flags).
  if (c.channelConfiguration == 0 && WriteProgramConfigElement(c.ga.pce, w) != 0) return -1;
  AlignWriter(w);
  FlushBitWriter(w);
  return w->overrun ? -1 : 0;
}

namespace {

// On success returns the element's tag, 0 to 15, so callers must test for a negative result and
// not for nonzero. The record is cleared first, which leaves optional fields that are absent at 0.
template <class Source>
int32_t ReadPce(ProgramConfigElementRecord* p, Source& r) {
  auto Get = [&r](int n) { return int32_t(r.Get(n)); };
  std::memset(p, 0, sizeof(*p));
  p->elementInstanceTag = Get(4);
  p->objectType = Get(2);
  p->samplingFrequencyIndex = Get(4);
  p->numFront = Get(4);
  p->numSide = Get(4);
  p->numBack = Get(4);
  p->numLfe = Get(2);
  p->numAssocData = Get(3);
  p->numValidCc = Get(4);
  if ((p->monoMixdownPresent = Get(1))) p->monoMixdownElement = Get(4);
  if ((p->stereoMixdownPresent = Get(1))) p->stereoMixdownElement = Get(4);
  if ((p->matrixMixdownPresent = Get(1))) {
    p->matrixMixdownIdx = Get(2);
    p->pseudoSurroundEnable = Get(1);
  }
  auto group = [&Get](int32_t n, int32_t* isCpe, int32_t* tag) {
    // A pair element carries two channels and a single one carries one: two elements of which one
    // is a pair make 3 channels.
    int32_t channels = n;
    for (int32_t i = 0; i < n; ++i) {
      isCpe[i] = Get(1);
      tag[i] = Get(4);
      channels += isCpe[i];
    }
    return channels;
  };
  p->frontChannels = group(p->numFront, p->frontIsCpe, p->frontTag);
  p->sideChannels = group(p->numSide, p->sideIsCpe, p->sideTag);
  p->backChannels = group(p->numBack, p->backIsCpe, p->backTag);
  for (int32_t i = 0; i < p->numLfe; ++i) p->lfeTag[i] = Get(4);
  p->lfeChannels = p->numLfe;
  for (int32_t i = 0; i < p->numAssocData; ++i) p->assocTag[i] = Get(4);
  for (int32_t i = 0; i < p->numValidCc; ++i) {
    p->ccIndSw[i] = Get(1);
    p->ccTag[i] = Get(4);
  }
  r.Align();
  p->commentLength = Get(8);
  for (int32_t i = 0; i < p->commentLength; ++i) p->comment[i] = uint8_t(Get(8));
  // One test at the end is enough: the counts come from fields of 2 to 8 bits, so the loops stay
  // short even on data that has run out.
  return r.Overrun() ? -1 : p->elementInstanceTag;
}

}  // namespace

int32_t ReadProgramConfigElement(ProgramConfigElementRecord* p, BitState* r) {
  BitReaderSource source{r};
  return ReadPce(p, source);
}

int32_t ReadProgramConfigElement(ProgramConfigElementRecord* p, AacByteCursor* c) {
  ByteCursorSource source{c};
  return ReadPce(p, source);
}

namespace {

// objectType -1: the byte-cursor form, which reads no object-type parts.
template <class Source>
int32_t ReadGa(GaSpecificConfigRecord* g, Source& r, int32_t channelConfiguration, int32_t objectType) {
  // The record is not cleared here. Fields the stream does not carry, such as layerLength for type
  // 2, keep what the caller had in them; ReadAudioSpecificConfig clears its whole record
  // beforehand.
  auto Get = [&r](int n) { return int32_t(r.Get(n)); };
  g->frameLengthFlag = Get(1);
  g->dependsOnCoreCoder = Get(1);
  g->coreCoderDelay = g->dependsOnCoreCoder ? Get(14) : 0;
  g->extensionFlag = Get(1);
  // With channel configuration 0 the element list sits between the extension flag and the
  // type-dependent fields, so it has to be read at this point even if the caller has no use for
  // it.
  if (channelConfiguration == 0 && ReadPce(&g->pce, r) < 0) return -1;
  if (objectType == 6 || objectType == 20) g->layerLength = Get(3);
  if (g->extensionFlag && objectType >= 0) {
    if (objectType == 22) {
      g->numOfSubFrame = Get(5);
      g->layerLength = Get(11);
    }
    // ReadAudioSpecificConfig lets none of these four types through; they matter to direct callers
    // of ReadGaSpecificConfig.
    if (objectType == 17 || objectType == 19 || objectType == 20 || objectType == 23) {
      for (int32_t& f : g->resilienceFlags) f = Get(1);
    }
    g->extensionFlag3 = Get(1);
  }
  return r.Overrun() ? -1 : 0;
}

}  // namespace

int32_t ReadGaSpecificConfig(GaSpecificConfigRecord* g, BitState* r, int32_t channelConfiguration,
                             int32_t objectType) {
  BitReaderSource source{r};
  return ReadGa(g, source, channelConfiguration, objectType);
}

int32_t ReadGaSpecificConfig(GaSpecificConfigRecord* g, AacByteCursor* c, int32_t channelConfiguration) {
  ByteCursorSource source{c};
  return ReadGa(g, source, channelConfiguration, -1);
}

int32_t ReadAlsSpecificConfig(AlsSpecificConfigRecord* a, BitState* r) {
  std::memset(a, 0, sizeof(*a));
  // These 160 bits cover the 144 bits of fixed fields read below, so those need no checks of their
  // own. Each later part is variable and checks for itself.
  if (BitsLeft(r) < 32 * 5) return -1;
  a->sampFreq = GetBits(r, 32);
  a->samples = GetBits(r, 32);
  a->channels = Get(r, 16) + 1;
  // Finds the bits needed to number the channels, at least 1: 6 channels take 3 bits, 1 channel
  // takes 1.
  int32_t bits = 0;
  while ((1 << bits) < a->channels) ++bits;
  a->channelBits = bits ? bits : 1;
  a->fileType = Get(r, 3);
  // The code counts bytes less one: 1 means 16 bits per sample.
  a->resolution = 8 * (Get(r, 3) + 1);
  a->floating = Get(r, 1);
  a->msbFirst = Get(r, 1);
  a->frameLength = Get(r, 16) + 1;
  a->randomAccess = Get(r, 8);
  a->raFlag = Get(r, 2);
  a->adaptOrder = Get(r, 1);
  a->coefTable = Get(r, 2);
  a->longTermPrediction = Get(r, 1);
  a->maxOrder = Get(r, 10);
  a->blockSwitching = Get(r, 2);
  a->bgmcMode = Get(r, 1);
  a->sbPart = Get(r, 1);
  a->jointStereo = Get(r, 1);
  a->mcCoding = Get(r, 1);
  a->chanConfig = Get(r, 1);
  a->chanSort = Get(r, 1);
  a->crcEnabled = Get(r, 1);
  a->rlslms = Get(r, 1);
  // Read only to step over five bits that are not kept.
  Get(r, 5);
  a->auxDataEnabled = Get(r, 1);
  if (a->channels == 1) a->jointStereo = 0;
  if (a->chanConfig) {
    if (BitsLeft(r) < 16) return -1;
    a->chanConfigInfo = Get(r, 16);
  }
  // Marks where the channel order list begins when chanSort is set. The list itself is skipped,
  // not stored.
  a->savedPosition = BitPosition(r);
  if (a->chanSort && !SkipBits(r, uint64_t(a->channels) * uint64_t(a->channelBits))) return -1;
  AlignBitsToByte(r);
  if (BitsLeft(r) < 64) return -1;
  a->headerSize = GetBits(r, 32);
  a->trailerSize = GetBits(r, 32);
  // All ones is taken as no bytes stored here; otherwise the skip below would demand 4 GiB of
  // data.
  if (a->headerSize == 0xFFFFFFFFu) a->headerSize = 0;
  if (a->trailerSize == 0xFFFFFFFFu) a->trailerSize = 0;
  if (!SkipBits(r, uint64_t(a->headerSize) * 8) || !SkipBits(r, uint64_t(a->trailerSize) * 8)) return -1;
  if (a->crcEnabled) {
    if (BitsLeft(r) < 32) return -1;
    a->crc = GetBits(r, 32);
  }
  const uint32_t frameLength = uint32_t(a->frameLength);
  // Rounds up, in 64 bits so that the sum cannot wrap: 10000 samples in frames of 4096 make 3
  // frames, the last with 10000 - 8192 = 1808. The frame length is at least 1, so the division is
  // defined, and no samples give 0 frames.
  a->frames = uint32_t((uint64_t(a->samples) + frameLength - 1) / frameLength);
  a->lastFrameLength = a->samples - (a->frames ? (a->frames - 1) * frameLength : 0);
  // In this mode a table with one 32-bit entry per random access unit follows: 10 frames at 4 per
  // unit make 3 units, 96 bits to skip. Otherwise raUnits stays 0.
  if (a->raFlag == 2 && a->randomAccess > 0) {
    a->raUnits = (a->frames + uint32_t(a->randomAccess) - 1) / uint32_t(a->randomAccess);
    if (!SkipBits(r, uint64_t(a->raUnits) * 32)) return -1;
  }
  if (a->auxDataEnabled) {
    if (BitsLeft(r) < 32) return -1;
    a->auxSize = GetBits(r, 32);
    if (!SkipBits(r, uint64_t(a->auxSize) * 8)) return -1;
  }
  return r->overrun ? -1 : 0;
}

int32_t ReadAudioSpecificConfig(AudioSpecificConfigRecord* c, BitState* r) {
  std::memset(c, 0, sizeof(*c));
  // -1 means that the stream says nothing about the tool, as opposed to an explicit 0 or 1.
  c->sbrPresent = c->psPresent = -1;
  c->objectType = ReadObjectType(r);
  ReadFrequency(r, &c->samplingFrequencyIndex, &c->samplingFrequency);
  c->channelConfiguration = Get(r, 4);
  // Types 5 and 29 wrap another type. The rate already read is the core's; the extension rate and
  // the real core type follow, and objectType ends up holding the core type.
  if (c->objectType == 5 || c->objectType == 29) {
    c->extensionObjectType = 5;
    c->sbrPresent = 1;
    if (c->objectType == 29) c->psPresent = 1;
    ReadFrequency(r, &c->extensionSamplingFrequencyIndex, &c->extensionSamplingFrequency);
    c->objectType = ReadObjectType(r);
  }
  if (r->overrun) return -1;
  switch (c->objectType) {
    case 1: case 2: case 3: case 4: case 6: case 7: case 22:
      if (ReadGaSpecificConfig(&c->ga, r, c->channelConfiguration, c->objectType) != 0) return -1;
      break;
    case 36:
      if (!SkipBits(r, 32) || ReadAlsSpecificConfig(&c->als, r) != 0) return -1;
      break;
    default:
      return -1;
  }
  if (c->objectType == 22) c->epConfig = Get(r, 2);
  // The extension may also be appended behind the core config. Its 11-bit marker and a 5-bit type
  // need 16 bits. A different marker is no error: the bits are ignored and the core config stands.
  if (c->extensionObjectType != 5 && BitsLeft(r) >= 16) {
    if (Get(r, 11) != 0x2B7) return 0;
    const int32_t ext = ReadObjectType(r);
    if (ext != 5) return 0;
    c->extensionObjectType = ext;
    c->sbrPresent = Get(r, 1);
    if (c->sbrPresent == 1) {
      ReadFrequency(r, &c->extensionSamplingFrequencyIndex, &c->extensionSamplingFrequency);
      // A second marker and its flag take 12 bits. If they are missing, psPresent stays -1.
      if (BitsLeft(r) >= 12 && Get(r, 11) == 0x548) c->psPresent = Get(r, 1);
    }
  }
  return r->overrun ? -1 : 0;
}

int32_t ReadAudioSpecificConfig(AudioSpecificConfigRecord* c, AacByteCursor* cursor) {
  std::memset(c, 0, sizeof(*c));
  c->sbrPresent = c->psPresent = -1;
  ByteCursorSource r{cursor};
  c->objectType = int32_t(r.Get(5));
  c->samplingFrequencyIndex = int32_t(r.Get(4));
  c->samplingFrequency =
      c->samplingFrequencyIndex == 15 ? r.Get(24) : AacFrequencyOfIndex(c->samplingFrequencyIndex);
  c->channelConfiguration = int32_t(r.Get(4));
  if (r.Overrun()) return -1;
  // This form knows neither the type escape nor the wrapping types, and it does not look for an
  // appended extension, so sbrPresent and psPresent remain -1.
  if (c->objectType < 1 || c->objectType > 7 || c->objectType == 5) return -1;
  return ReadGa(&c->ga, r, c->channelConfiguration, -1);
}

// Configurations 1 to 6 equal their channel count, 7 means 8 channels, and values above 7 give 0
// for unknown. For 0 the sums computed by ReadPce are used, so a record filled by hand needs those
// set as well.
int32_t AacChannelCount(const AudioSpecificConfigRecord& c) {
  const int32_t k = c.channelConfiguration;
  if (k > 7) return 0;
  if (k == 7) return 8;
  if (k > 0) return k;
  const ProgramConfigElementRecord& p = c.ga.pce;
  return p.frontChannels + p.sideChannels + p.backChannels + p.lfeChannels;
}

// Ask for the extension only when one was found: in a cleared record the extension index is 0,
// which would read as 96000.
uint32_t AacSamplingFrequency(const AudioSpecificConfigRecord& c, bool extension) {
  if (extension) {
    return c.extensionSamplingFrequencyIndex == 15 ? c.extensionSamplingFrequency
                                                   : AacFrequencyOfIndex(c.extensionSamplingFrequencyIndex);
  }
  return c.samplingFrequencyIndex == 15 ? c.samplingFrequency : AacFrequencyOfIndex(c.samplingFrequencyIndex);
}

// An explicit rate is mapped to the index of a nearby standard rate by lower bounds: 44000 is
// below 46009 but not below 37566, so it gives 4, the index of 44100. Rates under 9391 give 11.
int32_t AacSamplingFrequencyIndex(const AudioSpecificConfigRecord& c) {
  if (c.samplingFrequencyIndex != 15) return c.samplingFrequencyIndex;
  if (c.channelConfiguration == 0) return c.ga.pce.samplingFrequencyIndex;
  static constexpr uint32_t kBounds[11] = {92017, 75132, 55426, 46009, 37566, 27713,
                                           23004, 18783, 13856, 11502, 9391};
  for (int32_t i = 0; i < 11; ++i) {
    if (c.samplingFrequency >= kBounds[i]) return i;
  }
  return 11;
}

// Start and end are not copied. The target must already be set up over the same buffer, or its
// position would be meaningless.
void CopyBitReaderState(const BitState* from, BitState* to) {
  to->current = from->current;
  to->accBits = from->accBits;
  to->acc = from->acc;
  to->overrun = from->overrun;
}

}  // namespace VAV
