#include "mp4_split.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "frame_constructors/h264_parser.h"

namespace mp4split {

namespace {

size_t NextStartCode(const uint8_t* d, size_t n, size_t from) {
  for (size_t i = from; i + 2 < n; ++i) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) return i;
  }
  return n;
}

bool EndsWith(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace

namespace {

// Where the access units of an H.264 stream are presented: picture order
// counts (type 0) ranked within each IDR period; other kinds are shown in
// decoding order. Returns each unit's rank in its period and the period's
// first unit.
struct PictureOrder {
  size_t periodStart = 0;
  int64_t poc = 0;
};

}  // namespace

bool SplitH264View(const uint8_t* d, size_t n, double t0, m2split::Track* out, int32_t* width, int32_t* height,
                   std::string* error) {
  out->view = d;
  out->viewSize = n;
  out->units.clear();
  out->streamCode = 384;
  size_t unitStart = n;  // start of the current access unit (its first start code)
  bool haveVcl = false;
  auto close = [&](size_t end) {
    if (unitStart < end && haveVcl) {
      m2split::AccessUnit u;
      u.offset = unitStart;
      u.size = end - unitStart;
      out->units.push_back(u);
    }
  };
  size_t sc = NextStartCode(d, n, 0);
  while (sc < n) {
    // Count a leading zero byte as part of a 4-byte start code.
    const size_t begin = (sc > 0 && d[sc - 1] == 0) ? sc - 1 : sc;
    const size_t next = NextStartCode(d, n, sc + 3);
    if (sc + 3 >= n) break;
    const int type = d[sc + 3] & 0x1F;
    const bool vcl = type == 1 || type == 5;
    const bool firstSlice = vcl && sc + 4 < n && (d[sc + 4] & 0x80);
    bool opens = false;
    if (type == 9) opens = true;
    else if ((type == 6 || type == 7 || type == 8) && haveVcl) opens = true;
    else if (firstSlice && haveVcl) opens = true;
    if (opens || unitStart == n) {
      close(begin);
      unitStart = begin;
      haveVcl = false;
    }
    haveVcl |= vcl;
    sc = next;
  }
  close(n);
  if (out->units.empty()) {
    *error = "no H.264 access unit";
    return false;
  }
  // Close each unit where the next begins so no byte falls between them.
  for (size_t i = 0; i + 1 < out->units.size(); ++i) {
    out->units[i].size = out->units[i + 1].offset - out->units[i].offset;
  }

  // Parameter sets and each unit's first slice header: the picture size and
  // rate from the sequence set, the presentation order from the slices.
  auto sets = std::make_unique<VAV::H264ParameterSets>();
  const VAV::H264SequenceSet* described = nullptr;
  std::vector<PictureOrder> order(out->units.size());
  size_t periodStart = 0;
  int64_t prevMsb = 0, prevLsb = 0;
  for (size_t i = 0; i < out->units.size(); ++i) {
    const uint8_t* p = d + out->units[i].offset;
    const size_t size = out->units[i].size;
    bool sliced = false;
    for (size_t at = NextStartCode(p, size, 0); at < size && !sliced;) {
      const size_t first = at + 3;
      const size_t next = NextStartCode(p, size, first);
      if (first >= size) break;
      const int type = p[first] & 0x1F;
      // A set that does not parse is not kept: a slice that refers to it
      // does not parse either and leaves the unit in decoding order.
      if (type == 7) {
        static_cast<void>(sets->ParseSequenceSet(p + first, next - first));
      } else if (type == 8) {
        static_cast<void>(sets->ParsePictureSet(p + first, next - first));
      } else if (type == 1 || type == 5) {
        VAV::H264SliceHeader slice;
        if (sets->ParseSliceHeader(p + first, next - first, &slice) == VAV::StatusSuccess) {
          sliced = true;
          const VAV::H264SequenceSet* sps = sets->Picture(slice.picParameterSetId).sequence;
          if (!described && sps) described = sps;
          if (slice.idr) {
            periodStart = i;
            prevMsb = prevLsb = 0;
          }
          int64_t poc = int64_t(i - periodStart) * 2;  // decoding order
          if (sps && sps->pocType == 0) {
            const int64_t maxLsb = int64_t{1} << sps->log2MaxPocLsb;
            const int64_t lsb = slice.pocLsb;
            int64_t msb = prevMsb;
            if (lsb < prevLsb && prevLsb - lsb >= maxLsb / 2) msb += maxLsb;
            else if (lsb > prevLsb && lsb - prevLsb > maxLsb / 2) msb -= maxLsb;
            if (!slice.nonReference) {
              prevMsb = msb;
              prevLsb = lsb;
            }
            poc = msb + lsb;
          }
          order[i] = {periodStart, poc};
        }
      }
      at = next;
    }
    if (!sliced) order[i] = {periodStart, order[i > 0 ? i - 1 : 0].poc + 1};
  }
  double fps = 25.0;
  *width = *height = 0;
  if (described) {
    if (described->timingInfo) fps = double(described->timeScale) / (2.0 * double(described->unitsInTick));
    // Unsized (0 x 0, as set above) when the set cannot give a size.
    static_cast<void>(VAV::H264PictureSize(*described, width, height));
  }
  out->frameRate = fps;
  // Rank within the period; presentation is held back by the deepest
  // reordering so that no picture is shown before it is decoded.
  std::vector<size_t> rank(out->units.size());
  for (size_t begin = 0; begin < order.size();) {
    size_t end = begin + 1;
    while (end < order.size() && order[end].periodStart == order[begin].periodStart) ++end;
    std::vector<size_t> byPoc;
    for (size_t i = begin; i < end; ++i) byPoc.push_back(i);
    std::stable_sort(byPoc.begin(), byPoc.end(), [&](size_t a, size_t b) { return order[a].poc < order[b].poc; });
    for (size_t k = 0; k < byPoc.size(); ++k) rank[byPoc[k]] = begin + k;
    begin = end;
  }
  size_t delay = 0;
  for (size_t i = 0; i < rank.size(); ++i) delay = std::max(delay, i > rank[i] ? i - rank[i] : 0);
  // The first picture shown is at t0; decoding starts that much earlier.
  for (size_t i = 0; i < out->units.size(); ++i) {
    out->units[i].dts = t0 + (double(i) - double(delay)) / fps;
    out->units[i].pts = t0 + double(rank[i]) / fps;
    out->units[i].duration = 1.0 / fps;
  }
  return true;
}

bool SplitAdtsView(const uint8_t* d, size_t n, double t0, m2split::Track* out, std::string* error) {
  static const int kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                 22050, 16000, 12000, 11025, 8000, 7350};
  out->view = d;
  out->viewSize = n;
  out->units.clear();
  out->streamCode = 2048;
  size_t at = 0;
  uint64_t bytes = 0;
  while (at + 7 <= n) {
    if (d[at] != 0xFF || (d[at + 1] & 0xF0) != 0xF0) {
      *error = "lost ADTS sync";
      return false;
    }
    const int index = (d[at + 2] >> 2) & 15;
    const int channels = ((d[at + 2] & 1) << 2) | (d[at + 3] >> 6);
    const size_t length = (size_t(d[at + 3] & 3) << 11) | (size_t(d[at + 4]) << 3) | (d[at + 5] >> 5);
    if (index > 12 || length < 7 || at + length > n) {
      *error = "bad ADTS header";
      return false;
    }
    out->sampleRate = kRates[index];
    out->channels = channels;
    m2split::AccessUnit u;
    u.offset = at;
    u.size = length;
    u.pts = t0 + double(out->units.size()) * 1024.0 / out->sampleRate;
    u.duration = 1024.0 / out->sampleRate;
    out->units.push_back(u);
    bytes += length;
    at += length;
  }
  if (out->units.empty()) {
    *error = "no ADTS frame";
    return false;
  }
  out->bitRate = int32_t(double(bytes) * 8 * out->sampleRate / (1024.0 * double(out->units.size())));
  return true;
}

