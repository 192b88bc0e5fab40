// The encoder settings the filter keeps (bit rate, layer, bit-rate mode,
// thread count), the bit rates each layer accepts, and the 16-byte record the
// settings persist in.
#pragma once

#include <array>
#include <cstdint>

namespace quorvale_filter {

struct EncoderSettings {
  std::int32_t bitRateMode = 0;   // 0 constant, 1 variable
  std::int32_t threadCount = 0;   // 0 automatic, 1..8
  std::int32_t layer = 2;         // 1..3
  std::int32_t bitRate = 224000;  // bit/s
};

// kbit/s the settings accept, 14 per layer. Layer I starts at 0: its 32 kbit/s
// is refused by the encoder.
inline constexpr std::int32_t BitRateRows[3][14] = {
    {0, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
};

// True when `kbps` is an entry of the layer's row (false for a layer outside 1..3).
bool IsInBitRateRow(std::int32_t layer, std::int32_t kbps);

// The first row entry at or above bitRate / 1000 (times 1000); above the row its
// last entry; below 1 kbit/s the first entry (Layers I, II) or the second
// (Layer III); 64000 for a layer outside 1..3.
std::int32_t SnapBitRate(std::int32_t layer, std::int32_t bitRate);

// The persisted form: bit-rate mode, thread count, layer and bit rate as
// little-endian int32, no header.
inline constexpr std::uint32_t kSettingsRecordSize = 16;
using SettingsRecord = std::array<std::uint8_t, kSettingsRecordSize>;

SettingsRecord EncodeSettingsRecord(const EncoderSettings& settings);
EncoderSettings DecodeSettingsRecord(const SettingsRecord& record);
// True when every field holds a value the filter itself can have saved: a
// layer 1..3, a mode 0 or 1, 0..8 threads and a bit rate that is a whole
// entry of some layer's row.
bool IsPlausibleSettings(const EncoderSettings& settings);

}  // namespace quorvale_filter
