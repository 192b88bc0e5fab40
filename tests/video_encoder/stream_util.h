// Helpers shared by the video encoder tests: a bit reader, a start-code scan,
// the picture-level fields of a stream, synthetic pictures and an encode loop.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "vav/video_data.h"
#include "video_encoder/mpeg2_encoder.h"

namespace venc_test {

class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint32_t Read(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      const size_t byte = pos_ >> 3;
      const uint32_t bit = byte < size_ ? (data_[byte] >> (7 - (pos_ & 7))) & 1u : 0u;
      v = (v << 1) | bit;
      ++pos_;
    }
    return v;
  }
  void Skip(size_t n) { pos_ += n; }
  size_t Position() const { return pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Bits of a writer's output as a '0'/'1' string.
inline std::string BitString(const uint8_t* data, size_t bits) {
  std::string s;
  for (size_t i = 0; i < bits; ++i) s += ((data[i >> 3] >> (7 - (i & 7))) & 1) ? '1' : '0';
  return s;
}

struct StartCode {
  size_t offset;  // of the 00 00 01 prefix
  uint8_t code;
};

inline std::vector<StartCode> FindStartCodes(const std::vector<uint8_t>& s) {
  std::vector<StartCode> out;
  for (size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      out.push_back({i, s[i + 3]});
      i += 3;
    }
  }
  return out;
}

struct PictureInfo {
  size_t offset;        // picture start code
  size_t end;           // next picture start code (or stream end)
  size_t headerOffset;  // first sequence or GOP header before it, else == offset
  int temporalReference;
  int type;
  int vbvDelay;
  int dcPrecision = -1;
  int structure = -1;
  int topFieldFirst = -1;
  int fcodes = -1;  // the 16 f_code bits
  bool gopBefore = false;
  bool sequenceBefore = false;
  int closedGop = -1;
  uint32_t timeCode = 0;
};

// Every picture of an elementary stream with the fields the tests look at.
inline std::vector<PictureInfo> ParsePictures(const std::vector<uint8_t>& s) {
  std::vector<PictureInfo> pics;
  const auto codes = FindStartCodes(s);
  size_t pendingHeader = SIZE_MAX;
  bool gop = false, seq = false;
  int closed = -1;
  uint32_t tc = 0;
  for (size_t k = 0; k < codes.size(); ++k) {
    const auto& c = codes[k];
    if (c.code == 0xB3 || c.code == 0xB8) {
      if (pendingHeader == SIZE_MAX) pendingHeader = c.offset;
      if (c.code == 0xB3) seq = true;
      if (c.code == 0xB8) {
        gop = true;
        BitReader r(s.data() + c.offset + 4, s.size() - c.offset - 4);
        tc = r.Read(25);
        closed = static_cast<int>(r.Read(1));
      }
    } else if (c.code == 0x00) {
      PictureInfo p{};
      p.offset = c.offset;
      p.headerOffset = pendingHeader == SIZE_MAX ? c.offset : pendingHeader;
      p.gopBefore = gop;
      p.sequenceBefore = seq;
      p.closedGop = gop ? closed : -1;
      p.timeCode = tc;
      BitReader r(s.data() + c.offset + 4, s.size() - c.offset - 4);
      p.temporalReference = static_cast<int>(r.Read(10));
      p.type = static_cast<int>(r.Read(3));
      p.vbvDelay = static_cast<int>(r.Read(16));
      p.dcPrecision = -1;
      p.structure = -1;
      pics.push_back(p);
      pendingHeader = SIZE_MAX;
      gop = seq = false;
    } else if (c.code == 0xB5 && !pics.empty() && pics.back().structure < 0) {
      BitReader r(s.data() + c.offset + 4, s.size() - c.offset - 4);
      if (r.Read(4) == 8) {
        auto& p = pics.back();
        p.fcodes = static_cast<int>(r.Read(16));
        p.dcPrecision = static_cast<int>(r.Read(2));
        p.structure = static_cast<int>(r.Read(2));
        p.topFieldFirst = static_cast<int>(r.Read(1));
      }
    }
  }
  for (size_t i = 0; i < pics.size(); ++i) {
    pics[i].end = i + 1 < pics.size() ? pics[i + 1].headerOffset : s.size();
  }
  return pics;
}