void Mpeg2PictureSize(const uint8_t* d, size_t n, int32_t* width, int32_t* height) {
  *width = *height = 0;
  for (size_t i = 0; i + 7 < n; ++i) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && d[i + 3] == 0xB3) {
      *width = (d[i + 4] << 4) | (d[i + 5] >> 4);
      *height = ((d[i + 5] & 15) << 8) | d[i + 6];
      return;
    }
  }
}

// Units start late enough that no decoding time is negative (a negative time
// reads as "none" in the splitter's units); Feed shifts the times back to 0.
constexpr double kStart = 1.0;

bool SplitFile(const uint8_t* data, size_t size, const std::string& name, Input* out, std::string* error) {
  if (EndsWith(name, ".m2v") || EndsWith(name, ".mpv")) {
    out->video = true;
    Mpeg2PictureSize(data, size, &out->width, &out->height);
    return m2split::SplitMpeg2VideoView(data, size, kStart, &out->track, error);
  }
  if (EndsWith(name, ".h264") || EndsWith(name, ".264")) {
    out->video = true;
    return SplitH264View(data, size, kStart, &out->track, &out->width, &out->height, error);
  }
  if (EndsWith(name, ".mp2") || EndsWith(name, ".mp3")) {
    return m2split::SplitMpegAudioView(data, size, kStart, &out->track, error);
  }
  if (EndsWith(name, ".aac")) return SplitAdtsView(data, size, kStart, &out->track, error);
  *error = "unknown stream kind (by extension)";
  return false;
}

