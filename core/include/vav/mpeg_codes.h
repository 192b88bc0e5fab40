// The codes of MPEG-1/2 video and systems streams, by their syntax names: the
// start code values (the byte after the 00 00 01 prefix, or the whole 32-bit
// code where a writer puts it whole), extension identifiers, stream_id and
// stream_type. Writers and parsers name them from here instead of as bare
// numbers.
#pragma once

#include <cstdint>

namespace VAV {

// Video start codes (the byte after 00 00 01). Slices take 0x01..0xAF, their
// vertical position.
inline constexpr std::uint8_t kPictureStartCode = 0x00;
inline constexpr std::uint8_t kUserDataStartCode = 0xB2;
inline constexpr std::uint8_t kSequenceHeaderCode = 0xB3;
inline constexpr std::uint8_t kExtensionStartCode = 0xB5;
inline constexpr std::uint8_t kSequenceEndCode = 0xB7;
inline constexpr std::uint8_t kGroupStartCode = 0xB8;

// MPEG-4 visual's own meanings of two of those values (0xB6 is reserved in
// MPEG-2 video).
inline constexpr std::uint8_t kGroupOfVopStartCode = 0xB3;
inline constexpr std::uint8_t kVopStartCode = 0xB6;

// extension_start_code_identifier: the four bits after an extension start code.
inline constexpr std::uint8_t kSequenceExtensionId = 1;
inline constexpr std::uint8_t kSequenceDisplayExtensionId = 2;
inline constexpr std::uint8_t kPictureCodingExtensionId = 8;

// Systems start codes, whole.
inline constexpr std::uint32_t kProgramEndCode = 0x000001B9;
inline constexpr std::uint32_t kPackStartCode = 0x000001BA;
inline constexpr std::uint32_t kSystemHeaderStartCode = 0x000001BB;

// stream_id, and the first sub-stream ids of private stream 1's payloads.
inline constexpr std::uint8_t kStreamIdAllAudio = 0xB8;  // system header only: every audio stream
inline constexpr std::uint8_t kStreamIdPrivate1 = 0xBD;
inline constexpr std::uint8_t kStreamIdPadding = 0xBE;
inline constexpr std::uint8_t kStreamIdPrivate2 = 0xBF;
inline constexpr std::uint8_t kStreamIdAudioFirst = 0xC0;
inline constexpr std::uint8_t kStreamIdAudioLast = 0xDF;
inline constexpr std::uint8_t kStreamIdVideoFirst = 0xE0;
inline constexpr std::uint8_t kSubStreamAc3First = 0x80;
inline constexpr std::uint8_t kSubStreamLpcmFirst = 0xA0;

// stream_type. AC-3 takes the user-private value ATSC gives it; LPCM one of
// this system's own in that range.
inline constexpr std::int32_t kStreamTypeMpeg1Video = 0x01;
inline constexpr std::int32_t kStreamTypeMpeg2Video = 0x02;
inline constexpr std::int32_t kStreamTypeMpeg1Audio = 0x03;
inline constexpr std::int32_t kStreamTypeMpeg2Audio = 0x04;
inline constexpr std::int32_t kStreamTypePrivate = 0x06;  // PES packets of private data
inline constexpr std::int32_t kStreamTypeAdtsAac = 0x0F;
inline constexpr std::int32_t kStreamTypeMpeg4Visual = 0x10;
inline constexpr std::int32_t kStreamTypeH264 = 0x1B;
inline constexpr std::int32_t kStreamTypeAc3 = 0x81;
inline constexpr std::int32_t kStreamTypeLpcm = 0x83;

}  // namespace VAV
