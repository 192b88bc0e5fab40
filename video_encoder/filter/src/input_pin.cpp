// CEncoderInpPin: YUY2 frames in, encoded on the host's streaming thread into
// the output queue; end of stream drains the pictures the encoder still holds.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "vav/status_hresult.h"
#include "video_encoder/stravenne_params.h"
#include "video_encoder_filter/encoder_filter.h"
#include "win32/system.h"

namespace stravenne {

namespace {

constexpr uint32_t kPictureMargin = 65536;  // headers and stuffing beyond two pictures' bits
constexpr DWORD kRoomRecheckMs = 50;        // a producer waiting for queue room looks again at least this often

bool HasFormat(const CMediaType* mt, ULONG size) { return mt->Format() && mt->FormatLength() >= size; }

HRESULT RefusalResult(VAV::ConformanceRefusal refusal) {
  switch (refusal) {
    case VAV::ConformanceRefusal::SnrScalable: return MPEG2ENC_E_SNR_SCALABLE;
    case VAV::ConformanceRefusal::SpatialScalable: return MPEG2ENC_E_SPATIALLY_SCALABLE;
    case VAV::ConformanceRefusal::PictureSize: return MPEG2ENC_E_PICTURE_SIZE;
    case VAV::ConformanceRefusal::FrameRate: return MPEG2ENC_E_FRAME_RATE;
    case VAV::ConformanceRefusal::SampleRate: return MPEG2ENC_E_SAMPLE_RATE;
    case VAV::ConformanceRefusal::BitRate: return MPEG2ENC_E_BIT_RATE;
    default: return E_FAIL;
  }
}

}  // namespace

void CEncoderInpPin::LimitRoom(VAV::MediaData* room) const {
  // A view of memory the queue lent: neither call can fail.
  if (room->BufferCapacity() > maxPictureBytes_) static_cast<void>(room->AttachBuffer(room->BufferStart(), maxPictureBytes_));
  static_cast<void>(room->SetDataLength(0));
}

CEncoderInpPin::CEncoderInpPin(CEncoder* filter, CCritSec* lock, HRESULT* phr)
    : CBaseInputPin("CEncoderInpPin", filter, lock, phr, u"Input Pin"), filter_(filter) {}

CEncoderInpPin::~CEncoderInpPin() { CloseEncoding(); }

HRESULT CEncoderInpPin::CheckMediaType(const CMediaType* mt) {
  if (!mt) return E_POINTER;
  if (mt->majortype != MEDIATYPE_Video || mt->subtype != MEDIASUBTYPE_YUY2) return S_FALSE;
  // The format block is outside input: only a complete one is read.
  if (mt->formattype == FORMAT_VideoInfo) {
    if (!HasFormat(mt, sizeof(VIDEOINFOHEADER))) return S_FALSE;
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->Format());
    return vih->bmiHeader.biHeight >= 0 ? S_OK : S_FALSE;
  }
  if (mt->formattype == FORMAT_VideoInfo2) {
    if (!HasFormat(mt, sizeof(VIDEOINFOHEADER2))) return S_FALSE;
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER2*>(mt->Format());
    const DWORD fieldSamples = AMINTERLACE_IsInterlaced | AMINTERLACE_1FieldPerSample;
    if (vih->bmiHeader.biHeight < 0 || (vih->dwInterlaceFlags & fieldSamples) == fieldSamples) return S_FALSE;
    return S_OK;
  }
  return S_FALSE;
}

HRESULT CEncoderInpPin::GetMediaType(int position, CMediaType* mt) {
  if (position != 0) return E_UNEXPECTED;
  if (!mt) return E_POINTER;
  mt->InitMediaType();
  mt->SetType(&MEDIATYPE_Video);
  mt->SetSubtype(&MEDIASUBTYPE_NULL);
  return S_OK;
}

