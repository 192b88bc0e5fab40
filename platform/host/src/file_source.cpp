// The source filter of RenderFile: reads a media file with FFmpeg's libraries
// and offers one output pin per decodable video or audio stream. Video leaves
// as YUY2 frames (FORMAT_VideoInfo2, with the file's interlacing and picture
// aspect), audio as 16-bit interleaved PCM. Each pin has its own push thread
// with its own reader of the file, so one stream never waits for another
// (a shared reader can deadlock against a multiplexer that waits for the other
// stream).
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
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
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/rational.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "com/com.h"
#include "host/host.h"
#include "media_time_seeking.h"
#include "vk/image.h"
#include "win32/system.h"

namespace vav::host {

namespace {

constexpr AVRational kHundredNs = {1, 10000000};
constexpr int kMaxDimension = 16384;
constexpr int kMaxChannels = 64;
// Sound whose time differs from where the sound before it ended by more than
// this has a hole (filled with silence) or an overlap (cut); smaller steps are
// the rounding of the container's times. More than kAudioBreak is a break in
// the file's times, not a hole: the sound runs on.
constexpr REFERENCE_TIME kAudioSlack = 200000;      // 20 ms
constexpr REFERENCE_TIME kAudioBreak = 600000000;   // a minute
// A stream that stops this much before the end its header gives, after
// damage, has lost its end.
constexpr REFERENCE_TIME kEarlyEnd = 5000000;  // 0.5 s

// What a pin's decoding thread is; decoder and demuxer complaints about
// damaged data made on it (or by a context it owns) go to the pin.
class DamageLog {
 public:
  virtual void Note() = 0;

 protected:
  ~DamageLog() = default;
};
thread_local DamageLog* t_damage_log = nullptr;

// Takes complaints that are no damage (a converter set-up that is tried and
// may fail before another is) without a word.
class QuietLog final : public DamageLog {
 public:
  void Note() override {}
};
QuietLog g_quiet_log;

// A decoder's own worker threads (the MPEG-2 decoder's slice threads) may
// complain through a private context that names no owner; such complaints go
// to the pins whose decoders run workers while they are registered here.
class PooledDecoders {
 public:
  void Add(DamageLog* log) {
    std::lock_guard<std::mutex> hold(lock_);
    logs_.push_back(log);
  }
  void Remove(DamageLog* log) {
    std::lock_guard<std::mutex> hold(lock_);
    logs_.erase(std::remove(logs_.begin(), logs_.end(), log), logs_.end());
  }
  // False when no pin decodes on workers.
  bool Note() {
    std::lock_guard<std::mutex> hold(lock_);
    for (DamageLog* log : logs_) log->Note();
    return !logs_.empty();
  }

 private:
  std::mutex lock_;
  std::vector<DamageLog*> logs_;
};
PooledDecoders g_pooled_decoders;

// Registers a pin's decoder as one that runs workers, for the pin's run.
class PooledScope {
 public:
  PooledScope() = default;
  ~PooledScope() {
    if (log_) g_pooled_decoders.Remove(log_);
  }
  PooledScope(const PooledScope&) = delete;
  PooledScope& operator=(const PooledScope&) = delete;
  void Add(DamageLog* log) {
    log_ = log;
    g_pooled_decoders.Add(log);
  }

 private:
  DamageLog* log_ = nullptr;
};

// Sends the thread's complaints to the quiet log while it lives.
class QuietScope {
 public:
  QuietScope() : saved_(t_damage_log) { t_damage_log = &g_quiet_log; }
  ~QuietScope() { t_damage_log = saved_; }
  QuietScope(const QuietScope&) = delete;
  QuietScope& operator=(const QuietScope&) = delete;

 private:
  DamageLog* saved_;
};

// FFmpeg's complaints about damaged data would reach the terminal as raw
// lines; those of a pin's reading and decoding are gathered as times and
// told once, with the stretches they fall in.
void LogToPins(void* avcl, int level, const char* format, va_list args) {
  // A transport stream's reader finds packets of a stream missing (its
  // continuity counter jumps) and says so only below the level shown: where
  // the data lost was whole PES packets, no packet it delivers is marked
  // corrupt either, and the hole would pass for the file's own timing.
  const bool lost_packets = avcl && format && std::strncmp(format, "Continuity check failed", 23) == 0;
  if (level > AV_LOG_ERROR && !lost_packets) {
    if (level <= av_log_get_level()) av_log_default_callback(avcl, level, format, args);
    return;
  }
  DamageLog* log = t_damage_log;
  if (avcl) {
    const AVClass* cls = *static_cast<const AVClass* const*>(avcl);
    // Frame threads decode on copies of the context, which keep `opaque`.
    // Contexts of a probe or a parser have none: they speak for the
    // thread's log.
    void* owner = nullptr;
    if (cls == avcodec_get_class()) owner = static_cast<AVCodecContext*>(avcl)->opaque;
    else if (cls == avformat_get_class()) owner = static_cast<AVFormatContext*>(avcl)->opaque;
    if (owner) log = static_cast<DamageLog*>(owner);
  }
  if (log) {
    log->Note();
    return;
  }
  if (lost_packets || g_pooled_decoders.Note()) return;
  av_log_default_callback(avcl, level, format, args);
}

void QuietFFmpeg() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_ERROR);
    av_log_set_callback(LogToPins);
  });
}

std::atomic<bool> g_abort_loads{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// A source that cannot seek (a pipe, a device) can be read only once, and
// every pin reads the file with a reader of its own: it is copied whole into
// an unnamed temporary file in $TMPDIR, which is then read in its place (as
// /proc/self/fd/N). A pipe opens at once whether or not its writer is there;
// the copy waits for data at most 100 ms at a time, so an abort ends it
// however long the writer keeps silent. The copy's descriptor, or -1 with
// the failure in *hr.
int CopyUnseekable(const std::string& path, HRESULT* hr) {
  const int in = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) {
    *hr = errno == ENOENT ? VFW_E_NOT_FOUND : VFW_E_UNKNOWN_FILE_TYPE;
    return -1;
  }
  const char* tmp = std::getenv("TMPDIR");
  const std::string folder = tmp && *tmp ? tmp : "/tmp";
  int out = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    std::string name = folder + "/vav-source-XXXXXX";
    out = ::mkostemp(name.data(), O_CLOEXEC);
    if (out >= 0) ::unlink(name.c_str());
  }
  *hr = out < 0 ? HOST_E_SOURCE_COPY : S_OK;
  std::vector<char> block(1 << 20);
  long long copied = 0;
  while (*hr == S_OK) {
    if (g_abort_loads) {
      *hr = E_ABORT;
      break;
    }
    pollfd p{in, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) *hr = VFW_E_UNKNOWN_FILE_TYPE;
    if (ready < 0) continue;
    const ssize_t n = ::read(in, block.data(), block.size());
    // The end: the writer closed its end (a pipe whose writer left before
    // we came tells no hang-up, only nothing to read once it is drained).
    // Nothing to read before any data came is a writer yet to come.
    if (n == 0 && (ready > 0 || copied > 0)) break;
    if (n <= 0) {
      if (n < 0 && errno != EAGAIN && errno != EINTR) *hr = VFW_E_UNKNOWN_FILE_TYPE;
      continue;
    }
    for (ssize_t done = 0; done < n && *hr == S_OK;) {
      const ssize_t w = ::write(out, block.data() + done, static_cast<size_t>(n - done));
      if (w > 0) done += w, copied += w;
      else if (w < 0 && errno != EINTR) *hr = HOST_E_SOURCE_COPY;
    }
  }
  ::close(in);
  if (*hr != S_OK && out >= 0) {
    ::close(out);
    out = -1;
  }
  return out;
}

struct FormatCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;

// Opens the file and reads its stream parameters; null on failure. A pin's
// own reader names its stream (`index`, `par`): a container that lists its
// streams in its header needs no second probe (which decodes pictures) when
// that stream is there as it was found; any other is probed again, so its
// streams appear as they did when the file was loaded.
FormatPtr OpenFormat(const std::string& path, HRESULT* hr, int index = -1, const AVCodecParameters* par = nullptr) {
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) {
    *hr = VFW_E_UNKNOWN_FILE_TYPE;
    return nullptr;
  }
  FormatPtr fmt(raw);
  const bool listed = par && !(fmt->ctx_flags & AVFMTCTX_NOHEADER) && index >= 0 &&
                      static_cast<unsigned>(index) < fmt->nb_streams &&
                      fmt->streams[index]->codecpar->codec_type == par->codec_type &&
                      fmt->streams[index]->codecpar->codec_id == par->codec_id;
  if (!listed && avformat_find_stream_info(fmt.get(), nullptr) < 0) {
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
  int src_width = 0, width = 0, height = 0;  // as shown: turned when the file asks for it
  bool interlaced = false;  // offered with interlace flags
  // How the decoded pictures are turned to be shown upright (the file's
  // display matrix): shown pixel (X, Y) is decoded pixel (x, y) with
  // u = flip_x ? width - 1 - X : X, v = flip_y ? height - 1 - Y : Y and
  // (x, y) = transpose ? (v, u) : (u, v).
  bool transpose = false, flip_x = false, flip_y = false;
  bool fitted = false;  // the turned pictures are scaled to width x height to fit MPEG-2
  AVRational rate_q{25, 1};  // the constant picture rate delivered
  REFERENCE_TIME frame_time = 0;
  // audio
  int rate = 0, channels = 0;
  uint64_t speakers = 0;  // the channels' speakers (WAVEFORMATEXTENSIBLE bits), 0 when unknown
  CMediaType types[5];  // offered types (video: VideoInfo2, VideoInfo; audio: native, then converted)
  int type_count = 0;
};