// A picture of the encoder's input format with a moving pattern (frame n).
inline void FillPattern(VAV::VideoData& pic, int n, uint32_t seed = 1) {
  for (int p = 0; p < 3; ++p) {
    const VAV::PlaneLayout* pl = pic.Plane(p);
    for (int y = 0; y < pl->height; ++y) {
      uint8_t* row = pl->address + static_cast<size_t>(y) * pl->stride;
      for (int x = 0; x < pl->width; ++x) {
        uint32_t h = static_cast<uint32_t>(x * 7 + y * 13 + n * 5) ^ seed;
        h = (h * 2654435761u) >> 27;
        const int v = (p == 0 ? (x + 2 * y + 3 * n) % 200 + 20 : 128 + ((x - y + n) % 60) - 30) +
                      static_cast<int>(h) - 16;
        row[x] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
  }
}

// Encodes `frames` pattern pictures (or the given raw 8-bit planar frames)
// and drains the encoder; the stream is returned, every status checked by
// the caller through `ok`.
struct EncodeResult {
  std::vector<uint8_t> stream;
  bool ok = true;
  int status = 0;
  int pictures = 0;  // coded pictures returned
};

// `prepare` sees the encoder after its set-up, `finish` after the drain.
inline EncodeResult EncodeFrames(VAV::StravenneParams params, int frames,
                                 const std::vector<uint8_t>* raw = nullptr, int dcPrecision = -1,
                                 const std::function<void(VAV::MPEG2VideoEncoderBase&)>& prepare = {},
                                 const std::function<void(VAV::MPEG2VideoEncoderBase&)>& finish = {}) {
  EncodeResult r;
  VAV::MPEG2VideoEncoder enc;
  if ((r.status = enc.SetupWithDcPrecision(&params, dcPrecision)) != VAV::StatusSuccess) {
    r.ok = false;
    return r;
  }
  if (prepare) prepare(*enc.Encoder());
  VAV::VideoData pic;
  EXPECT_EQ(VAV::StatusSuccess, pic.SetupFormat(params.format.width, params.format.height, params.format.colorFormat, 0, 0));
  EXPECT_EQ(VAV::StatusSuccess, pic.AllocateImage());
  const int w = params.format.width, h = params.format.height;
  const int cw = (w + 1) / 2, ch = params.format.colorFormat == 5 ? (h + 1) / 2 : h;
  const size_t frameBytes = static_cast<size_t>(w) * h + 2 * static_cast<size_t>(cw) * ch;
  // The room the encoder suggests, where that is more than the usual 8 MiB.
  VAV::MediaData out(std::max<uint32_t>(8u << 20, enc.Encoder()->Params().suggestedOutputSize));
  auto take = [&](VAV::eVAV_Status s) {
    if (out.DataLength()) {
      r.stream.insert(r.stream.end(), out.DataStart(), out.DataStart() + out.DataLength());
      // A drain may hand out the sequence end code on its own.
      if (out.CodingType() != 0) ++r.pictures;
    }
    EXPECT_EQ(VAV::StatusSuccess, out.Clear());
    return s;
  };
  for (int n = 0; n < frames; ++n) {
    if (raw) {
      const uint8_t* src = raw->data() + static_cast<size_t>(n) * frameBytes;
      const int pw[3] = {w, cw, cw}, ph[3] = {h, ch, ch};
      for (int p = 0; p < 3; ++p) {
        for (int y = 0; y < ph[p]; ++y) {
          std::memcpy(pic.PlaneAddress(p) + static_cast<size_t>(y) * pic.PlaneStride(p), src, pw[p]);
          src += pw[p];
        }
      }
    } else {
      FillPattern(pic, n);
    }
    pic.SetTimeRange(n / params.format.frameRate, -1);
    EXPECT_EQ(VAV::StatusSuccess, pic.SetDataLength(pic.ImageSize()));
    const VAV::eVAV_Status s = take(enc.ProcessFrame(&pic, &out));
    if (s != VAV::StatusSuccess) {
      r.ok = false;
      r.status = s;
      return r;
    }
  }
  for (;;) {
    const VAV::eVAV_Status s = take(enc.ProcessFrame(nullptr, &out));
    if (s == VAV::StatusNeedMoreData) break;
    if (s != VAV::StatusSuccess) {
      r.ok = false;
      r.status = s;
      break;
    }
  }
  if (finish) finish(*enc.Encoder());
  return r;
}

}  // namespace venc_test
