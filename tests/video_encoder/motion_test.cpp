// Motion search: exact translations found at cost 0, the method choice
// (unknown methods, the per-macroblock mix), empty windows, the search held
// to a plain form of it over random scenes; B pictures refused without room
// for them; the interpolated prediction error formed from the two
// directions' errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <set>
#include <vector>

#include "stream_util.h"
#include "video_encoder/mpeg2_encoder.h"

// Internal to the encoder: the helpers the P and B coders share.
#include "../../video_encoder/src/mb_coding.h"

using VAV::MPEG2VideoEncoderBase;
using VAV::SearchRequest;
using VAV::SearchResult;

namespace {

constexpr int kW = 128, kH = 96;

// A textured reference plane and a current picture that is the reference
// moved by (vx, vy) half samples, interpolated as a decoder predicts.
struct Scene {
  std::vector<uint8_t> ref = std::vector<uint8_t>(kW * kH);
  std::vector<uint8_t> cur = std::vector<uint8_t>(kW * kH, 0);
  int32_t sums[4] = {};
  int mbX = 48, mbY = 32;

  // smooth: noise blurred over about eight samples, so near the motion the
  // distortion grows with the distance and a search walks straight to it.
  explicit Scene(int vx, int vy, uint32_t seed = 7, bool smooth = false) {
    std::mt19937 rng(seed);
    // Smooth texture plus detail, so every position has its own distortion.
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        ref[y * kW + x] = static_cast<uint8_t>(smooth ? rng() % 256 : (x * 3 + y * 5) % 160 + rng() % 80);
      }
    }
    if (smooth) Blur();
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) {
        const int fx = mbX + x + (vx >> 1), fy = mbY + y + (vy >> 1);
        const int hx = vx & 1, hy = vy & 1;
        const int a = ref[fy * kW + fx], b = ref[fy * kW + fx + hx];
        const int c = ref[(fy + hy) * kW + fx], d = ref[(fy + hy) * kW + fx + hx];
        int v = a;
        if (hx && hy) {
          v = (a + b + c + d + 2) >> 2;
        } else if (hx) {
          v = (a + b + 1) >> 1;
        } else if (hy) {
          v = (a + c + 1) >> 1;
        }
        cur[(mbY + y) * kW + mbX + x] = static_cast<uint8_t>(v);
      }
    }
    for (int b = 0; b < 4; ++b) {
      for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) sums[b] += cur[(mbY + 8 * (b / 2) + y) * kW + mbX + 8 * (b % 2) + x];
      }
    }
  }

  // Two passes of a 7x7 box over the plane, stretched back to 0..255.
  void Blur() {
    std::vector<int> v(ref.begin(), ref.end()), t(v.size());
    for (int pass = 0; pass < 2; ++pass) {
      for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
          int sum = 0;
          for (int j = -3; j <= 3; ++j) {
            for (int i = -3; i <= 3; ++i) {
              sum += v[std::clamp(y + j, 0, kH - 1) * kW + std::clamp(x + i, 0, kW - 1)];
            }
          }
          t[y * kW + x] = sum;
        }
      }
      v.swap(t);
    }
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    const int64_t low = *lo, span = std::max<int64_t>(1, *hi - *lo);
    for (size_t i = 0; i < v.size(); ++i) ref[i] = static_cast<uint8_t>((v[i] - low) * 255 / span);
  }

  SearchRequest Request(int range) const {
    SearchRequest r{};
    r.ref = ref.data();
    r.refStride = kW;
    r.cur = cur.data() + mbY * kW + mbX;
    r.curStride = kW;
    r.bx = mbX;
    r.by = mbY;
    r.height = 16;
    r.curSums = sums;
    r.left = std::max(-range, -mbX);
    r.right = std::max(0, std::min(range, kW - 16 - mbX));
    r.top = std::max(-range, -mbY);
    r.bottom = std::max(0, std::min(range, kH - 16 - mbY));
    r.mbX = mbX;
    r.mbY = mbY;
    return r;
  }
};

