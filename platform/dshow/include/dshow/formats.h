// Format blocks carried by media types: bitmap, video and wave headers.
// These cross the boundary between filters of different plug-ins and the host,
// so their sizes and field offsets are fixed and checked below (LP64 Linux).
#pragma once

#include <cstddef>

#include "com/guid.h"
#include "win32/types.h"

// Lays out the format blocks a media type points to, plus the constants stored in their fields;
// apart from one size helper there is no code that runs. The structures nest: BITMAPINFOHEADER
// closes VIDEOINFOHEADER and VIDEOINFOHEADER2, and MPEG2VIDEOINFO starts with a whole
// VIDEOINFOHEADER2. On the audio side WAVEFORMATEX opens both longer wave formats, so a reader can
// look at the tag and cbSize first and then decide whether the longer view applies. Each
// static_assert turns a changed field type or packing into a build error instead of a silent
// mismatch between modules.
struct BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40);
static_assert(offsetof(BITMAPINFOHEADER, biWidth) == 4);
static_assert(offsetof(BITMAPINFOHEADER, biHeight) == 8);
static_assert(offsetof(BITMAPINFOHEADER, biBitCount) == 14);
static_assert(offsetof(BITMAPINFOHEADER, biCompression) == 16);
static_assert(offsetof(BITMAPINFOHEADER, biSizeImage) == 20);
static_assert(offsetof(BITMAPINFOHEADER, biClrImportant) == 36);

constexpr DWORD BI_RGB = 0;
// With this value and a 40-byte header, three DWORD colour masks follow the header, so pixel data
// or a copy of the format must not be assumed to end at biSize.
constexpr DWORD BI_BITFIELDS = 3;

struct VIDEOINFOHEADER {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  // Counted in units of 100 ns: 25 frames per second is 10,000,000 / 25 = 400,000.
  REFERENCE_TIME AvgTimePerFrame;
  BITMAPINFOHEADER bmiHeader;
};
// 16 + 16 + 4 + 4 + 8 + 40 = 88. The two DWORDs fill bytes 32 to 39, so the 64-bit frame time
// lands on 40 without padding.
static_assert(sizeof(VIDEOINFOHEADER) == 88);
static_assert(offsetof(VIDEOINFOHEADER, rcTarget) == 16);
static_assert(offsetof(VIDEOINFOHEADER, dwBitRate) == 32);
static_assert(offsetof(VIDEOINFOHEADER, AvgTimePerFrame) == 40);
static_assert(offsetof(VIDEOINFOHEADER, bmiHeader) == 48);

// dwInterlaceFlags of VIDEOINFOHEADER2.
constexpr DWORD AMINTERLACE_IsInterlaced = 0x00000001;
constexpr DWORD AMINTERLACE_1FieldPerSample = 0x00000002;
constexpr DWORD AMINTERLACE_Field1First = 0x00000004;
// Two bits that hold one of four values, not two flags. Mask first and then compare: 0x25 & 0x30 =
// 0x20 is FieldPatBothRegular. FieldPatField1Only is zero, so a plain bit test can never find it.
constexpr DWORD AMINTERLACE_FieldPatternMask = 0x00000030;
constexpr DWORD AMINTERLACE_FieldPatField1Only = 0x00000000;
constexpr DWORD AMINTERLACE_FieldPatField2Only = 0x00000010;
constexpr DWORD AMINTERLACE_FieldPatBothRegular = 0x00000020;
constexpr DWORD AMINTERLACE_FieldPatBothIrregular = 0x00000030;
// Handled like the field pattern: mask with 0xc0, then compare, because DisplayModeBobOnly is
// zero.
constexpr DWORD AMINTERLACE_DisplayModeMask = 0x000000c0;
constexpr DWORD AMINTERLACE_DisplayModeBobOnly = 0x00000000;
constexpr DWORD AMINTERLACE_DisplayModeWeaveOnly = 0x00000040;
constexpr DWORD AMINTERLACE_DisplayModeBobOrWeave = 0x00000080;

// dwControlFlags of VIDEOINFOHEADER2.
constexpr DWORD AMCONTROL_USED = 0x00000001;
constexpr DWORD AMCONTROL_PAD_TO_4x3 = 0x00000002;
constexpr DWORD AMCONTROL_PAD_TO_16x9 = 0x00000004;

