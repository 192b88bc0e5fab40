// Stream header parsers: each reads one header from a bounded byte range and
// writes what it finds into a track's kind and format block (nothing is
// written for a null track, or when the header is rejected or cut short).
// Results: StatusSuccess, StatusNeedMoreData when the range is too short,
// StatusBadValue / StatusGeneralError for a rejected header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mux_common/track_info.h"
#include "vav/status.h"

namespace VAV {

// Video: the range starts at the header's start code.
struct ProfileAndLevel {
  std::uint32_t profile = 0;  // MPEG-2 profile_and_level_indication without the escape bit
  std::uint32_t level = 0;
};
// `profileAndLevel` (may be null) gets the sequence extension's values, 0 and 0 for MPEG-1.
// With `lenientAspect` an MPEG-2 aspect code outside 2..4 gives width:height
// instead of a rejection.
eVAV_Status ParseSequenceHeader(const std::uint8_t* bytes, std::size_t length, Mpeg2TrackInfo* info,
                                ProfileAndLevel* profileAndLevel, bool lenientAspect = false);
inline eVAV_Status ParseSequenceHeader(const std::uint8_t* bytes, std::size_t length, Mpeg2TrackInfo* info) {
  return ParseSequenceHeader(bytes, length, info, nullptr);
}
eVAV_Status ParsePictureCodingExtension(const std::uint8_t* bytes, std::size_t length,
                                        Mpeg2TrackInfo* info);
eVAV_Status ParseVideoObjectLayer(const std::uint8_t* bytes, std::size_t length, Mpeg2TrackInfo* info);
// The same, taking a reserved aspect_ratio_info (0, 6..14) as square pixels
// instead of rejecting the layer.
eVAV_Status ParseVideoObjectLayerAnyAspect(const std::uint8_t* bytes, std::size_t length, Mpeg2TrackInfo* info);
eVAV_Status ParseH261PictureHeader(const std::uint8_t* bytes, std::size_t length, Mpeg2TrackInfo* info);
eVAV_Status ParseH263PictureHeader(const std::uint8_t* bytes, std::size_t length, Mpeg2TrackInfo* info);

// Audio: each scans [0, length) for its first valid frame header. *position
// is where the header was found on success, where the scan stopped on
// StatusSyncNotFound, and unchanged (0) on StatusNeedMoreData.
eVAV_Status ParseMpegAudioHeader(const std::uint8_t* bytes, std::size_t length, std::size_t* position,
                                 Mpeg2TrackInfo* info);
eVAV_Status ParseAc3Header(const std::uint8_t* bytes, std::size_t length, std::size_t* position,
                           Mpeg2TrackInfo* info);
eVAV_Status ParseAdtsHeader(const std::uint8_t* bytes, std::size_t length, std::size_t* position,
                            Mpeg2TrackInfo* info);
// Length in bytes of the MPEG audio frame whose 4-byte header is at
// `header`, with its samples per channel and sampling rate; 0 when the header
// is not valid (free format included: it has no length).
std::uint32_t MpegAudioFrameSize(const std::uint8_t* header, std::uint32_t* samples, std::uint32_t* rate);
// DTS looks only at the first bytes.
eVAV_Status ParseDtsHeader(const std::uint8_t* bytes, std::size_t length, Mpeg2TrackInfo* info);
// An MPEG-4 AudioSpecificConfig (AAC whose configuration travels out of band).
eVAV_Status ParseAudioSpecificConfig(const std::uint8_t* bytes, std::size_t length, Mpeg2TrackInfo* info);
// LPCM has no header: its fixed rates from the track's channel count.
eVAV_Status ApplyLpcmFormat(Mpeg2TrackInfo* info);

}  // namespace VAV
