// The source filter of RenderFile: reads a media file with FFmpeg's libraries
// and offers one output pin per decodable video or audio stream. Video leaves
// as YUY2 frames (FORMAT_VideoInfo2, with the file's interlacing and picture
// aspect), audio as 16-bit interleaved PCM. Each pin has its own push thread
// with its own reader of the file, so one stream never waits for another
// (a shared reader can deadlock against a multiplexer that waits for the other
// stream).
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/rational.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "host/host.h"
#include "media_time_seeking.h"
#include "win32/system.h"

namespace vav::host {

namespace {

constexpr AVRational kHundredNs = {1, 10000000};
constexpr int kMaxDimension = 16384;
constexpr int kMaxChannels = 64;

void QuietFFmpeg() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

struct FormatCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;

// Opens the file and reads its stream parameters; null on failure.
FormatPtr OpenFormat(const std::string& path, HRESULT* hr) {
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) {
    *hr = VFW_E_UNKNOWN_FILE_TYPE;
    return nullptr;
  }
  FormatPtr fmt(raw);
  if (avformat_find_stream_info(fmt.get(), nullptr) < 0) {
    *hr = VFW_E_UNKNOWN_FILE_TYPE;
    return nullptr;
  }
  *hr = S_OK;
  return fmt;
}

// What a pin needs to know about its stream.
struct StreamInfo {
  int index = -1;
  bool video = false;
  AVCodecParameters* par = nullptr;  // owned copy
  AVRational time_base{1, 1};
  int64_t origin = 0;  // the file's start, in the stream's time base
  REFERENCE_TIME duration = 0;
  // video
  int src_width = 0, width = 0, height = 0;
  REFERENCE_TIME frame_time = 0;
  // audio
  int rate = 0, channels = 0;
  CMediaType types[2];  // offered types (video: VideoInfo2, VideoInfo; audio: one)
  int type_count = 0;
};

void BuildVideoTypes(StreamInfo* s, AVFormatContext* fmt, AVStream* st) {
  const int w = s->width, h = s->height;
  AVRational rate = st->avg_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) rate = st->r_frame_rate;
  s->frame_time = rate.num > 0 && rate.den > 0 ? av_rescale(10000000, rate.den, rate.num) : 400000;
  if (s->frame_time <= 0) s->frame_time = 400000;
  const int64_t image = int64_t{w} * h * 2;

  DWORD interlace = 0;
  switch (s->par->field_order) {
    case AV_FIELD_TT:
    case AV_FIELD_BT:  // top field displayed first
      interlace = AMINTERLACE_IsInterlaced | AMINTERLACE_Field1First;
      break;
    case AV_FIELD_BB:
    case AV_FIELD_TB:
      interlace = AMINTERLACE_IsInterlaced;
      break;
    default:
      break;
  }
  DWORD aspect_x = 0, aspect_y = 0;
  const AVRational sar = av_guess_sample_aspect_ratio(fmt, st, nullptr);
  if (sar.num > 0 && sar.den > 0) {
    int x = 0, y = 0;
    av_reduce(&x, &y, int64_t{w} * sar.num, int64_t{h} * sar.den, 1 << 30);
    aspect_x = static_cast<DWORD>(x);
    aspect_y = static_cast<DWORD>(y);
  }

  BITMAPINFOHEADER bmi{};
  bmi.biSize = sizeof(BITMAPINFOHEADER);
  bmi.biWidth = w;
  bmi.biHeight = h;
  bmi.biPlanes = 1;
  bmi.biBitCount = 16;
  bmi.biCompression = MAKEFOURCC('Y', 'U', 'Y', '2');
  bmi.biSizeImage = static_cast<DWORD>(image);
  const DWORD bit_rate = static_cast<DWORD>(std::min<int64_t>(image * 8 * 10000000 / s->frame_time, 0xFFFFFFFF));

  VIDEOINFOHEADER2 v2{};
  v2.dwBitRate = bit_rate;
  v2.AvgTimePerFrame = s->frame_time;
  v2.dwInterlaceFlags = interlace;
  v2.dwPictAspectRatioX = aspect_x;
  v2.dwPictAspectRatioY = aspect_y;
  v2.bmiHeader = bmi;
  VIDEOINFOHEADER v1{};
  v1.dwBitRate = bit_rate;
  v1.AvgTimePerFrame = s->frame_time;
  v1.bmiHeader = bmi;