// The first 48 bytes match VIDEOINFOHEADER, but the bitmap header moves from offset 48 to 72. Code
// must therefore check the format type before it casts, or it reads interlace and aspect fields as
// a bitmap header.
struct VIDEOINFOHEADER2 {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  REFERENCE_TIME AvgTimePerFrame;
  DWORD dwInterlaceFlags;
  DWORD dwCopyProtectFlags;
  DWORD dwPictAspectRatioX;
  DWORD dwPictAspectRatioY;
  // Both names address the same DWORD at offset 64, so a write through one changes the other.
  union {
    DWORD dwControlFlags;
    DWORD dwReserved1;
  };
  DWORD dwReserved2;
  BITMAPINFOHEADER bmiHeader;
};
static_assert(sizeof(VIDEOINFOHEADER2) == 112);
static_assert(offsetof(VIDEOINFOHEADER2, AvgTimePerFrame) == 40);
static_assert(offsetof(VIDEOINFOHEADER2, dwInterlaceFlags) == 48);
static_assert(offsetof(VIDEOINFOHEADER2, dwCopyProtectFlags) == 52);
static_assert(offsetof(VIDEOINFOHEADER2, dwPictAspectRatioX) == 56);
static_assert(offsetof(VIDEOINFOHEADER2, dwPictAspectRatioY) == 60);
static_assert(offsetof(VIDEOINFOHEADER2, dwControlFlags) == 64);
static_assert(offsetof(VIDEOINFOHEADER2, dwReserved2) == 68);
static_assert(offsetof(VIDEOINFOHEADER2, bmiHeader) == 72);

struct MPEG2VIDEOINFO {
  VIDEOINFOHEADER2 hdr;
  DWORD dwStartTimeCode;
  DWORD cbSequenceHeader;
  DWORD dwProfile;
  DWORD dwLevel;
  DWORD dwFlags;
  // The array length of 1 is only a placeholder: copying sizeof(MPEG2VIDEOINFO) bytes keeps at
  // most 4 header bytes, so copies must go by the length of the whole block.
  DWORD dwSequenceHeader[1];  // cbSequenceHeader bytes start here
};
static_assert(sizeof(MPEG2VIDEOINFO) == 136);
static_assert(offsetof(MPEG2VIDEOINFO, hdr.dwBitRate) == 32);
static_assert(offsetof(MPEG2VIDEOINFO, hdr.bmiHeader.biWidth) == 76);
static_assert(offsetof(MPEG2VIDEOINFO, hdr.bmiHeader.biHeight) == 80);
static_assert(offsetof(MPEG2VIDEOINFO, dwStartTimeCode) == 112);
static_assert(offsetof(MPEG2VIDEOINFO, cbSequenceHeader) == 116);
static_assert(offsetof(MPEG2VIDEOINFO, dwProfile) == 120);
static_assert(offsetof(MPEG2VIDEOINFO, dwLevel) == 124);
static_assert(offsetof(MPEG2VIDEOINFO, dwFlags) == 128);
static_assert(offsetof(MPEG2VIDEOINFO, dwSequenceHeader) == 132);

// Size of an MPEG2VIDEOINFO block that carries `cb` sequence-header bytes.
constexpr size_t SIZE_MPEG2VIDEOINFO_WITH(size_t cb) {
  // The result never falls below the 136 bytes of the structure itself: cb = 0 gives 132 + 4 =
  // 136, and so does cb = 4. Above that it is exact and not rounded up, so cb = 5 gives 137.
  return offsetof(MPEG2VIDEOINFO, dwSequenceHeader) + (cb < sizeof(DWORD) ? sizeof(DWORD) : cb);
}

// Wave formats are packed to 2 bytes, so WAVEFORMATEX is 18 bytes long.
#pragma pack(push, 2)
struct WAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;  // bytes of extra format data after this structure
};

