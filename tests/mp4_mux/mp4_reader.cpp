/*
 * Reads an MP4 held in a string in two passes. Walk first builds a tree of boxes whose offsets are
 * absolute positions in the string, checking sizes as it descends. ReadMovie then finds the tables
 * in that tree and reads their fields at fixed distances from each box's offset. It handles moov
 * before the moof boxes because fragments append to the tracks built there and, lacking a time of
 * their own, go on from the end time it recorded.
 */
#include "mp4_reader.h"

#include <map>
#include <set>

namespace mp4test {

namespace {

const std::set<std::string> kContainers = {"moov", "trak", "mdia", "minf", "dinf", "stbl",
                                           "mvex", "moof", "traf", "edts"};

// The cast keeps bytes of 0x80 and above from sign-extending when char is signed. The index isn't
// checked, so callers must stay inside the string.
uint32_t U8(const std::string& b, uint64_t at) { return uint8_t(b[at]); }

// Parses the boxes filling [from, to) and recurses into those that hold others. The first mismatch
// sets the error and ends the whole walk.
bool Walk(const std::string& b, uint64_t from, uint64_t to, std::vector<Box>* out, std::string* error) {
  uint64_t at = from;
  while (at < to) {
    if (to - at < 8) {
      *error = "box header cut short at " + std::to_string(at);
      return false;
    }
    Box box;
    box.offset = at;
    box.size = BE32(b, at);
    box.type = b.substr(at + 4, 4);
    // A size field of 1 means the real size is the 64-bit number after the type; 0 means the box
    // runs to the end of its parent.
    if (box.size == 1) {
      if (to - at < 16) {
        *error = "large box header cut short";
        return false;
      }
      box.size = BE64(b, at + 8);
      box.header = 16;
    } else if (box.size == 0) {
      box.size = to - at;
    }
    // The lower bound also guarantees progress: a size below the header could leave the loop
    // standing still. Comparing with to - at avoids the overflow that at + size could have.
    if (box.size < box.header || box.size > to - at) {
      *error = "box " + box.type + " at " + std::to_string(at) + " declares " + std::to_string(box.size) +
               " bytes, its parent holds " + std::to_string(to - at);
      return false;
    }
    uint64_t inner = at + box.header;
    // Version, flags and an entry count, 8 bytes in all, come before the children here.
    if (box.type == "stsd") inner += 8;
    if (box.type == "dref") inner += 8;
    if (kContainers.count(box.type) || box.type == "stsd" || box.type == "dref") {
      if (!Walk(b, inner, at + box.size, &box.children, error)) return false;
    } else if (box.type == "mp4a" || box.type == "mp4v" || box.type == "avc1") {
      // Sample entries carry fixed fields before their child boxes. Both lengths count from the
      // start of the box, header included.
      const uint64_t fixed = box.type == "mp4a" ? 36 : 86;
      if (!Walk(b, at + fixed, at + box.size, &box.children, error)) return false;
    }
    out->push_back(box);
    at += box.size;
  }
  // Boxes in the loop can't pass the end, so this catches a start already beyond it: an mp4a of 20
  // bytes would have its children begin at 36.
  if (at != to) {
    *error = "children overrun their parent";
    return false;
  }
  return true;
}

uint32_t FullVersion(const std::string& b, const Box* box) { return U8(b, box->offset + 8); }
uint32_t FullFlags(const std::string& b, const Box* box) { return BE32(b, box->offset + 8) & 0xFFFFFF; }

}  // namespace

// Looks at direct children only and returns the first match. The pointer refers into this box's
// children, so it lasts only while they stay unchanged.
const Box* Box::Find(const std::string& t) const {
  for (const Box& c : children) {
    if (c.type == t) return &c;
  }
  return nullptr;
}

std::vector<const Box*> Box::FindAll(const std::string& t) const {
  std::vector<const Box*> r;
  for (const Box& c : children) {
    if (c.type == t) r.push_back(&c);
  }
  return r;
}

uint32_t BE32(const std::string& b, uint64_t at) {
  return (U8(b, at) << 24) | (U8(b, at + 1) << 16) | (U8(b, at + 2) << 8) | U8(b, at + 3);
}
// Widening before the shift matters, since shifting a 32-bit value by 32 is undefined.
uint64_t BE64(const std::string& b, uint64_t at) { return (uint64_t(BE32(b, at)) << 32) | BE32(b, at + 4); }

bool ReadMovie(const std::string& b, Movie* m, std::string* error) {
  *m = Movie();
  if (!Walk(b, 0, b.size(), &m->top, error)) return false;
  const Box* moov = nullptr;
  for (const Box& t : m->top) {
    if (t.type == "moov") moov = &t;
    // Half-open range, without the header.
    if (t.type == "mdat") m->mdats.push_back({t.offset + t.header, t.offset + t.size});
  }
  if (!moov) {
    *error = "no moov";
    return false;
  }
  std::map<uint32_t, uint64_t> endTime;  // per track id: decoding time after the last sample
  for (const Box* trak : moov->FindAll("trak")) {
    const Box* tkhd = trak->Find("tkhd");
    // Version 1 stores the creation and modification times in 64 bits each, which moves the track
    // id 8 bytes further.
    const uint32_t id = BE32(b, tkhd->offset + (FullVersion(b, tkhd) ? 28 : 20));
    const Box* stbl = trak->Find("mdia")->Find("minf")->Find("stbl");
    if (!stbl) {
      *error = "no stbl";
      return false;
    }
    const Box* stsz = stbl->Find("stsz");
    const Box* stco = stbl->Find("stco");
    const Box* co64 = stbl->Find("co64");
    const Box* stts = stbl->Find("stts");
    const Box* ctts = stbl->Find("ctts");
    const Box* stss = stbl->Find("stss");
    const Box* stsc = stbl->Find("stsc");
    if (!stsz || !(stco || co64) || !stts || !stsc) {
      *error = "a sample table is missing";
      return false;
    }
    const uint32_t n = BE32(b, stsz->offset + 16);
    std::vector<Sample> s(n);
    // Demands one size entry per sample, so a table giving a single common size for n > 0 samples
    // is refused.
    if (stsz->size != 20 + 4ull * n) {
      *error = "stsz size";
      return false;
    }
    const Box* co = stco ? stco : co64;
    // Expects one sample per chunk and one stsc entry for each. That is what lets a chunk offset
    // serve directly as the sample's offset below.
    if (BE32(b, co->offset + 12) != n || BE32(b, stsc->offset + 12) != n) {
      *error = "stco/stsc count differs from stsz";
      return false;
    }
    for (uint32_t i = 0; i < n; ++i) {
      s[i].size = BE32(b, stsz->offset + 20 + 4ull * i);
      s[i].offset = stco ? BE32(b, co->offset + 16 + 4ull * i) : BE64(b, co->offset + 16 + 8ull * i);
      // Without an stss box every sample is a sync sample; with one, only those it lists.
      s[i].sync = stss == nullptr;
    }
    // k runs on across the stts entries. Runs of (2 samples, 40) and (1 sample, 80) give times 0,
    // 40 and 80 and leave t at 160, the end time kept for fragments.
    uint64_t k = 0, t = 0;
    const uint32_t runs = BE32(b, stts->offset + 12);
    for (uint32_t r = 0; r < runs; ++r) {
      const uint32_t count = BE32(b, stts->offset + 16 + 8ull * r);
      const uint32_t delta = BE32(b, stts->offset + 20 + 8ull * r);
      for (uint32_t c = 0; c < count; ++c, ++k) {
        if (k >= n) {
          *error = "stts covers more samples than stsz";
          return false;
        }
        s[k].dts = int64_t(t);
        s[k].cts = int64_t(t);
        t += delta;
      }
    }
    if (k != n) {
      *error = "stts covers " + std::to_string(k) + " of " + std::to_string(n) + " samples";
      return false;
    }
    if (ctts) {
      k = 0;
      const uint32_t cr = BE32(b, ctts->offset + 12);
      for (uint32_t r = 0; r < cr; ++r) {
        const uint32_t count = BE32(b, ctts->offset + 16 + 8ull * r);
        // Read as signed, so composition may precede decoding. Samples the table doesn't reach
        // keep cts equal to dts.
        const int32_t off = int32_t(BE32(b, ctts->offset + 20 + 8ull * r));
        for (uint32_t c = 0; c < count && k < n; ++c, ++k) s[k].cts = s[k].dts + off;
      }
    }
    if (stss) {
      const uint32_t ns = BE32(b, stss->offset + 12);
      for (uint32_t i = 0; i < ns; ++i) {
        // Sample numbers count from 1.
        const uint32_t at = BE32(b, stss->offset + 16 + 4ull * i);
        if (at == 0 || at > n) {
          *error = "stss entry out of range";
          return false;
        }
        s[at - 1].sync = true;
      }
    }
    if (m->tracks.size() < id) m->tracks.resize(id);
    m->tracks[id - 1] = std::move(s);
    endTime[id] = t;
  }
  // Fragments.
  std::map<uint32_t, uint32_t> trexFlags;
  for (const Box& t : m->top) {
    if (t.type != "moof") continue;
    ++m->fragments;
    for (const Box* traf : t.FindAll("traf")) {
      const Box* tfhd = traf->Find("tfhd");
      const uint32_t tf = FullFlags(b, tfhd);
      const uint32_t id = BE32(b, tfhd->offset + 12);
      uint64_t p = tfhd->offset + 16;
      // Flag 0x020000 makes data offsets relative to the start of this moof; an explicit base
      // offset, flag 0x1, replaces that.
      uint64_t base = (tf & 0x020000) ? t.offset : 0;
      if (tf & 0x1) { base = BE64(b, p); p += 8; }
      // Optional fields follow in flag order, so even an unused one must be skipped to keep p
      // aligned.
      if (tf & 0x2) p += 4;
      uint32_t defDur = 0, defSize = 0, defFlags = 0;
      if (tf & 0x8) { defDur = BE32(b, p); p += 4; }
      if (tf & 0x10) { defSize = BE32(b, p); p += 4; }
      if (tf & 0x20) { defFlags = BE32(b, p); p += 4; }
      if (!(tf & 0x020000) && !(tf & 1)) {
        *error = "fragment without a data base";
        return false;
      }
      // Goes on where the track's samples so far ended, unless a tfdt states the time.
      uint64_t time = endTime[id];
      if (const Box* tfdt = traf->Find("tfdt")) {
        time = FullVersion(b, tfdt) ? BE64(b, tfdt->offset + 12) : BE32(b, tfdt->offset + 12);
      }
      for (const Box* trun : traf->FindAll("trun")) {
        const uint32_t rf = FullFlags(b, trun);
        const uint32_t count = BE32(b, trun->offset + 12);
        uint64_t q = trun->offset + 16;
        if (!(rf & 1)) {
          *error = "trun without data offset";
          return false;
        }
        // The offset is signed: with base 1000, a stored -8 gives 992 through unsigned wraparound.
        uint64_t data = base + uint64_t(int64_t(int32_t(BE32(b, q))));
        q += 4;
        uint32_t first = defFlags;
        bool haveFirst = false;
        if (rf & 4) { first = BE32(b, q); q += 4; haveFirst = true; }
        if (m->tracks.size() < id) m->tracks.resize(id);
        for (uint32_t i = 0; i < count; ++i) {
          Sample s;
          // Flags for a sample come from its own entry if present, then from the first-sample
          // value for sample 0, then from the tfhd default.
          uint32_t dur = defDur, flags = (i == 0 && haveFirst) ? first : defFlags;
          s.size = defSize;
          if (rf & 0x100) { dur = BE32(b, q); q += 4; }
          if (rf & 0x200) { s.size = BE32(b, q); q += 4; }
          if (rf & 0x400) { flags = BE32(b, q); q += 4; }
          int64_t cto = 0;
          if (rf & 0x800) { cto = int32_t(BE32(b, q)); q += 4; }
          if (q > trun->offset + trun->size) {
            *error = "trun entries overrun the box";
            return false;
          }
          s.offset = data;
          // Samples of a run lie back to back, so only the run's start is stored.
          data += s.size;
          s.dts = int64_t(time);
          s.cts = s.dts + cto;
          // The bit marks a non-sync sample, so flags of 0 mean sync.
          s.sync = !(flags & 0x00010000);
          time += dur;
          m->tracks[id - 1].push_back(s);
        }
      }
      endTime[id] = time;
    }
  }
  return true;
}

}  // namespace mp4test
