// The MPEG-2 multiplexer fed access units from outside, stamped as the
// multiplexer filter's pins stamp them: video one frame apart in decoding
// order (a presentation up to three frames later), audio by its byte count at
// the declared rate. Every output type, every video and audio stream code.
//
// Input: byte 0 the output type, byte 1 the track count and the first video
// time, then 8 bytes per track (kind and stream code, bit rate, frame rate or
// sample rate, channels and bits), then units: a control byte (track, the
// presentation delay, end of track), a 16-bit length and that many bytes.
//
// The output goes to a sink that takes kOutputLimit bytes and then fails, so
// a stream whose headers ask for an absurd rate ends in a failed write here
// instead of filling memory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mpeg2_mux/mpeg2_muxer.h"

using namespace VAV;

namespace {

constexpr int64_t kOutputLimit = 2 << 20;

class LimitedSink : public KLD::DataWriter {
 public:
  eVAV_Status Setup(IStream*) override { return StatusSuccess; }
  eVAV_Status Shutdown() override { return StatusSuccess; }
  eVAV_Status Rewind() override {
    written = 0;
    return StatusSuccess;
  }
  eVAV_Status WriteBytes(const void* data, int* size) override {
    if (!data || !size || *size < 0) abort();
    if (written + *size > kOutputLimit) {
      *size = 0;
      return StatusGeneralError;
    }
    // Touch every byte: the sanitizer checks the writer's buffer.
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (int i = 0; i < *size; ++i) sum += p[i];
    written += *size;
    return StatusSuccess;
  }
  int64_t written = 0;
  std::uint32_t sum = 0;
};

const int32_t kSystemTypes[] = {SystemTypePes, SystemTypeProgram, SystemTypeTransport, SystemTypeTimestamped,
                                SystemTypeTimestampedZero, 4112, 4128, 0x1234};
const std::uint32_t kVideoCodes[] = {17, 18, 20, 384, 18, 18, 7, 0};
const std::uint32_t kAudioCodes[] = {2, 4, 0x100, 0x200, 0x300, 2048, 1, 0x101};
const double kFrameRates[] = {25.0, 30000.0 / 1001, 24.0, 50.0, 60.0, 0.0, 1.0, 1000.0};
const int32_t kSampleRates[] = {48000, 44100, 32000, 22050, 16000, 11025, 8000, 96000};
// First video times the pins can take from upstream (seconds): a file's
// start, the transport-stream build's 0.0001, an hour, the 33-bit wrap.
const double kVideoStarts[] = {0.0, 0.0001, 1.0, 3600.0, 95443.0, 0.5, 10.0, 2.0};

struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  std::size_t at = 0;
  bool Has(std::size_t k) const { return n - at >= k; }
  std::uint8_t U8() { return Has(1) ? p[at++] : 0; }
  std::uint16_t U16() {
    const std::uint16_t hi = U8();
    return static_cast<std::uint16_t>(hi << 8 | U8());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  if (!in.Has(2)) return 0;
  const int32_t systemType = kSystemTypes[in.U8() % 8];
  const std::uint8_t shape = in.U8();
  const int tracks = 1 + (shape & 3);
  const double videoStart = kVideoStarts[(shape >> 2) & 7];

  std::vector<VideoStreamFormat> videos(static_cast<std::size_t>(tracks));
  std::vector<AudioStreamFormat> audios(static_cast<std::size_t>(tracks));
  std::vector<MuxerTrackRecord> records(static_cast<std::size_t>(tracks));
  std::vector<double> frameTime(static_cast<std::size_t>(tracks), 0.04);
  std::vector<double> bytesPerSecond(static_cast<std::size_t>(tracks), 0);
  for (int t = 0; t < tracks; ++t) {
    if (!in.Has(8)) return 0;
    const std::uint8_t kind = in.U8();
    // Rates up to about 4 Mbit/s in 250 bit/s steps. Video streams declare
    // higher rates in their sequence headers.
    const int32_t rate = (in.U16() & 0x3FFF) * 250;
    const std::uint8_t timing = in.U8();
    const std::uint8_t layout = in.U8();
    const std::uint8_t extra = in.U8();
    const std::uint16_t largest = in.U16();
    MuxerTrackRecord& r = records[static_cast<std::size_t>(t)];
    // The count only sizes the track's ring (a second of the rate per
    // sample, at least four of the largest): two keep it small, so that the
    // sanitizer's mapping of it costs an input little, and make it wrap
    // sooner.
    r.bufferParams.sampleCount = 2;
    // The pins' largest sample, as the filter passes it on (0: none known),
    // up to 256 KiB: a larger one only makes the ring larger.
    r.bufferParams.preferredOutputSize = largest & 0x8000 ? (largest & 0x7FFF) * 8u : 0;
    if ((kind & 3) == 0 || (kind & 3) == 3) {
      VideoStreamFormat& v = videos[static_cast<std::size_t>(t)];
      v = VideoStreamFormat{};
      v.streamCode = kVideoCodes[(kind >> 2) & 7];
      v.bitRate = rate;
      v.frameRate = kFrameRates[timing & 7];
      v.width = 16 * (1 + (layout & 0x7F));
      v.height = 16 * (1 + (extra & 0x7F));
      v.colorFormat = 5;
      v.interlace = (layout >> 7) ? 2 : 0;
      r.trackType = MuxerTrackVideo;
      r.format = &v;
      frameTime[static_cast<std::size_t>(t)] = 1.0 / (v.frameRate > 0 ? v.frameRate : 25.0);
    } else if ((kind & 3) == 1) {
      AudioStreamFormat& a = audios[static_cast<std::size_t>(t)];
      a = AudioStreamFormat{};
      a.streamCode = kAudioCodes[(kind >> 2) & 7];
      a.sampleRate = kSampleRates[timing & 7];
      a.channels = 1 + (layout & 7);
      a.bitsPerSample = (extra & 1) ? 24 : 16;
      // The pins never give 0: a unit's duration is its bytes over the rate.
      a.bitRate = rate > 0 ? rate : 8000;
      r.trackType = MuxerTrackAudio;
      r.format = &a;
      bytesPerSecond[static_cast<std::size_t>(t)] = a.bitRate / 8.0;
    } else {
      r.trackType = MuxerTrackPrivate;
      r.format = &videos[static_cast<std::size_t>(t)];  // any block: private tracks read none
      r.bufferParams.preferredInputSize = 65536;
      bytesPerSecond[static_cast<std::size_t>(t)] = 100000 / 8.0;
    }
  }

  LimitedSink sink;
  MPEG2MuxerParams params;
  params.systemType = systemType;
  params.systemTimeDelay = 0;
  params.alignment = 2048;
  params.trackCount = tracks;
  params.tracks = records.data();
  params.dataWriter = &sink;
  MPEG2Muxer muxer;
  const eVAV_Status setup = muxer.Setup(&params);
  params.tracks = nullptr;  // the caller's records: not the parameters' to free
  params.trackCount = 0;
  if (setup != StatusSuccess) return 0;

  std::vector<double> next(static_cast<std::size_t>(tracks), 0.0);
  std::vector<bool> ended(static_cast<std::size_t>(tracks), false);
  for (int t = 0; t < tracks; ++t) {
    if (records[static_cast<std::size_t>(t)].trackType == MuxerTrackVideo) next[static_cast<std::size_t>(t)] = videoStart;
  }
  std::vector<std::uint8_t> unit;
  while (in.Has(3)) {
    const std::uint8_t control = in.U8();
    std::size_t length = in.U16();
    if (length > in.n - in.at) length = in.n - in.at;
    unit.assign(in.p + in.at, in.p + in.at + length);
    in.at += length;
    const int t = control % tracks;
    const std::size_t ti = static_cast<std::size_t>(t);
    if (ended[ti]) continue;
    // The input may be refused at any step; the run goes on, since only a
    // crash, a read outside the bytes or runaway output is a finding.
    if (control & 0x80) {
      static_cast<void>(muxer.EndTrack(t));
      ended[ti] = true;
      continue;
    }
    if (unit.empty()) continue;  // the pins drop empty samples
    MediaData sample;
    // A view of the unit's own (non-empty) bytes: cannot be refused.
    static_cast<void>(sample.AttachBuffer(unit.data(), static_cast<std::uint32_t>(unit.size())));
    static_cast<void>(sample.SetDataLength(static_cast<std::uint32_t>(unit.size())));
    if (records[ti].trackType == MuxerTrackVideo) {
      // The decoding time runs one frame per unit; the presentation comes
      // up to three frames later, and the end carries the decoding time.
      const double start = next[ti];
      const double present = start + ((control >> 4) & 3) * frameTime[ti];
      sample.SetTimeRange(present, present > start + 1e-9 ? start : present + frameTime[ti]);
      next[ti] = start + frameTime[ti];
    } else {
      const double start = next[ti];
      const double end = start + static_cast<double>(unit.size()) / bytesPerSecond[ti];
      sample.SetTimeRange(start, end);
      next[ti] = end;
    }
    static_cast<void>(sample.SetCodingType(static_cast<std::uint32_t>((control >> 2) & 3)));  // 0..3: in range
    static_cast<void>(muxer.SubmitSample(&sample, t));  // refusals are no finding (above)
    static_cast<void>(sample.AttachBuffer(nullptr, 0));  // an empty view is always taken
  }
  for (int t = 0; t < tracks; ++t) {
    if (!ended[static_cast<std::size_t>(t)]) static_cast<void>(muxer.EndTrack(t));
  }
  static_cast<void>(muxer.DrainAll());
  static_cast<void>(muxer.Shutdown());
  if (sink.written > kOutputLimit) abort();
  return 0;
}