  for (int i = 0; i < 2; ++i) {
    CMediaType& mt = s->types[i];
    mt.SetType(&MEDIATYPE_Video);
    mt.SetSubtype(&MEDIASUBTYPE_YUY2);
    mt.SetSampleSize(static_cast<ULONG>(image));
    mt.SetTemporalCompression(FALSE);
    if (i == 0) {
      mt.SetFormatType(&FORMAT_VideoInfo2);
      mt.SetFormat(reinterpret_cast<const BYTE*>(&v2), sizeof v2);
    } else {
      mt.SetFormatType(&FORMAT_VideoInfo);
      mt.SetFormat(reinterpret_cast<const BYTE*>(&v1), sizeof v1);
    }
  }
  s->type_count = 2;
}

void BuildAudioType(StreamInfo* s) {
  WAVEFORMATEX wfx{};
  wfx.wFormatTag = WAVE_FORMAT_PCM;
  wfx.nChannels = static_cast<WORD>(s->channels);
  wfx.nSamplesPerSec = static_cast<DWORD>(s->rate);
  wfx.nBlockAlign = static_cast<WORD>(s->channels * 2);
  wfx.nAvgBytesPerSec = wfx.nSamplesPerSec * wfx.nBlockAlign;
  wfx.wBitsPerSample = 16;
  wfx.cbSize = 0;
  CMediaType& mt = s->types[0];
  mt.SetType(&MEDIATYPE_Audio);
  mt.SetSubtype(&MEDIASUBTYPE_PCM);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  mt.SetSampleSize(wfx.nBlockAlign);
  mt.SetTemporalCompression(FALSE);
  mt.SetFormat(reinterpret_cast<const BYTE*>(&wfx), sizeof wfx);
  s->type_count = 1;
}

class SourcePin : public CBaseOutputPin, public MediaTimeSeeking {
 public:
  SourcePin(CBaseFilter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR name, StreamInfo* info,
            const std::string& path)
      : CBaseOutputPin("file source output", filter, lock, phr, name),
        info_(info),
        path_(path) {}
  ~SourcePin() override { StopThread(); }