int VideoDecoderThreads() {
  // The decoder sets the pace of a transcode; the encoder's bands take
  // about two cores of eight at 1080p, so the decoder gets three quarters
  // (half left 1080p H.264 the bottleneck: 3.1 s against 2.5 s for 30 s).
  const unsigned processors = std::thread::hardware_concurrency();
  return static_cast<int>(std::max(2u, processors * 3 / 4));
}

bool Valid(AVRational q) { return q.num > 0 && q.den > 0 && av_q2d(q) >= 1.0 && av_q2d(q) <= 1000.0; }

// The constant rate the pictures leave at. A file whose average rate is its
// real rate keeps it; a variable-rate file gets the rate ffmpeg would choose
// for it, moved to the nearest common broadcast rate, and its pictures are
// repeated or dropped to follow their times on that grid.
AVRational ConstantRate(AVFormatContext* fmt, AVStream* st) {
  const AVRational avg = st->avg_frame_rate, guess = av_guess_frame_rate(fmt, st, nullptr);
  if (Valid(avg) && (!Valid(guess) || std::abs(av_q2d(guess) / av_q2d(avg) - 1.0) < 0.01)) return avg;
  static const AVRational kCommon[] = {{24000, 1001}, {24, 1}, {25, 1}, {30000, 1001}, {30, 1},
                                       {50, 1},       {60000, 1001}, {60, 1}, {0, 0}};
  const AVRational wanted = Valid(guess) && av_q2d(guess) <= 60.5 ? guess : Valid(avg) ? avg : AVRational{25, 1};
  return kCommon[av_find_nearest_q_idx(wanted, kCommon)];
}

// The stream's display matrix, or null: the turn and mirror a player
// applies to the decoded pictures before showing them.
const int32_t* DisplayMatrix(const AVStream* st) {
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 31, 102)
  const AVPacketSideData* sd =
      av_packet_side_data_get(st->codecpar->coded_side_data, st->codecpar->nb_coded_side_data, AV_PKT_DATA_DISPLAYMATRIX);
  return sd && sd->size >= 9 * sizeof(int32_t) ? reinterpret_cast<const int32_t*>(sd->data) : nullptr;
#else
  size_t size = 0;
  const uint8_t* data = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
  return data && size >= 9 * sizeof(int32_t) ? reinterpret_cast<const int32_t*>(data) : nullptr;
#endif
}

// Sets the stream's turn from its display matrix, which takes decoded (x, y)
// to shown (a x + c y, b x + d y) (a, b, c, d: matrix[0], [1], [3], [4]):
// quarter turns and mirrors, as ffmpeg applies them by default (phone
// footage is stored lying on its side and shown upright). Other angles are
// left as they are.
void TakeOrientation(StreamInfo* s, const AVStream* st) {
  const int32_t* m = DisplayMatrix(st);
  if (!m) return;
  const double a = m[0], b = m[1], c = m[3], d = m[4];
  const double straight = std::max(std::abs(a), std::abs(d)), across = std::max(std::abs(b), std::abs(c));
  constexpr double kSlack = 0.02;  // about a degree
  if (across <= kSlack * straight) {
    s->flip_x = a < 0;
    s->flip_y = d < 0;
  } else if (straight <= kSlack * across) {
    s->transpose = true;
    s->flip_x = c < 0;  // shown x runs along decoded y
    s->flip_y = b < 0;
  }
}

bool Turned(const StreamInfo* s) { return s->transpose || s->flip_x || s->flip_y; }

// The largest picture MPEG-2 video carries (High level).
constexpr int kLargestWidth = 1920, kLargestHeight = 1152;

// A quarter turn makes portrait footage (720x1280, 1080x1920) taller than
// any MPEG-2 picture, though it is stored at a size that fits: it is scaled
// to fit, its shape kept, rather than refused for the turn alone. (Pictures
// stored larger than that are refused by the encoder as they always were.)
void FitTurned(StreamInfo* s, const AVCodecParameters* par) {
  s->fitted = false;
  if (!s->transpose || par->width > kLargestWidth || par->height > kLargestHeight) return;
  if (s->width <= kLargestWidth && s->height <= kLargestHeight) return;
  const double scale = std::min(static_cast<double>(kLargestWidth) / s->width,
                                static_cast<double>(kLargestHeight) / s->height);
  s->width = std::max(2, static_cast<int>(std::lround(s->width * scale / 2)) * 2);
  s->height = std::max(2, static_cast<int>(std::lround(s->height * scale / 2)) * 2);
  s->fitted = true;
}

// "turned 90° clockwise": what the turn does to the picture, in words.
const char* TurnWords(const StreamInfo* s) {
  if (!s->transpose) return s->flip_x && s->flip_y ? "turned 180°" : s->flip_x ? "mirrored left to right" : "mirrored top to bottom";
  if (s->flip_x != s->flip_y) return s->flip_x ? "turned 90° clockwise" : "turned 90° counter-clockwise";
  return s->flip_x ? "mirrored left to right and turned 90° clockwise" : "mirrored left to right and turned 90° counter-clockwise";
}

// Copies one plane of `bytes`-byte elements turned: shown element (X, Y) of
// the `width` x `height` destination is decoded element (x, y) as StreamInfo
// says. In tiles, so a quarter turn reads the source a few cache lines at a time.
void TurnPlane(const StreamInfo* s, const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
               int height, int bytes) {
  constexpr int kTile = 32;
  for (int ty = 0; ty < height; ty += kTile) {
    for (int tx = 0; tx < width; tx += kTile) {
      for (int y = ty; y < std::min(height, ty + kTile); ++y) {
        uint8_t* out = dst + static_cast<ptrdiff_t>(y) * dst_stride;
        const int v = s->flip_y ? height - 1 - y : y;
        for (int x = tx; x < std::min(width, tx + kTile); ++x) {
          const int u = s->flip_x ? width - 1 - x : x;
          const int sx = s->transpose ? v : u, sy = s->transpose ? u : v;
          const uint8_t* in = src + static_cast<ptrdiff_t>(sy) * src_stride + static_cast<ptrdiff_t>(sx) * bytes;
          switch (bytes) {
            case 1: out[x] = *in; break;
            case 2: std::memcpy(out + 2 * x, in, 2); break;
            default: std::memcpy(out + static_cast<ptrdiff_t>(x) * bytes, in, static_cast<size_t>(bytes)); break;
          }
        }
      }
    }
  }
}

void BuildVideoTypes(StreamInfo* s, AVFormatContext* fmt, AVStream* st) {
  const int w = s->width, h = s->height;
  s->rate_q = ConstantRate(fmt, st);
  s->frame_time = av_rescale(10000000, s->rate_q.den, s->rate_q.num);
  if (s->frame_time <= 0) s->frame_time = 400000;
  const int64_t image = int64_t{w} * h * 2;

  // FFmpeg names the field shown first with the first letter: its own tools
  // write "tb" for top-field-first pictures coded as one frame (and "bt" for
  // bottom first), as the pictures themselves show when decoded.
  DWORD interlace = 0;
  switch (s->par->field_order) {
    case AV_FIELD_TT:
    case AV_FIELD_TB:
      interlace = AMINTERLACE_IsInterlaced | AMINTERLACE_Field1First;
      break;
    case AV_FIELD_BB:
    case AV_FIELD_BT:
      interlace = AMINTERLACE_IsInterlaced;
      break;
    default:
      break;
  }
  // A quarter turn makes the fields columns: the pictures are progressive.
  // Turned upside down, an even number of rows puts each field on the
  // other's rows: the field shown first is then the bottom one.
  if (s->transpose) interlace = 0;
  else if (interlace && s->flip_y && s->height % 2 == 0) interlace ^= AMINTERLACE_Field1First;
  s->interlaced = interlace != 0;
  DWORD aspect_x = 0, aspect_y = 0;
  AVRational sar = av_guess_sample_aspect_ratio(fmt, st, nullptr);
  if (s->transpose) std::swap(sar.num, sar.den);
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

// Speaker bits that FFmpeg's native channel order and WAVEFORMATEXTENSIBLE
// share: front left (bit 0) to top back right (bit 17), in the same order.
constexpr uint64_t kWaveSpeakers = 0x3FFFF;

// 16-bit PCM; more than two channels whose speakers are known name them
// (WAVEFORMATEXTENSIBLE), as Windows gives such sound: by their count alone
// an encoder would have to guess which channel feeds which speaker.
CMediaType PcmType(int rate, int channels, uint64_t speakers) {
  WAVEFORMATEXTENSIBLE ext{};
  WAVEFORMATEX& wfx = ext.Format;
  wfx.wFormatTag = WAVE_FORMAT_PCM;
  wfx.nChannels = static_cast<WORD>(channels);
  wfx.nSamplesPerSec = static_cast<DWORD>(rate);
  wfx.nBlockAlign = static_cast<WORD>(channels * 2);
  wfx.nAvgBytesPerSec = wfx.nSamplesPerSec * wfx.nBlockAlign;
  wfx.wBitsPerSample = 16;
  wfx.cbSize = 0;
  const bool named = channels > 2 && speakers != 0 && (speakers & ~kWaveSpeakers) == 0 &&
                     av_popcount64(speakers) == channels;
  if (named) {
    wfx.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wfx.cbSize = sizeof ext - sizeof wfx;
    ext.Samples.wValidBitsPerSample = 16;
    ext.dwChannelMask = static_cast<DWORD>(speakers);
    ext.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  }
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Audio);
  mt.SetSubtype(&MEDIASUBTYPE_PCM);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  mt.SetSampleSize(wfx.nBlockAlign);
  mt.SetTemporalCompression(FALSE);
  mt.SetFormat(reinterpret_cast<const BYTE*>(&ext), named ? sizeof ext : sizeof wfx);
  return mt;
}

