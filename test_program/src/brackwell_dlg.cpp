#include "brackwell_dlg.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "com/com.h"
#include "dshow/errors.h"
#include "dshow/guids.h"
#include "dshow/media_type.h"
#include "host/host.h"
#include "resource.h"
#include "win32/sync.h"
#include "win32/system.h"

namespace brackwell {

namespace {

constexpr UINT_PTR kProgressTimer = 1;
constexpr DWORD kFileNameBufferSize = 131072;

template <typename T>
void SafeRelease(T*& p) {
  if (p) {
    p->Release();
    p = nullptr;
  }
}

// Holds what is written to the standard error stream (the plug-ins' own
// diagnostics) while the program tries something that may fail harmlessly,
// and passes it on afterwards, leaving out the lines that only mattered had
// the try failed.
class HeldDiagnostics {
 public:
  HeldDiagnostics() {
    std::fflush(stderr);
    held_ = memfd_create("brackwell-diagnostics", MFD_CLOEXEC);
    saved_ = held_ >= 0 ? fcntl(2, F_DUPFD_CLOEXEC, 3) : -1;
    if (saved_ < 0 || dup2(held_, 2) < 0) Close();
  }
  ~HeldDiagnostics() { Release(""); }
  HeldDiagnostics(const HeldDiagnostics&) = delete;
  HeldDiagnostics& operator=(const HeldDiagnostics&) = delete;

  // Restores the stream and writes what was held, without the lines that
  // begin with `drop` (none when it is empty).
  void Release(const std::string& drop) {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    std::string text;
    char block[4096];
    ssize_t n;
    if (lseek(held_, 0, SEEK_SET) == 0)
      while ((n = read(held_, block, sizeof block)) > 0) text.append(block, static_cast<size_t>(n));
    Close();
    for (size_t at = 0; at < text.size();) {
      const size_t end = std::min(text.find('\n', at), text.size() - 1) + 1;
      if (drop.empty() || text.compare(at, drop.size(), drop) != 0) std::fwrite(text.data() + at, 1, end - at, stderr);
      at = end;
    }
    std::fflush(stderr);
  }

 private:
  void Close() {
    if (saved_ >= 0) close(saved_);
    if (held_ >= 0) close(held_);
    saved_ = held_ = -1;
  }
  int held_ = -1;
  int saved_ = -1;
};

struct ListItem {
  const char* text;
  LONG data;
};

void FillList(CComboBox& list, const ListItem* items, size_t count, int initial) {
  list.ResetContent();
  for (size_t i = 0; i < count; ++i) list.SetItemData(list.AddString(items[i].text), static_cast<DWORD_PTR>(items[i].data));
  list.SetCurSel(initial);
}

template <size_t N>
void FillList(CComboBox& list, const ListItem (&items)[N], int initial) {
  FillList(list, items, N, initial);
}

// "1".."n" with item data 1..n, after an optional first item.
void FillNumbers(CComboBox& list, int n, int initial, bool with_auto) {
  list.ResetContent();
  if (with_auto) list.SetItemData(list.AddString("Auto"), 0);
  for (int i = 1; i <= n; ++i) {
    char text[16];
    std::snprintf(text, sizeof(text), "%d", i);
    list.SetItemData(list.AddString(text), static_cast<DWORD_PTR>(i));
  }
  list.SetCurSel(initial);
}

bool EndsWith(const std::string& s, const char* ending, bool ignore_case) {
  const size_t n = std::char_traits<char>::length(ending);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char a = s[s.size() - n + i], b = ending[i];
    if (ignore_case) {
      a = static_cast<char>(std::tolower(static_cast<unsigned char>(a)));
      b = static_cast<char>(std::tolower(static_cast<unsigned char>(b)));
    }
    if (a != b) return false;
  }
  return true;
}

// A name whose last part is empty, "." or "..": a folder, never a file name
// (an ending added to it would make a hidden file inside the folder).
bool EndsAsFolder(const std::string& name) {
  const size_t slash = name.rfind('/');
  const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
  return last.empty() || last == "." || last == "..";
}

// The pins of a filter in one direction, each AddRef'ed; false when they cannot be read.
bool CollectPins(IBaseFilter* filter, PIN_DIRECTION wanted, std::vector<IPin*>* pins) {
  IEnumPins* e = nullptr;
  if (!filter || FAILED(filter->EnumPins(&e)) || !e) return false;
  IPin* pin = nullptr;
  while (e->Next(1, &pin, nullptr) == S_OK) {
    PIN_DIRECTION dir;
    if (SUCCEEDED(pin->QueryDirection(&dir)) && dir == wanted) pins->push_back(pin);
    else pin->Release();
  }
  e->Release();
  return true;
}

void ReleasePins(std::vector<IPin*>& pins) {
  for (IPin* p : pins) p->Release();
  pins.clear();
}

// A failure code in words, and whether it concerns the destination (storage
// errors) rather than the source.
std::string CauseOf(HRESULT hr, bool* about_destination) {
  *about_destination = true;
  switch (hr) {
    case STG_E_MEDIUMFULL: return "No space left on device";
    case STG_E_ACCESSDENIED: return "Permission denied";
    case STG_E_PATHNOTFOUND: return "No such file or directory";
    case STG_E_WRITEFAULT: return "Input/output error while writing";
    case STG_E_SEEKERROR: return "Cannot seek in the file";
    case STG_E_FILENOTFOUND: return "Cannot create the file";
    default: break;
  }
  *about_destination = false;
  switch (hr) {
    case VFW_E_NOT_FOUND: return "No such file or directory";
    case VFW_E_UNKNOWN_FILE_TYPE: return "Not a media file that FFmpeg can read";
    case VFW_E_UNSUPPORTED_STREAM: return "No video or audio stream that can be decoded";
    case VFW_E_INVALID_FILE_FORMAT: return "The file could not be read again";
    case vav::host::HOST_E_SOURCE_COPY:
      return "The source cannot seek (a pipe or a device), and the temporary file it is read whole into could not "
             "be written in $TMPDIR";
    case VFW_E_UNSUPPORTED_AUDIO: return "The source's sound could not be converted for the encoder";
    case VFW_E_UNSUPPORTED_VIDEO: return "The source's pictures could not be converted for the encoder";
    case vav::host::HOST_E_SAMPLE_RATE:
      return "The source's sound declares a sample rate above " +
             std::to_string(vav::host::kMaxSourceSampleRate / 1000) +
             " kHz, which no conversion takes (the encoders code 8 to 48 kHz)";
    case vav::host::HOST_E_LOW_SAMPLE_RATE:
      return "The source's sound declares a sample rate below " +
             std::to_string(vav::host::kMinSourceSampleRate / 1000) +
             " kHz, which no conversion takes (the encoders code 8 to 48 kHz)";
    default: break;
  }
  if (const char* refused = MPEG2EncRefusalText(hr)) return refused;
  char text[48];
  std::snprintf(text, sizeof(text), "Error code 0x%08X", static_cast<unsigned>(hr));
  return text;
}

// "2 channels at 48000 Hz" for a sound pin; empty when its type says nothing.
std::string SoundOf(IPin* pin) {
  std::string text;
  IEnumMediaTypes* types = nullptr;
  AM_MEDIA_TYPE* mt = nullptr;
  if (SUCCEEDED(pin->EnumMediaTypes(&types)) && types) {
    if (types->Next(1, &mt, nullptr) == S_OK && mt) {
      if (mt->cbFormat >= sizeof(WAVEFORMATEX)) {
        const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
        text = std::to_string(wfx->nChannels) + " channels at " + std::to_string(wfx->nSamplesPerSec) + " Hz";
      }
      DeleteMediaType(mt);
    }
    types->Release();
  }
  return text;
}

// "audio track 2 (eng)" with "x" becomes "audio track 2 (eng, x)".
std::string WithDetail(const std::string& name, const std::string& detail) {
  if (detail.empty()) return name;
  if (!name.empty() && name.back() == ')') return name.substr(0, name.size() - 1) + ", " + detail + ")";
  return name + " (" + detail + ")";
}

// Whether a finished output of output stream `stream` holds any coded
// picture or sound: in an MPEG-2 stream a PES packet of a video, audio or
// private stream, in an MP4 file (stream 3) media data. A run stopped before anything reached the multiplexer leaves
// only the container's frame (a program end code, a movie of no samples).
// True when the file cannot be read as either: then it is kept.
bool HoldsMedia(const std::string& path, int stream) {
  const bool mp4 = stream == 3;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (mp4) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return true;
    const unsigned long long end = static_cast<unsigned long long>(st.st_size);
    unsigned long long at = 0;
    while (at + 8 <= end) {
      unsigned char h[16];
      if (pread(fd, h, 8, static_cast<off_t>(at)) != 8) return true;
      unsigned long long size = (unsigned long long){h[0]} << 24 | h[1] << 16 | h[2] << 8 | h[3];
      unsigned long long header = 8;
      if (size == 1) {
        if (pread(fd, h + 8, 8, static_cast<off_t>(at + 8)) != 8) return true;
        size = 0;
        for (int i = 8; i < 16; ++i) size = size << 8 | h[i];
        header = 16;
      } else if (size == 0) {
        size = end - at;
      }
      if (size < header || size > end - at) return true;  // not a box: keep the file
      const bool mdat = std::memcmp(h + 4, "mdat", 4) == 0, moof = std::memcmp(h + 4, "moof", 4) == 0;
      if (moof || (mdat && size > header)) return true;
      at += size;
    }
    return false;
  }
  // 00 00 01 and a stream id of video (E0-EF), audio (C0-DF) or private stream 1 (BD).
  const auto pes_start = [](const unsigned char* b) {
    return b[0] == 0 && b[1] == 0 && b[2] == 1 && (b[3] == 0xBD || (b[3] >= 0xC0 && b[3] <= 0xEF));
  };
  unsigned char block[65536 + 196] = {};
  size_t carry = 0;
  if (stream == 0) {
    // Transport packets (188 bytes, or 192 with a time stamp before each):
    // a PES packet starts at the payload of a packet that says so, where
    // the tables' bytes cannot be mistaken for one.
    const ssize_t n = pread(fd, block, 196 + 4, 0);
    if (n <= 0) return n != 0;
    const size_t size = block[0] == 0x47 ? 188 : n > 4 && block[4] == 0x47 ? 192 : 0;
    if (size == 0) return true;
    for (off_t at = 0;; at += static_cast<off_t>(size)) {
      unsigned char* p = block;
      if (pread(fd, p, size, at) != static_cast<ssize_t>(size)) return false;
      if (size == 192) p += 4;
      if (p[0] != 0x47) return true;
      if (!(p[1] & 0x40) || !(p[3] & 0x10)) continue;  // no payload start
      size_t payload = 4;
      if (p[3] & 0x20) payload += 1 + p[4];
      if (payload + 4 <= 188 && pes_start(p + payload)) return true;
    }
  }
  for (;;) {
    const ssize_t n = ::read(fd, block + carry, 65536);
    if (n < 0) return true;
    if (n == 0) return false;
    const size_t have = carry + static_cast<size_t>(n);
    for (size_t i = 0; i + 3 < have; ++i)
      if (pes_start(block + i)) return true;
    carry = std::min<size_t>(3, have);
    std::memmove(block, block + have - carry, carry);
  }
}

}  // namespace

