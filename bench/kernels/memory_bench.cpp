// Memory family: bytes per second of every variant at a cache-resident and a
// memory-sized span.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "vk/memory.h"

namespace {

using vk::MemoryTable;

// Random bytes with no 00 00 01 in them, so the search runs the whole span.
std::vector<std::uint8_t> payload(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 rng(1);
  // Values run from 1 to 255, so the only zeros are those placed below. They stand 97 bytes apart
  // and can never form the pair that a start code needs.
  for (auto& b : v) b = static_cast<std::uint8_t>(rng() % 255 + 1);
  for (std::size_t i = 0; i + 1 < n; i += 97) v[i] = 0;  // near-misses
  return v;
}

void register_all() {
  // 16 KiB and 16 MiB, the two spans named in the file's header.
  const std::size_t sizes[] = {16 << 10, 16 << 20};
  for (const MemoryTable* t : vk::runnable_tables(&vk::memory_table)) {
    for (std::size_t n : sizes) {
      const std::string suffix = std::string("/") + t->name + "/" + std::to_string(n >> 10) + "KiB";
      benchmark::RegisterBenchmark(("find_start_code" + suffix).c_str(), [t, n](benchmark::State& s) {
        const auto buf = payload(n);
        const std::uint8_t code[] = {0, 0, 1};
        // The pattern is absent, so each search covers all n bytes. Using the result stops the
        // compiler from removing the call.
        for (auto _ : s) benchmark::DoNotOptimize(t->find(buf.data(), n, code, 3));
        s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * n));
      });
      benchmark::RegisterBenchmark(("crc32" + suffix).c_str(), [t, n](benchmark::State& s) {
        const auto buf = payload(n);
        for (auto _ : s) benchmark::DoNotOptimize(t->crc32(0xFFFFFFFFu, buf.data(), n));
        s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * n));
      });
      benchmark::RegisterBenchmark(("swap16" + suffix).c_str(), [t, n](benchmark::State& s) {
        // One spare byte lets the swap start at offset 1 and still cover n bytes, so it runs in
        // place on an odd address. Each pass undoes the previous one, which leaves the amount of
        // work unchanged.
        auto buf = payload(n + 1);
        for (auto _ : s) {
          t->swap16(buf.data() + 1, buf.data() + 1, n / 2);
          benchmark::ClobberMemory();
        }
        s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * n));
      });
      benchmark::RegisterBenchmark(("swap32" + suffix).c_str(), [t, n](benchmark::State& s) {
        // Here source and destination are separate buffers, and the count is in 32-bit words,
        // hence n / 4.
        auto src = payload(n);
        std::vector<std::uint8_t> dst(n);
        for (auto _ : s) {
          t->swap32(dst.data(), src.data(), n / 4);
          benchmark::ClobberMemory();
        }
        s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * n));
      });
      benchmark::RegisterBenchmark(("copy" + suffix).c_str(), [t, n](benchmark::State& s) {
        auto src = payload(n);
        std::vector<std::uint8_t> dst(n);
        for (auto _ : s) {
          t->copy(dst.data(), src.data(), n);
          benchmark::ClobberMemory();
        }
        s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * n));
      });
    }
  }
}

// Registers the benchmarks while statics are initialised, before the benchmark library looks for
// them.
const int registered = (register_all(), 0);

}  // namespace
