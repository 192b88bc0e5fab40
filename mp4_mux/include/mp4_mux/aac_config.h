// AAC configuration coder: ADTS header readers, the AudioSpecificConfig writer,
// and bounded readers of AudioSpecificConfig, GASpecificConfig,
// program_config_element and ALSSpecificConfig, with the derived values.
// Readers run on the bit reader of the audio encoder (bits past the end read
// as 0 and raise its overrun flag), and answer -1 when the bytes run out.
#pragma once

#include <cstdint>

#include "vav/mpa/bitstream.h"

namespace VAV {

struct AdtsFixedHeader {
  int32_t id, layer, protectionAbsent, profile, samplingFrequencyIndex, privateBit,
      channelConfiguration, originalCopy, home;
};

struct AdtsVariableHeader {
  int32_t copyrightIdBit, copyrightIdStart, frameLength, bufferFullness, rawDataBlocks;
};

struct ProgramConfigElementRecord {
  int32_t elementInstanceTag, objectType, samplingFrequencyIndex;
  int32_t numFront, numSide, numBack, numLfe, numAssocData, numValidCc;
  int32_t monoMixdownPresent, monoMixdownElement, stereoMixdownPresent, stereoMixdownElement;
  int32_t matrixMixdownPresent, matrixMixdownIdx, pseudoSurroundEnable;
  int32_t frontIsCpe[16], frontTag[16], sideIsCpe[16], sideTag[16], backIsCpe[16], backTag[16];
  int32_t lfeTag[4], assocTag[8], ccIndSw[16], ccTag[16];
  int32_t commentLength;
  uint8_t comment[256];
  int32_t frontChannels, sideChannels, backChannels, lfeChannels;
};

struct GaSpecificConfigRecord {
  int32_t frameLengthFlag, dependsOnCoreCoder, coreCoderDelay, extensionFlag;
  int32_t numOfSubFrame, layerLength;
  int32_t resilienceFlags[3];
  int32_t extensionFlag3;
  ProgramConfigElementRecord pce;
};

struct AlsSpecificConfigRecord {
  uint32_t sampFreq, samples;
  int32_t channels, channelBits, fileType, resolution, floating, msbFirst, frameLength,
      randomAccess, raFlag, adaptOrder, coefTable, longTermPrediction, maxOrder, blockSwitching,
      bgmcMode, sbPart, jointStereo, mcCoding, chanConfig, chanSort, crcEnabled, rlslms,
      auxDataEnabled, chanConfigInfo;
  uint32_t headerSize, trailerSize, crc, frames, lastFrameLength, raUnits, auxSize;
  int64_t savedPosition;  // bits from the start, after chan_config_info
};

struct AudioSpecificConfigRecord {
  int32_t sbrPresent, psPresent;
  int32_t objectType, samplingFrequencyIndex;
  uint32_t samplingFrequency;
  int32_t channelConfiguration;
  int32_t extensionObjectType, extensionSamplingFrequencyIndex;
  uint32_t extensionSamplingFrequency;
  int32_t epConfig;
  AlsSpecificConfigRecord als;
  GaSpecificConfigRecord ga;
};

// A byte cursor over [cursor, end): the byte and the bit offset (0..7, most
// significant first) of the next bit. The byte-cursor readers never touch a
// byte at or past end; reading past it answers -1.
struct AacByteCursor {
  const uint8_t* cursor;
  int bitOffset;
  const uint8_t* end;
};

// Frequency of a sampling-frequency index (0 for 13 to 15).
uint32_t AacFrequencyOfIndex(int32_t index);

// 0, or 1 without the sync word (nothing further read); -1 when the bytes end.
int32_t ReadAdtsFixedHeader(AdtsFixedHeader* h, BitState* reader);
int32_t ReadAdtsVariableHeader(AdtsVariableHeader* h, BitState* reader);
int32_t ReadAdtsFixedHeader(AdtsFixedHeader* h, AacByteCursor* cursor);
int32_t ReadAdtsVariableHeader(AdtsVariableHeader* h, AacByteCursor* cursor);
int32_t AacObjectTypeFromAdts(const AdtsFixedHeader& h);

// 0, or -1 for object types it cannot describe (or a full buffer).
int32_t WriteAudioSpecificConfig(const AudioSpecificConfigRecord& c, BitState* writer);
int32_t WriteGaSpecificConfig(const GaSpecificConfigRecord& g, BitState* writer);
// The element list that a channel configuration of 0 calls for (the config's
// own byte alignment counted from the writer's start); -1 for counts out of range.
int32_t WriteProgramConfigElement(const ProgramConfigElementRecord& p, BitState* writer);

int32_t ReadAudioSpecificConfig(AudioSpecificConfigRecord* c, BitState* reader);
int32_t ReadGaSpecificConfig(GaSpecificConfigRecord* g, BitState* reader, int32_t channelConfiguration,
                             int32_t objectType);
// element_instance_tag, or -1 when the bytes end.
int32_t ReadProgramConfigElement(ProgramConfigElementRecord* p, BitState* reader);
int32_t ReadAlsSpecificConfig(AlsSpecificConfigRecord* a, BitState* reader);
// Byte-cursor forms: AudioSpecificConfig without extensions (object types 1 to
// 7 but 5, else -1), GASpecificConfig without the object-type parts, and
// program_config_element.
int32_t ReadAudioSpecificConfig(AudioSpecificConfigRecord* c, AacByteCursor* cursor);
int32_t ReadGaSpecificConfig(GaSpecificConfigRecord* g, AacByteCursor* cursor, int32_t channelConfiguration);
int32_t ReadProgramConfigElement(ProgramConfigElementRecord* p, AacByteCursor* cursor);

int32_t AacChannelCount(const AudioSpecificConfigRecord& c);
uint32_t AacSamplingFrequency(const AudioSpecificConfigRecord& c, bool extension);
int32_t AacSamplingFrequencyIndex(const AudioSpecificConfigRecord& c);
void CopyBitReaderState(const BitState* from, BitState* to);

}  // namespace VAV