CBrackwellDlg::CBrackwellDlg(CWnd* parent) : CDialog(BrackwellDialogTemplate(), parent) {}

CBrackwellDlg::~CBrackwellDlg() { ReleaseInterfaces(); }

void CBrackwellDlg::DoDataExchange(CDataExchange* dx) {
  CDialog::DoDataExchange(dx);
  DDX_Control(dx, IDC_SOURCE, m_editSource);
  DDX_Control(dx, IDC_DESTINATION, m_editDestination);
  DDX_Control(dx, IDC_START, m_btnStart);
  DDX_Control(dx, IDC_STOP, m_btnStop);
  DDX_Control(dx, IDC_BROWSE_SOURCE, m_btnBrowseSource);
  DDX_Control(dx, IDC_BROWSE_DESTINATION, m_btnBrowseDestination);
  DDX_Control(dx, IDC_BITRATE_LABEL, m_lblBitrate);
  DDX_Control(dx, IDC_STATUS, m_grpStatus);
  DDX_Control(dx, IDC_BITRATE, m_sldBitrate);
  DDX_Control(dx, IDC_PROGRESS, m_progress);
  DDX_Control(dx, IDC_OUTPUT_STREAM, m_cmbOutputStream);
  DDX_Control(dx, IDC_RATE_CONTROL, m_cmbRateControl);
  DDX_Control(dx, IDC_KEY_DISTANCE, m_cmbKeyDistance);
  DDX_Control(dx, IDC_GOP_SIZE, m_cmbGopSize);
  DDX_Control(dx, IDC_SEARCH, m_cmbSearch);
  DDX_Control(dx, IDC_PROFILE, m_cmbProfile);
  DDX_Control(dx, IDC_LEVEL, m_cmbLevel);
  DDX_Control(dx, IDC_VIDEO_THREADS, m_cmbVideoThreads);
  DDX_Control(dx, IDC_ASPECT, m_cmbAspect);
  DDX_Control(dx, IDC_OUTPUT_FORMAT, m_cmbOutputFormat);
  DDX_Control(dx, IDC_COLOR_FORMAT, m_cmbColorFormat);
  DDX_Control(dx, IDC_DC_PRECISION, m_cmbDcPrecision);
  DDX_Control(dx, IDC_INTERLACE, m_cmbInterlace);
  DDX_Control(dx, IDC_AUDIO_BITRATE, m_cmbAudioBitrate);
  DDX_Control(dx, IDC_LAYER, m_cmbLayer);
  DDX_Control(dx, IDC_BITRATE_MODE, m_cmbBitrateMode);
  DDX_Control(dx, IDC_AUDIO_THREADS, m_cmbAudioThreads);
}

BOOL CBrackwellDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  SetIcon(m_hIcon, TRUE);
  SetIcon(m_hSmallIcon, FALSE);
  ReleaseInterfaces();
  FillSettingCombos();
  return TRUE;
}

BOOL CBrackwellDlg::OnCommand(WPARAM wparam, LPARAM lparam) {
  const WORD id = LOWORD(static_cast<DWORD>(wparam));
  const WORD code = HIWORD(static_cast<DWORD>(wparam));
  if (code == BN_CLICKED) {
    switch (id) {
      case IDC_START:
        OnStart();
        return TRUE;
      case IDC_STOP:
        OnStop();
        return TRUE;
      case IDC_BROWSE_SOURCE:
        OnBrowseSource();
        return TRUE;
      case IDC_BROWSE_DESTINATION:
        OnBrowseDestination();
        return TRUE;
      default:
        break;
    }
  }
  if (code == CBN_SELCHANGE && id == IDC_OUTPUT_STREAM) {
    OnOutputStreamChange();
    return TRUE;
  }
  return CDialog::OnCommand(wparam, lparam);
}