// PCM of more than two channels, or of more than 16 bits, says which
// speaker each channel feeds: the channels come in the order of the mask's
// bits, lowest first.
struct WAVEFORMATEXTENSIBLE {
  // The 22 is what follows the first 18 bytes: 2 for the union, 4 for the mask and 16 for the
  // GUID.
  WAVEFORMATEX Format;  // wFormatTag WAVE_FORMAT_EXTENSIBLE, cbSize 22
  union {
    WORD wValidBitsPerSample;
    WORD wSamplesPerBlock;
    WORD wReserved;
  } Samples;
  // Example: 0x3F sets the six lowest bits, so the samples come as front left, front right,
  // centre, low frequency, back left, back right. With side speakers instead of back ones the mask
  // is 0x60F.
  DWORD dwChannelMask;
  GUID SubFormat;  // KSDATAFORMAT_SUBTYPE_PCM for PCM
};

struct MPEGLAYER3WAVEFORMAT {
  WAVEFORMATEX wfx;
  WORD wID;
  DWORD fdwFlags;
  WORD nBlockSize;
  WORD nFramesPerBlock;
  WORD nCodecDelay;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(offsetof(WAVEFORMATEX, nChannels) == 2);
static_assert(offsetof(WAVEFORMATEX, nSamplesPerSec) == 4);
static_assert(offsetof(WAVEFORMATEX, nAvgBytesPerSec) == 8);
static_assert(offsetof(WAVEFORMATEX, nBlockAlign) == 12);
static_assert(offsetof(WAVEFORMATEX, wBitsPerSample) == 14);
static_assert(offsetof(WAVEFORMATEX, cbSize) == 16);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);
static_assert(offsetof(WAVEFORMATEXTENSIBLE, Samples) == 18);
static_assert(offsetof(WAVEFORMATEXTENSIBLE, dwChannelMask) == 20);
static_assert(offsetof(WAVEFORMATEXTENSIBLE, SubFormat) == 24);
static_assert(sizeof(MPEGLAYER3WAVEFORMAT) == 30);
static_assert(offsetof(MPEGLAYER3WAVEFORMAT, wID) == 18);
static_assert(offsetof(MPEGLAYER3WAVEFORMAT, fdwFlags) == 20);
static_assert(offsetof(MPEGLAYER3WAVEFORMAT, nBlockSize) == 24);
static_assert(offsetof(MPEGLAYER3WAVEFORMAT, nFramesPerBlock) == 26);
static_assert(offsetof(MPEGLAYER3WAVEFORMAT, nCodecDelay) == 28);

// The cbSize of an MPEGLAYER3WAVEFORMAT: 30 - 18 = 12 bytes after the WAVEFORMATEX.
constexpr WORD MPEGLAYER3_WFX_EXTRA_BYTES = 12;
constexpr WORD MPEGLAYER3_ID_MPEG = 1;

// wFormatTag values; the audio subtypes are these numbers in the base GUID.
constexpr WORD WAVE_FORMAT_PCM = 0x0001;
constexpr WORD WAVE_FORMAT_MPEG = 0x0050;
constexpr WORD WAVE_FORMAT_MPEGLAYER3 = 0x0055;
constexpr WORD WAVE_FORMAT_DOLBY_AC3_SPDIF = 0x0092;
constexpr WORD WAVE_FORMAT_RAW_AAC1 = 0x00FF;
constexpr WORD WAVE_FORMAT_DVM = 0x2000;  // AC-3
// The tag alone does not name the coding here; the reader has to go on to SubFormat, after
// checking that cbSize covers it.
constexpr WORD WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

// dwChannelMask bits of WAVEFORMATEXTENSIBLE.
constexpr DWORD SPEAKER_FRONT_LEFT = 0x1;
constexpr DWORD SPEAKER_FRONT_RIGHT = 0x2;
constexpr DWORD SPEAKER_FRONT_CENTER = 0x4;
constexpr DWORD SPEAKER_LOW_FREQUENCY = 0x8;
constexpr DWORD SPEAKER_BACK_LEFT = 0x10;
constexpr DWORD SPEAKER_BACK_RIGHT = 0x20;
constexpr DWORD SPEAKER_FRONT_LEFT_OF_CENTER = 0x40;
constexpr DWORD SPEAKER_FRONT_RIGHT_OF_CENTER = 0x80;
constexpr DWORD SPEAKER_BACK_CENTER = 0x100;
constexpr DWORD SPEAKER_SIDE_LEFT = 0x200;
constexpr DWORD SPEAKER_SIDE_RIGHT = 0x400;