HRESULT CEncoderInpPin::SetMediaType(const CMediaType* mt) {
  if (!mt) return E_POINTER;
  const HRESULT hr = CBaseInputPin::SetMediaType(mt);
  if (FAILED(hr)) return hr;
  const BITMAPINFOHEADER* bmi = nullptr;
  REFERENCE_TIME avg = 0;
  if (mt->formattype == FORMAT_VideoInfo) {
    if (!HasFormat(mt, sizeof(VIDEOINFOHEADER))) return E_INVALIDARG;
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->Format());
    bmi = &vih->bmiHeader;
    avg = vih->AvgTimePerFrame;
    inputInterlace_ = 2;
    const LONG w = bmi->biWidth, h = bmi->biHeight;
    if (w % 16 == 0 && h % 9 == 0) {
      inputAspectX_ = 16, inputAspectY_ = 9;
    } else if (w % 4 == 0 && h % 3 == 0) {
      inputAspectX_ = 4, inputAspectY_ = 3;
    } else if (w == h) {
      inputAspectX_ = 1, inputAspectY_ = 1;
    } else {
      inputAspectX_ = w, inputAspectY_ = h;
    }
  } else if (mt->formattype == FORMAT_VideoInfo2) {
    if (!HasFormat(mt, sizeof(VIDEOINFOHEADER2))) return E_INVALIDARG;
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER2*>(mt->Format());
    bmi = &vih->bmiHeader;
    avg = vih->AvgTimePerFrame;
    if (!(vih->dwInterlaceFlags & AMINTERLACE_IsInterlaced)) {
      inputInterlace_ = 0;
    } else {
      inputInterlace_ = (vih->dwInterlaceFlags & AMINTERLACE_Field1First) ? 2 : 3;
    }
    // Terms that do not fit a positive 32-bit value are no aspect at all.
    const DWORD ax = vih->dwPictAspectRatioX, ay = vih->dwPictAspectRatioY;
    if (ax != 0 && ay != 0 && ax <= 0x7FFFFFFFu && ay <= 0x7FFFFFFFu) {
      inputAspectX_ = static_cast<int32_t>(ax), inputAspectY_ = static_cast<int32_t>(ay);
    } else {
      inputAspectX_ = bmi->biWidth, inputAspectY_ = bmi->biHeight;
    }
  } else {
    return E_INVALIDARG;
  }
  // A negative frame duration is as meaningless as none.
  frameRate_ = avg > 0 ? TimeUnitsPerSecond / static_cast<double>(avg) : 25.0;
  width_ = bmi->biWidth;
  height_ = bmi->biHeight;
  bytesPerPixel_ = bmi->biBitCount / 8;
  filter_->OutputPin()->SetFrameDuration(avg > 0 ? avg : 400000);
  return hr;
}

HRESULT CEncoderInpPin::CheckStreaming() {
  if (!filter_->OutputPin()->IsConnected()) return VFW_E_NOT_CONNECTED;
  if (filter_->EndOfStreamFlag()) return S_FALSE;
  return CBaseInputPin::CheckStreaming();
}

HRESULT CEncoderInpPin::BreakConnect() {
  CEncoderOutPin* out = filter_->OutputPin();
  if (out->IsConnected()) {
    if (IPin* peer = out->GetConnected()) peer->Disconnect();
    out->Disconnect();
  }
  return CBaseInputPin::BreakConnect();
}

VAV::StravenneParams CEncoderInpPin::EncoderParams() const {
  VAV::StravenneParams p;
  p.format.width = width_;
  p.format.height = height_;
  p.format.frameRate = frameRate_;
  p.format.colorFormat = settings.colorFormat;
  p.format.bitRate = settings.bitRate;
  p.rateControl = settings.rateControl;
  p.ipDistance = settings.keyDistance;
  p.gopSize = settings.gopSize;
  p.profile = static_cast<uint32_t>(settings.profile.load());
  p.level = static_cast<uint32_t>(settings.level.load());
  p.searchMethod = settings.searchMethod;
  p.threadCount = static_cast<uint32_t>(settings.threads.load());
  p.videoFormat = settings.outputFormat;
  p.format.interlace = settings.interlace == -1 ? inputInterlace_ : settings.interlace.load();
  const int32_t ux = settings.userAspectX, uy = settings.userAspectY;
  if (ux != 0 && uy != 0) {
    p.format.aspectX = ux, p.format.aspectY = uy;
  } else {
    p.format.aspectX = inputAspectX_, p.format.aspectY = inputAspectY_;
  }
  // The encoder needs two positive terms; a picture size is the fallback.
  if (p.format.aspectX <= 0 || p.format.aspectY <= 0) {
    p.format.aspectX = width_ > 0 ? width_ : 1;
    p.format.aspectY = height_ > 0 ? height_ : 1;
  }
  p.format.streamCode = VAV::StreamCodeMpeg2Video;
  return p;
}