BOOL CBrackwellDlg::OnNotify(WPARAM wparam, LPARAM lparam, LRESULT* result) {
  const auto* hdr = reinterpret_cast<const NMHDR*>(lparam);
  if (hdr && hdr->idFrom == IDC_BITRATE && hdr->code == NM_CUSTOMDRAW) {
    UpdateBitrateLabel();
    return FALSE;  // the control still draws itself
  }
  return CDialog::OnNotify(wparam, lparam, result);
}

void CBrackwellDlg::OnPaint() {
  // Nothing to draw: the icon shows only while minimised, which the model never is.
}

void CBrackwellDlg::OnDestroy() {
  OnStop();
  CDialog::OnDestroy();
}

void CBrackwellDlg::FillSettingCombos() {
  static const ListItem kOutputStreams[] = {
      {"MPEG2 Transport", 0}, {"MPEG2 Program", 1}, {"MPEG2 PE packets", 2}, {"MP4 packets", 3}};
  static const ListItem kRateControl[] = {{"Const bitrate", 1}, {"Bitrate restricted", 3}, {"Bitrate unrestricted", 2}};
  static const ListItem kSearch[] = {
      {"Local method", 1}, {"Logarithm method", 2}, {"Local & Logarithm", 3}, {"Full search", 9}};
  static const ListItem kProfile[] = {
      {"Simple", 5}, {"Main", 4}, {"SNR Scalable", 3}, {"Spatially Scalable", 2}, {"High", 1}};
  static const ListItem kLevel[] = {{"Low", 10}, {"Main", 8}, {"High 1440", 6}, {"High", 4}};
  static const ListItem kAspect[] = {
      {"Copy from Input", 0}, {"1:1  (1.00)", 11}, {"4:3  (1.33)", 43}, {"16:9 (1.77)", 169}};
  static const ListItem kOutputFormat[] = {{"PAL", 1}, {"NTSC", 2}};
  static const ListItem kColorFormat[] = {{"YUV 4:2:0", 5}, {"YUV 4:2:2", 6}};
  static const ListItem kDcPrecision[] = {{"AUTO", -1}, {"8", 0}, {"9", 1}, {"10", 2}, {"11", 3}};
  static const ListItem kInterlace[] = {
      {"Copy from input", -1}, {"Progressive", 0}, {"Top field first", 2}, {"Bottom field first", 3}};
  static const ListItem kAudioBitrate[] = {
      {"64  kbps - 8 KB/s", 64000},    {"128 kbps - 16 KB/s", 128000}, {"160 kbps - 20 KB/s", 160000},
      {"192 kbps - 24 KB/s", 192000},  {"224 kbps - 28 KB/s", 224000}, {"256 kbps - 32 KB/s", 256000},
      {"320 kbps - 40 KB/s", 320000}};
  static const ListItem kLayer[] = {{"1", 1}, {"2", 2}, {"3", 3}};
  static const ListItem kBitrateMode[] = {{"Constant", 0}, {"Variable", 1}};

  // Position 0 is selected: the output stream's item data is its position.
  FillList(m_cmbOutputStream, kOutputStreams, 0);
  FillList(m_cmbRateControl, kRateControl, 0);
  FillNumbers(m_cmbKeyDistance, 10, 2, false);
  FillNumbers(m_cmbGopSize, 30, 14, false);
  FillList(m_cmbSearch, kSearch, 2);
  FillList(m_cmbProfile, kProfile, 1);
  FillList(m_cmbLevel, kLevel, 1);
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  const int processors = static_cast<int>(info.dwNumberOfProcessors);
  FillNumbers(m_cmbVideoThreads, processors, 0, true);
  FillNumbers(m_cmbAudioThreads, processors, 0, true);
  FillList(m_cmbAspect, kAspect, 0);
  FillList(m_cmbOutputFormat, kOutputFormat, 0);
  FillList(m_cmbColorFormat, kColorFormat, 0);
  FillList(m_cmbDcPrecision, kDcPrecision, 0);
  FillList(m_cmbInterlace, kInterlace, 0);
  FillList(m_cmbAudioBitrate, kAudioBitrate, 6);
  FillList(m_cmbLayer, kLayer, 1);
  FillList(m_cmbBitrateMode, kBitrateMode, 0);

  m_sldBitrate.SetRange(4, 50);
  m_sldBitrate.SetPos(10);
  UpdateBitrateLabel();
  m_progress.SetPos(0);
  m_progress.SetRange(0, 1000);
}

void CBrackwellDlg::UpdateBitrateLabel() {
  char text[64];
  std::snprintf(text, sizeof(text), "Bitrate is: %d Mbps", m_sldBitrate.GetPos());
  m_lblBitrate.SetWindowText(text);
}

void CBrackwellDlg::SetControlsEnabled(bool enabled) {
  const BOOL flag = enabled ? TRUE : FALSE;
  m_btnStop.EnableWindow(!flag);
  CWnd* controls[] = {&m_btnStart,       &m_progress,        &m_cmbOutputStream, &m_lblBitrate,     &m_sldBitrate,
                      &m_cmbRateControl, &m_cmbKeyDistance,  &m_cmbGopSize,      &m_cmbSearch,      &m_cmbProfile,
                      &m_cmbLevel,       &m_cmbVideoThreads, &m_cmbAspect,       &m_cmbOutputFormat, &m_cmbColorFormat,
                      &m_cmbDcPrecision, &m_cmbInterlace,    &m_cmbAudioBitrate, &m_cmbLayer,       &m_cmbBitrateMode,
                      &m_cmbAudioThreads, &m_btnBrowseSource, &m_btnBrowseDestination};
  for (CWnd* c : controls) c->EnableWindow(flag);
}

void CBrackwellDlg::ReleaseInterfaces() {
  SafeRelease(m_pMediaControl);
  SafeRelease(m_pMediaEvent);
  SafeRelease(m_pGraphSeeking);
  SafeRelease(m_pVideoEncoder);
  SafeRelease(m_pMuxer);
  SafeRelease(m_pAudioEncoder);
  SafeRelease(m_pFileWriter);
  SafeRelease(m_pVideoConfig);
  SafeRelease(m_pAudioConfig);
  SafeRelease(m_pFileSink);
  SafeRelease(m_pPinSeeking);
  SafeRelease(m_pSourceSeeking);
  SafeRelease(m_pFilterGraph);
  SafeRelease(m_pGraph);
  SafeRelease(m_pBuilder);
  // The handle belongs to the graph's event object.
  m_hGraphEvent = nullptr;
}

LONG CBrackwellDlg::Data(const CComboBox& list) {
  return static_cast<LONG>(static_cast<LONG_PTR>(list.GetItemData(list.GetCurSel())));
}

void CBrackwellDlg::OnBrowseSource() {
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kFileNameBufferSize]);
  if (!buffer) {
    AfxMessageBox("Error: No free space");
    return;
  }
  buffer[0] = 0;
  CFileDialog dlg(TRUE, "avi", "*.avi", OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST,
                  "Video Files (avi,mp4,mpg,mpeg,ts,mkv,ogg,ogm,pva,evo,flv,mov,hdmov,ifo,vob,rm,rmvb,wmv,asf)|"
                  "*.avi;*.mp4;*.mpg;*.mpeg;*.ts;*.mkv;*.ogg;*.ogm;*.pva;*.evo;*.flv;*.mov*;*.hdmov;*.ifo;*.vob;*.rm;"
                  "*.rmvb;*.wmv;*.asf| All Files(*.*)|*.*||",
                  this);
  // The initial name is kept in the caller's buffer, as the dialog expects.
  std::snprintf(buffer.get(), kFileNameBufferSize, "%s", "*.avi");
  dlg.m_ofn.lpstrFile = buffer.get();
  dlg.m_ofn.nMaxFile = kFileNameBufferSize;
  dlg.m_ofn.lpstrInitialDir = m_strSource.c_str();
  if (dlg.DoModal() != IDOK) return;
  const std::string name = dlg.GetPathName();
  if (name.empty()) return;
  m_strSource = name;
  m_editSource.SetWindowText(m_strSource.c_str());
}