// The speakers a PCM type names; 0 for a plain WAVEFORMATEX.
uint64_t SpeakersOf(const CMediaType& mt) {
  const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(mt.Format());
  if (!wfx || wfx->wFormatTag != WAVE_FORMAT_EXTENSIBLE || mt.FormatLength() < sizeof(WAVEFORMATEXTENSIBLE)) return 0;
  return reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(wfx)->dwChannelMask;
}

// The speakers of a stream's channels in FFmpeg's native order (the order
// they are decoded in, or the usual one for their count when the file gives
// none); 0 when they are not known.
uint64_t StreamSpeakers(const AVChannelLayout& layout) {
  if (layout.order == AV_CHANNEL_ORDER_NATIVE) return layout.u.mask;
  if (layout.order != AV_CHANNEL_ORDER_UNSPEC) return 0;
  AVChannelLayout guess{};
  av_channel_layout_default(&guess, layout.nb_channels);
  const uint64_t speakers = guess.order == AV_CHANNEL_ORDER_NATIVE ? guess.u.mask : 0;
  av_channel_layout_uninit(&guess);
  return speakers;
}

// The layout of broadcast sound nearest to `speakers`: up to three front
// channels, one surround or a pair of them, and an LFE only beside a centre or
// a surround (MPEG audio carries it in the channels beyond the stereo pair,
// so there is none in 2.1). What else the source has is mixed into these:
// 6.0's back centre into its side pair, 7.1's side pair into the back one,
// 2.1's LFE left out as a standard downmix does.
uint64_t BroadcastSpeakers(uint64_t speakers) {
  uint64_t kept = speakers & AV_CH_FRONT_CENTER;
  if (speakers & (AV_CH_FRONT_LEFT | AV_CH_FRONT_RIGHT | AV_CH_FRONT_LEFT_OF_CENTER | AV_CH_FRONT_RIGHT_OF_CENTER |
                  AV_CH_WIDE_LEFT | AV_CH_WIDE_RIGHT) ||
      !kept)
    kept |= AV_CH_FRONT_LEFT | AV_CH_FRONT_RIGHT;
  if (speakers & (AV_CH_BACK_LEFT | AV_CH_BACK_RIGHT)) kept |= AV_CH_BACK_LEFT | AV_CH_BACK_RIGHT;
  else if (speakers & (AV_CH_SIDE_LEFT | AV_CH_SIDE_RIGHT)) kept |= AV_CH_SIDE_LEFT | AV_CH_SIDE_RIGHT;
  else if (speakers & AV_CH_BACK_CENTER) kept |= AV_CH_BACK_CENTER;
  if ((speakers & AV_CH_LOW_FREQUENCY) && (kept & ~(AV_CH_FRONT_LEFT | AV_CH_FRONT_RIGHT)))
    kept |= AV_CH_LOW_FREQUENCY;
  return kept;
}

// "5.0(side)", "6 channels": a layout as FFmpeg names it.
std::string LayoutName(const AVChannelLayout& layout) {
  char name[64] = "";
  if (av_channel_layout_describe(&layout, name, sizeof name) < 0)
    std::snprintf(name, sizeof name, "%d channels", layout.nb_channels);
  return name;
}

// Whether the stream's channels have no known arrangement: no layout in the
// file and none usual for their count (9, 12, 25 channels ...).
bool Unordered(const AVChannelLayout& layout) {
  if (layout.order != AV_CHANNEL_ORDER_UNSPEC || layout.nb_channels <= 2) return false;
  AVChannelLayout guess{};
  av_channel_layout_default(&guess, layout.nb_channels);
  const bool unordered = guess.order == AV_CHANNEL_ORDER_UNSPEC;
  av_channel_layout_uninit(&guess);
  return unordered;
}

// The stream's own rate and channels (with their speakers) first; then what
// an MPEG audio encoder can take, converted by libswresample: 48 or 44.1 kHz
// (the one the native rate divides into, when it is neither), the broadcast
// layout nearest the stream's (at most 5.1), and stereo. Channels of no
// known arrangement are only offered mixed to stereo: which of them would be
// centre or surround is not known.
void BuildAudioType(StreamInfo* s) {
  s->type_count = 0;
  const auto add = [s](int rate, int channels, uint64_t speakers) {
    const CMediaType mt = PcmType(rate, channels, speakers);
    for (int i = 0; i < s->type_count; ++i)
      if (s->types[i] == mt) return;
    if (s->type_count < static_cast<int>(std::size(s->types))) s->types[s->type_count++] = mt;
  };
  // Speakers that WAVEFORMATEXTENSIBLE cannot name (wide, top side, a second
  // LFE ...) are not offered by their count alone, which would put them in
  // other speakers' places: only their broadcast mix is.
  if (s->channels <= 2 || (s->speakers & ~kWaveSpeakers) == 0) add(s->rate, s->channels, s->speakers);
  const bool common = s->rate == 48000 || s->rate == 44100;
  const int first = common ? s->rate : s->rate % 11025 == 0 ? 44100 : 48000;
  const int second = first == 48000 ? 44100 : 48000;
  int most = Unordered(s->par->ch_layout) ? 2 : std::min(s->channels, 6);
  uint64_t most_speakers = 0;
  if (s->channels > 2 && s->speakers) {
    most_speakers = BroadcastSpeakers(s->speakers);
    most = av_popcount64(most_speakers);
  }
  add(first, most, most_speakers);
  add(first, 2, 0);
  add(second, most, most_speakers);
  add(second, 2, 0);
}

// What a pin did about data it could not decode.
enum class DamageEffect {
  Silence,   // a hole in the sound filled with silence
  Overlap,   // sound that overlapped the sound before, cut
  Flawed,    // pictures decoded with errors (concealed)
  Repeated,  // pictures repeated in place of lost ones
  Dropped,   // pictures that came too late for their place
};