SearchResult Search(MPEG2VideoEncoderBase& enc, const SearchRequest& r, int method) {
  enc.MutableParams().searchMethod = method;
  SearchResult out{};
  enc.MotionSearch(r, &out, nullptr);
  return out;
}

}  // namespace

TEST(MotionSearch, FullSearchFindsExactTranslationsAtCostZero) {
  MPEG2VideoEncoderBase enc;
  // Half-sample vectors (x, y): integer, horizontal, vertical and both
  // halves, both signs, up to the window's edge.
  const int vectors[][2] = {{0, 0}, {6, -4}, {-10, 8}, {3, 0}, {0, -5}, {7, 9}, {-13, -7}, {31, 1}, {-32, -31}};
  for (const auto& v : vectors) {
    const Scene s(v[0], v[1]);
    const SearchResult r = Search(enc, s.Request(16), 9);
    EXPECT_EQ(r.mv.x, v[0]) << v[0] << "," << v[1];
    EXPECT_EQ(r.mv.y, v[1]) << v[0] << "," << v[1];
    EXPECT_EQ(r.cost, 0) << v[0] << "," << v[1];
    EXPECT_EQ(r.mv.half, (v[0] & 1) | ((v[1] & 1) << 1));
    // Without refinement the integer vectors are still exact.
    if (!(v[0] & 1) && !(v[1] & 1)) {
      const SearchResult f = Search(enc, s.Request(16), 19);
      EXPECT_EQ(f.mv.x, v[0]);
      EXPECT_EQ(f.mv.y, v[1]);
      EXPECT_EQ(f.cost, 0);
    }
  }
}

TEST(MotionSearch, LocalSearchesStartFromThePredictors) {
  MPEG2VideoEncoderBase enc;
  const Scene s(24, -14);
  SearchRequest r = s.Request(16);
  const int32_t predictor[2] = {25, -13};  // rounded down to (24, -14)
  r.predictors[0] = predictor;
  for (int method : {1, 2, 3}) {
    const SearchResult out = Search(enc, r, method);
    EXPECT_EQ(out.mv.x, 24) << method;
    EXPECT_EQ(out.mv.y, -14) << method;
    EXPECT_EQ(out.cost, 0) << method;
  }
}

TEST(MotionSearch, MethodChoiceAndUnknownMethods) {
  MPEG2VideoEncoderBase enc;
  const Scene s(9, 5, 11);
  // Column 3, row 2: (3 - 2) & 7 == 1, the logarithmic search.
  const SearchRequest r = s.Request(16);
  const SearchResult mixed = Search(enc, r, 3);
  const SearchResult log = Search(enc, r, 2);
  EXPECT_EQ(mixed.mv.x, log.mv.x);
  EXPECT_EQ(mixed.mv.y, log.mv.y);
  // Values naming no method take the mix rather than leaving the result unset.
  for (int method : {0, 4, 5, 8, 13, 99, -1}) {
    const SearchResult u = Search(enc, r, method);
    EXPECT_EQ(u.mv.x, mixed.mv.x) << method;
    EXPECT_EQ(u.mv.y, mixed.mv.y) << method;
    EXPECT_EQ(u.cost, mixed.cost) << method;
  }
}

TEST(MotionSearch, EmptyWindowGivesTheZeroVector) {
  MPEG2VideoEncoderBase enc;
  const Scene s(0, 0);
  SearchRequest r = s.Request(16);
  // One macroblock wide and high: nothing to visit.
  r.left = r.right = r.top = r.bottom = 0;
  for (int method : {9, 19, 1, 2}) {
    const SearchResult out = Search(enc, r, method);
    EXPECT_EQ(out.mv.x, 0) << method;
    EXPECT_EQ(out.mv.y, 0) << method;
    EXPECT_EQ(out.cost, 0) << method;
  }
  // Only negative columns left (right edge): the full search never looks right.
  const Scene t(-6, 0);
  r = t.Request(16);
  r.right = 0;
  const SearchResult out = Search(enc, r, 9);
  EXPECT_EQ(out.mv.x, -6);
  EXPECT_LE(out.mv.x, 0);
}