void CBrackwellDlg::OnBrowseDestination() {
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kFileNameBufferSize]);
  if (!buffer) {
    AfxMessageBox("Error: No free space");
    return;
  }
  buffer[0] = 0;
  CFileDialog dlg(FALSE, nullptr, nullptr, OFN_HIDEREADONLY | OFN_PATHMUSTEXIST,
                  "Video File (mpg, mp4)|*.mpg;*.mp4|All files (*.*)|*.*|", this);
  dlg.m_ofn.lpstrFile = buffer.get();
  dlg.m_ofn.nMaxFile = kFileNameBufferSize;
  if (dlg.DoModal() != IDOK) return;
  std::string name = dlg.GetPathName();
  if (name.empty()) return;
  // An ending typed in capitals is an ending too: "X.MPG" stays as it is. A
  // folder keeps its name, and Start refuses it.
  // A device (/dev/null), or a file the caller opened (/dev/stdout sent to a
  // file), is written as it is.
  if (!EndsAsFolder(name) && !EndsWith(name, ".mpg", true) && !EndsWith(name, ".mp4", true) && !IsSpecialFile(name) &&
      !NamesOpenDescriptor(name))
    name += m_cmbOutputStream.GetCurSel() == 3 ? ".mp4" : ".mpg";
  m_strDestination = name;
  OnOutputStreamChange();
  m_editDestination.SetWindowText(m_strDestination.c_str());
}

void CBrackwellDlg::OnOutputStreamChange() {
  if (m_strDestination.size() > 3) {
    const bool mp4 = m_cmbOutputStream.GetCurSel() == 3;
    const size_t stem = m_strDestination.size() - 4;
    if (mp4 && EndsWith(m_strDestination, ".mpg", false)) m_strDestination.replace(stem, 4, ".mp4");
    else if (!mp4 && EndsWith(m_strDestination, ".mp4", false)) m_strDestination.replace(stem, 4, ".mpg");
  }
  m_editDestination.SetWindowText(m_strDestination.c_str());
}

void CBrackwellDlg::OnStart() {
  if (m_strSource.empty()) {
    AfxMessageBox("Error: No source file");
    return;
  }
  if (m_strDestination.empty()) {
    AfxMessageBox("Error: No destination file");
    return;
  }
  if (!CheckFiles()) return;
  SetControlsEnabled(false);
  ReleaseInterfaces();

  if (FAILED(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2,
                              reinterpret_cast<void**>(&m_pBuilder))) ||
      FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                              reinterpret_cast<void**>(&m_pGraph)))) {
    AfxMessageBox("Can't open file");
    OnStop();
    return;
  }
  if (FAILED(m_pBuilder->SetFiltergraph(m_pGraph)) ||
      FAILED(m_pGraph->QueryInterface(IID_IFilterGraph, reinterpret_cast<void**>(&m_pFilterGraph)))) {
    AfxMessageBox("Can't open file");
    OnStop();
    return;
  }
  const std::u16string wide_source = vav::win32::Utf8ToUtf16(m_strSource);
  if (const HRESULT hr = m_pGraph->RenderFile(reinterpret_cast<LPCWSTR>(wide_source.c_str()), nullptr); FAILED(hr)) {
    // Stopped while the source was opened or read (a pipe nobody writes).
    if (hr == E_ABORT) AfxMessageBox(kStoppedBeforeEncoding, MB_ICONINFORMATION);
    else Report("Error: " + m_strSource + " invalid", hr);
    OnStop();
    return;
  }
  if (!BuildTranscodeChain()) {
    OnStop();
    return;
  }
  // Progress follows the multiplexer's video input, or its audio input when
  // the source has no picture.
  IPin* video_pin = nullptr;
  const auto connected_pin = [&](const GUID& major) {
    IPin* pin = nullptr;
    if (FAILED(m_pBuilder->FindPin(m_pMuxer, PINDIR_INPUT, nullptr, &major, FALSE, 0, &pin)) || !pin) return false;
    IPin* peer = nullptr;
    if (SUCCEEDED(pin->ConnectedTo(&peer)) && peer) {
      peer->Release();
      video_pin = pin;
      return true;
    }
    pin->Release();
    return false;
  };
  if (FAILED(m_pGraph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&m_pMediaControl))) ||
      FAILED(m_pGraph->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&m_pGraphSeeking))) ||
      FAILED(m_pGraph->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&m_pMediaEvent))) ||
      !(connected_pin(MEDIATYPE_Video) || connected_pin(MEDIATYPE_Audio))) {
    AfxMessageBox("Can't open file");
    OnStop();
    return;
  }
  HRESULT hr = video_pin->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&m_pPinSeeking));
  video_pin->Release();
  if (FAILED(hr) && m_pSourceSeeking) {
    m_pPinSeeking = m_pSourceSeeking;
    m_pPinSeeking->AddRef();
    hr = S_OK;
  }
  if (FAILED(hr)) {
    AfxMessageBox("Error: pEncPin->QueryInterface, IID_IMediaSeeking");
    OnStop();
    return;
  }
  SetNoSyncSource();
  OAEVENT event = 0;
  // Another run writing the same file keeps it; ours writes beside it.
  if (const int err = m_output.Open(m_strDestination); err) {
    Report("Can't open file", err == EWOULDBLOCK ? "Another run is writing this file" : std::strerror(err),
           m_strDestination);
    OnStop();
    return;
  }
  const std::u16string written = vav::win32::Utf8ToUtf16(m_output.path());
  if (FAILED(m_pFileSink->SetFileName(reinterpret_cast<LPCOLESTR>(written.c_str()), nullptr))) {
    m_output.Discard();
    AfxMessageBox("Can't open file");
    OnStop();
    return;
  }
  // From here on the file writer may write the run's file.
  m_outputArmed = true;
  HRESULT run = m_pMediaControl->Run();
  if (SUCCEEDED(run)) run = m_pMediaEvent->GetEventHandle(&event);
  if (SUCCEEDED(run) && !event) run = E_HANDLE;
  if (FAILED(run)) {
    FailRun(MPEG2EncRefusalText(run) ? "Error: The video encoder refused its settings" : "Can't open file", run);
    return;
  }
  m_hGraphEvent = reinterpret_cast<HANDLE>(event);
  SetTimer(kProgressTimer, 100, nullptr);
}

void CBrackwellDlg::SetNoSyncSource() {
  IEnumFilters* e = nullptr;
  if (!m_pGraph || FAILED(m_pGraph->EnumFilters(&e)) || !e) return;
  IBaseFilter* f = nullptr;
  while (e->Next(1, &f, nullptr) == S_OK) {
    f->SetSyncSource(nullptr);
    f->Release();
  }
  e->Release();
}