class SourcePin : public CBaseOutputPin, public MediaTimeSeeking, private DamageLog {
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
      want_count = 4;  // two wait in the delivery queue
      want_size = static_cast<LONG>(int64_t{info_->width} * info_->height * 2);
    } else {
      // About 50 ms per sample, in whole sample frames.
      const LONG block = OutChannels() * 2;
      want_size = std::max<LONG>(4096 / block, OutRate() / 20) * block;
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

  // The turn is said when the pin is first connected, before anything runs:
  // an upright picture too tall for the encoder fails the run at its start,
  // and the note then tells why a picture that was wide became tall.
  HRESULT CompleteConnect(IPin* receive_pin) override {
    const HRESULT hr = CBaseOutputPin::CompleteConnect(receive_pin);
    if (SUCCEEDED(hr) && info_->video && Turned(info_) && !turn_told_) {
      char note[256];
      std::snprintf(note, sizeof note, "The source's pictures are shown %s (its display matrix says so): they are "
                    "turned upright, %dx%d%s",
                    TurnWords(info_), info_->width, info_->height,
                    info_->fitted ? ", scaled to fit the largest MPEG-2 picture (1920x1152)" : "");
      turn_told_ = SUCCEEDED(m_pFilter->NotifyNote(note));
    }
    return hr;
  }

  // Pause from Stopped: the allocator is committed and the push thread starts.
  HRESULT Active() override {
    HRESULT hr = CBaseOutputPin::Active();
    if (FAILED(hr)) return hr;
    StopThread();
    if (info_->video && !info_->fitted && info_->src_width != info_->width) {
      char note[160];
      std::snprintf(note, sizeof note,
                    "The source's pictures are %dx%d: YUY2 carries an even width only, so their last column is left "
                    "out and %dx%d is encoded",
                    info_->src_width, info_->height, info_->width, info_->height);
      m_pFilter->NotifyNote(note);
    }
    if (!info_->video) NoteMix();
    stop_ = false;
    position_ = 0;
    queue_.clear();
    queue_result_ = S_OK;
    try {
      // Pictures are handed on by a thread of their own, so decoding and
      // converting the next picture overlap with coding this one downstream.
      if (info_->video) delivery_ = std::thread([this] { DeliveryLoop(); });
      thread_ = std::thread([this] { Push(); });
    } catch (...) {
      stop_ = true;
      queue_cv_.notify_all();
      StopThread();
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }
  // Stop: decommitting wakes a thread blocked for a buffer; downstream filters
  // are already stopped, so a blocked delivery returns too.
  HRESULT Inactive() override {
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);  // no waiter misses the stop
      stop_ = true;
    }
    queue_cv_.notify_all();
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
  // The rate and channel count of the connected audio type.
  const WAVEFORMATEX* OutFormat() const { return reinterpret_cast<const WAVEFORMATEX*>(m_mt.Format()); }
  int OutRate() const { return OutFormat() ? static_cast<int>(OutFormat()->nSamplesPerSec) : info_->rate; }
  int OutChannels() const { return OutFormat() ? OutFormat()->nChannels : info_->channels; }
  void StopThread() {
    if (thread_.joinable()) thread_.join();
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      queue_.push_back(nullptr);  // wakes the delivery thread to end
    }
    queue_cv_.notify_all();
    if (delivery_.joinable()) delivery_.join();
    for (IMediaSample* sample : queue_)
      if (sample) sample->Release();
    queue_.clear();
  }
  // Video: Send queues, DeliveryLoop delivers in order; a null entry ends
  // the stream (end of stream delivered unless stopping).
  HRESULT Queue(IMediaSample* sample);
  void DeliveryLoop();
  void EndStream();
  // Says so when the connected type carries the sound in other speakers
  // than the stream's own.
  void NoteMix();
  void Push();
  HRESULT DeliverVideo(AVFrame* frame);
  HRESULT DeliverPicture(AVFrame* frame, int64_t slot);
  // The picture turned as the stream's display matrix asks, or null when it
  // cannot be.
  AVFrame* Upright(const AVFrame* frame);
  HRESULT DeliverAudio(AVFrame* frame);
  HRESULT SetUpConverter(const AVFrame* frame);
  HRESULT Convert(const uint8_t* const* planes, int samples);
  HRESULT DeliverSilence(const AVFrame* like, int64_t samples);
  HRESULT DeliverPcm(const uint8_t* data, int64_t bytes);
  // DamageLog: the decoder or the reader met damaged data. Which output it
  // touched is told by what the pin does about it (Mark), not by when the
  // complaint came: frame threads complain pictures after the one read.
  void Note() override { complained_ = true; }
  // Records what the pin did about missing or damaged data over [start, stop)
  // of source time, joining what touches the stretch before.
  void Mark(DamageEffect effect, REFERENCE_TIME start, REFERENCE_TIME stop, int64_t pictures = 0);
  // What this run of the pin did about missing or damaged data, in words
  // ("" for nothing), and whether it met damage itself.
  std::string DamageReport(bool read_failed) const;
  bool MetDamage(bool read_failed) const;
  // Whether the stream ended more than kEarlyEnd before what the file
  // declares, with a sign of damage.
  bool CutShort(bool read_failed) const;
  // The frames the container lists for the stream that were never read (a
  // sample table pointing past the data): lost, though the reader said nothing.
  int64_t UnreadListed() const { return std::max<int64_t>(0, listed_ - packets_); }
  // What a packet counts against the frames the container lists: AVI and
  // MOV list uncompressed sound by its sample frames, many in one packet.
  int64_t ListedFramesIn(const AVPacket* packet) const {
    if (!reading_ || info_->video) return 1;
    const int bits = av_get_bits_per_sample(reading_->codecpar->codec_id);
    const int channels = reading_->codecpar->ch_layout.nb_channels;
    if (bits <= 0 || channels <= 0) return 1;
    return packet->size * int64_t{8} / (int64_t{bits} * channels);
  }
  // Whether the container's index lists a packet of the stream in
  // [start, stop) of source time.
  bool ListsPacketsIn(REFERENCE_TIME start, REFERENCE_TIME stop) const {
    if (!reading_ || stop <= start) return false;
    const int64_t from = av_rescale_q(start, kHundredNs, info_->time_base) + info_->origin;
    const int64_t to = av_rescale_q(stop, kHundredNs, info_->time_base) + info_->origin;
    const AVIndexEntry* e = avformat_index_get_entry_from_timestamp(reading_, from, AVSEEK_FLAG_ANY);
    return e && e->timestamp >= from && e->timestamp < to;
  }
  // Whether a picture's packet was read, and given to the decoder, with a
  // time in [start, stop): where the output repeats a picture in its place,
  // it gave nothing (a decoder may drop data it finds no picture in without
  // a word). Times before `stop` are forgotten: the output has passed them.
  bool ReadPacketsIn(REFERENCE_TIME start, REFERENCE_TIME stop) {
    bool read = false;
    for (const REFERENCE_TIME t : read_times_) read = read || (t >= start && t < stop);
    read_times_.erase(std::remove_if(read_times_.begin(), read_times_.end(), [&](REFERENCE_TIME t) { return t < stop; }),
                      read_times_.end());
    return read;
  }
  HRESULT Send(IMediaSample* sample, REFERENCE_TIME start, REFERENCE_TIME stop);
  // A failure of the pin's own work (not a refusal downstream, which is the
  // refusing filter's to report), kept to end the run with.
  HRESULT Own(HRESULT hr) {
    if (FAILED(hr) && own_error_ == S_OK) own_error_ = hr;
    return hr;
  }

  StreamInfo* info_;
  const std::string path_;
  bool turn_told_ = false;
  std::thread thread_;
  std::thread delivery_;
  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<IMediaSample*> queue_;
  HRESULT queue_result_ = S_OK;  // the first refused delivery
  bool end_queued_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<LONGLONG> position_{0};
  LONG sample_bytes_ = 0;
  HRESULT own_error_ = S_OK;  // push thread
  // Push-thread state.
  SwsContext* sws_ = nullptr;
  SwrContext* swr_ = nullptr;
  bool first_ = true;
  bool slotted_ = false;      // next_slot_ holds the grid position of the next picture
  int64_t next_slot_ = 0;     // in pictures of the constant rate since the file's start
  AVFrame* last_ = nullptr;   // the picture delivered last, for repeats
  AVFrame* turned_ = nullptr;  // the picture as shown, when the stream is turned
  AVFrame* plain_ = nullptr;   // one whose planes cannot be turned as they are, in 4:4:4
  SwsContext* plain_sws_ = nullptr;
  REFERENCE_TIME audio_base_ = 0;
  int64_t audio_frames_ = 0;  // output sample frames delivered since audio_base_
  bool audio_based_ = false;
  std::vector<uint8_t> pcm_;
  // Damage met in this run: whether anything complained (any thread), and
  // what the push thread did about it, in order of source time.
  std::atomic<bool> complained_{false};
  struct Effect {
    DamageEffect kind;
    REFERENCE_TIME start, stop;
    int64_t pictures;
  };
  std::vector<Effect> effects_;
  bool error_flags_final_ = true;    // the frame's error flags are its picture's final ones
  int64_t decoded_ = 0;              // frames the decoder gave
  int64_t packets_ = 0;              // packets of the pin's stream read (uncompressed sound: sample frames)
  int64_t listed_ = 0;               // frames the container lists for it (0: it does not say)
  std::vector<REFERENCE_TIME> read_times_;  // video: of packets read whose time the output has not passed
  AVStream* reading_ = nullptr;      // the stream, while the push thread reads it
  REFERENCE_TIME delivered_end_ = 0;  // end of the last sample sent
};

// The file's video, audio and subtitle tracks, offered on a pin or not, as
// IAMStreamSelect tells them.
struct Track {
  DWORD group = 0;  // 0 video, 1 audio, 2 subtitles
  std::string name;
  bool marked_default = false;
  bool empty = false;        // holds no frame at all: nothing to offer
  SourcePin* pin = nullptr;  // null when the track is not offered
};

// "audio track 2 (eng)": the kind, its place among the file's tracks of that
// kind, and the language the file gives it.
std::string TrackName(DWORD group, int number, const AVStream* stream) {
  static const char* const kKinds[] = {"video", "audio", "subtitle"};
  std::string name = std::string(kKinds[group]) + " track " + std::to_string(number);
  const AVDictionaryEntry* language = av_dict_get(stream->metadata, "language", nullptr, 0);
  if (language && language->value[0] && std::strcmp(language->value, "und") != 0)
    name += std::string(" (") + language->value + ")";
  return name;
}

class FileSource : public CBaseFilter, public IAMStreamSelect {
 public:
  FileSource(IUnknown* outer, HRESULT* phr) : CBaseFilter("file source", outer, &lock_, CLSID_HostFileSource, phr) {}

