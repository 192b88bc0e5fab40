/*
 * Describes a picture as a table of planes and ties that table to memory. Setting up a format
 * first creates the planes, then computes their strides, sizes and offsets; the memory comes
 * afterwards, either allocated here or supplied by the caller. Layout and memory have separate
 * lifetimes: the image can be freed or swapped while the plane table stays, but dropping the table
 * ends the layout too. Only a block allocated here is held in ownedImage_ and freed with the
 * picture. Sizes are calculated in 64 bits and checked before they go into the 32-bit plane
 * fields.
 */
#include "vav/video_data.h"

#include <algorithm>
#include <new>

#include "vav/memory_allocator.h"

namespace VAV {

// code, planes, bits, min. alignment, then per plane: h divisor, v divisor,
// samples per pixel, alignment multiplier. Searched in this order.
const ColorFormatRecord ColorFormatInfoTable[ColorFormatCount] = {
    {0, 3, 8, 1, {{1, 1, 1, 2}, {2, 2, 1, 1}, {2, 2, 1, 1}, {0, 0, 0, 0}}},
    {1, 2, 8, 2, {{1, 1, 1, 1}, {1, 2, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
    {2, 1, 8, 2, {{2, 1, 4, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
    {3, 1, 8, 2, {{2, 1, 4, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
    {4, 3, 8, 1, {{1, 1, 1, 1}, {4, 1, 1, 1}, {4, 1, 1, 1}, {0, 0, 0, 0}}},
    {5, 3, 8, 1, {{1, 1, 1, 1}, {2, 2, 1, 1}, {2, 2, 1, 1}, {0, 0, 0, 0}}},
    {6, 3, 8, 1, {{1, 1, 1, 1}, {2, 1, 1, 1}, {2, 1, 1, 1}, {0, 0, 0, 0}}},
    {7, 3, 8, 1, {{1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}, {0, 0, 0, 0}}},
    {8, 3, 8, 1, {{1, 1, 1, 1}, {2, 2, 1, 1}, {2, 2, 1, 1}, {0, 0, 0, 0}}},
    {9, 1, 8, 2, {{4, 1, 6, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
    {10, 1, 8, 2, {{8, 1, 12, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
    {11, 1, 8, 1, {{1, 1, 4, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
    {12, 1, 8, 4, {{1, 1, 3, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
    {13, 1, 16, 2, {{1, 1, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
    {14, 1, 16, 2, {{1, 1, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
    {15, 1, 16, 2, {{1, 1, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
    {16, 1, 8, 1, {{1, 1, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
    {21, 2, 8, 1, {{1, 1, 1, 1}, {1, 1, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
    {17, 4, 8, 1, {{1, 1, 1, 1}, {2, 2, 1, 1}, {2, 2, 1, 1}, {1, 1, 1, 1}}},
    {18, 4, 8, 1, {{1, 1, 1, 1}, {2, 1, 1, 1}, {2, 1, 1, 1}, {1, 1, 1, 1}}},
    {19, 4, 8, 1, {{1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}}},
    {20, 3, 8, 1, {{1, 1, 1, 1}, {4, 4, 1, 1}, {4, 4, 1, 1}, {0, 0, 0, 0}}},
};

// Searches by code, since the position in the table is not the code: 21 stands between 16 and 17.
// An unknown code gives null.
const ColorFormatRecord* FindColorFormatRecord(std::int32_t code) {
  for (const ColorFormatRecord& record : ColorFormatInfoTable) {
    if (record.code == code) return &record;
  }
  return nullptr;
}

namespace {

// Bounds the fixed arrays in LayoutPlanes and PlacePlanes; SetupPlanes refuses larger counts so
// that those loops stay inside them.
constexpr std::int32_t MaxPlanes = 16;
constexpr std::int32_t MaxSampleBits = 32;
constexpr std::int32_t MaxAddressAlignment = 32768;

// Unused table entries hold zeros; counting those as 1 keeps the stride formulas from dividing by
// zero.
std::int64_t DivisorOrOne(std::int32_t d) { return d > 0 ? d : 1; }
std::int64_t PositiveOrOne(std::int32_t v) { return v > 0 ? v : 1; }

// Plane stride scaled from plane 0's as the planes of a caller buffer are.
std::int64_t ScaledStride(std::int64_t stride0, const PlaneLayout& p0, const PlaneLayout& pi) {
  // With a plane 0 stride of 640 and one sample per pixel, a plane with horizontal divisor 2 gets
  // 640 * 1 * 1 / (2 * 1) = 320. It multiplies before dividing, so truncation happens once.
  return stride0 * PositiveOrOne(pi.samplesPerPixel) * DivisorOrOne(p0.hDivisor) /
         (DivisorOrOne(pi.hDivisor) * PositiveOrOne(p0.samplesPerPixel));
}

}  // namespace

VideoData::VideoData() = default;

VideoData::VideoData(const VideoData& source) : MediaData() { CopyVideoFrom(source); }

VideoData& VideoData::operator=(const VideoData& source) {
  // Without this test a self-assignment would delete the very table it is about to copy.
  if (this == &source) return *this;
  DeletePlaneTable();
  DropOwnedImage();
  ReleaseOwnBuffer();
  CopyVideoFrom(source);
  return *this;
}

VideoData::~VideoData() {
  DeletePlaneTable();
  if (ownedImage_) FreeBlock(ownedImage_);
}

void VideoData::CopyVideoFrom(const VideoData& source) {
  CopyViewFrom(source);
  width_ = source.width_;
  height_ = source.height_;
  colorFormat_ = source.colorFormat_;
  fieldStructure_ = source.fieldStructure_;
  alignment_ = source.alignment_;
  // The image stays the source's property. The copied plane addresses still point into the
  // source's memory, so they are good only as long as that memory lives.
  ownedImage_ = nullptr;
  if (source.planes_ && source.planeCount_ > 0) {
    planes_ = new (std::nothrow) PlaneLayout[source.planeCount_];
    // If the table cannot be allocated, the copy silently ends up without planes, and callers see
    // that as a null Plane.
    if (planes_) {
      std::copy(source.planes_, source.planes_ + source.planeCount_, planes_);
      planeCount_ = source.planeCount_;
    }
  }
}

void VideoData::DeletePlaneTable() {
  delete[] planes_;
  planes_ = nullptr;
  // The count goes with the table, so loops over the planes do nothing when there is none;
  // FreeBuffer relies on this when it calls FreeImage next.
  planeCount_ = 0;
}

void VideoData::DropOwnedImage() {
  if (!ownedImage_) return;
  // The view may point into the image: drop it before the memory goes.
  if (bufferStart_ == ownedImage_) ReleaseOwnBuffer();
  FreeBlock(ownedImage_);
  ownedImage_ = nullptr;
}

void VideoData::ClearPlaneAddresses() {
  for (std::int32_t i = 0; i < planeCount_; ++i) planes_[i].address = nullptr;
}

// Drops the layout as well as the memory, so a new setup is needed before another attach.
eVAV_Status VideoData::FreeBuffer() {
  DeletePlaneTable();
  return FreeImage();
}

// Keeps the plane table with its strides and sizes, so AllocateImage or AttachBuffer can supply
// new memory for the same layout.
eVAV_Status VideoData::FreeImage() {
  ClearPlaneAddresses();
  DropOwnedImage();
  return MediaData::FreeBuffer();
}

eVAV_Status VideoData::AttachBuffer(void* address, std::uint32_t size) {
  if (!planes_) {
    dataLength_ = 0;
    return StatusGeneralError;
  }
  const std::uintptr_t raw = reinterpret_cast<std::uintptr_t>(address);
  // Bytes skipped to reach the alignment: an address ending in 0x08 with alignment 16 gives a gap
  // of 8. The buffer must hold this gap plus the image.
  const std::uint64_t gap = address ? AlignUp(raw, static_cast<std::uint64_t>(alignment_)) - raw : 0;
  const std::uint64_t image = ImageSize();
  if (!address || static_cast<std::uint64_t>(size) < gap + image) {
    // Planes must never keep pointing at a buffer this picture no longer has
    // (freeing the image cannot fail).
    static_cast<void>(FreeImage());
    return address ? StatusNoRoom : StatusNullArgument;
  }
  // AllocateImage passes in the block it has just stored as owned, and that one must survive.
  if (ownedImage_ != address) DropOwnedImage();
  std::uint8_t* aligned = static_cast<std::uint8_t*>(address) + gap;
  for (std::int32_t i = 0; i < planeCount_; ++i) planes_[i].address = aligned + planes_[i].offset;
  static_cast<void>(MediaData::AttachBuffer(address, size));  // non-null: cannot fail
  // Set after the base attach so that the data range describes the aligned picture, not the whole
  // buffer.
  dataStart_ = aligned;
  dataLength_ = static_cast<std::uint32_t>(image);
  return StatusSuccess;
}

eVAV_Status VideoData::SetupPlanes(std::int32_t width, std::int32_t height,
                                   std::int32_t planeCount, std::int32_t sampleBits) {
  // Bad arguments are turned away before FreeBuffer, so a refused call leaves the current picture
  // untouched.
  if (width < 1 || height < 1 || planeCount < 1 || sampleBits < 8) return StatusBadValue;
  if (planeCount > MaxPlanes || sampleBits > MaxSampleBits) return StatusBadValue;
  static_cast<void>(FreeBuffer());  // freeing cannot fail
  planes_ = new (std::nothrow) PlaneLayout[planeCount];
  if (!planes_) return StatusOutOfMemory;
  for (std::int32_t i = 0; i < planeCount; ++i) {
    planes_[i] = PlaneLayout{};
    // Rounds up to whole bytes: 10 bits take 2 bytes.
    planes_[i].sampleBytes = (sampleBits + 7) / 8;
    planes_[i].samplesPerPixel = 1;
    planes_[i].sampleBits = sampleBits;
  }
  planeCount_ = planeCount;
  width_ = width;
  height_ = height;
  return StatusSuccess;
}

eVAV_Status VideoData::SetupFormat(std::int32_t width, std::int32_t height, std::int32_t format,
                                   std::int32_t sampleBits, std::int32_t rowPadding) {
  // Looked up before anything is freed, so an unknown format leaves the old picture intact. A
  // layout refused later does not: the picture then has no planes.
  const ColorFormatRecord* record = FindColorFormatRecord(format);
  if (!record) return StatusBadValue;
  // Zero asks for the format's default depth; other values below 8 are refused by SetupPlanes.
  if (sampleBits == 0) sampleBits = record->defaultBits;
  eVAV_Status status = SetupPlanes(width, height, record->planeCount, sampleBits);
  if (status != StatusSuccess) return status;
  status = LayoutPlanes(format, rowPadding);
  // The layout's refusal is the answer; freeing the half-built picture cannot fail.
  if (status != StatusSuccess) static_cast<void>(FreeBuffer());
  return status;
}

eVAV_Status VideoData::LayoutPlanes(std::int32_t format, std::int32_t rowPadding) {
  const ColorFormatRecord* record = FindColorFormatRecord(format);
  if (!record || !planes_ || planeCount_ < record->planeCount) return StatusBadValue;
  if (rowPadding < 0) return StatusBadValue;

  // Computed in 64 bits and committed only when the whole picture fits.
  PlaneLayout laid[MaxPlanes];
  std::uint64_t offset = 0;
  for (std::int32_t j = 0; j < planeCount_; ++j) {
    PlaneLayout p = planes_[j];
    // Planes beyond those of the format are laid out at full size with one sample per pixel.
    const bool inFormat = j < record->planeCount;
    p.hDivisor = inFormat ? record->planes[j].hDivisor : 1;
    p.vDivisor = inFormat ? record->planes[j].vDivisor : 1;
    p.samplesPerPixel = inFormat ? record->planes[j].samplesPerPixel : 1;
    // Rounds up so that an odd edge keeps its chroma: width 1921 with divisor 2 gives 961.
    const std::int64_t w =
        p.hDivisor == 1 ? width_ : (static_cast<std::int64_t>(width_) + p.hDivisor - 1) / p.hDivisor;
    const std::int64_t h = p.vDivisor == 1
                               ? height_
                               : (static_cast<std::int64_t>(height_) + p.vDivisor - 1) / p.vDivisor;
    const std::uint64_t pixelBytes =
        static_cast<std::uint64_t>(p.samplesPerPixel) * static_cast<std::uint64_t>(p.sampleBytes);
    // A row is aligned to at least one whole pixel, and formats may raise that further.
    std::uint64_t a = std::max<std::uint64_t>(static_cast<std::uint64_t>(alignment_), pixelBytes);
    if (inFormat) {
      // The multiplier keeps format 0 in step: with alignment 16, plane 0 aligns to 32 and the
      // others to 16. A width of 100 then gives strides of 128 and 64, exactly two to one.
      a = std::max<std::uint64_t>(a, static_cast<std::uint64_t>(record->minAlignment)) *
          static_cast<std::uint64_t>(record->planes[j].alignMultiplier);
    }
    if (a == 0) a = 1;
    std::uint64_t padding = static_cast<std::uint64_t>(rowPadding);
    // Halved along with the width, which keeps the two to one ratio: padding 32 at width 100 gives
    // strides of 160 and 80.
    if (format == 0 && w < width_) padding = static_cast<std::uint32_t>(rowPadding) >> 1;
    // Rounds up by division rather than a bit mask because a need not be a power of two: format 9
    // with 8-bit samples and alignment 1 has 6-byte pixels, so a is 6.
    const std::uint64_t stride = (pixelBytes * static_cast<std::uint64_t>(w) + padding + a - 1) / a * a;
    std::uint64_t size = stride * static_cast<std::uint64_t>(h);
    if (format == 5 && j > 0) size *= 2;  // room for 4:2:2 chroma
    // Comes before the casts below, so stride, offset and size are known to be within the limit
    // when narrowed.
    if (stride > MaxImageSize || size > MaxImageSize || offset + size > MaxImageSize) {
      return StatusBadValue;
    }
    p.width = static_cast<std::int32_t>(w);
    p.height = static_cast<std::int32_t>(h);
    p.stride = static_cast<std::int32_t>(stride);
    p.offset = static_cast<std::int32_t>(offset);
    p.size = static_cast<std::int32_t>(size);
    laid[j] = p;
    offset += size;
  }
  // Until here only the local copy changed, so a refusal leaves the existing table as it was.
  std::copy(laid, laid + planeCount_, planes_);
  colorFormat_ = format;
  return StatusSuccess;
}

eVAV_Status VideoData::AllocateImage() {
  static_cast<void>(FreeImage());  // freeing cannot fail
  // FreeImage kept the plane table, so the size can still be read from it. Zero means no layout,
  // an empty one, or one too large.
  const std::uint64_t image = ImageSize();
  if (image == 0) return StatusBadValue;
  // The worst gap is alignment minus 1 bytes: an image of 1000 bytes at alignment 16 needs 1015.
  const std::uint64_t total = image + static_cast<std::uint64_t>(alignment_) - 1;
  if (total > 0xFFFFFFFFull) return StatusOutOfMemory;
  auto* block = static_cast<std::uint8_t*>(AllocateBlock(total));
  if (!block) return StatusOutOfMemory;
  // Stored before attaching: AttachBuffer then recognises the block as owned and keeps it, and
  // FreeImage can release it on failure.
  ownedImage_ = block;
  // The whole block is attached: its alignment gap is part of it.
  const eVAV_Status status = AttachBuffer(block, static_cast<std::uint32_t>(total));
  // The attach's refusal is the answer; freeing the image cannot fail.
  if (status != StatusSuccess) static_cast<void>(FreeImage());
  return status;
}

// Negative plane sizes count as zero, and a total above MaxImageSize is reported as 0 instead of
// being cut to 32 bits.
std::uint32_t VideoData::ImageSize() const {
  if (!planes_) return 0;
  std::uint64_t total = 0;
  for (std::int32_t i = 0; i < planeCount_; ++i) {
    total += static_cast<std::uint64_t>(std::max(planes_[i].size, 0));
  }
  return total > MaxImageSize ? 0 : static_cast<std::uint32_t>(total);
}

// Packs the planes one after another from the address exactly as given, with no alignment gap. No
// buffer size is passed, so the caller must provide room for the computed total. A stride of 0
// keeps that of plane 0.
eVAV_Status VideoData::PlacePlanes(void* address, std::int32_t stride) {
  if (!address) return StatusNullArgument;
  if (!planes_) return StatusNotReady;
  if (stride < 0) return StatusBadValue;
  const std::int64_t stride0 = stride == 0 ? planes_[0].stride : stride;
  std::int64_t strides[MaxPlanes];
  std::uint64_t offsets[MaxPlanes];
  std::uint64_t sizes[MaxPlanes];
  std::uint64_t total = 0;
  for (std::int32_t i = 0; i < planeCount_; ++i) {
    // For 640x480 in format 5 with stride 640, the strides are 640, 320 and 320, the offsets 0,
    // 307200 and 384000, and the total 460800.
    strides[i] = i == 0 ? stride0 : ScaledStride(stride0, planes_[0], planes_[i]);
    offsets[i] = total;
    sizes[i] = static_cast<std::uint64_t>(strides[i]) *
               static_cast<std::uint64_t>(std::max(planes_[i].height, 0));
    total += sizes[i];
    if (strides[i] > static_cast<std::int64_t>(MaxImageSize) || total > MaxImageSize) {
      return StatusBadValue;
    }
  }
  // Reached only after every plane has passed the checks, so a refused stride loses neither the
  // image nor the old layout.
  if (ownedImage_ != address) DropOwnedImage();
  auto* base = static_cast<std::uint8_t*>(address);
  for (std::int32_t i = 0; i < planeCount_; ++i) {
    planes_[i].stride = static_cast<std::int32_t>(strides[i]);
    planes_[i].offset = static_cast<std::int32_t>(offsets[i]);
    planes_[i].size = static_cast<std::int32_t>(sizes[i]);
    planes_[i].address = base + offsets[i];
  }
  // A non-null address: attaching cannot fail.
  static_cast<void>(MediaData::AttachBuffer(address, static_cast<std::uint32_t>(total)));
  dataLength_ = static_cast<std::uint32_t>(total);
  return StatusSuccess;
}

// Works PlacePlanes backwards, giving the plane 0 stride with which the planes fill the given
// size. The sum c is the number of plane 0 rows the picture amounts to, times 256 to keep
// fractions. For 640x480 in format 5, c is 122880 + 30720 + 30720 = 184320, and 460800 * 256 /
// 184320 gives back 640.
std::uint32_t VideoData::StrideForSize(std::uint32_t size) const {
  if (!planes_) return 0;
  std::uint64_t c = 256ull * static_cast<std::uint64_t>(std::max(planes_[0].height, 0));
  for (std::int32_t i = 1; i < planeCount_; ++i) {
    c += static_cast<std::uint64_t>(std::max(planes_[i].height, 0)) * 256ull *
         static_cast<std::uint64_t>(PositiveOrOne(planes_[i].samplesPerPixel)) *
         static_cast<std::uint64_t>(DivisorOrOne(planes_[0].hDivisor)) /
         (static_cast<std::uint64_t>(PositiveOrOne(planes_[0].samplesPerPixel)) *
          static_cast<std::uint64_t>(DivisorOrOne(planes_[i].hDivisor)));
  }
  if (c == 0) return 0;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(size) * 256ull / c);
}

// Takes the lowest set bit as the alignment, so it is a power of two: 48 becomes 16 and returns 1
// for adjusted, while 32 is kept and returns 0. Values with no set bit up to 32768 end at 32768.
// Existing strides and addresses do not change until the next layout or attach.
std::int32_t VideoData::SetAddressAlignment(std::int32_t bytes) {
  if (bytes < 1) return StatusBadValue;
  std::int32_t bit = 1;
  while (bit < MaxAddressAlignment && !(bytes & bit)) bit <<= 1;
  alignment_ = bit;
  return bytes == bit ? 0 : 1;
}

eVAV_Status VideoData::SetPlaneAddress(void* address, std::int32_t plane) {
  if (!planes_ || plane < 0 || plane >= planeCount_) return StatusGeneralError;
  // Replaces this one pointer; the offset, the other planes and the attached buffer stay as they
  // were.
  planes_[plane].address = static_cast<std::uint8_t*>(address);
  return StatusSuccess;
}

eVAV_Status VideoData::SetPlaneStride(std::int32_t stride, std::int32_t plane) {
  if (!planes_ || plane < 0 || plane >= planeCount_) return StatusGeneralError;
  // Multiplied in 64 bits so that a large stride is refused rather than wrapped. The offsets of
  // later planes do not move.
  const std::int64_t size = static_cast<std::int64_t>(stride) * planes_[plane].height;
  if (size < 0 || size > static_cast<std::int64_t>(MaxImageSize)) return StatusGeneralError;
  planes_[plane].stride = stride;
  planes_[plane].size = static_cast<std::int32_t>(size);
  return StatusSuccess;
}

eVAV_Status VideoData::SetPlaneSampleBits(std::int32_t bits, std::int32_t plane) {
  if (!planes_ || plane < 0 || plane >= planeCount_) return StatusGeneralError;
  if (bits < 1 || bits > MaxSampleBits) return StatusBadValue;
  planes_[plane].sampleBits = bits;
  // The container only grows: 10 bits in 1 byte makes it 2, while 8 bits in 2 bytes stays as it
  // is.
  if (planes_[plane].sampleBytes * 8 < bits) planes_[plane].sampleBytes = (bits + 7) / 8;
  return StatusSuccess;
}

eVAV_Status VideoData::SetPlaneSampleBytes(std::int32_t bytes, std::int32_t plane) {
  if (!planes_ || plane < 0 || plane >= planeCount_) return StatusGeneralError;
  if (bytes < 1 || bytes > MaxSampleBits / 8) return StatusBadValue;
  planes_[plane].sampleBytes = bytes;
  // The depth only shrinks to fit: 16 bits cut to 1 byte become 8, while 10 bits in 2 bytes stay
  // 10.
  if (planes_[plane].sampleBits > 8 * bytes) planes_[plane].sampleBits = 8 * bytes;
  return StatusSuccess;
}

eVAV_Status VideoData::CopyPlaneLayout(PlaneLayout* destination, std::int32_t plane) const {
  if (!destination) return StatusNullArgument;
  if (!planes_ || plane < 0 || plane >= planeCount_) return StatusGeneralError;
  *destination = planes_[plane];
  return StatusSuccess;
}

// Points into the live table, so it goes stale when a setup, FreeBuffer or assignment deletes that
// table; CopyPlaneLayout gives a copy that outlasts it. A bad index gives null, which the
// accessors below turn into null or 0.
const PlaneLayout* VideoData::Plane(std::int32_t plane) const {
  if (!planes_ || plane < 0 || plane >= planeCount_) return nullptr;
  return &planes_[plane];
}

std::uint8_t* VideoData::PlaneAddress(std::int32_t plane) const {
  const PlaneLayout* p = Plane(plane);
  return p ? p->address : nullptr;
}
std::int32_t VideoData::PlaneStride(std::int32_t plane) const {
  const PlaneLayout* p = Plane(plane);
  return p ? p->stride : 0;
}
std::int32_t VideoData::PlaneSampleBits(std::int32_t plane) const {
  const PlaneLayout* p = Plane(plane);
  return p ? p->sampleBits : 0;
}
std::int32_t VideoData::PlaneSampleBytes(std::int32_t plane) const {
  const PlaneLayout* p = Plane(plane);
  return p ? p->sampleBytes : 0;
}

// Only records the code and leaves heights, strides and addresses alone; SelectField is what
// reshapes the planes.
eVAV_Status VideoData::SetFieldStructure(std::int32_t code) {
  switch (code) {
    case 1: case 2: case 3: case 7: case 11:
      fieldStructure_ = code;
      return StatusSuccess;
    default:
      return StatusBadValue;
  }
}

// Switches between the frame (3), the top field (1) and the bottom field (2) by changing geometry,
// not pixels. From a frame of 480 rows with stride 640, target 2 gives 240 rows with stride 1280
// and addresses 640 bytes further on. Going back to 3 reverses each step.
eVAV_Status VideoData::SelectField(std::int32_t target) {
  if (target != 1 && target != 2 && target != 3) return StatusBadValue;
  if (!(fieldStructure_ & 3)) return StatusBadValue;
  // The low two bits decide, so codes 7 and 11 are frames as well.
  const bool isFrame = (fieldStructure_ & 3) == 3;
  const std::int32_t current = isFrame ? 3 : (fieldStructure_ & 3);
  if (current == target) return StatusSuccess;
  if (!planes_) return StatusNotReady;
  if (isFrame) {
    // A field of an odd number of rows cannot be told from its frame again.
    if (height_ & 1) return StatusBadValue;
    for (std::int32_t i = 0; i < planeCount_; ++i) {
      // Doubling a larger stride would overflow 32 bits. These checks finish before the first
      // change, so a refusal leaves the planes as they were.
      if ((planes_[i].height & 1) || planes_[i].stride > 0x3FFFFFFF) return StatusBadValue;
    }
  }
  auto toBottom = [this](bool forward) {
    for (std::int32_t i = 0; i < planeCount_; ++i) {
      if (!planes_[i].address) continue;
      // Field strides are twice the frame stride, so half of one is a single frame row. This holds
      // only while the strides are doubled, which is why it runs before they are halved and after
      // they are doubled.
      const std::int32_t step = planes_[i].stride / 2;
      planes_[i].address += forward ? step : -step;
    }
  };
  if (current == 2) toBottom(false);  // back to the top field first
  if (isFrame) {
    height_ /= 2;
    for (std::int32_t i = 0; i < planeCount_; ++i) {
      planes_[i].height /= 2;
      planes_[i].stride *= 2;
    }
  }
  if (target == 3) {
    height_ *= 2;
    for (std::int32_t i = 0; i < planeCount_; ++i) {
      planes_[i].height *= 2;
      planes_[i].stride /= 2;
    }
  } else if (target == 2) {
    toBottom(true);
  }
  // A frame rebuilt from a field is stored as plain 3, even if it was 7 or 11 before.
  fieldStructure_ = target;
  return StatusSuccess;
}

}  // namespace VAV