bool CBrackwellDlg::TakeRenderer(REFIID marker, const char* pins_error, const char* unconnected_error,
                                 IPin* preferred, IPin** source_pin) {
  *source_pin = nullptr;
  IEnumFilters* e = nullptr;
  if (FAILED(m_pGraph->EnumFilters(&e)) || !e) return true;
  // The first renderer of its kind, or the one that renders `preferred`.
  IBaseFilter* renderer = nullptr;
  bool found_preferred = false;
  IBaseFilter* f = nullptr;
  while (!found_preferred && e->Next(1, &f, nullptr) == S_OK) {
    std::vector<IPin*> outputs, inputs;
    IUnknown* mark = nullptr;
    bool taken = false;
    if (CollectPins(f, PINDIR_OUTPUT, &outputs) && outputs.empty() &&
        SUCCEEDED(f->QueryInterface(marker, reinterpret_cast<void**>(&mark))) && mark) {
      mark->Release();
      IPin* peer = nullptr;
      if (preferred && CollectPins(f, PINDIR_INPUT, &inputs) && !inputs.empty() &&
          SUCCEEDED(inputs[0]->ConnectedTo(&peer)) && peer) {
        found_preferred = peer == preferred;
        peer->Release();
      }
      if (!renderer || found_preferred) {
        if (renderer) renderer->Release();
        renderer = f;
        taken = true;
      }
    }
    if (!taken) f->Release();
    ReleasePins(outputs);
    ReleasePins(inputs);
  }
  e->Release();
  if (!renderer) return true;  // that stream is simply not encoded

  std::vector<IPin*> inputs;
  bool ok = true;
  if (!CollectPins(renderer, PINDIR_INPUT, &inputs)) {
    AfxMessageBox(pins_error);
    ok = false;
  } else {
    IPin* peer = nullptr;
    if (inputs.empty() || FAILED(inputs[0]->ConnectedTo(&peer)) || !peer) {
      AfxMessageBox(unconnected_error);
      ok = false;
    } else {
      m_pGraph->Disconnect(inputs[0]);
      m_pGraph->Disconnect(peer);
      *source_pin = peer;
      m_pGraph->RemoveFilter(renderer);
    }
  }
  ReleasePins(inputs);
  renderer->Release();
  return ok;
}

std::vector<CBrackwellDlg::SourceTrack> CBrackwellDlg::SourceTracks() {
  std::vector<SourceTrack> tracks;
  IEnumFilters* e = nullptr;
  if (!m_pGraph || FAILED(m_pGraph->EnumFilters(&e)) || !e) return tracks;
  IBaseFilter* f = nullptr;
  IAMStreamSelect* select = nullptr;
  while (!select && e->Next(1, &f, nullptr) == S_OK) {
    f->QueryInterface(IID_IAMStreamSelect, reinterpret_cast<void**>(&select));
    f->Release();
  }
  e->Release();
  if (!select) return tracks;
  DWORD count = 0;
  if (FAILED(select->Count(&count))) count = 0;
  for (DWORD i = 0; i < count; ++i) {
    DWORD flags = 0, group = 0;
    WCHAR* name = nullptr;
    IUnknown* object = nullptr;
    AM_MEDIA_TYPE* mt = nullptr;
    if (select->Info(static_cast<LONG>(i), &mt, &flags, nullptr, &group, &name, &object, nullptr) != S_OK) continue;
    SourceTrack t;
    t.group = group;
    // A track the source does not offer, typed by its kind alone, holds nothing.
    t.empty = !object && mt && mt->subtype == GUID_NULL;
    if (mt) DeleteMediaType(mt);
    t.marked_default = (flags & AMSTREAMSELECTINFO_ENABLED) != 0;
    if (name) t.name = vav::win32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(name));
    CoTaskMemFree(name);
    if (object) {
      object->QueryInterface(IID_IPin, reinterpret_cast<void**>(&t.pin));
      object->Release();
    }
    tracks.push_back(std::move(t));
  }
  select->Release();
  return tracks;
}

IPin* CBrackwellDlg::DefaultPin(const std::vector<SourceTrack>& tracks, DWORD group) {
  for (const SourceTrack& t : tracks)
    if (t.group == group && t.marked_default && t.pin) return t.pin;
  return nullptr;
}

void CBrackwellDlg::NoteLeftOutTracks(const std::vector<SourceTrack>& tracks, IPin* video, IPin* audio) {
  // Every track of the source that is not encoded is named, by its kind, its
  // number among the file's tracks of that kind and its language; so is the
  // track encoded in place of the others of its kind.
  static const char* const kKinds[] = {"video", "audio", "subtitle"};
  constexpr DWORD kGroups = 3;
  int total[kGroups] = {}, left[kGroups] = {};
  std::string left_out, encoded, empty;
  for (const SourceTrack& t : tracks) {
    if (t.group >= kGroups) continue;
    ++total[t.group];
    const IPin* used = t.group == 0 ? video : t.group == 1 ? audio : nullptr;
    if (t.pin && t.pin == used) continue;
    ++left[t.group];
    // A track with nothing in it was not chosen against: it is said as it is.
    if (t.empty) empty += "; " + t.name + (t.group == 0 ? " holds no picture" : " holds no sound");
    else left_out += (left_out.empty() ? "" : ", ") + t.name;
  }
  if (left_out.empty() && empty.empty()) return;
  std::string counts;
  int kinds = 0;
  for (DWORD g = 0; g < kGroups; ++g) kinds += left[g] ? 1 : 0;
  for (DWORD g = 0, said = 0; g < kGroups; ++g) {
    if (!left[g]) continue;
    ++said;
    counts += std::string(said == 1 ? "" : said == static_cast<DWORD>(kinds) ? " and " : ", ") +
              std::to_string(total[g]) + " " + kKinds[g] + " track" + (total[g] == 1 ? "" : "s");
    for (const SourceTrack& t : tracks) {
      const IPin* used = g == 0 ? video : g == 1 ? audio : nullptr;
      if (t.group != g || !t.pin || t.pin != used) continue;
      std::string what = t.name;
      if (g == 1) what = WithDetail(what, SoundOf(t.pin));
      encoded += "; " + what + " is encoded";
    }
  }
  if (!left_out.empty()) left_out = "; left out: " + left_out;
  std::fprintf(stderr, "brackwell: the source has %s%s%s%s\n", counts.c_str(), encoded.c_str(), empty.c_str(),
               left_out.c_str());
}

bool CBrackwellDlg::ConnectPinToFilter(IPin* out, IBaseFilter* filter) {
  if (!out) return false;
  std::vector<IPin*> inputs;
  bool connected = false;
  if (CollectPins(filter, PINDIR_INPUT, &inputs))
    for (IPin* in : inputs)
      if (!connected && SUCCEEDED(m_pGraph->ConnectDirect(out, in, nullptr))) connected = true;
  ReleasePins(inputs);
  return connected;
}

bool CBrackwellDlg::ConnectAnyPins(IBaseFilter* upstream, IBaseFilter* downstream) {
  std::vector<IPin*> outputs;
  bool connected = false;
  if (CollectPins(upstream, PINDIR_OUTPUT, &outputs))
    for (IPin* out : outputs)
      if (!connected && ConnectPinToFilter(out, downstream)) connected = true;
  ReleasePins(outputs);
  return connected;
}

void CBrackwellDlg::DisconnectPeer(IPin* pin) {
  IPin* peer = nullptr;
  if (SUCCEEDED(pin->ConnectedTo(&peer)) && peer) {
    m_pGraph->Disconnect(peer);
    peer->Release();
  }
  m_pGraph->Disconnect(pin);
}

