// The video family's active table: the public functions (inline in vk/video.h)
// call through it.
#include "video_internal.h"

namespace vk {
namespace {

const VideoTable* const kTables[4] = {&video_detail::kScalarTable, &video_detail::kSse2Table, nullptr,
                                      &video_detail::kAvx2Table};

}  // namespace

const VideoTable* video_table(Level level) { return pick_table(kTables, level); }

namespace video_detail {

std::atomic<const VideoTable*> g_active{nullptr};

// Every caller that finds no table yet stores the same one, so a race here is harmless.
const VideoTable& pick_active() {
  const VideoTable* t = video_table(active_level());
  g_active.store(t, std::memory_order_relaxed);
  return *t;
}

namespace {
// Pick while the library loads, so calls find the table set.
[[maybe_unused]] const VideoTable& g_picked_at_load = pick_active();
}  // namespace

}  // namespace video_detail
}  // namespace vk