  DECLARE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IAMStreamSelect) return GetInterface(static_cast<IAMStreamSelect*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }

  // IAMStreamSelect: the tracks are fixed once the file is loaded.
  HRESULT STDMETHODCALLTYPE Count(DWORD* streams) override {
    if (!streams) return E_POINTER;
    *streams = static_cast<DWORD>(tracks_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Info(LONG index, AM_MEDIA_TYPE** mt, DWORD* flags, LCID* lcid, DWORD* group, WCHAR** name,
                                 IUnknown** object, IUnknown** unk) override {
    if (index < 0 || static_cast<size_t>(index) >= tracks_.size()) return S_FALSE;
    const Track& t = tracks_[static_cast<size_t>(index)];
    if (mt) {
      // A track not offered has no type, but one that holds nothing has its
      // kind alone (no subtype): the caller can tell it from one that cannot
      // be decoded.
      *mt = nullptr;
      CMediaType type;
      if (!t.pin && t.empty) {
        type.SetType(t.group == 0 ? &MEDIATYPE_Video : &MEDIATYPE_Audio);
        if (!(*mt = CreateMediaType(&type))) return E_OUTOFMEMORY;
      }
      if (t.pin && t.pin->GetMediaType(0, &type) == S_OK && !(*mt = CreateMediaType(&type))) return E_OUTOFMEMORY;
    }
    if (flags) *flags = t.marked_default ? AMSTREAMSELECTINFO_ENABLED : 0;
    if (lcid) *lcid = 0;
    if (group) *group = t.group;
    if (name) {
      const std::u16string text = vav::win32::Utf8ToUtf16(t.name);
      *name = static_cast<WCHAR*>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
      if (!*name) return E_OUTOFMEMORY;
      std::memcpy(*name, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    }
    if (object) {
      *object = t.pin ? static_cast<IPin*>(t.pin) : nullptr;
      if (*object) (*object)->AddRef();
    }
    if (unk) *unk = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Enable(LONG, DWORD) override { return E_NOTIMPL; }
  ~FileSource() override {
    for (SourcePin* p : pins_) delete p;
    if (copy_fd_ >= 0) ::close(copy_fd_);
    for (StreamInfo* s : streams_) {
      avcodec_parameters_free(&s->par);
      delete s;
    }
  }
  int GetPinCount() override { return static_cast<int>(pins_.size()); }
  CBasePin* GetPin(int n) override { return n >= 0 && n < GetPinCount() ? pins_[n] : nullptr; }

  HRESULT STDMETHODCALLTYPE Pause() override {
    {
      CAutoLock lock(&lock_);
      if (m_State == State_Stopped) {
        std::lock_guard<std::mutex> hold(report_mutex_);
        running_ = 0;
        for (SourcePin* p : pins_) running_ += p->IsConnected() ? 1 : 0;
        unfinished_ = running_;
        any_media_ = false;
        damage_reports_.assign(pins_.size(), std::string());
        damage_met_ = false;
      }
    }
    return CBaseFilter::Pause();
  }

  // A pin's stream has been read to its end; `gave_media` says whether it
  // held anything. A track with no data at all is left out downstream, but
  // a source none of whose streams held anything has nothing to encode:
  // answers true to the last of such pins, which fails the run.
  // The longest duration a stream other than `own` declares (0: none).
  REFERENCE_TIME LongestDurationBeside(const StreamInfo* own) const {
    REFERENCE_TIME longest = 0;
    for (const StreamInfo* s : streams_)
      if (s != own) longest = std::max(longest, s->duration);
    return longest;
  }

  bool StreamEnded(bool gave_media) {
    std::lock_guard<std::mutex> hold(report_mutex_);
    any_media_ = any_media_ || gave_media;
    if (unfinished_ > 0) --unfinished_;
    return unfinished_ == 0 && !any_media_;
  }

  // A pin's push thread has ended; `damaged` says whether it met damaged
  // data, `report` what it did about missing or damaged data ("" for
  // nothing). The last pin to end tells them all on one line, in pin order,
  // so a file gets the same line every run. Without damage in the file,
  // holes filled and pictures repeated are its own timing (a pause in the
  // sound, a variable picture rate), not news; with it, each is what the
  // damage cost, whichever pin's reader complained.
  void PinEnded(const SourcePin* pin, bool damaged, const std::string& report) {
    std::lock_guard<std::mutex> hold(report_mutex_);
    for (size_t i = 0; i < pins_.size() && i < damage_reports_.size(); ++i)
      if (pins_[i] == pin) damage_reports_[i] = report;
    damage_met_ = damage_met_ || damaged;
    if (running_ > 0 && --running_ == 0) {
      std::string told;
      for (size_t i = 0; i < damage_reports_.size(); ++i) {
        if (damage_reports_[i].empty()) continue;
        std::string name = vav::win32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(pins_[i]->Name()));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        told += (told.empty() ? "" : "; ") + name + ": " + damage_reports_[i];
      }
      if (damage_met_ && !told.empty()) std::fprintf(stderr, "The source has damaged stretches (%s)\n", told.c_str());
      else if (damage_met_)
        std::fprintf(stderr, "The source has damaged data; no picture and no sound was lost to it\n");
      damage_reports_.clear();
      damage_met_ = false;
    }
  }

  HRESULT Load(const std::string& path) {
    QuietFFmpeg();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return VFW_E_NOT_FOUND;
    if (g_abort_loads) return E_ABORT;
    HRESULT hr;
    std::string readable = path;
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
      copy_fd_ = CopyUnseekable(path, &hr);
      if (copy_fd_ < 0) return hr;
      readable = "/proc/self/fd/" + std::to_string(copy_fd_);
    }
    // Damage the probe meets is met again, and told, by the pins that read
    // the streams; a file it cannot read at all is our caller's to say.
    QuietScope quiet;
    FormatPtr fmt = OpenFormat(readable, &hr);
    if (!fmt) return hr;
    const int64_t origin = fmt->start_time != AV_NOPTS_VALUE ? fmt->start_time : 0;
    int videos = 0, audios = 0;
    int numbers[3] = {};  // tracks of each group so far
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
      AVStream* stream = fmt->streams[i];
      const AVCodecParameters* par = stream->codecpar;
      const bool video = par->codec_type == AVMEDIA_TYPE_VIDEO;
      const bool audio = par->codec_type == AVMEDIA_TYPE_AUDIO;
      // A cover picture is no track.
      const int group = video && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC) ? 0
                        : audio                                                      ? 1
                        : par->codec_type == AVMEDIA_TYPE_SUBTITLE                    ? 2
                                                                                      : -1;
      if (group >= 0) {
        Track t;
        t.group = static_cast<DWORD>(group);
        t.name = TrackName(t.group, ++numbers[group], stream);
        t.marked_default = (stream->disposition & AV_DISPOSITION_DEFAULT) != 0;
        tracks_.push_back(t);
      }
      if ((!video && !audio) || !avcodec_find_decoder(par->codec_id)) continue;
      if (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) continue;
      // A stream whose frames the probe could not decode has no size or no
      // rate. One the container says holds frames would be missing from the
      // output of a run that calls itself complete; one that holds none (a
      // transport stream lists such streams) is nothing to encode.
      const bool holds_frames = stream->nb_frames > 0;
      if (video && (par->width == 0 || par->height == 0) && holds_frames) return HOST_E_NO_PICTURE;
      if (audio && (par->sample_rate <= 0 || par->ch_layout.nb_channels <= 0) && holds_frames) return HOST_E_NO_SOUND;
      if ((video && (par->width == 0 || par->height == 0)) ||
          (audio && (par->sample_rate <= 0 || par->ch_layout.nb_channels <= 0))) {
        tracks_.back().empty = true;
        continue;
      }
      if (video && (par->width < 2 || par->height < 1 || par->width > kMaxDimension || par->height > kMaxDimension))
        continue;
      if (audio && (par->sample_rate <= 0 || par->ch_layout.nb_channels <= 0 ||
                    par->ch_layout.nb_channels > kMaxChannels))
        continue;
      // Refused before any set-up: leaving the sound out would be a wrong
      // result, and converting it takes the resampler seconds.
      if (audio && par->sample_rate > kMaxSourceSampleRate) return HOST_E_SAMPLE_RATE;
      if (audio && par->sample_rate < kMinSourceSampleRate) return HOST_E_LOW_SAMPLE_RATE;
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
        TakeOrientation(s, stream);
        s->src_width = s->transpose ? par->height : par->width;
        s->width = s->src_width & ~1;  // YUY2 pairs pixels: an odd last column is dropped
        s->height = s->transpose ? par->width : par->height;
        FitTurned(s, par);
        BuildVideoTypes(s, fmt.get(), stream);
        name = videos++ ? u"Video " + vav::win32::Utf8ToUtf16(std::to_string(videos)) : u"Video";
      } else {
        s->rate = par->sample_rate;
        s->channels = par->ch_layout.nb_channels;
        s->speakers = StreamSpeakers(par->ch_layout);
        BuildAudioType(s);
        name = audios++ ? u"Audio " + vav::win32::Utf8ToUtf16(std::to_string(audios)) : u"Audio";
      }
      HRESULT pin_hr = S_OK;
      auto* pin = new (std::nothrow) SourcePin(this, &lock_, &pin_hr, name.c_str(), s, readable);
      if (!pin) return E_OUTOFMEMORY;
      pins_.push_back(pin);
      tracks_.back().pin = pin;
      if (FAILED(pin_hr)) return pin_hr;
    }
    return pins_.empty() ? VFW_E_UNSUPPORTED_STREAM : S_OK;
  }

 private:
  CCritSec lock_;
  std::vector<StreamInfo*> streams_;
  std::vector<SourcePin*> pins_;
  std::vector<Track> tracks_;
  int copy_fd_ = -1;  // the copy of a source that cannot seek, read in its place
  std::mutex report_mutex_;
  int running_ = 0;  // push threads of this run still going
  int unfinished_ = 0;      // pins of this run whose stream is not read to its end
  bool any_media_ = false;  // whether any stream of this run held data
  std::vector<std::string> damage_reports_;  // per pin, this run
  bool damage_met_ = false;
};

void SourcePin::NoteMix() {
  const AVChannelLayout& own = info_->par->ch_layout;
  const uint64_t speakers = SpeakersOf(m_mt);
  // Up to two channels go as they are when their count is kept (a plain
  // type names no speakers), and so does sound whose speakers are not known.
  if (OutChannels() == info_->channels &&
      (info_->channels <= 2 || !info_->speakers || speakers == info_->speakers))
    return;
  AVChannelLayout connected{};
  if (speakers) av_channel_layout_from_mask(&connected, speakers);
  else av_channel_layout_default(&connected, OutChannels());
  AVChannelLayout source{};
  if (info_->speakers) av_channel_layout_from_mask(&source, info_->speakers);
  else av_channel_layout_copy(&source, &own);
  std::string note = "The source's sound is " + LayoutName(source) + ": the encoder takes it mixed to " +
                     LayoutName(connected);
  if (av_channel_layout_index_from_channel(&source, AV_CHAN_LOW_FREQUENCY) >= 0 &&
      av_channel_layout_index_from_channel(&connected, AV_CHAN_LOW_FREQUENCY) < 0)
    note += ", without its LFE channel (as a standard downmix)";
  m_pFilter->NotifyNote(note);
  av_channel_layout_uninit(&source);
  av_channel_layout_uninit(&connected);
}

void SourcePin::Mark(DamageEffect effect, REFERENCE_TIME start, REFERENCE_TIME stop, int64_t pictures) {
  for (auto it = effects_.rbegin(); it != effects_.rend(); ++it) {
    if (it->kind != effect) continue;
    if (start <= it->stop && stop >= it->start) {
      it->start = std::min(it->start, start);
      it->stop = std::max(it->stop, stop);
      it->pictures += pictures;
      return;
    }
    break;
  }
  effects_.push_back({effect, start, stop, pictures});
}

