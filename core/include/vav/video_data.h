// VideoData: a MediaData that carries one picture laid out as planes, and the
// table of colour formats the plane geometry comes from.
#pragma once

#include <cstdint>

#include "vav/media_data.h"

namespace VAV {

struct PlaneLayout {
  std::uint8_t* address;
  std::int32_t width;            // samples
  std::int32_t height;           // rows
  std::int32_t sampleBytes;
  std::int32_t samplesPerPixel;  // pixel group bytes = samplesPerPixel * sampleBytes
  std::int32_t sampleBits;
  std::int32_t stride;           // bytes
  std::int32_t offset;           // bytes from the image start
  std::int32_t size;             // bytes reserved for the plane
  std::int32_t hDivisor;
  std::int32_t vDivisor;
};

struct ColorFormatPlane {
  std::int32_t hDivisor;
  std::int32_t vDivisor;
  std::int32_t samplesPerPixel;
  std::int32_t alignMultiplier;
};

struct ColorFormatRecord {
  std::int32_t code;
  std::int32_t planeCount;
  std::int32_t defaultBits;
  std::int32_t minAlignment;
  ColorFormatPlane planes[4];
};

inline constexpr int ColorFormatCount = 22;
extern const ColorFormatRecord ColorFormatInfoTable[ColorFormatCount];

// Colour-format codes the system uses by name.
inline constexpr std::int32_t ColorFormatYUY2 = 2;
inline constexpr std::int32_t ColorFormatYUV420 = 5;
inline constexpr std::int32_t ColorFormatYUV422 = 6;

// Largest picture buffer a VideoData lays out; bigger geometries are refused.
inline constexpr std::uint32_t MaxImageSize = 0x7FFFFFFFu - 65536u;

const ColorFormatRecord* FindColorFormatRecord(std::int32_t code);

// value rounded up to a multiple of the power-of-two alignment.
inline std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

class VideoData : public MediaData {
  VAV_IDENTITY(VideoData, MediaData)

 public:
  VideoData();
  // Copying shares the source's image without owning it.
  VideoData(const VideoData& source);
  VideoData& operator=(const VideoData& source);
  ~VideoData() override;

  eVAV_Status FreeBuffer() override;
  // Lays the planes over the caller's buffer at the first address aligned to
  // the address alignment; the buffer must hold ImageSize() after that gap.
  eVAV_Status AttachBuffer(void* address, std::uint32_t size) override;

  virtual eVAV_Status SetupPlanes(std::int32_t width, std::int32_t height,
                                  std::int32_t planeCount, std::int32_t sampleBits);
  virtual eVAV_Status SetupFormat(std::int32_t width, std::int32_t height, std::int32_t format,
                                  std::int32_t sampleBits, std::int32_t rowPadding);
  virtual eVAV_Status AllocateImage();
  virtual eVAV_Status FreeImage();
  virtual std::uint32_t ImageSize() const;
  virtual eVAV_Status PlacePlanes(void* address, std::int32_t stride);
  virtual std::uint32_t StrideForSize(std::uint32_t size) const;

  eVAV_Status LayoutPlanes(std::int32_t format, std::int32_t rowPadding);
  // Alignment = lowest set bit of bytes; 0 when bytes was a power of two,
  // 1 when it was rounded, StatusBadValue below 1.
  std::int32_t SetAddressAlignment(std::int32_t bytes);
  std::int32_t AddressAlignment() const { return alignment_; }

  eVAV_Status SetPlaneAddress(void* address, std::int32_t plane);
  eVAV_Status SetPlaneStride(std::int32_t stride, std::int32_t plane);
  eVAV_Status SetPlaneSampleBits(std::int32_t bits, std::int32_t plane);
  eVAV_Status SetPlaneSampleBytes(std::int32_t bytes, std::int32_t plane);
  eVAV_Status CopyPlaneLayout(PlaneLayout* destination, std::int32_t plane) const;
  std::uint8_t* PlaneAddress(std::int32_t plane) const;
  std::int32_t PlaneStride(std::int32_t plane) const;
  std::int32_t PlaneSampleBits(std::int32_t plane) const;
  std::int32_t PlaneSampleBytes(std::int32_t plane) const;
  // The plane's record, nullptr outside the table.
  const PlaneLayout* Plane(std::int32_t plane) const;
  std::int32_t PlaneCount() const { return planeCount_; }
  std::int32_t ColorFormat() const { return colorFormat_; }
  std::int32_t FieldStructure() const { return fieldStructure_; }
  eVAV_Status SetFieldStructure(std::int32_t code);  // 1, 2, 3, 7 or 11
  std::int32_t Width() const { return width_; }
  std::int32_t Height() const { return height_; }
  // Moves the view between the frame (3), the top field (1) and the bottom
  // field (2).
  eVAV_Status SelectField(std::int32_t target);

 protected:
  void DeletePlaneTable();
  void CopyVideoFrom(const VideoData& source);
  void ClearPlaneAddresses();
  void DropOwnedImage();  // frees the image this picture allocated, if any

  PlaneLayout* planes_ = nullptr;
  std::int32_t planeCount_ = 0;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::int32_t colorFormat_ = -1;
  std::int32_t fieldStructure_ = 3;
  std::int32_t alignment_ = 1;
  std::uint8_t* ownedImage_ = nullptr;
};

// Same fields and operations as VideoData; a class identity of its own.
class VideoDataExt : public VideoData {
  VAV_IDENTITY(VideoDataExt, VideoData)

 public:
  VideoDataExt() = default;
  VideoDataExt(const VideoDataExt&) = default;
  VideoDataExt& operator=(const VideoDataExt&) = default;
  ~VideoDataExt() override = default;
};

}  // namespace VAV