HRESULT CEncoderInpPin::InitEncoding() {
  {
    CAutoLock delivery(filter_->DeliveryLock());
    CloseEncoding();
  }
  VAV::StravenneParams p = EncoderParams();
  if (encoder_.SetupWithDcPrecision(&p, settings.dcPrecision) != VAV::StatusSuccess) {
    const VAV::ConformanceReport& report = encoder_.Encoder()->SetupReport();
    if (report.refusal == VAV::ConformanceRefusal::None) return E_FAIL;
    std::fprintf(stderr, "Kestrune MPEG2 Enc: cannot encode %dx%d at %.4g frames/s: %s\n", width_, height_,
                 frameRate_, report.reason);
    return RefusalResult(report.refusal);
  }
  // Settings kept otherwise than asked are told to the application, one
  // event per setting, for it to say.
  const VAV::ConformanceReport& report = encoder_.Encoder()->SetupReport();
  for (const std::string& note : report.notes) filter_->NotifyNote(note);

  // Room for the largest picture the encoder writes: it starts a picture only
  // with twice the average picture's bits free.
  VAV::StravenneParams used;
  if (encoder_.ReportParams(&used) != VAV::StatusSuccess) return E_FAIL;
  const double pictureBits = static_cast<double>(static_cast<uint32_t>(used.format.bitRate)) /
                             (used.format.frameRate > 0 ? used.format.frameRate : 25.0);
  const double needed = std::ceil(2.0 * pictureBits / 8.0) + kPictureMargin;
  maxPictureBytes_ = needed > QueueSampleSize ? static_cast<uint32_t>(std::min(needed, 256.0 * 1048576.0))
                                              : QueueSampleSize;

  VAV::SampleBuffer* queue = VAV::SampleBuffer::Create();
  if (!queue) return E_FAIL;
  VAV::MediaBufferParams qp;
  qp.preferredInputSize = maxPictureBytes_;
  qp.sampleCount = QueueSampleCount;
  qp.preferredOutputSize = maxPictureBytes_;
  if (queue->Setup(&qp) != VAV::StatusSuccess) {
    delete queue;
    return E_FAIL;
  }
  {
    CAutoLock delivery(filter_->DeliveryLock());
    queue_ = queue;
  }

  // Chroma rows go to 4:2:0 as the pictures are coded: within each field of an
  // interlaced picture, between neighbouring rows of a progressive one.
  const int32_t fieldStructure = used.format.interlace == 0 ? 3 : 2;
  if (inputFrame_.SetupFormat(width_, height_, VAV::ColorFormatYUY2, 8, 0) != VAV::StatusSuccess) return E_FAIL;
  // Both values are valid codes: neither call can fail.
  static_cast<void>(inputFrame_.SetCodingType(0));
  static_cast<void>(inputFrame_.SetFieldStructure(fieldStructure));
  // The encoder's own colour format: conformance has already replaced one it cannot code.
  if (encoderInputFrame_.SetupFormat(width_, height_, used.format.colorFormat, 8, 0) != VAV::StatusSuccess ||
      encoderInputFrame_.AllocateImage() != VAV::StatusSuccess) {
    return E_FAIL;
  }
  static_cast<void>(encoderInputFrame_.SetDataLength(0));  // the frame has its image: length 0 fits
  filter_->OutputPin()->EnsureBufferSize(maxPictureBytes_);
  return S_OK;
}

void CEncoderInpPin::CloseEncoding() {
  // Tear-down: an encoder never set up answers that it was not, which is no failure here.
  static_cast<void>(encoder_.Shutdown());
  if (queue_) {
    static_cast<void>(queue_->Shutdown());  // only releases the ring
    delete queue_;
    queue_ = nullptr;
  }
  static_cast<void>(inputFrame_.FreeBuffer());  // cannot fail
  static_cast<void>(encoderInputFrame_.FreeBuffer());
}

