// The processing chain: which stages a picture needs, in which order, through
// which intermediate frames; the views it reads and writes through; and the
// filter's input copy.
#include <new>

#include "picture_check.h"
#include "vav/video_processing.h"

namespace VAV {

// --- PictureView -----------------------------------------------------------------

eVAV_Status PictureView::ViewOf(const VideoData& source) {
  // A view of itself already shows the right planes.
  if (&source == this) return StatusSuccess;
  // The plane table is allocated again only when the number of planes changes, so a view used
  // picture after picture keeps its table.
  if (planeCount_ != source.PlaneCount()) {
    DeletePlaneTable();
    if (source.PlaneCount() > 0) {
      planes_ = new (std::nothrow) PlaneLayout[source.PlaneCount()];
      if (!planes_) return StatusOutOfMemory;
      planeCount_ = source.PlaneCount();
    }
  }
  // Layouts are copied by value: moving an address or exchanging planes in the view leaves the
  // source's own table alone, while the samples stay shared.
  for (std::int32_t i = 0; i < planeCount_; ++i) planes_[i] = *source.Plane(i);
  CopyViewFrom(source);
  width_ = source.Width();
  height_ = source.Height();
  colorFormat_ = source.ColorFormat();
  fieldStructure_ = source.FieldStructure();
  alignment_ = source.AddressAlignment();
  return StatusSuccess;
}

void PictureView::SwapChromaPlanes() {
  if (planeCount_ < 3) return;
  const PlaneLayout u = planes_[1];
  planes_[1] = planes_[2];
  planes_[2] = u;
}

// --- VideoProcessing -------------------------------------------------------------

std::int32_t IntermediateFormatFor(std::int32_t format) {
  // One step towards a format from which the conversion can be tried again, for example 19 to 7 or
  // 9 to 4. No format maps to itself, so the step always changes the picture's format.
  switch (format) {
    case 4:
    case 18: return 6;
    case 5: return 0;
    case 6: return 2;
    case 7:
    case 11:
    case 13:
    case 14:
    case 15: return 12;
    case 9:
    case 10: return 4;
    case 12: return 11;
    case 19: return 7;
    default: return 5;
  }
}

// A stage that could not be allocated stays null: RunStages passes over it, and ProcessFrame
// refuses to run without the converter.
VideoProcessing::VideoProcessing() {
  deinterlacer_ = new (std::nothrow) Deinterlacing;
  converter_ = new (std::nothrow) ColorSpaceConversion;
  resizer_ = new (std::nothrow) VideoResizing;
  stages_[deinterlacePos_] = deinterlacer_;
  stages_[preConversionPos_] = converter_;
  stages_[conversionPos_] = converter_;
  stages_[resizePos_] = resizer_;
  count_ = 4;
}

// Shutdown only frees: it cannot fail.
VideoProcessing::~VideoProcessing() { static_cast<void>(VideoProcessing::Shutdown()); }

// Stages are created by the constructor alone, so Setup after Shutdown stores the parameters but
// does not bring the chain back.
eVAV_Status VideoProcessing::Setup(BaseCodecParams* params) { return ChangeParams(params); }

eVAV_Status VideoProcessing::ChangeParams(BaseCodecParams* params) {
  const VideoProcessingParams* p = ::VAV::CheckedCast<VideoProcessingParams>(params);
  // Parameters of another type are accepted and change nothing.
  if (!p) return StatusSuccess;
  params_.resizeInterpolation = p->resizeInterpolation;
  params_.deinterlaceMethod = p->deinterlaceMethod;
  params_.cropOrigin = p->cropOrigin;
  params_.cropEnd = p->cropEnd;
  if (deinterlacer_) deinterlacer_->SetMethod(p->deinterlaceMethod);
  if (resizer_) resizer_->SetInterpolation(p->resizeInterpolation);
  // Each corner packs x in the low 16 bits and y in the high 16: 0x00100008 is x 8, y 16. Both
  // corners zero means no cropping.
  crop_ = (p->cropOrigin & 0xFFFF) || (p->cropOrigin >> 16) || (p->cropEnd & 0xFFFF) || (p->cropEnd >> 16);
  return StatusSuccess;
}

eVAV_Status VideoProcessing::ReportParams(BaseCodecParams* params) {
  VideoProcessingParams* p = ::VAV::CheckedCast<VideoProcessingParams>(params);
  if (!p) return StatusNullArgument;
  p->resizeInterpolation = params_.resizeInterpolation;
  p->deinterlaceMethod = params_.deinterlaceMethod;
  p->cropOrigin = params_.cropOrigin;
  p->cropEnd = params_.cropEnd;
  return StatusSuccess;
}

// The pointers are cleared after deletion, so the destructor may follow an explicit call. Stages
// given to AddStage are not deleted here and remain their caller's.
eVAV_Status VideoProcessing::Shutdown() {
  // The conversion object sits at two positions: deleted once.
  delete deinterlacer_;
  delete converter_;
  delete resizer_;
  deinterlacer_ = nullptr;
  converter_ = nullptr;
  resizer_ = nullptr;
  stages_[deinterlacePos_] = nullptr;
  stages_[preConversionPos_] = nullptr;
  stages_[conversionPos_] = nullptr;
  stages_[resizePos_] = nullptr;
  return StatusSuccess;
}

// An added stage is enabled once and stays so, because ProcessFrame decides afresh only for the
// four built-in positions. It must outlive its use by the chain.
eVAV_Status VideoProcessing::AddStage(BaseCodec* stage, std::int32_t atEnd) {
  if (!stage) return StatusNullArgument;
  if (count_ >= MaxStages) return StatusNoRoom;
  if (atEnd) {
    stages_[count_] = stage;
    enabled_[count_] = 1;
  } else {
    // Runs from the top down, so no entry is overwritten before it has moved.
    for (std::int32_t i = count_; i > 0; --i) {
      stages_[i] = stages_[i - 1];
      enabled_[i] = enabled_[i - 1];
    }
    stages_[0] = stage;
    enabled_[0] = 1;
    // The built-in stages moved up by one, and their positions must follow: ProcessFrame and
    // RunStages find them by these indices.
    ++deinterlacePos_;
    ++preConversionPos_;
    ++conversionPos_;
    ++resizePos_;
  }
  ++count_;
  return StatusSuccess;
}

// Each enabled stage reads what the previous one wrote. The last writes into the destination, the
// others into the frame kept for their position.
eVAV_Status VideoProcessing::RunStages(VideoData* source, VideoData* destination, bool* deinterlaced) {
  // Found before the loop and still right after a retry, since the pre-conversion switched on
  // there runs ahead of the conversion.
  std::int32_t last = -1;
  for (std::int32_t i = 0; i < count_; ++i) {
    if (enabled_[i] && stages_[i]) last = i;
  }
  VideoData* current = source;
  bool preConverted = false;
  std::int32_t i = 0;
  while (i < count_) {
    if (!enabled_[i] || !stages_[i]) {
      ++i;
      continue;
    }
    VideoData* target = destination;
    if (i != last) {
      // Stages ahead of the conversion keep the format they are given, and those from it onward
      // produce the destination's. Size changes likewise at the resizer: 720x576 in format 5 going
      // to 352x288 in format 2 passes through a 720x576 frame in format 2.
      std::int32_t format = current->ColorFormat();
      if (i == preConversionPos_) {
        format = IntermediateFormatFor(current->ColorFormat());
      } else if (i >= conversionPos_) {
        format = destination->ColorFormat();
      }
      const bool finalSize = i >= resizePos_;
      const std::int32_t width = finalSize ? destination->Width() : source->Width();
      const std::int32_t height = finalSize ? destination->Height() : source->Height();
      VideoData& frame = frames_[i];
      // Frames survive between calls and are set up again only when size or format changes, or
      // when they have no memory yet.
      if (frame.Width() != width || frame.Height() != height || frame.ColorFormat() != format ||
          !frame.PlaneAddress(0)) {
        eVAV_Status status = frame.SetupFormat(width, height, format, 0, 0);
        if (status == StatusSuccess) status = frame.AllocateImage();
        if (status != StatusSuccess) return status;
      }
      target = &frame;
    }
    const eVAV_Status status = stages_[i]->ProcessFrame(current, target);
    // The failed attempt leaves `current` as it was, so the pre-conversion reads the same picture
    // the conversion was given. `preConverted` allows this detour once; a second refusal is
    // returned to the caller.
    if (status == StatusNoImplementation && i == conversionPos_ && !preConverted && stages_[preConversionPos_]) {
      // No direct conversion: once more through the source's intermediate format.
      preConverted = true;
      enabled_[preConversionPos_] = 1;
      i = preConversionPos_;
      continue;
    }
    if (status != StatusSuccess) return status;
    if (i == preConversionPos_) preConverted = true;
    if (i == deinterlacePos_) *deinterlaced = true;
    current = target;
    ++i;
  }
  return StatusSuccess;
}

eVAV_Status VideoProcessing::ProcessFrame(MediaData* in, MediaData* out) {
  VideoData* source = ::VAV::CheckedCast<VideoData>(in);
  VideoData* destination = ::VAV::CheckedCast<VideoData>(out);
  if (!source || !destination) return StatusNullArgument;
  if (source->PlaneCount() < 1 || !source->PlaneAddress(0)) return StatusNeedMoreData;
  if (!converter_) return StatusNotReady;  // shut down

  if (source->CodingType() <= 4) static_cast<void>(destination->SetCodingType(source->CodingType()));  // checked
  double start = 0, end = 0;
  source->GetTimeRange(&start, &end);
  destination->SetTimeRange(start, end);

  VideoData* input = source;
  if (crop_) {
    const std::int32_t left = static_cast<std::int32_t>(params_.cropOrigin & 0xFFFF);
    const std::int32_t top = static_cast<std::int32_t>(params_.cropOrigin >> 16);
    std::int32_t right = static_cast<std::int32_t>(params_.cropEnd & 0xFFFF);
    std::int32_t bottom = static_cast<std::int32_t>(params_.cropEnd >> 16);
    // An end coordinate of zero means the picture's own edge. The rectangle is then refused, not
    // clamped, if it is empty or reaches outside.
    if (right == 0) right = source->Width();
    if (bottom == 0) bottom = source->Height();
    if (right <= left || bottom <= top || right > source->Width() || bottom > source->Height()) {
      return StatusInvalidSettings;
    }
    const eVAV_Status status = cropView_.ViewOf(*source);
    if (status != StatusSuccess) return status;
    for (std::int32_t p = 0; p < cropView_.PlaneCount(); ++p) {
      PlaneLayout& plane = *cropView_.MutablePlane(p);
      // Offsets round down to the plane's grid and sizes round up. With left 16 and top 8, a plane
      // halved both ways starts 8 samples in and 4 rows down; a crop 5 wide leaves it 3 samples
      // wide.
      const std::int32_t h = plane.hDivisor > 1 ? plane.hDivisor : 1;
      const std::int32_t v = plane.vDivisor > 1 ? plane.vDivisor : 1;
      if (plane.address) {
        plane.address += static_cast<std::ptrdiff_t>(left / h) * plane.samplesPerPixel * plane.sampleBytes +
                         static_cast<std::ptrdiff_t>(top / v) * plane.stride;
      }
      plane.width = (right - left + h - 1) / h;
      plane.height = (bottom - top + v - 1) / v;
    }
    // From here the cropped size counts as the input's, so the resizer is enabled by comparing it,
    // not the full picture, with the destination.
    cropView_.SetGeometry(right - left, bottom - top);
    input = &cropView_;
  }

  // Field structure 3 is progressive and needs no deinterlacing.
  enabled_[deinterlacePos_] = params_.deinterlaceMethod != 0 && input->FieldStructure() != 3;
  // Cleared for every picture, as RunStages may have switched it on for the one before.
  enabled_[preConversionPos_] = 0;
  enabled_[conversionPos_] = input->ColorFormat() != destination->ColorFormat();
  enabled_[resizePos_] = input->Width() != destination->Width() || input->Height() != destination->Height();

  // Planar 4:2:0 in either chroma order: when another stage runs anyway, the
  // chroma planes are exchanged in a view instead of converting.
  VideoData* output = destination;
  const std::int32_t sf = input->ColorFormat();
  const std::int32_t df = destination->ColorFormat();
  bool otherStage = false;
  for (std::int32_t i = 0; i < count_; ++i) {
    if (i != conversionPos_ && enabled_[i] && stages_[i]) otherStage = true;
  }
  if (otherStage && ((sf == 5 && df == 0) || (sf == 0 && df == 5))) {
    enabled_[conversionPos_] = 0;
    // The view is taken of whichever side has format 0 and is labelled 5, so the remaining stages
    // see format 5 at both ends. An input already cropped keeps its crop, because its view is the
    // one copied.
    const eVAV_Status status = swapView_.ViewOf(sf == 5 ? *destination : *input);
    if (status != StatusSuccess) return status;
    swapView_.SwapChromaPlanes();
    swapView_.SetFormatCode(5);
    if (sf == 5) {
      output = &swapView_;
    } else {
      input = &swapView_;
    }
  }
  // Without this no stage would run, and RunStages would report success with the destination
  // unwritten.
  if (!otherStage && !enabled_[conversionPos_]) enabled_[conversionPos_] = 1;  // a plain copy

  bool deinterlaced = false;
  const eVAV_Status status = RunStages(input, output, &deinterlaced);
  if (status != StatusSuccess) return status;

  // Read before the source is marked consumed, as it stands in when the destination reports no
  // image size. A failed stage has returned by now, leaving the source's length untouched.
  const std::uint32_t sourceLength = source->DataLength();
  // The source has planes, so a buffer: length 0 always fits.
  static_cast<void>(source->SetDataLength(0));
  std::uint32_t length = destination->ImageSize();
  if (length == 0) length = sourceLength;
  if (const eVAV_Status filled = destination->SetDataLength(length ? length : 1); filled != StatusSuccess) return filled;
  // The source's own field structure, or progressive: both valid codes.
  static_cast<void>(destination->SetFieldStructure(deinterlaced ? 3 : source->FieldStructure()));
  return StatusSuccess;
}

// --- PrepareInputFrame ---------------------------------------------------------------

HRESULT PrepareInputFrame(VideoData* source, VideoData* destination) {
  if (!source || !destination) return E_POINTER;
  const std::int32_t format = destination->ColorFormat();
  // Only these four destination formats are accepted. The conversion stage runs alone, without
  // cropping, deinterlacing or the detour through an intermediate format.
  if (format != 0 && format != 2 && format != 11 && format != 12) return E_INVALIDARG;
  ColorSpaceConversion conversion;
  return conversion.ProcessFrame(source, destination) == StatusSuccess ? S_OK : E_FAIL;
}

}  // namespace VAV
