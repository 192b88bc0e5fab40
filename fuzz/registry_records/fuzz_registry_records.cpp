// The registry store's class and filter records read from outside text (a
// class record, then a NUL byte and a filter record). A record the store
// takes must name an absolute module, and write and read back unchanged.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include "com/registry_store.h"
#include "scratch_dir.h"

using namespace vav::com;

namespace {

constexpr CLSID kClass = {0x8C3A1F20, 0x5B7D, 0x4E19, {0x9A, 0x61, 0x2F, 0x44, 0x0B, 0xD3, 0x7E, 0x15}};
std::string g_root, g_copy;

// Mode "wb" truncates, so a shorter record leaves no tail of the previous input's. Failing to
// write the file aborts, since the reads would then test stale bytes.
void WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) abort();
  if (size && std::fwrite(data, 1, size, f) != size) abort();
  std::fclose(f);
}

// Order matters: pins and media types are compared index by index. The size checks come first, so
// indexing b stays in range.
bool SamePins(const FilterRecord& a, const FilterRecord& b) {
  if (a.pins.size() != b.pins.size()) return false;
  for (std::size_t i = 0; i < a.pins.size(); ++i) {
    const FilterPinRecord& p = a.pins[i];
    const FilterPinRecord& q = b.pins[i];
    if (p.name != q.name || p.output != q.output || p.rendered != q.rendered || p.zero != q.zero ||
        p.many != q.many || p.connects_to_filter != q.connects_to_filter || p.connects_to_pin != q.connects_to_pin ||
        p.media_types.size() != q.media_types.size())
      return false;
    for (std::size_t t = 0; t < p.media_types.size(); ++t)
      if (p.media_types[t].major != q.media_types[t].major || p.media_types[t].minor != q.media_types[t].minor)
        return false;
  }
  return true;
}

}  // namespace

// Runs once, before the inputs. Directories are made only for the source store; the copy's are
// left to WriteClass and WriteFilter, whose failure aborts.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = vav_fuzz::MakeScratchDir("reg");
  g_copy = g_root + "/copy";
  mkdir((g_root + "/classes").c_str(), 0700);
  mkdir((g_root + "/filters").c_str(), 0700);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const RegistryStore store(g_root);
  const std::uint8_t* nul = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
  // Only the first NUL splits the input: for the 5 bytes "ab", NUL, "cd", classSize is 2 and the
  // filter record gets 5 - 2 - 1 = 2 bytes.
  const std::size_t classSize = nul ? std::size_t(nul - data) : size;
  WriteFile(store.ClassPath(kClass), data, classSize);
  // The scratch directory outlives one input, so without a NUL the old filter file must go, or
  // ReadFilter would see the previous input's record.
  if (nul) WriteFile(store.FilterPath(kClass), nul + 1, size - classSize - 1);
  else unlink(store.FilterPath(kClass).c_str());

  const RegistryStore copy(g_copy);
  ClassRecord c;
  std::string error;
  if (store.ReadClass(kClass, &c, &error) == S_OK) {
    if (c.module_path.empty() || c.module_path[0] != '/') abort();
    ClassRecord back;
    if (copy.WriteClass(c) != S_OK || copy.ReadClass(kClass, &back) != S_OK) abort();
    if (back.name != c.name || back.module_path != c.module_path || back.threading_model != c.threading_model)
      abort();
  } else if (error.empty() && store.ReadClass(kClass, &c) != REGDB_E_CLASSNOTREG) {
    // Reached when the refusal left no message and a second read gives a code other than
    // REGDB_E_CLASSNOTREG; a class reported as not registered may stay silent.
    abort();  // a refused record says why
  }
  FilterRecord f;
  // Tried even if the class record was refused, so the two parsers are exercised independently.
  if (store.ReadFilter(kClass, &f) == S_OK) {
    FilterRecord back;
    if (copy.WriteFilter(f) != S_OK || copy.ReadFilter(kClass, &back) != S_OK) abort();
    if (back.name != f.name || back.merit != f.merit || back.category != f.category || !SamePins(f, back)) abort();
  }
  (void)store.ListFilters();
  return 0;
}