  DECLARE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
    return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
  }

  HRESULT CheckMediaType(const CMediaType* mt) override {
    if (!mt) return E_POINTER;
    for (int i = 0; i < info_->type_count; ++i)
      if (*mt == info_->types[i]) return S_OK;
    return S_FALSE;
  }
  HRESULT GetMediaType(int position, CMediaType* mt) override {
    if (!mt) return E_POINTER;
    if (position < 0) return E_INVALIDARG;
    if (position >= info_->type_count) return VFW_S_NO_MORE_ITEMS;
    *mt = info_->types[position];
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override {
    if (!allocator || !request) return E_POINTER;
    LONG want_count, want_size;
    if (info_->video) {
      want_count = 3;
      want_size = static_cast<LONG>(int64_t{info_->width} * info_->height * 2);
    } else {
      // About 50 ms per sample, in whole sample frames.
      const LONG block = info_->channels * 2;
      want_size = std::max<LONG>(4096 / block, info_->rate / 20) * block;
      want_count = 8;
    }
    request->cBuffers = std::max(request->cBuffers, want_count);
    request->cbBuffer = std::max(request->cbBuffer, want_size);
    if (request->cbAlign < 1) request->cbAlign = 1;
    ALLOCATOR_PROPERTIES actual{};
    const HRESULT hr = allocator->SetProperties(request, &actual);
    if (FAILED(hr)) return hr;
    if (actual.cBuffers < want_count || actual.cbBuffer < want_size) return E_FAIL;
    sample_bytes_ = actual.cbBuffer;
    return S_OK;
  }

  // Pause from Stopped: the allocator is committed and the push thread starts.
  HRESULT Active() override {
    HRESULT hr = CBaseOutputPin::Active();
    if (FAILED(hr)) return hr;
    StopThread();
    stop_ = false;
    position_ = 0;
    try {
      thread_ = std::thread([this] { Push(); });
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }
  // Stop: decommitting wakes a thread blocked for a buffer; downstream filters
  // are already stopped, so a blocked delivery returns too.
  HRESULT Inactive() override {
    stop_ = true;
    const HRESULT hr = CBaseOutputPin::Inactive();
    StopThread();
    return hr;
  }

  // IMediaSeeking: the duration is the stop position; the current position is
  // the start of the last sample delivered.
  HRESULT STDMETHODCALLTYPE GetDuration(LONGLONG* duration) override {
    if (!duration) return E_POINTER;
    *duration = info_->duration;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetCurrentPosition(LONGLONG* current) override {
    if (!current) return E_POINTER;
    *current = position_.load();
    return S_OK;
  }

 private:
  void StopThread() {
    if (thread_.joinable()) thread_.join();
  }
  void Push();
  HRESULT DeliverVideo(AVFrame* frame);
  HRESULT DeliverAudio(AVFrame* frame);
  HRESULT DeliverPcm(const uint8_t* data, int64_t bytes);
  HRESULT Send(IMediaSample* sample, REFERENCE_TIME start, REFERENCE_TIME stop);

  StreamInfo* info_;
  const std::string path_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<LONGLONG> position_{0};
  LONG sample_bytes_ = 0;
  // Push-thread state.
  SwsContext* sws_ = nullptr;
  SwrContext* swr_ = nullptr;
  bool first_ = true;
  REFERENCE_TIME next_video_ = 0;
  REFERENCE_TIME audio_base_ = 0;
  int64_t audio_frames_ = 0;
  bool audio_based_ = false;
  std::vector<uint8_t> pcm_;
};

class FileSource : public CBaseFilter {
 public:
  FileSource(IUnknown* outer, HRESULT* phr) : CBaseFilter("file source", outer, &lock_, CLSID_HostFileSource, phr) {}
  ~FileSource() override {
    for (SourcePin* p : pins_) delete p;
    for (StreamInfo* s : streams_) {
      avcodec_parameters_free(&s->par);
      delete s;
    }
  }
  int GetPinCount() override { return static_cast<int>(pins_.size()); }
  CBasePin* GetPin(int n) override { return n >= 0 && n < GetPinCount() ? pins_[n] : nullptr; }

  HRESULT Load(const std::string& path) {
    QuietFFmpeg();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return VFW_E_NOT_FOUND;
    HRESULT hr;
    FormatPtr fmt = OpenFormat(path, &hr);
    if (!fmt) return hr;
    const int64_t origin = fmt->start_time != AV_NOPTS_VALUE ? fmt->start_time : 0;
    int videos = 0, audios = 0;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
      AVStream* stream = fmt->streams[i];
      const AVCodecParameters* par = stream->codecpar;
      const bool video = par->codec_type == AVMEDIA_TYPE_VIDEO;
      const bool audio = par->codec_type == AVMEDIA_TYPE_AUDIO;
      if ((!video && !audio) || !avcodec_find_decoder(par->codec_id)) continue;
      if (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) continue;
      if (video && (par->width < 2 || par->height < 1 || par->width > kMaxDimension || par->height > kMaxDimension))
        continue;
      if (audio && (par->sample_rate <= 0 || par->ch_layout.nb_channels <= 0 ||
                    par->ch_layout.nb_channels > kMaxChannels))
        continue;
      auto* s = new (std::nothrow) StreamInfo;
      if (!s) return E_OUTOFMEMORY;
      streams_.push_back(s);
      s->index = static_cast<int>(i);
      s->video = video;
      s->par = avcodec_parameters_alloc();
      if (!s->par || avcodec_parameters_copy(s->par, par) < 0) return E_OUTOFMEMORY;
      s->time_base = stream->time_base;
      s->origin = av_rescale_q(origin, AV_TIME_BASE_Q, stream->time_base);
      if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        s->duration = av_rescale_q(stream->duration, stream->time_base, kHundredNs);
      else if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0)
        s->duration = av_rescale_q(fmt->duration, AV_TIME_BASE_Q, kHundredNs);
      std::u16string name;
      if (video) {
        s->src_width = par->width;
        s->width = par->width & ~1;  // YUY2 pairs pixels: an odd last column is dropped
        s->height = par->height;
        BuildVideoTypes(s, fmt.get(), stream);
        name = videos++ ? u"Video " + vav::win32::Utf8ToUtf16(std::to_string(videos)) : u"Video";
      } else {
        s->rate = par->sample_rate;
        s->channels = par->ch_layout.nb_channels;
        BuildAudioType(s);
        name = audios++ ? u"Audio " + vav::win32::Utf8ToUtf16(std::to_string(audios)) : u"Audio";
      }
      HRESULT pin_hr = S_OK;
      auto* pin = new (std::nothrow) SourcePin(this, &lock_, &pin_hr, name.c_str(), s, path);
      if (!pin) return E_OUTOFMEMORY;
      pins_.push_back(pin);
      if (FAILED(pin_hr)) return pin_hr;
    }
    return pins_.empty() ? VFW_E_UNSUPPORTED_STREAM : S_OK;
  }

 private:
  CCritSec lock_;
  std::vector<StreamInfo*> streams_;
  std::vector<SourcePin*> pins_;
};