// A damaged time can make one stream claim far more than the file holds
// (hours of sound beside 3 s of pictures): no stream is said to end early
// once it reaches what another stream of the file declares.
REFERENCE_TIME DeclaredEnd(const StreamInfo* info, const FileSource* source) {
  REFERENCE_TIME declared = info->duration;
  if (const REFERENCE_TIME others = source->LongestDurationBeside(info); others > 0)
    declared = std::min(declared, others);
  return declared;
}

bool SourcePin::CutShort(bool read_failed) const {
  const REFERENCE_TIME declared = DeclaredEnd(info_, static_cast<FileSource*>(m_pFilter));
  return (read_failed || complained_ || UnreadListed() > 0) && declared > 0 && delivered_end_ + kEarlyEnd < declared;
}

std::string SourcePin::DamageReport(bool read_failed) const {
  const REFERENCE_TIME declared = DeclaredEnd(info_, static_cast<FileSource*>(m_pFilter));
  const bool cut_short = CutShort(read_failed);
  std::string text;
  const auto range = [&](const Effect& e) {
    char r[64];
    std::snprintf(r, sizeof r, "%.2f-%.2f s", e.start / 1e7, e.stop / 1e7);
    return std::string(r);
  };
  for (const DamageEffect kind : {DamageEffect::Silence, DamageEffect::Overlap, DamageEffect::Flawed,
                                  DamageEffect::Repeated, DamageEffect::Dropped}) {
    // A long list is cut: the first stretches tell where, the count how many.
    constexpr int kListed = 8;
    std::string spans;
    int64_t pictures = 0;
    int count = 0;
    for (const Effect& e : effects_) {
      if (e.kind != kind) continue;
      if (++count <= kListed) spans += (spans.empty() ? "" : ", ") + range(e);
      pictures += e.pictures;
    }
    if (count > kListed) spans += " and " + std::to_string(count - kListed) + " stretches more";
    if (spans.empty()) continue;
    const std::string many = std::to_string(pictures) + (pictures == 1 ? " picture" : " pictures");
    std::string what;
    switch (kind) {
      case DamageEffect::Silence: what = "filled with silence at "; break;
      case DamageEffect::Overlap: what = "overlapping sound cut at "; break;
      case DamageEffect::Flawed: what = many + " decoded with errors at "; break;
      case DamageEffect::Repeated: what = many + " repeated for lost ones at "; break;
      case DamageEffect::Dropped: what = many + " too late for their place left out at "; break;
    }
    text += (text.empty() ? "" : ", ") + what + spans;
  }
  if (const int64_t unread = UnreadListed(); unread > 0) {
    char part[96];
    std::snprintf(part, sizeof part, "%lld of the %lld frames the file lists could not be read",
                  static_cast<long long>(unread), static_cast<long long>(listed_));
    text += (text.empty() ? "" : ", ") + std::string(part);
  }
  if (cut_short) {
    char part[96];
    std::snprintf(part, sizeof part, "ends at %.2f s of the %.2f s the file gives", delivered_end_ / 1e7,
                  declared / 1e7);
    text += (text.empty() ? "" : ", ") + std::string(part);
  }
  return text;
}

bool SourcePin::MetDamage(bool read_failed) const {
  return complained_ || read_failed || (UnreadListed() > 0 && CutShort(read_failed)) ||
         std::any_of(effects_.begin(), effects_.end(), [](const Effect& e) { return e.kind == DamageEffect::Flawed; });
}

void SourcePin::Push() {
  complained_ = false;
  effects_.clear();
  decoded_ = 0;
  packets_ = 0;
  listed_ = 0;
  read_times_.clear();
  delivered_end_ = 0;
  own_error_ = S_OK;
  HRESULT hr = S_OK;
  // What a probe decodes of every stream is read again by the pins that own
  // them; its complaints are theirs to make.
  t_damage_log = this;
  FormatPtr fmt;
  {
    QuietScope quiet;
    fmt = OpenFormat(path_, &hr, info_->index, info_->par);
  }
  if (fmt) fmt->opaque = static_cast<DamageLog*>(this);
  reading_ = fmt && static_cast<unsigned>(info_->index) < fmt->nb_streams ? fmt->streams[info_->index] : nullptr;
  // Declared before the decoder: it leaves the registry after the decoder's
  // workers are joined.
  PooledScope pooled;
  AVCodecContext* dec = nullptr;
  std::string report;  // what the pin did about damage, once it read to the end
  bool damaged = false;
  const AVCodec* codec = avcodec_find_decoder(info_->par->codec_id);
  if (fmt && codec) {
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
      if (static_cast<int>(i) != info_->index) fmt->streams[i]->discard = AVDISCARD_ALL;
    dec = avcodec_alloc_context3(codec);
    if (dec && avcodec_parameters_to_context(dec, info_->par) >= 0) {
      dec->pkt_timebase = info_->time_base;
      dec->opaque = static_cast<DamageLog*>(this);
      // Decoding on one thread would hold back every filter downstream; on
      // every processor it would take them from a video encoder that codes
      // each picture on all of them and waits for its slowest band. Half the
      // processors decode ahead of it with room to spare.
      dec->thread_count = info_->video ? VideoDecoderThreads() : 0;
      dec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
      if (avcodec_open2(dec, codec, nullptr) < 0) avcodec_free_context(&dec);
      else if (dec->active_thread_type != 0) pooled.Add(this);
    } else {
      avcodec_free_context(&dec);
    }
  }
  first_ = true;
  slotted_ = false;
  next_slot_ = 0;
  audio_frames_ = 0;
  audio_based_ = false;
  if (!dec) {
    // The file went away or changed since it was opened; or it is there and
    // its decoder refuses the stream's configuration, which leaves nothing
    // to decode from it.
    const HRESULT cause = !fmt ? VFW_E_INVALID_FILE_FORMAT : info_->video ? HOST_E_NO_PICTURE : HOST_E_NO_SOUND;
    m_pFilter->NotifyEvent(EC_ERRORABORT, cause, 0);
  } else {
    // The segment is the whole file from its start: sample times are source
    // times, and a filter that times its output from its first input (the
    // audio encoder) takes that first time as its base.
    DeliverNewSegment(0, info_->duration, 1.0);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    bool read_failed = false;
    bool input_done = false, output_done = false;
    while (packet && frame && !stop_ && hr == S_OK && !output_done) {
      if (!input_done) {
        if (const int r = av_read_frame(fmt.get(), packet); r < 0) {
          input_done = true;
          // A file that ends inside its data has lost what followed.
          read_failed = r != AVERROR_EOF || (fmt->pb && fmt->pb->error < 0);
          listed_ = reading_ ? std::max<int64_t>(0, reading_->nb_frames) : 0;
          avcodec_send_packet(dec, nullptr);
        } else {
          // A damaged packet is skipped; the decoder resynchronises. A
          // decoder may refuse one without a word.
          if (packet->stream_index == info_->index) {
            packets_ += ListedFramesIn(packet);
            const int64_t when = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            if (info_->video && when != AV_NOPTS_VALUE)
              read_times_.push_back(av_rescale_q(when - info_->origin, info_->time_base, kHundredNs));
            if (avcodec_send_packet(dec, packet) < 0) complained_ = true;
          }
          av_packet_unref(packet);
        }
      }
      for (;;) {
        const int r = avcodec_receive_frame(dec, frame);
        if (r == AVERROR(EAGAIN)) break;
        if (r < 0) {
          if (r != AVERROR_EOF) complained_ = true;
          if (input_done) output_done = true;
          break;
        }
        ++decoded_;
        // A frame thread hands on a picture decoded before its own (held
        // back for reordering) with the error flags it had when this thread
        // took it, which may be before that picture was concealed.
        error_flags_final_ = !(dec->active_thread_type & FF_THREAD_FRAME) || dec->has_b_frames == 0;
        hr = info_->video ? DeliverVideo(frame) : DeliverAudio(frame);
        av_frame_unref(frame);
        if (hr != S_OK || stop_) break;
      }
    }
    if (hr == S_OK && !stop_ && swr_) {
      // What the converter still holds.
      const int64_t frames = swr_get_out_samples(swr_, 0);
      if (frames > 0) {
        pcm_.resize(static_cast<size_t>(frames) * OutChannels() * 2);
        uint8_t* out[1] = {pcm_.data()};
        const int got = swr_convert(swr_, out, static_cast<int>(frames), nullptr, 0);
        if (got > 0) hr = DeliverPcm(pcm_.data(), int64_t{got} * OutChannels() * 2);
      }
    }
    // A stream with data that gave nothing would leave the output without
    // it, and the run would call itself complete. One that holds no data at
    // all is an empty track, left out like any other track that is not
    // encoded, unless the whole source holds nothing.
    if (hr == S_OK && !stop_ && output_done) {
      // A stream the container counts frames of, or indexes, held data
      // even when none of it could be read (a broken sample table).
      const bool listed = listed_ > 0 || (reading_ && avformat_index_get_entries_count(reading_) > 0);
      const bool empty = packets_ == 0 && !read_failed && !listed;
      const bool nothing_at_all = static_cast<FileSource*>(m_pFilter)->StreamEnded(decoded_ > 0);
      if (decoded_ == 0 && (!empty || nothing_at_all)) Own(info_->video ? HOST_E_NO_PICTURE : HOST_E_NO_SOUND);
    }
    if (output_done && !stop_ && SUCCEEDED(own_error_)) {
      report = DamageReport(read_failed);
      damaged = MetDamage(read_failed);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&dec);
  }
  reading_ = nullptr;
  av_frame_free(&last_);
  av_frame_free(&turned_);
  av_frame_free(&plain_);
  sws_freeContext(plain_sws_);
  plain_sws_ = nullptr;
  sws_freeContext(sws_);
  sws_ = nullptr;
  swr_free(&swr_);
  t_damage_log = nullptr;
  // A stream that ends in error ends the run: a file without it would be
  // reported as a success. (A refusal downstream, also the one of a filter
  // stopped before this one, is not this pin's error.)
  if (FAILED(own_error_) && !stop_) m_pFilter->NotifyEvent(EC_ERRORABORT, own_error_, 0);
  static_cast<FileSource*>(m_pFilter)->PinEnded(this, damaged, report);
  // Downstream learns that nothing more comes, also after it refused a sample.
  EndStream();
}