TEST(MotionSearch, SearchesStayInsideTheirWindow) {
  // The motion lies beyond the window (and a predictor points at it): every
  // method must stop at the window's edge, also where the edge cuts off the
  // zero vector's right or lower neighbours (a macroblock at the picture's
  // right or bottom edge). On the smooth scenes the distortion falls towards
  // the motion, so the search walks up to the edge and the exact match sits
  // just past it.
  struct Case {
    int vx, vy;         // true motion, half samples
    int right, bottom;  // window's right and lower extent, samples (-1: the range, 4)
    bool smooth;
  } const cases[] = {
      {8, 0, -1, -1, true},     {-10, 0, -1, -1, true},   {0, 8, -1, -1, true},     {0, -10, -1, -1, true},
      {-9, 0, -1, -1, true},    {0, -9, -1, -1, true},    {2, 0, 1, -1, true},      {0, 2, -1, 1, true},
      {1, 0, 0, -1, true},      {0, 1, -1, 0, true},      {20, 0, -1, -1, false},   {-20, 0, -1, -1, false},
      {0, 20, -1, -1, false},   {0, -20, -1, -1, false},  {21, -19, -1, -1, false}, {-17, 23, -1, -1, false},
      {12, 0, 0, -1, false},    {9, 9, 0, 0, false},      {-20, 20, 1, 0, false},
  };
  MPEG2VideoEncoderBase enc;
  for (const Case& c : cases) {
    const Scene s(c.vx, c.vy, 3, c.smooth);
    SearchRequest r = s.Request(4);
    if (c.right >= 0) r.right = c.right;
    if (c.bottom >= 0) r.bottom = c.bottom;
    const int32_t beyond[2] = {c.vx, c.vy};
    for (bool predicted : {false, true}) {
      r.predictors[0] = predicted ? beyond : nullptr;
      for (int method : {1, 2, 3, 9}) {
        const SearchResult out = Search(enc, r, method);
        const auto where = ::testing::Message() << c.vx << "," << c.vy << " window right " << r.right << " bottom "
                                                << r.bottom << " method " << method << " predicted " << predicted;
        // The zero vector is the start even where the edge leaves no room.
        if (out.mv.x != 0) {
          EXPECT_GE(out.mv.x, 2 * r.left) << where;
          EXPECT_LE(out.mv.x, 2 * r.right - 1) << where;
        }
        if (out.mv.y != 0) {
          EXPECT_GE(out.mv.y, 2 * r.top) << where;
          EXPECT_LE(out.mv.y, 2 * r.bottom - 1) << where;
        }
        // The local and the full search reach the edge nearest the motion.
        if (c.smooth && c.right < 0 && c.bottom < 0 && (method == 1 || method == 9)) {
          EXPECT_EQ(out.mv.x, std::clamp(c.vx, 2 * r.left, 2 * r.right - 1)) << where;
          EXPECT_EQ(out.mv.y, std::clamp(c.vy, 2 * r.top, 2 * r.bottom - 1)) << where;
        }
      }
    }
  }
}

namespace {

// The search in its plainest form: one distortion per position, each position
// measured at most once (a map of those visited), candidates compared one by
// one in their order. The encoder's search leaves out what cannot change the
// answer; it must still land on the same vector.
class PlainSearch {
 public:
  explicit PlainSearch(const SearchRequest& r)
      : r_(r), xmin_(2 * r.left), xmax_(2 * r.right - 1), ymin_(2 * r.top), ymax_(2 * r.bottom - 1) {}

