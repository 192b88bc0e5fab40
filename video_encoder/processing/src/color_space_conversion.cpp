// Colour conversion between the formats of the colour-format table.
#include <algorithm>

#include "picture_check.h"
#include "vav/video_processing.h"

namespace VAV {

using namespace processing;

namespace {

bool IsRgb(std::int32_t f) { return f >= 11 && f <= 15; }

// Every code other than 11 to 14 falls to Rgb444, not just 15, so a caller must have settled that
// the format is RGB. Convert does so through IsRgb or its case labels.
vk::Rgb RgbOf(std::int32_t f) {
  switch (f) {
    case 11: return vk::Rgb::Rgb32;
    case 12: return vk::Rgb::Rgb24;
    case 13: return vk::Rgb::Rgb565;
    case 14: return vk::Rgb::Rgb555;
    default: return vk::Rgb::Rgb444;
  }
}

vk::Packed422 OrderOf(std::int32_t f) { return f == 3 ? vk::Packed422::UYVY : vk::Packed422::YUY2; }

// A format without a record counts as 0 planes, which makes the loops over planes in
// CopySameLayout and HasWideSamples do nothing.
std::int32_t FormatPlanes(std::int32_t format) {
  const ColorFormatRecord* r = FindColorFormatRecord(format);
  return r ? r->planeCount : 0;
}

// Plane-by-plane copy between pictures of one layout; 16-bit samples going
// into 8-bit planes are narrowed with rounding.
eVAV_Status CopySameLayout(const VideoData& s, VideoData& d) {
  // Planes are taken by index, so both formats must keep their planes in the same order. A
  // mismatch found at a later plane returns an error with the earlier planes already written.
  const std::int32_t planes = std::min(FormatPlanes(s.ColorFormat()), FormatPlanes(d.ColorFormat()));
  for (std::int32_t i = 0; i < planes; ++i) {
    const PlaneLayout& sp = *s.Plane(i);
    const PlaneLayout& dp = *d.Plane(i);
    if (sp.samplesPerPixel != dp.samplesPerPixel) return StatusCannotHandle;
    // Width becomes a count of samples, not pixels: 720 pixels of 3 samples give 2160, which the
    // copy then multiplies by the sample size to get bytes.
    const int width = std::min(sp.width, dp.width) * sp.samplesPerPixel;
    const int height = std::min(sp.height, dp.height);
    if (sp.sampleBytes == dp.sampleBytes) {
      const std::size_t rowBytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(sp.sampleBytes);
      if (!vk::copy_rows(sp.address, sp.stride, dp.address, dp.stride, rowBytes, height)) {
        return StatusGeneralError;
      }
    } else if (sp.sampleBytes == 2 && dp.sampleBytes == 1) {
      if (sp.sampleBits < 9 || sp.sampleBits > 16) return StatusCannotHandle;
      if (!vk::narrow_to_8bit({sp.address, sp.stride, width, height}, sp.sampleBits, true,
                              {dp.address, dp.stride, width, height})) {
        return StatusGeneralError;
      }
    } else {
      // Widening is not offered: 8-bit samples going into 16-bit planes end here.
      return StatusCannotHandle;
    }
  }
  return StatusSuccess;
}

bool HasWideSamples(const VideoData& picture) {
  for (std::int32_t i = 0; i < FormatPlanes(picture.ColorFormat()); ++i) {
    if (picture.Plane(i)->sampleBytes > 1) return true;
  }
  return false;
}

// Every plane holds the format's own sample size.
bool NativeSamples(const VideoData& picture) {
  const ColorFormatRecord* r = FindColorFormatRecord(picture.ColorFormat());
  // Bits round up to whole bytes: 8 gives 1, 10 gives 2. The record is used without a null test,
  // so the format must already be known to be in the table.
  const std::int32_t bytes = (r->defaultBits + 7) / 8;
  for (std::int32_t i = 0; i < r->planeCount; ++i) {
    if (picture.Plane(i)->sampleBytes != bytes) return false;
  }
  return true;
}

// Chroma rows between 4:2:2 and 4:2:0 pair within each field of an interlaced
// picture; a progressive frame pairs neighbouring rows, as its decoder will.
vk::ChromaRows FieldRows(const VideoData& picture) {
  return picture.FieldStructure() == 3 ? vk::ChromaRows::Progressive : vk::ChromaRows::PerField;
}

// The conversion table. -1: no conversion for the pair; 0: the kernel refused.
// `fieldRows`: how the caller's picture pairs chroma rows (a view or a
// narrowed copy may not carry its field structure).
int Convert(const VideoData& s, VideoData& d, vk::ChromaRows fieldRows) {
  using vk::ChromaRows;
  const std::int32_t sf = s.ColorFormat();
  const std::int32_t df = d.ColorFormat();
  // The views are built only in the branch that calls them, because the plane layout they assume
  // depends on the source format.
  const auto packed = [&] { return ConstPackedPlane(s); };
  const auto yuv = [&] { return ConstYuvPlanes(s); };
  switch (sf) {
    case 1:
      if (df == 2 || df == 3) {
        return vk::two_plane420_to_packed422(ConstSamplePlane(s, 0), ConstPairPlane(s), PackedPlane(d),
                                             OrderOf(df));
      }
      if (df == 5) return vk::two_plane420_to_planar420(ConstSamplePlane(s, 0), ConstPairPlane(s), YuvPlanes(d));
      break;
    case 2:
    case 3:
      if (df == 1) {
        return vk::packed422_to_two_plane420(packed(), OrderOf(sf), ChromaRows::Progressive, SamplePlane(d, 0),
                                             PairPlane(d));
      }
      // One call serves both directions and names no byte order. Equal formats do not arrive here,
      // since ProcessFrame has already copied them.
      if (df == 2 || df == 3) return vk::packed422_reorder(packed(), PackedPlane(d));
      if (df == 5) {
        // YUY2 follows the picture's fields; UYVY is taken as frames.
        return vk::packed422_to_planar420(packed(), OrderOf(sf), sf == 2 ? fieldRows : ChromaRows::Progressive,
                                          YuvPlanes(d));
      }
      if (df == 6) return vk::packed422_to_planar422(packed(), OrderOf(sf), YuvPlanes(d));
      // YUY2 reaches all five RGB formats, UYVY only format 11.
      if (df == 11 || (sf == 2 && IsRgb(df))) {
        return vk::packed422_to_rgb(packed(), OrderOf(sf), PackedPlane(d), RgbOf(df));
      }
      break;
    case 4:
      if (df == 5) return vk::planar411_to_planar420(yuv(), YuvPlanes(d));
      break;
    case 5:
      switch (df) {
        case 1: return vk::planar420_to_two_plane420(yuv(), SamplePlane(d, 0), PairPlane(d));
        case 2: return vk::planar420_to_packed422(yuv(), fieldRows, PackedPlane(d), vk::Packed422::YUY2);
        case 3:
          return vk::planar420_to_packed422(yuv(), ChromaRows::Progressive, PackedPlane(d), vk::Packed422::UYVY);
        case 4: return vk::planar420_to_planar411(yuv(), YuvPlanes(d));
        case 6: return vk::planar420_to_planar422(yuv(), ChromaRows::Progressive, YuvPlanes(d));
        case 10: return vk::planar420_to_packed411(yuv(), PackedPlane(d));
        case 11:
        case 12:
          // U and V by name for both RGB widths: the colours must not depend on
          // the destination's byte layout.
          return vk::planar420_to_rgb(yuv(), fieldRows, PackedPlane(d), RgbOf(df));
        case 13:
        case 14:
        case 15: return vk::planar420_to_rgb(yuv(), ChromaRows::Progressive, PackedPlane(d), RgbOf(df));
        default: break;
      }
      break;
    // Format 6 arrives only with destination 5 or 2, because ProcessFrame relabels it as 5 for the
    // others. Format 18 gets no such treatment, so its other destinations give -1.
    case 6:
    case 18:
      if (df == 2) return vk::planar422_to_packed422(yuv(), PackedPlane(d), vk::Packed422::YUY2);
      if (df == 5) return vk::planar422_to_planar420(yuv(), fieldRows, YuvPlanes(d));
      break;
    case 10:
      if (df == 5) return vk::packed411_to_planar420(packed(), YuvPlanes(d));
      break;
    case 11:
    case 12:
    case 13:
    case 14:
      // YUY2 can be made from all four RGB sources of this group, UYVY only from format 11. Format
      // 15 has no case as a source, although it is accepted as a destination.
      if (df == 2 || (sf == 11 && df == 3)) return vk::rgb_to_packed422(packed(), RgbOf(sf), PackedPlane(d), OrderOf(df));
      if (df == 5) {
        return vk::rgb_to_planar420(packed(), RgbOf(sf), sf == 11 ? fieldRows : ChromaRows::Progressive,
                                    YuvPlanes(d));
      }
      if (df == 6 && sf <= 12) return vk::rgb_to_planar422(packed(), RgbOf(sf), YuvPlanes(d));
      // Formats 11, 13 and 14 go to 12, and 12 goes to 11. A pair such as 13 to 11 has no entry
      // and gives -1.
      if ((df == 12 && sf != 12) || (sf == 12 && df == 11)) {
        return vk::rgb_to_rgb(packed(), RgbOf(sf), PackedPlane(d), RgbOf(df));
      }
      break;
    default:
      break;
  }
  return -1;
}

}  // namespace

// Reduces the many format pairs to those Convert knows: relabel format 0, copy equal layouts,
// narrow 16-bit planar sources, thin 4:2:2 chroma, then convert. The two views and narrowed_
// belong to the object and are overwritten by calls that need them, so one object can handle only
// one picture at a time.
eVAV_Status ColorSpaceConversion::ProcessFrame(MediaData* in, MediaData* out) {
  VideoData* source = ::VAV::CheckedCast<VideoData>(in);
  VideoData* destination = ::VAV::CheckedCast<VideoData>(out);
  if (!source || !destination) return StatusNullArgument;
  if (source->Width() != destination->Width() || source->Height() != destination->Height()) {
    return StatusInvalidSettings;
  }
  // Both checks have to precede the steps below, which dereference plane records without testing
  // them for null.
  eVAV_Status status = CheckSource(*source);
  if (status != StatusSuccess) return status;
  status = CheckDestination(*destination);
  if (status != StatusSuccess) return status;

  // Format 0 is planar 4:2:0 with the chroma planes the other way round.
  const VideoData* s = source;
  VideoData* d = destination;
  // Relabelling the view as format 5 lets the entries for 5 serve format 0 too, and exchanging the
  // planes in the view leaves the caller's plane table as it was. With format 0 on both sides,
  // both are relabelled and the pair becomes a plain copy.
  if (s->ColorFormat() == 0) {
    if (const eVAV_Status view = sourceView_.ViewOf(*s); view != StatusSuccess) return view;
    sourceView_.SwapChromaPlanes();
    sourceView_.SetFormatCode(5);
    s = &sourceView_;
  }
  if (d->ColorFormat() == 0) {
    if (const eVAV_Status view = destinationView_.ViewOf(*d); view != StatusSuccess) return view;
    destinationView_.SwapChromaPlanes();
    destinationView_.SetFormatCode(5);
    d = &destinationView_;
  }
  const std::int32_t sf = s->ColorFormat();
  const std::int32_t df = d->ColorFormat();
  // The codes compared are those after relabelling, so 8 or 17 into format 0 is also a copy. This
  // must come before the narrowing step: a copy between equal 16-bit layouts keeps its full depth.
  if (sf == df || (df == 5 && (sf == 8 || sf == 17)) || (sf == 21 && df == 16)) {
    return CopySameLayout(*s, *d);
  }

  // 16-bit planar sources are narrowed into a picture of our own, never in
  // the caller's.
  if ((sf == 5 || sf == 6 || sf == 7) && HasWideSamples(*s)) {
    // The image is set up again only when the size or format changes or no image exists yet, so a
    // run of like pictures reuses one allocation.
    if (narrowed_.Width() != s->Width() || narrowed_.Height() != s->Height() || narrowed_.ColorFormat() != sf ||
        !narrowed_.PlaneAddress(0)) {
      status = narrowed_.SetupFormat(s->Width(), s->Height(), sf, 8, 0);
      if (status == StatusSuccess) status = narrowed_.AllocateImage();
      if (status != StatusSuccess) return status;
    }
    // Each plane is judged by itself, so a picture mixing 8-bit and 16-bit planes also ends up
    // wholly 8-bit. The extents come from the narrowed picture, which keeps the writes inside it
    // when a source plane is recorded larger. A sample size or depth outside both branches leaves
    // ok false.
    for (std::int32_t i = 0; i < 3; ++i) {
      const PlaneLayout& sp = *s->Plane(i);
      const vk::Plane dp = SamplePlane(narrowed_, i);
      bool ok = false;
      if (sp.sampleBytes == 1) {
        ok = vk::copy_rows(sp.address, sp.stride, dp.data, dp.stride, static_cast<std::size_t>(dp.width), dp.height);
      } else if (sp.sampleBytes == 2 && sp.sampleBits >= 9 && sp.sampleBits <= 16) {
        ok = vk::narrow_to_8bit({sp.address, sp.stride, dp.width, dp.height}, sp.sampleBits, false, dp);
      }
      if (!ok) return StatusCannotHandle;
    }
    s = &narrowed_;
  }
  // The kernels receive address, stride, width and height but no sample size, so a plane with
  // another size would be misread. The test follows the narrowing so that it sees the 8-bit copy.
  if (!NativeSamples(*s) || !NativeSamples(*d)) return StatusCannotHandle;

  // Planar 4:2:2 going anywhere but 4:2:0 or YUY2 is read as 4:2:0: every
  // second chroma row.
  if (sf == 6 && df != 5 && df != 2) {
    if (s != &sourceView_) {
      if (const eVAV_Status view = sourceView_.ViewOf(*s); view != StatusSuccess) return view;
    }
    // Doubling the stride skips every second row without moving a sample. The height rounds up:
    // 576 rows become 288, and 5 become 3 (rows 0, 2 and 4). Luma stays untouched, and only the
    // view's records change. The view may point into narrowed_, which therefore has to stay
    // unchanged until Convert returns.
    for (std::int32_t i = 1; i < 3; ++i) {
      PlaneLayout* p = sourceView_.MutablePlane(i);
      p->stride *= 2;
      p->height = (p->height + 1) / 2;
      p->vDivisor = 2;
    }
    sourceView_.SetFormatCode(5);
    s = &sourceView_;
  }

  // Convert reads the format codes from the pictures, not from sf and df, so a source relabelled
  // as 5 above takes the entries for 5.
  const int result = Convert(*s, *d, FieldRows(*source));
  if (result < 0) return StatusNoImplementation;
  return result ? StatusSuccess : StatusInvalidSettings;
}

}  // namespace VAV