void SourcePin::EndStream() {
  if (!info_->video) {
    if (!stop_) DeliverEndOfStream();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    end_queued_ = true;
    queue_.push_back(nullptr);
  }
  queue_cv_.notify_all();
}

HRESULT SourcePin::Queue(IMediaSample* sample) {
  std::unique_lock<std::mutex> lock(queue_mutex_);
  queue_cv_.wait(lock, [&] { return queue_.size() < 2 || stop_ || queue_result_ != S_OK; });
  if (stop_ || queue_result_ != S_OK) {
    sample->Release();
    return stop_ ? S_FALSE : queue_result_;
  }
  queue_.push_back(sample);
  queue_cv_.notify_all();
  return S_OK;
}

void SourcePin::DeliveryLoop() {
  for (;;) {
    IMediaSample* sample;
    {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      queue_cv_.wait(lock, [&] { return !queue_.empty(); });
      sample = queue_.front();
      queue_.pop_front();
      queue_cv_.notify_all();
    }
    if (!sample) break;
    REFERENCE_TIME start = 0, stop = 0;
    sample->GetTime(&start, &stop);
    const HRESULT hr = stop_ ? S_FALSE : Deliver(sample);
    if (hr == S_OK) position_ = start;
    sample->Release();
    if (hr != S_OK) {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      if (queue_result_ == S_OK) queue_result_ = hr;
      queue_cv_.notify_all();
    }
  }
  bool end = false;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    end = end_queued_;
    end_queued_ = false;
  }
  if (end && !stop_) DeliverEndOfStream();
}

HRESULT SourcePin::Send(IMediaSample* sample, REFERENCE_TIME start, REFERENCE_TIME stop) {
  delivered_end_ = std::max(delivered_end_, stop);
  sample->SetTime(&start, &stop);
  sample->SetSyncPoint(TRUE);
  if (first_) {
    sample->SetDiscontinuity(TRUE);
    first_ = false;
  }
  if (info_->video) return Queue(sample);
  position_ = start;
  const HRESULT hr = Deliver(sample);
  sample->Release();
  return hr;
}