  void Run(int method) {
    bool refine = true;
    if (method >= 10) method -= 10, refine = false;
    if (method != 1 && method != 2 && method != 9) method = 3;
    if (method == 3) method = (((r_.mbX / 16) - (r_.mbY / 16)) & 7) == 1 ? 2 : 1;
    if (method == 9) {
      for (int y = ymin_ + (ymin_ & 1); y <= ymax_; y += 2) {
        for (int x = xmin_ + (xmin_ & 1); x <= xmax_; x += 2) Try(x, y);
      }
      if (best_ == UINT32_MAX) {
        x_ = y_ = 0;
      } else if (refine) {
        visited_.erase(Key(x_, y_));
        best_ = UINT32_MAX;
        const int cx = x_, cy = y_;
        for (int y = cy - 1; y <= cy + 1; ++y) {
          for (int x = cx - 1; x <= cx + 1; ++x) Try(x, y);
        }
      }
      return;
    }
    best_ = Distortion(0, 0);
    if (Inside(0, 0)) visited_.insert(Key(0, 0));
    for (const int32_t* p : r_.predictors) {
      if (p) Try(p[0] & ~1, r_.fieldOfFrame ? (p[1] >> 2) * 2 : (p[1] & ~1));
    }
    int step = 2, limit = 1 << 30;
    if (method == 2) {
      step = std::max({2, (2 * r_.right - 2 * r_.left) / 8, (2 * r_.bottom - 2 * r_.top) / 8});
      step += step & 1;
      limit = 2;
    }
    for (;;) {
      for (int pass = 0; pass < limit && Around(step); ++pass) {
      }
      step /= 2;
      if (step <= 1) break;
      step += step & 1;
      limit = 1;
    }
    for (int pass = 0; pass < 2 && Around(1); ++pass) {
    }
  }

  int x_ = 0, y_ = 0;

 private:
  // The four neighbours `step` away in order; true when one lowered the best.
  bool Around(int step) {
    const int cx = x_, cy = y_;
    bool lowered = Try(cx - step, cy);
    lowered |= Try(cx + step, cy);
    lowered |= Try(cx, cy - step);
    lowered |= Try(cx, cy + step);
    return lowered;
  }
  bool Inside(int x, int y) const { return x >= xmin_ && x <= xmax_ && y >= ymin_ && y <= ymax_; }
  static int64_t Key(int x, int y) { return static_cast<int64_t>(y) * 4096 + x; }
  bool Try(int x, int y) {
    if (!Inside(x, y) || !visited_.insert(Key(x, y)).second) return false;
    const uint32_t d = Distortion(x, y);
    if (d >= best_) return false;
    best_ = d, x_ = x, y_ = y;
    return true;
  }
  // SAD against the prediction a decoder forms: (a + b + c + d + 2) >> 2
  // covers the full, the two half and the four-sample positions alike.
  uint32_t Distortion(int x, int y) const {
    const ptrdiff_t s = r_.refStride;
    const uint8_t* p = r_.ref + (r_.by + (y >> 1)) * s + r_.bx + (x >> 1);
    const int hx = x & 1;
    const ptrdiff_t hy = (y & 1) * s;
    uint32_t sum = 0;
    for (int i = 0; i < r_.height; ++i, p += s) {
      for (int j = 0; j < 16; ++j) {
        const int pred = (p[j] + p[j + hx] + p[j + hy] + p[j + hy + hx] + 2) >> 2;
        sum += static_cast<uint32_t>(std::abs(r_.cur[i * r_.curStride + j] - pred));
      }
    }
    return sum;
  }

  const SearchRequest& r_;
  int xmin_, xmax_, ymin_, ymax_;
  uint32_t best_ = UINT32_MAX;
  std::set<int64_t> visited_;
};

}  // namespace

