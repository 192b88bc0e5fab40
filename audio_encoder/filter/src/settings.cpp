/*
 * Converts encoder settings to and from a fixed little-endian byte record, and checks or adjusts
 * bit rates against a table of rates per layer. Decoding does not validate, so IsPlausibleSettings
 * is the separate test for a decoded record. Settings hold bits per second while the table holds
 * kbit/s, hence the factors of 1000.
 */
#include "quorvale_filter/settings.h"

namespace quorvale_filter {

namespace {

// Writes byte by byte, so the result does not depend on the host's byte order: 192000 (0x0002EE00)
// becomes 00 EE 02 00.
void PutLe32(std::uint8_t* at, std::int32_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
  at[2] = static_cast<std::uint8_t>(v >> 16);
  at[3] = static_cast<std::uint8_t>(v >> 24);
}

std::int32_t GetLe32(const std::uint8_t* at) {
  // Each byte is widened to unsigned first; otherwise a top byte of 0x80 or more would be shifted
  // into the sign bit of an int.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
                                   static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24);
}

}  // namespace

bool IsInBitRateRow(std::int32_t layer, std::int32_t kbps) {
  if (layer < 1 || layer > 3) return false;
  for (std::int32_t entry : BitRateRows[layer - 1])
    if (entry == kbps) return true;
  return false;
}

// Rounds up to the next rate in the layer's row, and down to the last entry when the request
// exceeds them all. The search relies on the row being in ascending order.
std::int32_t SnapBitRate(std::int32_t layer, std::int32_t bitRate) {
  if (layer < 1 || layer > 3) return 64000;
  const std::int32_t* row = BitRateRows[layer - 1];
  if (bitRate < 1000) return (layer == 3 ? row[1] : row[0]) * 1000;
  // The division drops the remainder, so 128999 is looked up as 128.
  const std::int32_t kbps = bitRate / 1000;
  for (int i = 0; i < 14; ++i)
    if (row[i] >= kbps) return row[i] * 1000;
  return row[13] * 1000;
}

// The fields sit at offsets 0, 4, 8 and 12; DecodeSettingsRecord must use the same layout.
SettingsRecord EncodeSettingsRecord(const EncoderSettings& settings) {
  SettingsRecord record{};
  PutLe32(record.data() + 0, settings.bitRateMode);
  PutLe32(record.data() + 4, settings.threadCount);
  PutLe32(record.data() + 8, settings.layer);
  PutLe32(record.data() + 12, settings.bitRate);
  return record;
}

EncoderSettings DecodeSettingsRecord(const SettingsRecord& record) {
  EncoderSettings settings;
  settings.bitRateMode = GetLe32(record.data() + 0);
  settings.threadCount = GetLe32(record.data() + 4);
  settings.layer = GetLe32(record.data() + 8);
  settings.bitRate = GetLe32(record.data() + 12);
  return settings;
}

bool IsPlausibleSettings(const EncoderSettings& s) {
  if (s.layer < 1 || s.layer > 3) return false;
  if (s.bitRateMode != 0 && s.bitRateMode != 1) return false;
  if (s.threadCount < 0 || s.threadCount > 8) return false;
  // Refuses remainders such as 128500, which the division below would otherwise pass as 128.
  if (s.bitRate < 0 || s.bitRate % 1000 != 0) return false;
  // A rate found in any layer's row is accepted, not just one from the row of s.layer.
  for (int layer = 1; layer <= 3; ++layer)
    if (IsInBitRateRow(layer, s.bitRate / 1000)) return true;
  return false;
}

}  // namespace quorvale_filter