// The encoder sets itself up for the connected format when it pauses; pausing
// it alone (nothing flows while the source is stopped) tells whether it can
// code a format, so the connection settles on the first one it takes.
bool CBrackwellDlg::LinkAudio(IPin* source, bool* refused) {
  *refused = false;
  IEnumMediaTypes* types = nullptr;
  if (!source || FAILED(source->EnumMediaTypes(&types)) || !types) return false;
  std::vector<IPin*> inputs, outputs;
  CollectPins(m_pAudioEncoder, PINDIR_INPUT, &inputs);
  CollectPins(m_pAudioEncoder, PINDIR_OUTPUT, &outputs);
  bool linked = false, encoder_took_a_type = false, muxer_refused = false;
  // The encoder says why it refuses a format; that is news only when no
  // format fits, not when the next one (usually 48 kHz stereo) is taken.
  HeldDiagnostics diagnostics;
  AM_MEDIA_TYPE* mt = nullptr;
  while (!linked && !muxer_refused && types->Next(1, &mt, nullptr) == S_OK && mt) {
    for (IPin* in : inputs) {
      if (FAILED(m_pGraph->ConnectDirect(source, in, mt))) continue;
      encoder_took_a_type = true;
      if (!ConnectAnyPins(m_pAudioEncoder, m_pMuxer)) {
        muxer_refused = true;
        break;
      }
      const HRESULT hr = m_pAudioEncoder->Pause();
      m_pAudioEncoder->Stop();
      if (SUCCEEDED(hr)) {
        linked = true;
        break;
      }
      for (IPin* out : outputs) DisconnectPeer(out);
      DisconnectPeer(in);
      break;
    }
    DeleteMediaType(mt);
    mt = nullptr;
  }
  types->Release();
  ReleasePins(inputs);
  ReleasePins(outputs);
  if (muxer_refused) RemoveUpstreamChain(m_pAudioEncoder);
  *refused = !linked && encoder_took_a_type && !muxer_refused;
  diagnostics.Release(*refused ? "" : "Kestrune MP3 Enc: cannot encode ");
  return linked;
}

bool CBrackwellDlg::RemoveUpstreamChain(IBaseFilter* filter) {
  std::vector<IPin*> outputs, inputs;
  if (!CollectPins(filter, PINDIR_OUTPUT, &outputs)) return false;
  const size_t output_count = outputs.size();
  ReleasePins(outputs);
  if (output_count > 1) return true;  // a splitter stays
  if (!CollectPins(filter, PINDIR_INPUT, &inputs)) return false;
  bool ok = true;
  for (IPin* in : inputs) {
    IPin* peer = nullptr;
    if (FAILED(in->ConnectedTo(&peer)) || !peer) continue;
    m_pGraph->Disconnect(in);
    m_pGraph->Disconnect(peer);
    PIN_INFO info{};
    if (FAILED(peer->QueryPinInfo(&info))) {
      ok = false;
    } else if (info.pFilter) {
      ok = RemoveUpstreamChain(info.pFilter);
      info.pFilter->Release();
    }
    peer->Release();
    if (!ok) break;
  }
  ReleasePins(inputs);
  if (ok) m_pGraph->RemoveFilter(filter);
  return ok;
}

bool CBrackwellDlg::BuildTranscodeChain() {
  IPin* video_source = nullptr;
  IPin* audio_source = nullptr;
  // Of several tracks of a kind, the one the source marks as its default.
  struct Tracks {
    std::vector<SourceTrack> list;
    ~Tracks() {
      for (SourceTrack& t : list) SafeRelease(t.pin);
    }
  } tracks{SourceTracks()};
  if (!TakeRenderer(IID_IVideoWindow, "Error: Cannot get pins from VideoRender",
                    "Error: Pin is not connected (there is no video stream)", DefaultPin(tracks.list, 0),
                    &video_source))
    return false;
  if (!TakeRenderer(IID_IBasicAudio, "Error: Cannot get pins from AudioRender",
                    "Error: Pin is not connected (there is no audio stream)", DefaultPin(tracks.list, 1),
                    &audio_source)) {
    SafeRelease(video_source);
    return false;
  }
  // The pins stay alive while their filters are in the graph.
  struct PinHolder {
    IPin*& a;
    IPin*& b;
    ~PinHolder() {
      SafeRelease(a);
      SafeRelease(b);
    }
  } holder{video_source, audio_source};
  for (IPin* source : {video_source, audio_source})
    if (source && !m_pSourceSeeking)
      source->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&m_pSourceSeeking));

  const int stream = m_cmbOutputStream.GetCurSel();
  const CLSID& muxer = *kMuxerOfStream[stream >= 0 && stream < 4 ? stream : 0];
  struct Creation {
    const CLSID& clsid;
    IBaseFilter** filter;
    const char16_t* name;
    const char* add_error;
  } const creations[] = {
      {CLSID_KESTRUNESTRAVENNE, &m_pVideoEncoder, u"Kestrune MPEG2 Enc",
       "Error: m_pGraph->AddFilter, MPEG2 Enc, CLSID_KESTRUNESTRAVENNE"},
      {CLSID_KESTRUNEQUORVALE, &m_pAudioEncoder, u"Kestrune MP3 Enc",
       "Error: m_pGraph->AddFilter, MP3 Enc, CLSID_KESTRUNEQUORVALE"},
      {muxer, &m_pMuxer, u"Kestrune Mux", "Error: m_pGraph->AddFilter, MPEG2 Mux, CLSID_KESTRUNEMPEG2MUXER"},
      {CLSID_FileWriter, &m_pFileWriter, u"File Writer", "Error: m_pGraph->AddFilter, FileWriter, CLSID_FileWriter"},
  };
  for (const Creation& c : creations) {
    if (FAILED(CoCreateInstance(c.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                reinterpret_cast<void**>(c.filter))) ||
        !*c.filter) {
      AfxMessageBox("Error: Dll is not registred");
      return false;
    }
    if (FAILED(m_pGraph->AddFilter(*c.filter, reinterpret_cast<LPCWSTR>(c.name)))) {
      AfxMessageBox(c.add_error);
      return false;
    }
  }
  if (FAILED(m_pVideoEncoder->QueryInterface(IID_IMPEG2Enc, reinterpret_cast<void**>(&m_pVideoConfig)))) {
    AfxMessageBox("Error: m_pVideoEncoder->QueryInterface, IID_KESTRUNESTRAVENNE");
    return false;
  }
  if (FAILED(m_pAudioEncoder->QueryInterface(IID_IMP3Enc, reinterpret_cast<void**>(&m_pAudioConfig)))) {
    AfxMessageBox("Error: m_pAudioEncoder->QueryInterface, IID_KESTRUNEQUORVALE");
    return false;
  }
  if (FAILED(m_pFileWriter->QueryInterface(IID_IFileSinkFilter, reinterpret_cast<void**>(&m_pFileSink)))) {
    AfxMessageBox("Error: pMPEGWriter->QueryInterface, IID_IFileSinkFilter");
    return false;
  }
  if (!ApplySettings()) {
    AfxMessageBox("Error: Adjustments are wrong");
    return false;
  }

  bool removal_failed = false;
  bool video_linked = false, audio_linked = false;
  if (ConnectPinToFilter(video_source, m_pVideoEncoder)) {
    video_linked = ConnectAnyPins(m_pVideoEncoder, m_pMuxer);
    if (!video_linked && !RemoveUpstreamChain(m_pVideoEncoder)) removal_failed = true;
  }
  bool audio_refused = false;
  audio_linked = LinkAudio(audio_source, &audio_refused);
  if (audio_refused) {
    // Leaving the sound out silently would be a wrong result.
    const WAVEFORMATEX* wfx = nullptr;
    IEnumMediaTypes* types = nullptr;
    AM_MEDIA_TYPE* mt = nullptr;
    char detail[256] = "";
    if (SUCCEEDED(audio_source->EnumMediaTypes(&types)) && types) {
      if (types->Next(1, &mt, nullptr) == S_OK && mt) {
        if (mt->cbFormat >= sizeof(WAVEFORMATEX)) wfx = reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
        if (wfx)
          std::snprintf(detail, sizeof(detail), "%u channels at %u Hz with Layer %d at %d kbit/s",
                        static_cast<unsigned>(wfx->nChannels), static_cast<unsigned>(wfx->nSamplesPerSec),
                        static_cast<int>(Data(m_cmbLayer)), static_cast<int>(Data(m_cmbAudioBitrate) / 1000));
        DeleteMediaType(mt);
      }
      types->Release();
    }
    const std::string message = std::string("Can't build graph\nThe audio encoder cannot code the source's sound (") +
                                detail + ", or as stereo at 48 or 44.1 kHz): choose Layer 2 or another bit rate";
    AfxMessageBox(message.c_str());
    return false;
  }
  const bool written = ConnectAnyPins(m_pMuxer, m_pFileWriter);
  if (!written || !(video_linked || audio_linked) || removal_failed) {
    AfxMessageBox("Can't build graph");
    return false;
  }
  NoteLeftOutTracks(tracks.list, video_linked ? video_source : nullptr, audio_linked ? audio_source : nullptr);
  return true;
}