// Pictures leave at a constant rate on a grid from the file's start: each
// goes to the grid position nearest its time; a gap is filled by repeating
// pictures, and a picture more than one position late is dropped (as
// ffmpeg's constant-rate output does). A gap of more than a minute is a
// break in the file's times, not a still picture: the grid moves on instead.
HRESULT SourcePin::DeliverVideo(AVFrame* frame) {
  const AVRational rate = info_->rate_q;
  int64_t slot = next_slot_;
  const int64_t pts = frame->best_effort_timestamp;
  if (pts != AV_NOPTS_VALUE) {
    const REFERENCE_TIME t = av_rescale_q(pts - info_->origin, info_->time_base, kHundredNs);
    slot = av_rescale_rnd(t, rate.num, int64_t{10000000} * rate.den,
                          static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
  }
  const int64_t max_gap = av_rescale(60, rate.num, rate.den);
  if (!slotted_ || slot - next_slot_ > max_gap) {
    next_slot_ = slot;
    slotted_ = true;
  }
  const auto slot_time = [&](int64_t n) { return av_rescale(n, int64_t{10000000} * rate.den, rate.num); };
  HRESULT hr = S_OK;
  if (last_) {
    if (slot < next_slot_ - 1) {
      // More than a picture late: dropped; it stands for the next repeat.
      Mark(DamageEffect::Dropped, slot_time(slot), slot_time(slot + 1), 1);
      av_frame_unref(last_);
      return av_frame_ref(last_, frame) < 0 ? E_OUTOFMEMORY : S_OK;
    }
    if (slot > next_slot_) Mark(DamageEffect::Repeated, slot_time(next_slot_), slot_time(slot), slot - next_slot_);
    // The times that round to the positions repeated.
    const REFERENCE_TIME half = slot_time(1) / 2;
    if (ReadPacketsIn(slot_time(next_slot_) - half, slot_time(slot) - half)) complained_ = true;
    // The picture before fills a gap but for its last position, which this
    // one takes besides its own (ffmpeg rounds the same way).
    while (hr == S_OK && next_slot_ < slot - 1 && !stop_) hr = DeliverPicture(last_, next_slot_++);
    if (hr != S_OK) return hr;
  } else if (!(last_ = av_frame_alloc())) {
    return Own(E_OUTOFMEMORY);
  }
  // A picture the decoder could only conceal. Where its error flags may
  // have been taken before it was concealed, they come or not run by run:
  // then only a picture marked corrupt as it is chosen for output counts.
  if ((frame->flags & AV_FRAME_FLAG_CORRUPT) || (error_flags_final_ && frame->decode_error_flags))
    Mark(DamageEffect::Flawed, slot_time(next_slot_), slot_time(std::max(slot, next_slot_) + 1), 1);
  do {
    hr = DeliverPicture(frame, next_slot_++);
  } while (hr == S_OK && next_slot_ <= slot && !stop_);
  av_frame_unref(last_);
  if (av_frame_ref(last_, frame) < 0) return Own(E_OUTOFMEMORY);
  return hr;
}

// Converts one decoded picture straight into a delivery buffer and sends it
// at grid position `slot`.
HRESULT SourcePin::DeliverPicture(AVFrame* frame, int64_t slot) {
  if (Turned(info_) && !(frame = Upright(frame))) return Own(VFW_E_UNSUPPORTED_VIDEO);
  const int w = info_->width, h = info_->height;
  const bool whole = frame->width == info_->src_width && frame->height == h;
  const int src_w = whole ? w : frame->width;
  // 8-bit 4:2:0 of the picture's size: each chroma row serves the two rows
  // (of its field, when interlaced) that a 4:2:0 encoder takes it back from,
  // so the chroma reaches the encoder unchanged. Anything else is scaled or
  // converted by libswscale.
  const bool planar420 = whole && frame->format == AV_PIX_FMT_YUV420P;
  if (!planar420) {
    sws_ = sws_getCachedContext(sws_, src_w, frame->height, static_cast<AVPixelFormat>(frame->format), w, h,
                                AV_PIX_FMT_YUYV422, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!sws_) return Own(VFW_E_UNSUPPORTED_VIDEO);
  }
  IMediaSample* sample = nullptr;
  HRESULT hr = GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
  if (FAILED(hr)) return hr;
  BYTE* data = nullptr;
  const LONG bytes = static_cast<LONG>(int64_t{w} * h * 2);
  if (FAILED(sample->GetPointer(&data)) || sample->GetSize() < bytes) {
    sample->Release();
    return Own(E_FAIL);
  }
  if (planar420) {
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    const vk::ConstYuv planes{{frame->data[0], frame->linesize[0], w, h},
                              {frame->data[1], frame->linesize[1], cw, ch},
                              {frame->data[2], frame->linesize[2], cw, ch}};
    const vk::ChromaRows rows = info_->interlaced ? vk::ChromaRows::PerField : vk::ChromaRows::Progressive;
    if (!vk::planar420_to_packed422(planes, rows, {data, w * 2, w, h}, vk::Packed422::YUY2)) {
      sample->Release();
      return Own(E_FAIL);
    }
  } else {
    uint8_t* dst[4] = {data, nullptr, nullptr, nullptr};
    int dst_stride[4] = {w * 2, 0, 0, 0};
    sws_scale(sws_, frame->data, frame->linesize, 0, frame->height, dst, dst_stride);
  }
  sample->SetActualDataLength(bytes);
  const AVRational rate = info_->rate_q;
  const REFERENCE_TIME start = av_rescale(slot, int64_t{10000000} * rate.den, rate.num);
  const REFERENCE_TIME stop = av_rescale(slot + 1, int64_t{10000000} * rate.den, rate.num);
  return Send(sample, start, stop);
}

AVFrame* SourcePin::Upright(const AVFrame* frame) {
  // Planes turn as they are when their elements are whole bytes and, for a
  // quarter turn, their chroma is subsampled alike across and down (4:2:0,
  // 4:4:4, NV12); anything else (4:2:2, packed YUV) is made 4:4:4 first.
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  const bool direct = desc && !(desc->flags & (AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL)) &&
                      (!info_->transpose || desc->log2_chroma_w == desc->log2_chroma_h);
  const AVFrame* src = frame;
  if (!direct) {
    if (!plain_ && !(plain_ = av_frame_alloc())) return nullptr;
    if (plain_->width != frame->width || plain_->height != frame->height) {
      av_frame_unref(plain_);
      plain_->format = AV_PIX_FMT_YUV444P;
      plain_->width = frame->width;
      plain_->height = frame->height;
      if (av_frame_get_buffer(plain_, 0) < 0) return nullptr;
    }
    plain_sws_ = sws_getCachedContext(plain_sws_, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                      frame->width, frame->height, AV_PIX_FMT_YUV444P, SWS_BICUBIC, nullptr, nullptr,
                                      nullptr);
    if (!plain_sws_) return nullptr;
    sws_scale(plain_sws_, frame->data, frame->linesize, 0, frame->height, plain_->data, plain_->linesize);
    src = plain_;
    desc = av_pix_fmt_desc_get(AV_PIX_FMT_YUV444P);
  }
  const int width = info_->transpose ? src->height : src->width;
  const int height = info_->transpose ? src->width : src->height;
  if (!turned_ && !(turned_ = av_frame_alloc())) return nullptr;
  if (turned_->width != width || turned_->height != height || turned_->format != src->format) {
    av_frame_unref(turned_);
    turned_->format = src->format;
    turned_->width = width;
    turned_->height = height;
    if (av_frame_get_buffer(turned_, 0) < 0) return nullptr;
  }
  if (av_frame_copy_props(turned_, frame) < 0) return nullptr;
  const bool rgb = desc->flags & AV_PIX_FMT_FLAG_RGB;
  for (int plane = 0; plane < av_pix_fmt_count_planes(static_cast<AVPixelFormat>(src->format)); ++plane) {
    // The plane's element: the widest step among its components (two for
    // NV12's chroma pairs); its size: subsampled when it holds chroma.
    int bytes = 0;
    bool chroma = false;
    for (int c = 0; c < desc->nb_components; ++c) {
      if (desc->comp[c].plane != plane) continue;
      bytes = std::max(bytes, desc->comp[c].step);
      chroma = chroma || (!rgb && (c == 1 || c == 2));
    }
    if (bytes <= 0) return nullptr;
    const int pw = chroma ? AV_CEIL_RSHIFT(width, info_->transpose ? desc->log2_chroma_h : desc->log2_chroma_w) : width;
    const int ph = chroma ? AV_CEIL_RSHIFT(height, info_->transpose ? desc->log2_chroma_w : desc->log2_chroma_h) : height;
    TurnPlane(info_, src->data[plane], src->linesize[plane], turned_->data[plane], turned_->linesize[plane], pw, ph,
              bytes);
  }
  return turned_;
}

// The converter from the decoder's sound to the connected type. Channels of
// no known arrangement (or any libswresample cannot mix on its own) are
// mixed by a matrix of ours: channel i to output channel i modulo the output
// count, all at one gain that cannot clip.
HRESULT SourcePin::SetUpConverter(const AVFrame* frame) {
  // A failed try says why through our result, not as a raw line.
  QuietScope quiet;
  const int channels = info_->channels;
  if (frame->ch_layout.nb_channels != channels || channels > kMaxChannels) return VFW_E_UNSUPPORTED_AUDIO;
  for (const bool ours : {false, true}) {
    AVChannelLayout in_layout{};
    if (ours) {
      in_layout.order = AV_CHANNEL_ORDER_UNSPEC;
      in_layout.nb_channels = channels;
    } else if (frame->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
      av_channel_layout_copy(&in_layout, &frame->ch_layout);
    } else {
      av_channel_layout_default(&in_layout, channels);
    }
    const bool unordered = in_layout.order == AV_CHANNEL_ORDER_UNSPEC;
    AVChannelLayout out_layout{};
    if (const uint64_t speakers = SpeakersOf(m_mt); speakers && !unordered)
      av_channel_layout_from_mask(&out_layout, speakers);
    else if (OutChannels() == channels)
      av_channel_layout_copy(&out_layout, &in_layout);
    else
      av_channel_layout_default(&out_layout, OutChannels());
    const bool mix = unordered && OutChannels() != channels;
    if (ours && !mix) {  // libswresample's own failure stands
      av_channel_layout_uninit(&in_layout);
      av_channel_layout_uninit(&out_layout);
      break;
    }
    swr_free(&swr_);
    int r = swr_alloc_set_opts2(&swr_, &out_layout, AV_SAMPLE_FMT_S16, OutRate(), &in_layout,
                                static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&in_layout);
    av_channel_layout_uninit(&out_layout);
    if (r >= 0 && mix) {
      const int outs = OutChannels();
      const double gain = 1.0 / ((channels + outs - 1) / outs);
      std::vector<double> matrix(static_cast<size_t>(outs) * channels, 0.0);
      for (int i = 0; i < channels; ++i) matrix[static_cast<size_t>(i % outs) * channels + i] = gain;
      r = swr_set_matrix(swr_, matrix.data(), channels);
    }
    if (r >= 0 && swr_init(swr_) >= 0) return S_OK;
  }
  swr_free(&swr_);
  return VFW_E_UNSUPPORTED_AUDIO;
}

HRESULT SourcePin::Convert(const uint8_t* const* planes, int samples) {
  const int64_t capacity = swr_get_out_samples(swr_, samples);
  if (capacity <= 0) return S_OK;
  pcm_.resize(static_cast<size_t>(capacity) * OutChannels() * 2);
  uint8_t* out[1] = {pcm_.data()};
  const int got = swr_convert(swr_, out, static_cast<int>(capacity), const_cast<const uint8_t**>(planes), samples);
  if (got < 0) return S_OK;  // a frame the converter refuses is dropped, like a damaged packet
  return DeliverPcm(pcm_.data(), int64_t{got} * OutChannels() * 2);
}

// Silence in the decoder's format through the converter, so it follows
// the sound the converter still holds.
HRESULT SourcePin::DeliverSilence(const AVFrame* like, int64_t samples) {
  constexpr int kChunk = 4096;
  const auto format = static_cast<AVSampleFormat>(like->format);
  const int channels = like->ch_layout.nb_channels;
  uint8_t* planes[kMaxChannels] = {};
  if (av_samples_alloc(planes, nullptr, channels, kChunk, format, 0) < 0) return Own(E_OUTOFMEMORY);
  av_samples_set_silence(planes, 0, kChunk, channels, format);
  HRESULT hr = S_OK;
  while (hr == S_OK && samples > 0 && !stop_) {
    const int n = static_cast<int>(std::min<int64_t>(samples, kChunk));
    hr = Convert(planes, n);
    samples -= n;
  }
  av_freep(&planes[0]);
  return hr;
}

// The sound keeps the decoder's times: it starts at its first frame's time,
// a hole in the times is filled with silence and an overlap is cut, so the
// samples delivered stay contiguous and each lies at its source time. (An
// MPEG audio frame cannot say that it starts later than the one before
// ends, and every container and player then keeps picture and sound in step.)
HRESULT SourcePin::DeliverAudio(AVFrame* frame) {
  if (!swr_) {
    const HRESULT hr = SetUpConverter(frame);
    if (FAILED(hr)) return Own(hr);
  }
  // The channels of the connection cannot change within the stream.
  if (frame->ch_layout.nb_channels != info_->channels) return S_OK;
  const int64_t pts = frame->best_effort_timestamp;
  const REFERENCE_TIME at =
      pts != AV_NOPTS_VALUE ? av_rescale_q(pts - info_->origin, info_->time_base, kHundredNs) : 0;
  int skip = 0;
  if (!audio_based_) {
    audio_base_ = at;
    audio_based_ = true;
  } else if (pts != AV_NOPTS_VALUE && frame->sample_rate > 0) {
    // Where the sound delivered so far (and what the converter holds) ends.
    const int64_t held = swr_get_delay(swr_, OutRate());
    const REFERENCE_TIME due = audio_base_ + av_rescale(audio_frames_ + held, 10000000, OutRate());
    const REFERENCE_TIME gap = at - due;
    if (gap > kAudioSlack && gap < kAudioBreak) {
      Mark(DamageEffect::Silence, due, at);
      // Packets that the container lists in the hole and that never came
      // (a parser drops data it finds no frame in without a word) are lost.
      if (ListsPacketsIn(due + kAudioSlack, at - kAudioSlack)) complained_ = true;
      const HRESULT hr = DeliverSilence(frame, av_rescale(gap, frame->sample_rate, 10000000));
      if (hr != S_OK) return hr;
    } else if (gap < -kAudioSlack && gap > -kAudioBreak) {
      Mark(DamageEffect::Overlap, at, due);
      skip = static_cast<int>(std::min<int64_t>(av_rescale(-gap, frame->sample_rate, 10000000), frame->nb_samples));
    }
  }
  if (skip >= frame->nb_samples) return S_OK;
  const auto format = static_cast<AVSampleFormat>(frame->format);
  const bool planar = av_sample_fmt_is_planar(format);
  const int channels = frame->ch_layout.nb_channels;
  const int64_t step = int64_t{skip} * av_get_bytes_per_sample(format) * (planar ? 1 : channels);
  const uint8_t* planes[kMaxChannels];
  for (int i = 0; i < (planar ? channels : 1); ++i) planes[i] = frame->extended_data[i] + step;
  return Convert(planes, frame->nb_samples - skip);
}

// Cuts the PCM into samples of whole sample frames; the times count the
// frames delivered since the stream's first decoded frame (holes filled).
HRESULT SourcePin::DeliverPcm(const uint8_t* data, int64_t bytes) {
  const int block = OutChannels() * 2;
  const int rate = OutRate();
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
      return Own(E_FAIL);
    }
    std::memcpy(dst, data, static_cast<size_t>(n));
    sample->SetActualDataLength(static_cast<LONG>(n));
    const int64_t frames = n / block;
    const REFERENCE_TIME start = audio_base_ + av_rescale(audio_frames_, 10000000, rate);
    audio_frames_ += frames;
    const REFERENCE_TIME stop = audio_base_ + av_rescale(audio_frames_, 10000000, rate);
    hr = Send(sample, start, stop);
    if (hr != S_OK) return hr;
    data += n;
    bytes -= n;
  }
  return S_OK;
}

}  // namespace

void AbortSourceLoads() { g_abort_loads = true; }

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