void SourcePin::Push() {
  HRESULT hr = S_OK;
  FormatPtr fmt = OpenFormat(path_, &hr);
  AVCodecContext* dec = nullptr;
  const AVCodec* codec = avcodec_find_decoder(info_->par->codec_id);
  if (fmt && codec) {
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
      if (static_cast<int>(i) != info_->index) fmt->streams[i]->discard = AVDISCARD_ALL;
    dec = avcodec_alloc_context3(codec);
    if (dec && avcodec_parameters_to_context(dec, info_->par) >= 0) {
      dec->pkt_timebase = info_->time_base;
      if (avcodec_open2(dec, codec, nullptr) < 0) avcodec_free_context(&dec);
    } else {
      avcodec_free_context(&dec);
    }
  }
  first_ = true;
  next_video_ = 0;
  audio_frames_ = 0;
  audio_based_ = false;
  if (!dec) {
    // The file went away or changed since it was opened.
    m_pFilter->NotifyEvent(EC_ERRORABORT, VFW_E_INVALID_FILE_FORMAT, 0);
  } else {
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    bool input_done = false, output_done = false;
    while (packet && frame && !stop_ && hr == S_OK && !output_done) {
      if (!input_done) {
        if (av_read_frame(fmt.get(), packet) < 0) {
          input_done = true;
          avcodec_send_packet(dec, nullptr);
        } else {
          // A damaged packet is skipped; the decoder resynchronises.
          if (packet->stream_index == info_->index) avcodec_send_packet(dec, packet);
          av_packet_unref(packet);
        }
      }
      for (;;) {
        const int r = avcodec_receive_frame(dec, frame);
        if (r == AVERROR(EAGAIN)) break;
        if (r < 0) {
          if (input_done) output_done = true;
          break;
        }
        hr = info_->video ? DeliverVideo(frame) : DeliverAudio(frame);
        av_frame_unref(frame);
        if (hr != S_OK || stop_) break;
      }
    }
    if (hr == S_OK && !stop_ && swr_) {
      // What the converter still holds.
      const int64_t frames = swr_get_out_samples(swr_, 0);
      if (frames > 0) {
        pcm_.resize(static_cast<size_t>(frames) * info_->channels * 2);
        uint8_t* out[1] = {pcm_.data()};
        const int got = swr_convert(swr_, out, static_cast<int>(frames), nullptr, 0);
        if (got > 0) hr = DeliverPcm(pcm_.data(), int64_t{got} * info_->channels * 2);
      }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&dec);
  }
  sws_freeContext(sws_);
  sws_ = nullptr;
  swr_free(&swr_);
  // Downstream learns that nothing more comes, also after it refused a sample.
  if (!stop_) DeliverEndOfStream();
}

HRESULT SourcePin::Send(IMediaSample* sample, REFERENCE_TIME start, REFERENCE_TIME stop) {
  sample->SetTime(&start, &stop);
  sample->SetSyncPoint(TRUE);
  if (first_) {
    sample->SetDiscontinuity(TRUE);
    first_ = false;
  }
  position_ = start;
  const HRESULT hr = Deliver(sample);
  sample->Release();
  return hr;
}