bool CBrackwellDlg::ApplySettings() {
  IMPEG2Enc* v = m_pVideoConfig;
  IMP3Enc* a = m_pAudioConfig;
  const LONG aspect = Data(m_cmbAspect);
  const std::u16string destination = vav::win32::Utf8ToUtf16(m_strDestination);
  const HRESULT steps[] = {
      v->SetBitRate(m_sldBitrate.GetPos() * 1000000),
      v->SetRateControl(Data(m_cmbRateControl)),
      v->SetKeyDistance(Data(m_cmbKeyDistance)),
      v->SetGopSize(Data(m_cmbGopSize)),
      v->SetSearchMethod(Data(m_cmbSearch)),
      v->SetProfileLevel(Data(m_cmbProfile), Data(m_cmbLevel)),
      v->SetThreadCount(Data(m_cmbVideoThreads)),
      a->SetBitRate(Data(m_cmbAudioBitrate)),
      a->SetLayer(Data(m_cmbLayer)),
      a->SetBitRateMode(Data(m_cmbBitrateMode)),
      a->SetThreadCount(Data(m_cmbAudioThreads)),
      v->SetAspectRatio(aspect / 10, aspect % 10),
      v->SetOutputFormat(Data(m_cmbOutputFormat)),
      v->SetColorFormat(Data(m_cmbColorFormat)),
      v->SetDcPrecision(Data(m_cmbDcPrecision)),
      v->SetInterlace(Data(m_cmbInterlace)),
      m_pFileSink->SetFileName(reinterpret_cast<LPCOLESTR>(destination.c_str()), nullptr),
  };
  for (HRESULT hr : steps)
    if (hr != S_OK) return false;
  return true;
}

void CBrackwellDlg::OnTimer(UINT_PTR id) {
  if (id != kProgressTimer) {
    CDialog::OnTimer(id);
    return;
  }
  if (!m_pPinSeeking) return;
  LONGLONG stop = 0;
  if (FAILED(m_pPinSeeking->GetPositions(nullptr, &stop))) {
    OnStop();
    return;
  }
  LONGLONG current = 0;
  if (FAILED(m_pPinSeeking->GetCurrentPosition(&current)) || current < 0) current = 0;
  char status[64];
  if (stop > 0 && current <= stop) {
    std::snprintf(status, sizeof(status), "%.2lf%%", static_cast<double>(current) * 100.0 / static_cast<double>(stop));
    m_progress.SetPos(static_cast<int>(current * 1000 / stop));
  } else {
    // A source of unknown length (a raw elementary stream, a still picture,
    // a pipe) or one that outgrew the length it gave runs to its end: the
    // time encoded so far is what can be told.
    std::snprintf(status, sizeof(status), "%.2lf s", static_cast<double>(current) / 1e7);
    m_progress.SetPos(0);
  }
  m_strStatus = "Processing - \"" + m_strDestination + "\" - " + status;
  m_grpStatus.SetWindowText(m_strStatus.c_str());

  if (!m_hGraphEvent || WaitForSingleObject(m_hGraphEvent, 100) != WAIT_OBJECT_0) return;
  LONG code = 0;
  LONG_PTR p1 = 0, p2 = 0;
  while (m_pMediaEvent && m_pMediaEvent->GetEvent(&code, &p1, &p2, 0) == S_OK) {
    TellNote(code, p1, p2);
    m_pMediaEvent->FreeEventParams(code, p1, p2);
    if (code == EC_COMPLETE) {
      FinishRun();
      return;
    }
    // An aborted graph never completes; waiting on would hang the dialog.
    if (code == EC_ERRORABORT || code == EC_USERABORT) {
      FailRun("Error: encoding was aborted", code == EC_ERRORABORT ? static_cast<HRESULT>(p1) : E_ABORT);
      return;
    }
  }
}

bool CBrackwellDlg::CheckFiles() {
  struct stat source {}, st {};
  if (::stat(m_strSource.c_str(), &source) != 0 || access(m_strSource.c_str(), R_OK) != 0) {
    Report("Error: " + m_strSource + " invalid", std::strerror(errno), m_strSource);
    return false;
  }
  if (S_ISDIR(source.st_mode)) {
    Report("Error: " + m_strSource + " invalid", std::strerror(EISDIR), m_strSource);
    return false;
  }
  if (EndsAsFolder(m_strDestination)) {
    // A folder that is not there is told as missing, as the shell's tools do.
    const int err = ::stat(m_strDestination.c_str(), &st) != 0 ? errno : EISDIR;
    Report("Can't open file", std::strerror(err), m_strDestination);
    return false;
  }
  // stat follows links, so a symbolic or hard link to the source is the source.
  std::string replaced = m_strDestination;
  const bool exists = ::stat(m_strDestination.c_str(), &st) == 0;
  const uid_t owner = st.st_uid;
  if (exists) {
    if (st.st_dev == source.st_dev && st.st_ino == source.st_ino) {
      Report("Error: The destination file is the source file", "Choose another destination", m_strDestination);
      return false;
    }
    const int err = S_ISDIR(st.st_mode) ? EISDIR : access(m_strDestination.c_str(), W_OK) != 0 ? errno : 0;
    if (err) {
      Report("Can't open file", std::strerror(err), m_strDestination);
      return false;
    }
    if (!S_ISREG(st.st_mode)) return CheckDevice(st);
    if (char* real = realpath(m_strDestination.c_str(), nullptr)) {
      replaced = real;
      std::free(real);
    }
  } else if (errno != ENOENT) {
    Report("Can't open file", std::strerror(errno), m_strDestination);
    return false;
  }
  // The output is written beside the destination and then put in its place:
  // its folder must be there and writable.
  const size_t slash = replaced.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : replaced.substr(0, slash);
  int err = 0;
  if (::stat(folder.c_str(), &st) != 0) err = errno;
  else if (!S_ISDIR(st.st_mode)) err = ENOTDIR;
  else if (access(folder.c_str(), W_OK | X_OK) != 0) err = errno;
  // In a folder with the sticky bit (/tmp) only the owner of a file, or of
  // the folder, may put another file in its place: the run's output would
  // be refused at its end.
  const bool sticky = !err && exists && (st.st_mode & S_ISVTX) && geteuid() != 0 && owner != geteuid() &&
                      st.st_uid != geteuid();
  if (sticky) err = EPERM;
  if (err) {
    Report("Can't open file", std::strerror(err), m_strDestination,
           sticky   ? "The output is written beside the file and then put in its place, which a folder with the "
                      "sticky bit allows only the file's owner"
           : exists ? "The output is written beside the file and then put in its place: its folder must be writable"
                    : "");
    return false;
  }
  return true;
}

