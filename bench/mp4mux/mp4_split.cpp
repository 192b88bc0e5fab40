#include "mp4_split.h"

#include <algorithm>
#include <cstring>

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

bool SplitH264View(const uint8_t* d, size_t n, double t0, double fps, m2split::Track* out, std::string* error) {
  out->view = d;
  out->viewSize = n;
  out->units.clear();
  out->frameRate = fps;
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
  for (size_t i = 0; i < out->units.size(); ++i) {
    out->units[i].pts = t0 + double(i) / fps;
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
    return SplitH264View(data, size, kStart, 25.0, &out->track, error);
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
    m.AttachBuffer(const_cast<uint8_t*>(t.Data() + u.offset), uint32_t(u.size));
    m.SetDataLength(uint32_t(u.size));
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