HRESULT SourcePin::DeliverVideo(AVFrame* frame) {
  const int w = info_->width, h = info_->height;
  const int src_w = frame->width == info_->src_width && frame->height == h ? w : frame->width;
  sws_ = sws_getCachedContext(sws_, src_w, frame->height, static_cast<AVPixelFormat>(frame->format), w, h,
                              AV_PIX_FMT_YUYV422, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!sws_) return E_FAIL;
  IMediaSample* sample = nullptr;
  HRESULT hr = GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
  if (FAILED(hr)) return hr;
  BYTE* data = nullptr;
  const LONG bytes = static_cast<LONG>(int64_t{w} * h * 2);
  if (FAILED(sample->GetPointer(&data)) || sample->GetSize() < bytes) {
    sample->Release();
    return E_FAIL;
  }
  uint8_t* dst[4] = {data, nullptr, nullptr, nullptr};
  int dst_stride[4] = {w * 2, 0, 0, 0};
  sws_scale(sws_, frame->data, frame->linesize, 0, frame->height, dst, dst_stride);
  sample->SetActualDataLength(bytes);

  REFERENCE_TIME start = next_video_;
  const int64_t pts = frame->best_effort_timestamp;
  if (pts != AV_NOPTS_VALUE) start = av_rescale_q(pts - info_->origin, info_->time_base, kHundredNs);
  REFERENCE_TIME length = info_->frame_time;
  if (frame->pkt_duration > 0) length = av_rescale_q(frame->pkt_duration, info_->time_base, kHundredNs);
  next_video_ = start + length;
  return Send(sample, start, start + length);
}

HRESULT SourcePin::DeliverAudio(AVFrame* frame) {
  if (!swr_) {
    AVChannelLayout in_layout{};
    if (frame->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC && frame->ch_layout.nb_channels == info_->channels)
      av_channel_layout_copy(&in_layout, &frame->ch_layout);
    else
      av_channel_layout_default(&in_layout, info_->channels);
    AVChannelLayout out_layout{};
    av_channel_layout_copy(&out_layout, &in_layout);
    const int r = swr_alloc_set_opts2(&swr_, &out_layout, AV_SAMPLE_FMT_S16, info_->rate, &in_layout,
                                      static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&in_layout);
    av_channel_layout_uninit(&out_layout);
    if (r < 0 || swr_init(swr_) < 0) return E_FAIL;
  }
  if (!audio_based_) {
    const int64_t pts = frame->best_effort_timestamp;
    audio_base_ = pts != AV_NOPTS_VALUE ? av_rescale_q(pts - info_->origin, info_->time_base, kHundredNs) : 0;
    audio_based_ = true;
  }
  const int64_t capacity = swr_get_out_samples(swr_, frame->nb_samples);
  if (capacity <= 0) return S_OK;
  pcm_.resize(static_cast<size_t>(capacity) * info_->channels * 2);
  uint8_t* out[1] = {pcm_.data()};
  const int got = swr_convert(swr_, out, static_cast<int>(capacity), const_cast<const uint8_t**>(frame->extended_data),
                              frame->nb_samples);
  if (got < 0) return S_OK;  // a frame the converter refuses is dropped, like a damaged packet
  return DeliverPcm(pcm_.data(), int64_t{got} * info_->channels * 2);
}

// Cuts the PCM into samples of whole sample frames; the times count the
// frames delivered since the stream's first decoded frame.
HRESULT SourcePin::DeliverPcm(const uint8_t* data, int64_t bytes) {
  const int block = info_->channels * 2;
  while (bytes > 0) {
    IMediaSample* sample = nullptr;
    HRESULT hr = GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    BYTE* dst = nullptr;
    sample->GetPointer(&dst);
    const int64_t room = sample->GetSize() / block * block;
    const int64_t n = std::min(room, bytes);
    if (n <= 0 || !dst) {
      sample->Release();
      return E_FAIL;
    }
    std::memcpy(dst, data, static_cast<size_t>(n));
    sample->SetActualDataLength(static_cast<LONG>(n));
    const int64_t frames = n / block;
    const REFERENCE_TIME start = audio_base_ + av_rescale(audio_frames_, 10000000, info_->rate);
    audio_frames_ += frames;
    const REFERENCE_TIME stop = audio_base_ + av_rescale(audio_frames_, 10000000, info_->rate);
    hr = Send(sample, start, stop);
    if (hr != S_OK) return hr;
    data += n;
    bytes -= n;
  }
  return S_OK;
}

}  // namespace

HRESULT CreateFileSource(const std::string& path, IBaseFilter** filter) {
  if (!filter) return E_POINTER;
  *filter = nullptr;
  HRESULT hr = S_OK;
  auto* source = new (std::nothrow) FileSource(nullptr, &hr);
  if (!source) return E_OUTOFMEMORY;
  source->NonDelegatingAddRef();
  if (SUCCEEDED(hr)) hr = source->Load(path);
  if (SUCCEEDED(hr)) hr = source->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(filter));
  source->NonDelegatingRelease();
  return hr;
}

}  // namespace vav::host