void Describe(const std::vector<Input>& inputs, int32_t flags, KLD::DataWriter* writer, MuxSetup* setup) {
  setup->records.assign(inputs.size(), VAV::MuxerTrackRecord());
  setup->video.assign(inputs.size(), VAV::VideoStreamFormat{});
  setup->audio.assign(inputs.size(), VAV::AudioStreamFormat{});
  for (size_t i = 0; i < inputs.size(); ++i) {
    const Input& in = inputs[i];
    const m2split::Track& t = in.track;
    VAV::MuxerTrackRecord& r = setup->records[i];
    size_t largest = 0;
    for (const m2split::AccessUnit& u : t.units) largest = std::max(largest, u.size);
    r.bufferParams.preferredInputSize = uint32_t(largest + 1024);
    r.bufferParams.sampleCount = 64;
    if (in.video) {
      VAV::VideoStreamFormat& v = setup->video[i];
      v.width = in.width;
      v.height = in.height;
      v.bitRate = t.bitRate;
      v.frameRate = t.frameRate;
      v.streamCode = t.streamCode;
      r.trackType = VAV::MuxerTrackVideo;
      r.format = &v;
    } else {
      VAV::AudioStreamFormat& a = setup->audio[i];
      a.channels = t.channels;
      a.sampleRate = t.sampleRate;
      a.bitRate = t.bitRate;
      a.bitsPerSample = 16;
      a.streamCode = t.streamCode;
      r.trackType = VAV::MuxerTrackAudio;
      r.format = &a;
    }
  }
  setup->params.flags = flags;
  setup->params.trackCount = int32_t(inputs.size());
  setup->params.tracks = setup->records.data();
  setup->params.dataWriter = writer;
}

VAV::eVAV_Status Feed(VAV::Hollicrest& muxer, const std::vector<Input>& inputs) {
  double origin = 1e300;
  for (const Input& in : inputs) {
    for (const m2split::AccessUnit& u : in.track.units) origin = std::min(origin, u.Decode());
  }
  std::vector<size_t> next(inputs.size(), 0);
  std::vector<bool> ended(inputs.size(), false);
  // A stream without a unit has ended before it began: said so at once, as
  // a source says it, rather than after every other stream.
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (!inputs[i].track.units.empty()) continue;
    ended[i] = true;
    const VAV::eVAV_Status e = muxer.EndTrack(int(i));
    if (e != VAV::StatusSuccess) return e;
  }
  for (;;) {
    int pick = -1;
    double best = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (next[i] >= inputs[i].track.units.size()) continue;
      const double t = inputs[i].track.units[next[i]].Decode();
      if (pick < 0 || t < best) {
        pick = int(i);
        best = t;
      }
    }
    if (pick < 0) break;
    const m2split::Track& t = inputs[size_t(pick)].track;
    const m2split::AccessUnit& u = t.units[next[size_t(pick)]++];
    VAV::MediaData m;
    VAV::eVAV_Status viewed = m.AttachBuffer(const_cast<uint8_t*>(t.Data() + u.offset), uint32_t(u.size));
    if (viewed == VAV::StatusSuccess) viewed = m.SetDataLength(uint32_t(u.size));
    if (viewed != VAV::StatusSuccess) return viewed;
    m.SetTimeRange(u.pts - origin, u.pts - origin + u.duration);
    if (u.dts >= 0) m.SetAuxTimeRange(u.dts - origin, u.dts - origin + u.duration);
    const VAV::eVAV_Status st = muxer.SubmitSample(&m, pick);
    if (st != VAV::StatusSuccess) return st;
    if (next[size_t(pick)] == t.units.size()) {
      ended[size_t(pick)] = true;
      const VAV::eVAV_Status e = muxer.EndTrack(pick);
      if (e != VAV::StatusSuccess) return e;
    }
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (!ended[i]) {
      const VAV::eVAV_Status e = muxer.EndTrack(int(i));
      if (e != VAV::StatusSuccess) return e;
    }
  }
  return muxer.DrainAll();
}

}  // namespace mp4split