TEST(MotionSearch, LandsWhereAPlainSearchLands) {
  // Random scenes: smooth, noisy and mixed textures, blocks of 16 and 8 rows
  // anywhere in the plane, windows cut by the plane's edges (down to nothing
  // on a side), predictors inside, outside, repeated and odd; every method.
  constexpr int kPw = 160, kPh = 128;
  std::mt19937 rng(2024);
  auto pick = [&](int lo, int hi) { return lo + static_cast<int>(rng() % static_cast<uint32_t>(hi - lo + 1)); };
  std::vector<uint8_t> plane(kPw * kPh), cur(16 * 16);
  MPEG2VideoEncoderBase enc;
  const int32_t noSums[4] = {};
  int moved = 0;
  for (int n = 0; n < 1200; ++n) {
    // Texture: a smooth field (long walks), plus noise of a random strength.
    const int noise = pick(0, 3) == 0 ? 0 : pick(1, 60);
    const int fx = pick(6, 30), fy = pick(6, 30);
    for (int y = 0; y < kPh; ++y) {
      for (int x = 0; x < kPw; ++x) {
        const int v = 128 + (x * x / fx + y * y / fy + x * y / (fx + fy)) % 90 - 45 + (noise ? pick(0, noise) : 0);
        plane[y * kPw + x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
      }
    }
    SearchRequest r{};
    r.height = pick(0, 1) ? 16 : 8;
    r.fieldOfFrame = r.height == 8 && pick(0, 1);
    r.ref = plane.data();
    r.refStride = kPw;
    r.bx = pick(0, kPw - 16);
    r.by = pick(0, kPh - r.height);
    r.mbX = 16 * pick(0, 9);
    r.mbY = 16 * pick(0, 7);
    const int range = std::array{4, 8, 16, 24}[pick(0, 3)];
    r.left = std::max(-range, -r.bx);
    r.right = std::max(0, std::min(range, kPw - 16 - r.bx));
    r.top = std::max(-range, -r.by);
    r.bottom = std::max(0, std::min(range, kPh - r.height - r.by));
    switch (pick(0, 7)) {
      case 0: r.right = std::min(r.right, pick(0, 1)); break;
      case 1: r.bottom = std::min(r.bottom, pick(0, 1)); break;
      case 2: r.left = std::max(r.left, -pick(0, 1)); break;
      case 3: r.top = std::max(r.top, -pick(0, 1)); break;
      default: break;
    }
    // The block: the plane at a vector near or beyond the window, plus noise.
    const int vx = std::clamp(pick(2 * r.left - 6, 2 * r.right + 6), -2 * r.bx, 2 * (kPw - 17 - r.bx));
    const int vy = std::clamp(pick(2 * r.top - 6, 2 * r.bottom + 6), -2 * r.by, 2 * (kPh - 1 - r.height - r.by));
    const int blockNoise = pick(0, 20);
    for (int i = 0; i < r.height; ++i) {
      for (int j = 0; j < 16; ++j) {
        const uint8_t* p = plane.data() + (r.by + i + (vy >> 1)) * kPw + r.bx + j + (vx >> 1);
        const int hx = vx & 1, hy = (vy & 1) * kPw;
        const int v = ((p[0] + p[hx] + p[hy] + p[hy + hx] + 2) >> 2) + (blockNoise ? pick(0, blockNoise) : 0);
        cur[i * 16 + j] = static_cast<uint8_t>(std::clamp(v, 0, 255));
      }
    }
    r.cur = cur.data();
    r.curStride = 16;
    r.curSums = noSums;
    int32_t predictors[3][2];
    for (int k = 0; k < 3; ++k) {
      const int kind = pick(0, 4);
      predictors[k][0] = kind == 0 ? vx : kind == 1 && k ? predictors[k - 1][0] : pick(-2 * range - 9, 2 * range + 9);
      predictors[k][1] = kind == 0 ? vy : kind == 1 && k ? predictors[k - 1][1] : pick(-4 * range - 9, 4 * range + 9);
      r.predictors[k] = pick(0, 5) ? predictors[k] : nullptr;
    }
    for (int method : {1, 2, 3, 11, 12, 9, 19}) {
      if (method % 10 == 9 && range > 8) continue;
      PlainSearch plain(r);
      plain.Run(method);
      const SearchResult out = Search(enc, r, method);
      ASSERT_TRUE(out.mv.x == plain.x_ && out.mv.y == plain.y_)
          << "scene " << n << " method " << method << " height " << r.height << " window " << r.left << ".."
          << r.right << " x " << r.top << ".." << r.bottom << ": (" << out.mv.x << ", " << out.mv.y
          << ") where the plain search finds (" << plain.x_ << ", " << plain.y_ << ")";
      moved += std::abs(out.mv.x) + std::abs(out.mv.y) > 4;
    }
  }
  // The scenes make the searches walk, not stop at their start.
  EXPECT_GT(moved, 2000);
}

TEST(MotionSearch, BestCostGatesTheResult) {
  MPEG2VideoEncoderBase enc;
  const Scene s(4, 2);
  SearchResult out{};
  out.mv.x = 77;
  enc.MutableParams().searchMethod = 9;
  int32_t best = 0;  // nothing beats zero
  enc.MotionSearch(s.Request(16), &out, &best);
  EXPECT_EQ(out.mv.x, 77);
  best = 1000;
  EXPECT_EQ(enc.MotionSearch(s.Request(16), &out, &best), 0);
  EXPECT_EQ(best, 0);
  EXPECT_EQ(out.mv.x, 4);
}

TEST(PictureLoop, BPicturesNeedAKeyDistanceOfTwo) {
  VAV::StravenneParams p;
  p.format.width = 176;
  p.format.height = 144;
  p.format.frameRate = 25;
  p.format.interlace = 0;
  p.gopSize = 15;
  p.ipDistance = 1;
  p.encoderFlags = 0;  // the caller gives the picture types
  p.threadCount = 1;
  VAV::MPEG2VideoEncoder enc;
  ASSERT_EQ(enc.SetupWithDcPrecision(&p, -1), VAV::StatusSuccess);
  VAV::VideoData pic;
  ASSERT_EQ(VAV::StatusSuccess, pic.SetupFormat(176, 144, 5, 0, 0));
  ASSERT_EQ(VAV::StatusSuccess, pic.AllocateImage());
  venc_test::FillPattern(pic, 0);
  VAV::MediaData out(1 << 20);
  ASSERT_EQ(VAV::StatusSuccess, pic.SetCodingType(1));
  ASSERT_EQ(enc.ProcessFrame(&pic, &out), VAV::StatusSuccess);
  ASSERT_EQ(VAV::StatusSuccess, out.Clear());
  ASSERT_EQ(VAV::StatusSuccess, pic.SetCodingType(3));
  EXPECT_EQ(enc.ProcessFrame(&pic, &out), VAV::StatusInvalidSettings);
  EXPECT_EQ(out.DataLength(), 0u);
  ASSERT_EQ(VAV::StatusSuccess, pic.SetCodingType(2));
  EXPECT_EQ(enc.ProcessFrame(&pic, &out), VAV::StatusSuccess);
  EXPECT_GT(out.DataLength(), 0u);
}

TEST(MotionSearch, SearchRangesFollowTheMotion) {
  // A noise texture moving by dx samples a picture, P pictures only, full
  // search from a P range of 24 x 12 (f_codes 3, 2): slow motion halves the range
  // down to 8 (f_code 1) and no further; fast motion doubles it to 64
  // (f_code 4) and keeps it there.
  const int w = 176, h = 144, frames = 6;
  const size_t frameBytes = static_cast<size_t>(w) * h * 3 / 2;
  struct Case {
    int dx;
    int fcodes[frames];  // forward horizontal f_code of each picture (0: I)
  };
  const Case cases[] = {{1, {0, 3, 2, 1, 1, 1}}, {24, {0, 3, 4, 4, 4, 4}}};
  for (const auto& c : cases) {
    const int tw = w + frames * c.dx;
    std::vector<uint8_t> texture(static_cast<size_t>(tw) * h);
    uint32_t seed = 99;
    for (auto& v : texture) {
      seed = seed * 1664525u + 1013904223u;
      v = static_cast<uint8_t>(64 + (seed >> 25));
    }
    std::vector<uint8_t> raw(frameBytes * frames, 128);
    for (int n = 0; n < frames; ++n) {
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          // Content moves right: picture n shows the texture from column (frames - n) * dx.
          raw[n * frameBytes + static_cast<size_t>(y) * w + x] = texture[y * tw + x + (frames - n) * c.dx];
        }
      }
    }
    VAV::StravenneParams p;
    p.format.width = w;
    p.format.height = h;
    p.format.frameRate = 25;
    p.format.interlace = 0;
    p.format.bitRate = 4000000;
    p.gopSize = 15;
    p.ipDistance = 1;
    p.searchMethod = 9;
    p.threadCount = 1;
    const auto r = venc_test::EncodeFrames(p, frames, &raw);
    ASSERT_TRUE(r.ok) << r.status;
    const auto pics = venc_test::ParsePictures(r.stream);
    ASSERT_EQ(pics.size(), static_cast<size_t>(frames));
    for (int n = 1; n < frames; ++n) {
      EXPECT_EQ(pics[n].type, 2) << c.dx << " picture " << n;
      EXPECT_EQ(pics[n].fcodes >> 12, c.fcodes[n]) << c.dx << " picture " << n;
      // Vertically the P range 12 starts at f_code 2; adapting sets both.
      EXPECT_EQ((pics[n].fcodes >> 8) & 15, n == 1 ? 2 : c.fcodes[n]) << c.dx << " picture " << n;
    }
  }
}