HRESULT CEncoderInpPin::Receive(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  const LONG length = sample->GetActualDataLength();
  if (length <= 0) return S_OK;
  BYTE* data = nullptr;
  if (FAILED(sample->GetPointer(&data)) || !data) return E_POINTER;
  REFERENCE_TIME start = 0, stop = 0;
  const bool timed = SUCCEEDED(sample->GetTime(&start, &stop));

  // The whole picture work runs under the encode lock, also the wait for
  // queue room: Stop deletes the queue under this lock. The delivery thread
  // signals each picture it takes out and Stop signals too, so a waiting
  // producer goes on at once.
  CAutoLock encode(filter_->EncodeLock());
  VAV::MediaData room;
  for (;;) {
    if (!queue_ || filter_->IsStopped()) return S_OK;
    if (queue_->AcquireInput(&room) == VAV::StatusSuccess) break;
    filter_->OutputPin()->WaitForRoom(kRoomRecheckMs);
  }
  // One picture never outgrows a queue sample, so it always fits the output
  // buffers, which hold that much.
  LimitRoom(&room);

  // A sample that does not hold a whole picture is refused, not encoded: the
  // caller learns why (a buffer too small for the connected picture size).
  if (const VAV::eVAV_Status attached = inputFrame_.AttachBuffer(data, static_cast<uint32_t>(length));
      attached != VAV::StatusSuccess) {
    return VAV::HResultFromStatus(attached);
  }
  // Converted straight from the sample's bytes: the conversion only reads them.
  if (const VAV::eVAV_Status converted = processing_.ProcessFrame(&inputFrame_, &encoderInputFrame_);
      converted != VAV::StatusSuccess) {
    return VAV::HResultFromStatus(converted);
  }
  if (timed) {
    encoderInputFrame_.SetTimeRange(static_cast<double>(start) / TimeUnitsPerSecond,
                                    static_cast<double>(stop) / TimeUnitsPerSecond);
  } else {
    // No times of an earlier sample may stick to this one.
    encoderInputFrame_.SetTimeRange(-1.0, -1.0);
  }
  const VAV::eVAV_Status status = encoder_.ProcessFrame(&encoderInputFrame_, &room);
  SayBufferWarning();
  if (room.DataLength() > 0) {
    double s = 0, e = 0;
    room.GetTimeRange(&s, &e);
    if (e != -1.0) room.SetTimeRange(s, s + 1.0 / frameRate_);
    // A coded picture the queue does not take is lost: that is no success.
    const VAV::eVAV_Status committed = queue_->CommitInput(&room, 0);
    if (committed != VAV::StatusSuccess) return VAV::HResultFromStatus(committed);
    filter_->OutputPin()->SignalData();
  }
  return status == VAV::StatusSuccess ? S_OK : E_FAIL;
}

void CEncoderInpPin::SayBufferWarning() {
  if (const char* text = encoder_.Encoder()->TakeBufferWarning(); text[0])
    std::fprintf(stderr, "Kestrune MPEG2 Enc: warning: %s\n", text);
}

HRESULT CEncoderInpPin::EndOfStream() {
  CAutoLock lock(filter_->FilterLock());
  filter_->SetEndOfStreamFlag(true);
  return DrainEncoder();
}

HRESULT CEncoderInpPin::DrainEncoder() {
  CEncoderOutPin* out = filter_->OutputPin();
  if (queue_) {
    // The delivery thread empties the queue first (it signals each picture it takes out).
    while (queue_->HasQueuedSample()) out->WaitForRoom(kRoomRecheckMs);
    CAutoLock encode(filter_->EncodeLock());
    // Its last round has ended once we hold the delivery lock.
    CAutoLock delivery(filter_->DeliveryLock());
    VAV::MediaData room;
    while (queue_->AcquireInput(&room) == VAV::StatusSuccess) {
      LimitRoom(&room);
      const VAV::eVAV_Status drained = encoder_.ProcessFrame(nullptr, &room);
      SayBufferWarning();
      if (drained != VAV::StatusSuccess) break;
      if (FAILED(out->DeliverDrained(room))) break;
    }
    // The warning above names the first picture the buffer could not hold;
    // at the end, how many did and the rate the stream has for it.
    if (const std::string summary = encoder_.Encoder()->BufferSummary(); !summary.empty())
      std::fprintf(stderr, "Kestrune MPEG2 Enc: warning: %s\n", summary.c_str());
  }
  return out->DeliverEndOfStream();
}

HRESULT CEncoderInpPin::BeginFlush() {
  CAutoLock lock(filter_->FilterLock());
  CEncoderOutPin* out = filter_->OutputPin();
  if (!IsConnected() || !out->IsConnected()) return VFW_E_NOT_CONNECTED;
  const HRESULT hr = CBaseInputPin::BeginFlush();
  if (FAILED(hr)) return hr;
  return out->DeliverBeginFlush();
}

HRESULT CEncoderInpPin::EndFlush() {
  CAutoLock lock(filter_->FilterLock());
  CEncoderOutPin* out = filter_->OutputPin();
  if (!IsConnected() || !out->IsConnected()) return VFW_E_NOT_CONNECTED;
  const HRESULT hr = out->DeliverEndFlush();
  const HRESULT base = CBaseInputPin::EndFlush();
  return FAILED(base) ? base : hr;
}

HRESULT CEncoderInpPin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  CBaseInputPin::NewSegment(start, stop, rate);
  return filter_->OutputPin()->DeliverNewSegment(start, stop, rate);
}

}  // namespace stravenne