bool CBrackwellDlg::CheckDevice(const struct stat& st) {
  // Every output stream is written with seeks back into it (an MP4 file's
  // index goes before its media once that is known), which a pipe, a socket
  // or a terminal cannot take; a device that seeks (/dev/null) is written.
  int err = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) ? ESPIPE : 0;
  if (!err) {
    const int fd = ::open(m_strDestination.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) err = errno;
    else if (::lseek(fd, 0, SEEK_CUR) < 0) err = errno;
    if (fd >= 0) ::close(fd);
  }
  if (err == ESPIPE) {
    Report("Can't open file", "The destination cannot seek (a pipe, a socket or a terminal)", m_strDestination,
           "The output streams are written with seeks back into them: write to a file");
    return false;
  }
  if (err) {
    Report("Can't open file", std::strerror(err), m_strDestination);
    return false;
  }
  return true;
}

void CBrackwellDlg::Report(const std::string& text, const std::string& cause, const std::string& path,
                           const std::string& advice) {
  std::string message = text + "\n" + cause + ": " + path;
  if (!advice.empty()) message += "\n" + advice;
  AfxMessageBox(message.c_str());
}

void CBrackwellDlg::Report(const std::string& text, HRESULT cause) {
  // A stream that gave nothing is a fact about the source, said as one.
  if (cause == vav::host::HOST_E_NO_PICTURE || cause == vav::host::HOST_E_NO_SOUND) {
    const std::string message = text + "\n" + (cause == vav::host::HOST_E_NO_PICTURE ? "No picture" : "No sound") +
                                " could be decoded from " + m_strSource;
    AfxMessageBox(message.c_str());
    return;
  }
  bool about_destination = false;
  const std::string why = CauseOf(cause, &about_destination);
  // The MP4's media data waits beside it until the end and is then copied
  // in: the file needs its size twice over, which a full disk does not say.
  const bool mp4 = m_cmbOutputStream.GetCurSel() == 3;
  Report(text, why, about_destination ? m_strDestination : m_strSource,
         cause == STG_E_MEDIUMFULL && mp4
             ? "An MP4 file needs free room for about twice its size on the destination's file system while it is "
               "written"
             : "");
}

void CBrackwellDlg::TellNote(LONG code, LONG_PTR type, LONG_PTR text) {
  // A filter's word on a setting it could not keep as asked (a profile, a GOP
  // size, a picture width): said once, as the filter put it.
  if (code != EC_OLE_EVENT || !type || !text) return;
  if (vav::win32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(type)) != "note") return;
  std::fprintf(stderr, "brackwell: %s\n", vav::win32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(text)).c_str());
}

HRESULT CBrackwellDlg::StopAndClose() {
  if (m_pMediaControl) m_pMediaControl->Stop();
  HRESULT hr = S_OK;
  // The multiplexer has finished its file in its Stop; naming the file again
  // closes it and answers the first write that failed.
  if (m_pFileSink && m_outputArmed) {
    const std::u16string written = vav::win32::Utf8ToUtf16(m_output.path());
    hr = m_pFileSink->SetFileName(reinterpret_cast<LPCOLESTR>(written.c_str()), nullptr);
  }
  LONG code = 0;
  LONG_PTR p1 = 0, p2 = 0;
  while (m_pMediaEvent && m_pMediaEvent->GetEvent(&code, &p1, &p2, 0) == S_OK) {
    TellNote(code, p1, p2);
    m_pMediaEvent->FreeEventParams(code, p1, p2);
    if (code == EC_ERRORABORT && SUCCEEDED(hr) && FAILED(static_cast<HRESULT>(p1))) hr = static_cast<HRESULT>(p1);
  }
  return hr;
}

void CBrackwellDlg::FinishRun() {
  // A stream can still fail after the others completed (a source that gave
  // it nothing): its own cause is told, a write failure as such.
  const HRESULT hr = StopAndClose();
  if (FAILED(hr)) {
    FailRun("Error: encoding was aborted", hr);
    return;
  }
  if (!KeepOutput()) {
    OnStop();
    return;
  }
  // The whole source went through.
  char status[32];
  std::snprintf(status, sizeof(status), "%.2lf%%", 100.0);
  m_strStatus = "Processing - \"" + m_strDestination + "\" - " + status;
  m_grpStatus.SetWindowText(m_strStatus.c_str());
  m_progress.SetPos(1000);
  AfxMessageBox("Encoding video is completed", MB_ICONINFORMATION);
  OnStop();
}

void CBrackwellDlg::FailRun(const std::string& text, HRESULT cause) {
  // A destination that could not be written is the cause of whatever else
  // went wrong after it (a multiplexer aborts on its failed write), and is
  // told in one wording whichever multiplexer met it and whenever.
  const HRESULT closed = StopAndClose();
  bool about_destination = false;
  CauseOf(cause, &about_destination);
  bool closed_about_destination = false;
  if (FAILED(closed)) CauseOf(closed, &closed_about_destination);
  if (FAILED(closed) && closed != cause && closed_about_destination) {
    Report("Error: Can't write file", closed);
  } else {
    Report(about_destination ? "Error: Can't write file" : text, cause);
  }
  // Closed already: OnStop has nothing more to report. The output stays
  // locked until it is gone, so no other run starts on it first.
  m_outputArmed = false;
  OnStop();
  DiscardOutput();
}

void CBrackwellDlg::DiscardOutput() {
  m_outputArmed = false;
  m_output.Discard();
}

bool CBrackwellDlg::KeepOutput() {
  m_outputArmed = false;
  if (const int err = m_output.Commit(); err) {
    Report("Error: Can't write file", std::strerror(err), m_strDestination);
    return false;
  }
  return true;
}

void CBrackwellDlg::OnStop() {
  m_btnStop.EnableWindow(FALSE);
  KillTimer(kProgressTimer);
  m_strStatus.clear();
  m_grpStatus.SetWindowText("");
  // Stopped by the user: the multiplexer finishes the file written so far;
  // a file of nothing but the container's frame is no output.
  if (m_pMediaControl) {
    const HRESULT hr = StopAndClose();
    if (FAILED(hr) && m_outputArmed) {
      bool about_destination = false;
      CauseOf(hr, &about_destination);
      Report(about_destination ? "Error: Can't write file" : "Error: encoding was aborted", hr);
      ReleaseInterfaces();
      DiscardOutput();
    } else if (m_outputArmed && !m_output.is_device() &&
               !HoldsMedia(m_output.path(), m_cmbOutputStream.GetCurSel())) {
      ReleaseInterfaces();
      DiscardOutput();
      AfxMessageBox(kStoppedBeforeEncoding, MB_ICONINFORMATION);
    } else if (m_outputArmed) {
      ReleaseInterfaces();
      KeepOutput();
    }
  }
  ReleaseInterfaces();
  // Whatever is left (a run that never started) was never written.
  DiscardOutput();
  Invalidate();
  m_progress.SetPos(0);
  SetControlsEnabled(true);
}

}  // namespace brackwell
