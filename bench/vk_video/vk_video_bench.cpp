// Blocks per second of every video kernel variant this processor runs.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "vk/video.h"

namespace {

// A picture-sized plane so that reference reads wander like a motion search's.
struct Data {
  // The 32 block positions used below start at rows 16 and 32 and at columns 16 to 256; position
  // 17, for example, is row 32, column 32. A 16-row block therefore keeps at least 16 rows of
  // plane above and below it, which the displaced reference reads rely on. Check those offsets
  // before shrinking either value.
  static constexpr int kStride = 768, kRows = 64;
  std::vector<std::uint8_t> cur, ref, dst;
  std::vector<std::int16_t> residual, coef, levels, noise_dct;
  std::uint8_t matrix[64];
  float recip[64], intra_recip[64];
  Data()
      : cur(kStride * kRows),
        ref(kStride * kRows),
        dst(kStride * kRows),
        residual(16 * 16),
        coef(64),
        levels(64),
        noise_dct(32 * 64) {
    // The fixed seed gives every run the same data. The draws share one generator, so adding or
    // reordering one changes all the values after it.
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> px(0, 255), res(-40, 40), lv(-20, 20), z(0, 3);
    for (auto& v : cur) v = static_cast<std::uint8_t>(px(rng));
    // The reference is the current picture plus 0 to 15, wrapping at 256 (250 + 10 becomes 4), so
    // block differences are mostly small but seldom zero.
    for (std::size_t i = 0; i < ref.size(); ++i) ref[i] = static_cast<std::uint8_t>((cur[i] + px(rng) / 16) & 255);
    for (auto& v : residual) v = static_cast<std::int16_t>(res(rng));
    for (int i = 0; i < 64; ++i) {
      // The range shrinks with the index, from ±640 at i = 0 to ±10 at i = 63, like a spectrum
      // with its energy in the low frequencies.
      coef[i] = static_cast<std::int16_t>(res(rng) * (64 - i) / 4);
      // About three levels in four are zero, as in sparse quantised blocks.
      levels[i] = static_cast<std::int16_t>(z(rng) == 0 ? lv(rng) : 0);
      matrix[i] = static_cast<std::uint8_t>(16 + i);
      recip[i] = 1.0f / matrix[i];
    }
    // What the intra quantiser sees on noisy pictures: transforms of the noise
    // above, default-matrix reciprocals rounded to six decimals.
    static const int kDefaultIntra[64] = {8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37,
                                          19, 22, 26, 27, 29, 34, 34, 38, 22, 22, 26, 27, 29, 34, 37, 40,
                                          22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32, 35, 40, 48, 58,
                                          26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};
    // For example 1 / 19 becomes 0.052632.
    for (int i = 0; i < 64; ++i) intra_recip[i] = static_cast<float>(std::round(1e6 / kDefaultIntra[i]) / 1e6);
    // Needs cur to be filled already. The scalar kernel makes these blocks whichever variant is
    // measured, so all variants quantise the same input. Blocks start 24 samples apart, and the
    // last one ends at column 752, inside the stride.
    for (int b = 0; b < 32; ++b)
      vk::video_table(vk::Level::Scalar)->fdct_u8(cur.data() + b * 24, kStride, noise_dct.data() + 64 * b);
  }
};

Data& data() {
  // Built on the first call and kept until the program exits, which lets the registered benchmarks
  // hold references to it. They all share this one object, and only dst is written after
  // construction.
  static Data d;
  return d;
}

// Runs `body(i)` once per iteration, i walking over 32 macroblock positions.
template <class Body>
void run(benchmark::State& state, Body body) {
  int i = 0;
  for (auto _ : state) {
    body(i);
    // Wraps at 32, the number of positions and of noise_dct blocks.
    i = (i + 1) & 31;
  }
  // One item is one kernel call, however many blocks or candidates that call handles.
  state.SetItemsProcessed(state.iterations());
}

// Registers the whole set of benchmarks for one kernel table, with the table's name after a slash
// in each. Nothing is timed here: the lambdas run later, so they copy t and the loop variables and
// refer only to the static data.
void register_variant(const vk::VideoTable* t) {
  const std::string n = std::string("/") + t->name;
  Data& d = data();
  constexpr int S = Data::kStride;
  auto add = [&](const std::string& name, std::function<void(benchmark::State&)> fn) {
    benchmark::RegisterBenchmark((name + n).c_str(), fn);
  };
  // Macroblock position i in a 2-row band of 16 macroblocks.
  auto at = [](int i) { return (i >> 4) * 16 * S + (i & 15) * 16 + 16 * S + 16; };

  add("fdct_u8", [t, &d, at](benchmark::State& s) {
    std::int16_t out[64];
    run(s, [&](int i) { t->fdct_u8(d.cur.data() + at(i), S, out); benchmark::DoNotOptimize(out); });
  });
  // The residual is 16 samples wide, so i & 1 alternates between its two upper 8x8 blocks.
  add("fdct_s16", [t, &d](benchmark::State& s) {
    std::int16_t out[64];
    run(s, [&](int i) { t->fdct_s16(d.residual.data() + (i & 1) * 8, 16, out); benchmark::DoNotOptimize(out); });
  });
  // The result goes to the shared plane rather than a local array, so a memory clobber is what
  // keeps the writes from being dropped.
  add("idct_u8", [t, &d, at](benchmark::State& s) {
    run(s, [&](int i) { t->idct_u8(d.coef.data(), d.dst.data() + at(i), S); benchmark::ClobberMemory(); });
  });
  add("idct_s16", [t, &d](benchmark::State& s) {
    std::int16_t out[64];
    run(s, [&](int) { t->idct_s16(d.coef.data(), out, 8); benchmark::DoNotOptimize(out); });
  });
  // The third argument runs from 2 to 33 over the 32 iterations, so the timing averages over many
  // values instead of resting on one.
  add("quant_intra_ac", [t, &d](benchmark::State& s) {
    std::int16_t out[64];
    run(s, [&](int i) { benchmark::DoNotOptimize(t->quant_intra_ac(d.coef.data(), out, 2 + i, d.recip)); });
  });
  add("quant_intra_ac_noise", [t, &d](benchmark::State& s) {
    std::int16_t out[64];
    // Each iteration takes a different transformed block, while the third argument cycles through
    // 4 to 19; i = 17 uses block 17 with 5.
    run(s, [&](int i) {
      benchmark::DoNotOptimize(t->quant_intra_ac(d.noise_dct.data() + 64 * i, out, 4 + (i & 15), d.intra_recip));
    });
  });
  add("quant_inter_matrix", [t, &d](benchmark::State& s) {
    std::int16_t out[64];
    run(s, [&](int i) { benchmark::DoNotOptimize(t->quant_inter_matrix(d.coef.data(), out, 2 + i, d.recip)); });
  });
  add("quant_inter_flat", [t, &d](benchmark::State& s) {
    std::int16_t out[64];
    run(s, [&](int i) { benchmark::DoNotOptimize(t->quant_inter_flat(d.coef.data(), out, 2 + i)); });
  });
  add("dequant_intra", [t, &d](benchmark::State& s) {
    std::int16_t out[64];
    run(s, [&](int i) { t->dequant_intra(d.levels.data(), out, d.matrix, 2 + i, 1); benchmark::DoNotOptimize(out); });
  });
  add("dequant_inter", [t, &d](benchmark::State& s) {
    std::int16_t out[64];
    run(s, [&](int i) { t->dequant_inter(d.levels.data(), out, d.matrix, 2 + i); benchmark::DoNotOptimize(out); });
  });
  add("activity_u8", [t, &d, at](benchmark::State& s) {
    run(s, [&](int i) { benchmark::DoNotOptimize(t->activity_u8(d.cur.data() + at(i), S)); });
  });
  add("activity_s16", [t, &d](benchmark::State& s) {
    run(s, [&](int) { benchmark::DoNotOptimize(t->activity_s16(d.residual.data(), 16)); });
  });
  for (bool field : {false, true}) {
    add(std::string("mb_block_stats_u8_") + (field ? "field" : "frame"), [t, &d, at, field](benchmark::State& s) {
      vk::BlockStats out[4];
      run(s, [&](int i) { t->mb_block_stats_u8(d.cur.data() + at(i), S, field, out); benchmark::DoNotOptimize(out); });
    });
  }
  // The residual holds a single 16x16 block, so every iteration reads the same input.
  add("mb_block_stats_s16", [t, &d](benchmark::State& s) {
    vk::BlockStats out[4];
    run(s, [&](int) { t->mb_block_stats_s16(d.residual.data(), 16, false, out); benchmark::DoNotOptimize(out); });
  });
  for (int h : {16, 8}) {
    add("sad16x" + std::to_string(h), [t, &d, at, h](benchmark::State& s) {
      // The reference is displaced by -16 to +15 samples, so its alignment changes from call to
      // call. Position 0 starts at column 16 and thus reads from column 0, still inside its row.
      run(s, [&](int i) { benchmark::DoNotOptimize(t->sad16(d.cur.data() + at(i), S, d.ref.data() + at(i) + i - 16, S, h)); });
    });
    // Mode 0 is left out, as the plain benchmark above covers it. In the names, bit 0 stands for H
    // and bit 1 for V, so 3 is HV.
    for (int half = 1; half < 4; ++half) {
      static const char* kNames[4] = {"", "H", "V", "HV"};
      add("sad16x" + std::to_string(h) + "_half" + kNames[half], [t, &d, at, h, half](benchmark::State& s) {
        run(s, [&](int i) {
          // Displacements run from 0 to -31. The tightest case is i = 16, where column 16 minus 16
          // gives column 0.
          benchmark::DoNotOptimize(t->sad16_half(d.cur.data() + at(i), S, d.ref.data() + at(i) - i, S, h, half));
        });
      });
    }
  }
  add("sad16x16_x4", [t, &d, at](benchmark::State& s) {
    std::uint32_t out[4];
    run(s, [&](int i) {
      const std::uint8_t* c = d.ref.data() + at(i);
      // Left, right, above and below the block. One call yields four sums but counts as one item,
      // so multiply its rate by four before comparing it with sad16x16.
      const std::uint8_t* const refs[4] = {c - 1, c + 1, c - S, c + S};
      t->sad16_x4(d.cur.data() + at(i), S, refs, S, 16, out);
      benchmark::DoNotOptimize(out);
    });
  });
  // The same four positions in one kernel.
  add("sad16x16_cross_full", [t, &d, at](benchmark::State& s) {
    std::uint32_t out[4];
    run(s, [&](int i) {
      t->sad16_cross_full(d.cur.data() + at(i), S, d.ref.data() + at(i), S, 16, out);
      benchmark::DoNotOptimize(out);
    });
  });
  for (int half = 0; half < 4; ++half) {
    static const char* kNames[4] = {"", "_H", "_V", "_HV"};
    add(std::string("sad16x16_cross") + kNames[half], [t, &d, at, half](benchmark::State& s) {
      std::uint32_t out[4];
      run(s, [&](int i) {
        // The centre moves by -2 to +1 samples with i, so the reads do not keep one alignment.
        t->sad16_cross(d.cur.data() + at(i), S, d.ref.data() + at(i) + (i & 3) - 2, S, 16, half, out);
        benchmark::DoNotOptimize(out);
      });
    });
  }
  add("sad8x8", [t, &d, at](benchmark::State& s) {
    run(s, [&](int i) { benchmark::DoNotOptimize(t->sad8x8(d.cur.data() + at(i), S, d.ref.data() + at(i) + 3, S)); });
  });
  add("pred_stats16x16_HV", [t, &d, at](benchmark::State& s) {
    vk::PredStats out[4];
    run(s, [&](int i) { t->pred_stats16(d.cur.data() + at(i), S, d.ref.data() + at(i), S, 16, 3, out); benchmark::DoNotOptimize(out); });
  });
  struct Size {
    int w, h;
  };
  for (Size z : {Size{16, 16}, Size{8, 8}}) {
    const std::string sz = std::to_string(z.w) + "x" + std::to_string(z.h);
    add("pred_error" + sz + "_HV", [t, &d, at, z](benchmark::State& s) {
      // Sized for 16x16. The row step passed with it is z.w, so the 8x8 case packs its rows into
      // the first 64 entries.
      std::int16_t out[256];
      run(s, [&](int i) { t->pred_error(d.cur.data() + at(i), S, d.ref.data() + at(i), S, 3, z.w, z.h, out, z.w); benchmark::DoNotOptimize(out); });
    });
    add("pred_error_bi" + sz, [t, &d, at, z](benchmark::State& s) {
      std::int16_t out[256];
      run(s, [&](int i) {
        // Both modes stay fixed here, 1 for the first reference and 2 for the second, which makes
        // this the baseline for the mixed benchmark below.
        t->pred_error_bi(d.cur.data() + at(i), S, d.ref.data() + at(i), S, 1, d.cur.data() + at(i) + 1, S, 2, z.w,
                         z.h, out, z.w);
        benchmark::DoNotOptimize(out);
      });
    });
    // Half-sample modes changing from call to call, as the encoder's vectors
    // do: what a per-mode dispatch costs in mispredicted branches.
    add("pred_error_bi" + sz + "_mixed", [t, &d, at, z](benchmark::State& s) {
      std::int16_t out[256];
      std::uint32_t lcg = 1;
      run(s, [&](int i) {
        // Unsigned arithmetic wraps at 32 bits, which the generator relies on. The two modes come
        // from the top bits, as the low bits of such a generator repeat after short periods. The
        // first step gives 1015568748, hence modes 3 and 0.
        lcg = lcg * 1664525u + 1013904223u;
        t->pred_error_bi(d.cur.data() + at(i), S, d.ref.data() + at(i), S, (static_cast<int>(lcg >> 28) & 3),
                         d.cur.data() + at(i) + 1, S, static_cast<int>(lcg >> 30), z.w, z.h, out, z.w);
        benchmark::DoNotOptimize(out);
      });
    });
    add("reconstruct" + sz + "_HV", [t, &d, at, z](benchmark::State& s) {
      run(s, [&](int i) {
        t->reconstruct(d.ref.data() + at(i), S, 3, d.residual.data(), z.w, z.w, z.h, d.dst.data() + at(i), S);
        benchmark::ClobberMemory();
      });
    });
  }
  // The zigzag order is what the coder walks most; any permutation costs the same.
  static const std::uint8_t kOrder[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                          12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                          35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                          58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  add("scan_mask", [t, &d](benchmark::State& s) {
    vk::ScanMask mask;
    // Built before the timed loop, so its cost is not in the result.
    vk::build_scan_mask(kOrder, &mask);
    run(s, [&](int) { benchmark::DoNotOptimize(t->scan_mask(d.levels.data(), mask)); });
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<const vk::VideoTable*> seen;
  // Stops at the detected level, so no kernel is registered that this processor cannot run.
  for (int l = 0; l <= static_cast<int>(vk::detected_level()); ++l) {
    const vk::VideoTable* t = vk::video_table(static_cast<vk::Level>(l));
    bool dup = false;
    // Two levels may share one table. Comparing the pointers keeps it from being registered and
    // timed twice under the same names.
    for (auto* o : seen) dup |= o == t;
    if (!dup) {
      seen.push_back(t);
      register_variant(t);
    }
  }
  // Registration has to come before the run, which only sees benchmarks already registered.
  // Initialize takes the library's own flags, such as a name filter, out of argv.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