// The B coder forms the interpolated candidate's error from the two
// directions' errors instead of predicting again; that must equal the error
// against the rounded average of the two predictions for every sample triple,
// or the coded residual would drift from what a decoder predicts.
TEST(BPrediction, InterpolatedErrorFromTheTwoDirectionsErrors) {
  int16_t forward[256], backward[256], out[256];
  for (int cur = 0; cur < 256; ++cur) {
    for (int b = 0; b < 256; ++b) {
      for (int a = 0; a < 256; ++a) {
        forward[a] = static_cast<int16_t>(cur - a);
        backward[a] = static_cast<int16_t>(cur - b);
      }
      VAV::AverageLumaErrors(forward, backward, out);
      for (int a = 0; a < 256; ++a) {
        if (out[a] != cur - ((a + b + 1) >> 1)) {
          FAIL() << "cur " << cur << " forward " << a << " backward " << b << ": " << out[a];
        }
      }
    }
  }
}

// The skip tests judge a prediction from one reference by its blocks'
// statistics, taken from the prediction's sums and squared errors instead of
// the formed error: the verdict must be the one the formed error gives, for
// every half-sample mode and quantiser, near the bound on both sides.
TEST(SkipTest, StillFromPredictionStatisticsEqualsStillFromTheError) {
  const int stride = 48;
  std::vector<uint8_t> ref(static_cast<size_t>(stride) * 20), cur(static_cast<size_t>(stride) * 16);
  uint32_t state = 3;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 24;
  };
  int still = 0, moving = 0;
  for (int trial = 0; trial < 2000; ++trial) {
    // A smooth reference (so every half-sample mode predicts closely), the
    // source near it: the variances fall around the quantisers tried.
    const int spread = 1 + trial % 11, offset = static_cast<int>(trial / 11 % 9) - 4;
    for (size_t i = 0; i < ref.size(); ++i) {
      ref[i] = static_cast<uint8_t>(100 + (i % stride) * (trial % 3) + (i / stride) * (trial % 5) + next() % 3);
    }
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) {
        const int v = ref[static_cast<size_t>(y) * stride + x] + offset + static_cast<int>(next() % spread) - spread / 2;
        cur[static_cast<size_t>(y) * stride + x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
      }
    }
    vk::BlockStats src[4];
    vk::mb_block_stats_u8(cur.data(), stride, false, src);
    const int32_t sums[4] = {src[0].sum, src[1].sum, src[2].sum, src[3].sum};
    for (int half = 0; half < 4; ++half) {
      int16_t error[256];
      vk::pred_error(cur.data(), stride, ref.data(), stride, half, 16, 16, error, 16);
      for (int q : {1, 2, 4, 8, 16, 31, 62}) {
        const bool expected = VAV::StillLuma(error, q);
        ASSERT_EQ(VAV::StillLumaFrom(cur.data(), stride, ref.data(), stride, half, sums, q), expected)
            << "trial " << trial << " half " << half << " q " << q;
        (expected ? still : moving) += 1;
      }
    }
  }
  EXPECT_GT(still, 100);
  EXPECT_GT(moving, 100);
}
