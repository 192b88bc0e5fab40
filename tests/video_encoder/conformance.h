// A conformance checker of the tests' own for MPEG-2 video elementary
// streams: the sequence-level fields, the profile and level limits
// (ISO/IEC 13818-2 Table 8-13 and its neighbours) and the video buffering
// verifier of Annex C, both its constant-rate form (every vbv_delay coded)
// and its variable-rate form (every vbv_delay 0xFFFF, the buffer filling at
// the peak rate until full).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "stream_util.h"

namespace venc_test {

struct SequenceFacts {
  int width = 0, height = 0;
  int frameRateCode = 0, frameRateExtN = 0, frameRateExtD = 0;
  double frameRate = 0;
  double bitRate = 0;     // bit/s
  double vbvBits = 0;     // buffer size in bits
  int profileLevel = -1;  // profile_and_level_indication
  int chromaFormat = 0;   // 1 4:2:0, 2 4:2:2, 3 4:4:4
  int progressiveSequence = 0;
  int lowDelay = 0;
  int colourPrimaries = -1, transferCharacteristics = -1, matrixCoefficients = -1;
};

struct CodedPicture {
  size_t headerOffset;  // first byte of its data (headers in front of it included)
  size_t offset;        // its picture start code
  size_t end;           // one past its last byte (the next picture's data, or the end code)
  int type = 0;
  int temporalReference = 0;
  int vbvDelay = 0;
  int fcode[2][2] = {{15, 15}, {15, 15}};
  int structure = 3;
  int topFieldFirst = 0;
  int repeatFirstField = 0;
};

struct StreamFacts {
  SequenceFacts seq;
  std::vector<CodedPicture> pictures;
  bool endsWithSequenceEnd = false;
  int sequenceHeaders = 0;
};

inline const double kFrameRates[9] = {0, 24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50, 60000.0 / 1001, 60};

inline StreamFacts ParseStream(const std::vector<uint8_t>& s) {
  StreamFacts f;
  const auto codes = FindStartCodes(s);
  size_t pendingHeader = SIZE_MAX;
  for (const auto& c : codes) {
    BitReader r(s.data() + c.offset + 4, s.size() - c.offset - 4);
    if (c.code == 0xB3) {
      ++f.sequenceHeaders;
      if (pendingHeader == SIZE_MAX) pendingHeader = c.offset;
      f.seq.width = static_cast<int>(r.Read(12));
      f.seq.height = static_cast<int>(r.Read(12));
      r.Read(4);
      f.seq.frameRateCode = static_cast<int>(r.Read(4));
      f.seq.bitRate = r.Read(18);
      r.Read(1);
      f.seq.vbvBits = r.Read(10);
    } else if (c.code == 0xB8) {
      if (pendingHeader == SIZE_MAX) pendingHeader = c.offset;
    } else if (c.code == 0xB5) {
      const uint32_t id = r.Read(4);
      if (id == 1) {
        f.seq.profileLevel = static_cast<int>(r.Read(8));
        f.seq.progressiveSequence = static_cast<int>(r.Read(1));
        f.seq.chromaFormat = static_cast<int>(r.Read(2));
        f.seq.width = (f.seq.width & 0xFFF) | static_cast<int>(r.Read(2) << 12);
        f.seq.height = (f.seq.height & 0xFFF) | static_cast<int>(r.Read(2) << 12);
        const double rateExt = r.Read(12);
        r.Read(1);
        const double vbvExt = r.Read(8);
        f.seq.lowDelay = static_cast<int>(r.Read(1));
        f.seq.frameRateExtN = static_cast<int>(r.Read(2));
        f.seq.frameRateExtD = static_cast<int>(r.Read(5));
        f.seq.bitRate = (static_cast<double>(static_cast<uint32_t>(f.seq.bitRate) & 0x3FFFF) + rateExt * 262144) * 400;
        f.seq.vbvBits = (static_cast<double>(static_cast<uint32_t>(f.seq.vbvBits) & 0x3FF) + vbvExt * 1024) * 16384;
        const int code = f.seq.frameRateCode >= 1 && f.seq.frameRateCode <= 8 ? f.seq.frameRateCode : 0;
        f.seq.frameRate = kFrameRates[code] * (f.seq.frameRateExtN + 1) / (f.seq.frameRateExtD + 1);
      } else if (id == 2) {
        r.Read(3);
        if (r.Read(1)) {
          f.seq.colourPrimaries = static_cast<int>(r.Read(8));
          f.seq.transferCharacteristics = static_cast<int>(r.Read(8));
          f.seq.matrixCoefficients = static_cast<int>(r.Read(8));
        }
      } else if (id == 8 && !f.pictures.empty()) {
        auto& p = f.pictures.back();
        for (auto& d : p.fcode) {
          for (int& v : d) v = static_cast<int>(r.Read(4));
        }
        r.Read(2);
        p.structure = static_cast<int>(r.Read(2));
        p.topFieldFirst = static_cast<int>(r.Read(1));
        r.Read(5);  // frame_pred_frame_dct .. alternate_scan
        p.repeatFirstField = static_cast<int>(r.Read(1));
      }
    } else if (c.code == 0x00) {
      CodedPicture p{};
      p.offset = c.offset;
      p.headerOffset = pendingHeader == SIZE_MAX ? c.offset : pendingHeader;
      pendingHeader = SIZE_MAX;
      p.temporalReference = static_cast<int>(r.Read(10));
      p.type = static_cast<int>(r.Read(3));
      p.vbvDelay = static_cast<int>(r.Read(16));
      f.pictures.push_back(p);
    }
  }
  size_t streamEnd = s.size();
  if (s.size() >= 4 && s[s.size() - 4] == 0 && s[s.size() - 3] == 0 && s[s.size() - 2] == 1 && s.back() == 0xB7) {
    f.endsWithSequenceEnd = true;
    streamEnd -= 4;
  }
  for (size_t i = 0; i < f.pictures.size(); ++i) {
    f.pictures[i].end = i + 1 < f.pictures.size() ? f.pictures[i + 1].headerOffset : streamEnd;
  }
  if (!f.pictures.empty()) f.pictures[0].headerOffset = 0;
  return f;
}

// ---------------------------------------------------------------------------
// Video buffering verifier
// ---------------------------------------------------------------------------

struct VbvReport {
  bool constantRate = false;
  std::vector<std::string> faults;  // empty when the model holds
  double fullest = 0;               // bits just before a removal
  double leastMargin = 1e9;         // seconds between a picture's last bit and its removal
  size_t pictures = 0;
  double startBits = 0;  // in the buffer when the first picture leaves (the start-up fill)
  size_t underflows = 0;  // pictures whose last bit arrives late, all of them (faults keeps the first 20)
};

// Time from the removal of picture n to that of picture n + 1, for a stream
// that reorders (low_delay 0): a B picture waits for its own display period,
// an I or P picture for that of the previous I or P picture.
inline std::vector<double> RemovalIntervals(const StreamFacts& f) {
  const double T = 1.0 / f.seq.frameRate;
  auto period = [&](const CodedPicture& p) {
    if (p.structure != 3) return T / 2;
    if (f.seq.progressiveSequence) return T * (1 + p.repeatFirstField * (1 + p.topFieldFirst));
    return T * (1 + 0.5 * p.repeatFirstField);
  };
  std::vector<double> out;
  double previousReference = -1;
  for (const auto& p : f.pictures) {
    const double own = period(p);
    if (p.type == 3 || f.seq.lowDelay) {
      out.push_back(own);
    } else {
      out.push_back(previousReference < 0 ? own : previousReference);
      previousReference = own;
    }
  }
  return out;
}

inline VbvReport CheckVbv(const std::vector<uint8_t>& s) {
  VbvReport rep;
  const StreamFacts f = ParseStream(s);
  rep.pictures = f.pictures.size();
  auto fault = [&](const std::string& text) {
    if (rep.faults.size() < 20) rep.faults.push_back(text);
  };
  if (f.pictures.empty() || f.seq.bitRate <= 0 || f.seq.vbvBits <= 0 || f.seq.frameRate <= 0) {
    fault("no pictures or no sequence header");
    return rep;
  }
  const double R = f.seq.bitRate, B = f.seq.vbvBits;
  size_t coded = 0;
  for (const auto& p : f.pictures) coded += p.vbvDelay != 0xFFFF;
  if (coded != 0 && coded != f.pictures.size()) {
    fault("vbv_delay is coded on " + std::to_string(coded) + " of " + std::to_string(f.pictures.size()) +
          " pictures: neither constant nor variable rate");
    return rep;
  }
  rep.constantRate = coded != 0;
  const auto intervals = RemovalIntervals(f);
  const double totalBits = static_cast<double>(s.size()) * 8;

  if (rep.constantRate) {
    // Bits arrive at R from the first byte on; picture n leaves at the time
    // its vbv_delay states, and those times follow the display schedule.
    double t = (f.pictures[0].offset + 4) * 8.0 / R + f.pictures[0].vbvDelay / 90000.0;
    rep.startBits = std::min(totalBits, t * R);
    double removed = 0;
    for (size_t n = 0; n < f.pictures.size(); ++n) {
      const auto& p = f.pictures[n];
      if (n > 0) t += intervals[n - 1];
      const double stated = (p.offset + 4) * 8.0 / R + p.vbvDelay / 90000.0;
      // The delay is a whole number of 90 kHz ticks: within two of the schedule.
      if (std::abs(stated - t) > 2.0 / 90000) {
        char b[160];
        std::snprintf(b, sizeof b, "picture %zu: vbv_delay %d states removal at %.6f s, the schedule says %.6f s", n,
                      p.vbvDelay, stated, t);
        fault(b);
      }
      const double lastBit = p.end * 8.0 / R;
      rep.leastMargin = std::min(rep.leastMargin, t - lastBit);
      if (lastBit > t + 1e-9) {
        ++rep.underflows;
        fault("picture " + std::to_string(n) + " underflows: its last bit arrives late");
      }
      const double inBuffer = std::min(totalBits, t * R) - removed;
      rep.fullest = std::max(rep.fullest, inBuffer);
      if (inBuffer > B + 0.5) {
        fault("picture " + std::to_string(n) + " overflows: " + std::to_string(static_cast<int64_t>(inBuffer)) +
              " bits in a buffer of " + std::to_string(static_cast<int64_t>(B)));
      }
      removed += (p.end - p.headerOffset) * 8.0;
    }
  } else {
    // The buffer fills at R while it is not full; the first picture leaves
    // once it is full (or the stream has all arrived).
    const double total = static_cast<double>(f.pictures.back().end) * 8;
    double delivered = std::min(B, total);
    double fullness = delivered;
    rep.startBits = delivered;
    for (size_t n = 0; n < f.pictures.size(); ++n) {
      const auto& p = f.pictures[n];
      if (n > 0) {
        const double add = std::min({R * intervals[n - 1], B - fullness, total - delivered});
        delivered += std::max(0.0, add);
        fullness += std::max(0.0, add);
      }
      rep.fullest = std::max(rep.fullest, fullness);
      const double size = (p.end - p.headerOffset) * 8.0;
      rep.leastMargin = std::min(rep.leastMargin, (delivered - p.end * 8.0) / R);
      if (p.end * 8.0 > delivered + 0.5) {
        ++rep.underflows;
        fault("picture " + std::to_string(n) + " underflows the variable-rate buffer (" +
              std::to_string(static_cast<int64_t>(p.end * 8.0 - delivered)) + " bits missing)");
      }
      fullness -= size;
    }
  }
  return rep;
}

// ---------------------------------------------------------------------------
// GOP structure
// ---------------------------------------------------------------------------

struct GopReport {
  std::vector<std::string> faults;  // empty when an I picture comes every N frames
  std::string positions;            // display positions of the I pictures
};

// Users seek and cut at I pictures: the stream starts with one and none lies
// more than N frames (display order) from the next, the end included. A
// frame is one frame picture or a pair of field pictures (its type that of
// the first field). Every I picture here starts a GOP, so its display
// position is the frames coded before it plus its temporal_reference.
inline GopReport CheckGop(const StreamFacts& f, int N) {
  GopReport rep;
  std::vector<int> iPositions;
  int frames = 0;
  bool secondField = false;
  for (const auto& p : f.pictures) {
    if (p.structure != 3 && secondField) {
      secondField = false;
      continue;
    }
    secondField = p.structure != 3;
    if (p.type == 1) iPositions.push_back(frames + p.temporalReference);
    ++frames;
  }
  for (const int at : iPositions) rep.positions += (rep.positions.empty() ? "" : ",") + std::to_string(at);
  if (iPositions.empty() || iPositions[0] != 0) rep.faults.push_back("the stream does not start with an I picture");
  iPositions.push_back(frames);  // the end
  for (size_t k = 1; k < iPositions.size(); ++k) {
    const int gap = iPositions[k] - iPositions[k - 1];
    if (gap > N) {
      rep.faults.push_back("frames " + std::to_string(iPositions[k - 1]) + " to " + std::to_string(iPositions[k]) +
                           ": " + std::to_string(gap) + " frames without an I picture (N = " + std::to_string(N) +
                           ")");
    }
  }
  return rep;
}

// ---------------------------------------------------------------------------
// Profile and level limits
// ---------------------------------------------------------------------------

struct LevelLimit {
  int profileLevel;  // profile_and_level_indication
  const char* name;
  int maxWidth, maxHeight;
  double maxFrameRate;
  double maxLumaRate;     // samples/s (4:2:0 for High profile)
  double maxLumaRate422;  // High profile with 4:2:2, else 0
  double maxBitRate;
  double maxVbvBits;
  int maxFcodeH, maxFcodeV;
  bool allows422, allowsB;
};

inline const LevelLimit kLevelLimits[] = {
    {0x4A, "MP@LL", 352, 288, 30, 3041280, 0, 4e6, 475136, 7, 4, false, true},
    {0x48, "MP@ML", 720, 576, 30, 10368000, 0, 15e6, 1835008, 8, 5, false, true},
    {0x46, "MP@H-14", 1440, 1152, 60, 47001600, 0, 60e6, 7340032, 9, 5, false, true},
    {0x44, "MP@HL", 1920, 1152, 60, 62668800, 0, 80e6, 9781248, 9, 5, false, true},
    {0x42, "MP@HP", 1920, 1152, 60, 125337600, 0, 80e6, 9781248, 9, 5, false, true},
    {0x58, "SP@ML", 720, 576, 30, 10368000, 0, 15e6, 1835008, 8, 5, false, false},
    {0x18, "HP@ML", 720, 576, 30, 14745600, 11059200, 20e6, 2441216, 8, 5, true, true},
    {0x16, "HP@H-14", 1440, 1152, 60, 62668800, 47001600, 80e6, 9781248, 9, 5, true, true},
    {0x14, "HP@HL", 1920, 1152, 60, 83558400, 62668800, 100e6, 12222464, 9, 5, true, true},
};

inline const LevelLimit* FindLevel(int profileLevel) {
  for (const auto& l : kLevelLimits) {
    if (l.profileLevel == profileLevel) return &l;
  }
  return nullptr;
}

// Every way the stream leaves its profile and level; empty when it fits.
inline std::vector<std::string> CheckLevel(const std::vector<uint8_t>& s) {
  std::vector<std::string> faults;
  const StreamFacts f = ParseStream(s);
  const LevelLimit* l = FindLevel(f.seq.profileLevel);
  char b[200];
  if (!l) {
    std::snprintf(b, sizeof b, "profile_and_level_indication 0x%02X is not a known combination", f.seq.profileLevel);
    return {b};
  }
  auto check = [&](bool ok, const char* what, double value, double limit) {
    if (ok) return;
    std::snprintf(b, sizeof b, "%s: %s %.0f above %.0f", l->name, what, value, limit);
    faults.push_back(b);
  };
  check(f.seq.width <= l->maxWidth, "width", f.seq.width, l->maxWidth);
  check(f.seq.height <= l->maxHeight, "height", f.seq.height, l->maxHeight);
  check(f.seq.frameRate <= l->maxFrameRate + 1e-9, "frame rate", f.seq.frameRate, l->maxFrameRate);
  const double lumaLimit = f.seq.chromaFormat == 2 && l->maxLumaRate422 > 0 ? l->maxLumaRate422 : l->maxLumaRate;
  const double lumaRate = static_cast<double>(f.seq.width) * f.seq.height * f.seq.frameRate;
  check(lumaRate <= lumaLimit * (1 + 1e-9), "luma samples/s", lumaRate, lumaLimit);
  check(f.seq.bitRate <= l->maxBitRate, "bit rate", f.seq.bitRate, l->maxBitRate);
  check(f.seq.vbvBits <= l->maxVbvBits, "vbv_buffer_size bits", f.seq.vbvBits, l->maxVbvBits);
  check(f.seq.chromaFormat == 1 || (f.seq.chromaFormat == 2 && l->allows422), "chroma_format", f.seq.chromaFormat, 1);
  for (size_t n = 0; n < f.pictures.size(); ++n) {
    const auto& p = f.pictures[n];
    if (p.type == 3 && !l->allowsB) check(false, "B picture at", static_cast<double>(n), 0);
    for (int d = 0; d < 2; ++d) {
      const bool used = p.type == 3 || (p.type == 2 && d == 0);
      if (!used) continue;
      check(p.fcode[d][0] >= 1 && p.fcode[d][0] <= l->maxFcodeH, "horizontal f_code", p.fcode[d][0], l->maxFcodeH);
      check(p.fcode[d][1] >= 1 && p.fcode[d][1] <= l->maxFcodeV, "vertical f_code", p.fcode[d][1], l->maxFcodeV);
    }
    if (faults.size() > 20) break;
  }
  return faults;
}

inline std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace venc_test
