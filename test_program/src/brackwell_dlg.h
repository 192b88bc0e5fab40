// CBrackwellDlg: the transcoding dialog. It lets the host render the source
// file, puts the video encoder, the audio encoder, the chosen multiplexer and
// the file writer in place of the host's renderers, applies the settings
// through the encoders' interfaces, runs the graph without a clock and shows
// progress every 100 ms until the host reports completion.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "destination_file.h"
#include "dshow/interfaces.h"
#include "host/interfaces.h"
#include "ids.h"
#include "ui/mfc.h"

namespace brackwell {

// Said when a stop came before the multiplexer had anything to write.
inline constexpr char kStoppedBeforeEncoding[] = "Stopped before anything was encoded: no file was written";

class CBrackwellDlg : public CDialog {
 public:
  explicit CBrackwellDlg(CWnd* parent = nullptr);
  ~CBrackwellDlg() override;

  // For tests: the state the dialog is in.
  bool running() const { return m_pGraph != nullptr; }
  const std::string& source() const { return m_strSource; }
  const std::string& destination() const { return m_strDestination; }

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnInitDialog() override;
  BOOL OnCommand(WPARAM wparam, LPARAM lparam) override;
  BOOL OnNotify(WPARAM wparam, LPARAM lparam, LRESULT* result) override;
  void OnTimer(UINT_PTR id) override;
  void OnPaint() override;
  HCURSOR OnQueryDragIcon() override { return reinterpret_cast<HCURSOR>(m_hIcon); }
  void OnDestroy() override;

 private:
  void FillSettingCombos();
  void UpdateBitrateLabel();
  void SetControlsEnabled(bool enabled);
  void ReleaseInterfaces();
  void OnStart();
  void OnStop();
  void OnBrowseSource();
  void OnBrowseDestination();
  void OnOutputStreamChange();
  bool BuildTranscodeChain();
  bool ApplySettings();
  bool RemoveUpstreamChain(IBaseFilter* filter);
  bool ConnectPinToFilter(IPin* out, IBaseFilter* filter);
  bool ConnectAnyPins(IBaseFilter* upstream, IBaseFilter* downstream);
  // Links the audio source through the audio encoder to the multiplexer with
  // the first of the source's types that the encoder can code. False with
  // `refused` set when the encoder connected but could code none of them.
  bool LinkAudio(IPin* source, bool* refused);
  void DisconnectPeer(IPin* pin);
  // Takes the renderer marked by `marker` out of the graph, the one that
  // renders `preferred` when there is one; its source pin (AddRef'ed) or null
  // when there is none. False after a message.
  bool TakeRenderer(REFIID marker, const char* pins_error, const char* unconnected_error, IPin* preferred,
                    IPin** source_pin);
  // A track of the source as its IAMStreamSelect tells it (group 0 video,
  // 1 audio, 2 subtitles); `pin` (AddRef'ed) when the track is offered.
  struct SourceTrack {
    DWORD group = 0;
    std::string name;
    bool marked_default = false;
    bool empty = false;  // holds no frame, so it is not offered
    IPin* pin = nullptr;
  };
  std::vector<SourceTrack> SourceTracks();
  // The pin of the first track of `group` the source marks as its default.
  static IPin* DefaultPin(const std::vector<SourceTrack>& tracks, DWORD group);
  // Names the tracks left out, and the one encoded of a kind that has others.
  void NoteLeftOutTracks(const std::vector<SourceTrack>& tracks, IPin* video, IPin* audio);
  void SetNoSyncSource();
  static LONG Data(const CComboBox& list);
  // Refuses, before anything is opened for writing, a source that cannot be
  // read and a destination that is the source or cannot be written; false
  // after a message.
  bool CheckFiles();
  // Refuses a destination that is a device, pipe or socket the output
  // cannot be written to; false after a message.
  bool CheckDevice(const struct stat& st);
  // Shows `text` with the cause and the path it concerns on the next line,
  // and `advice` on a third line when given.
  void Report(const std::string& text, const std::string& cause, const std::string& path,
              const std::string& advice = {});
  void Report(const std::string& text, HRESULT cause);
  // Prints the text of a filter's EC_OLE_EVENT "note"; other events pass.
  void TellNote(LONG code, LONG_PTR type, LONG_PTR text);
  // Stops the graph and closes the destination; the first failure to write it.
  HRESULT StopAndClose();
  // Ends a run that failed: message, Idle, and no partial destination left.
  void FailRun(const std::string& text, HRESULT cause);
  void FinishRun();
  // Removes what this run wrote; the destination stays as it was.
  void DiscardOutput();
  // Puts the finished output in the destination's place; false after a
  // message, with the destination as it was.
  bool KeepOutput();

  HICON m_hIcon = nullptr;
  HICON m_hSmallIcon = nullptr;

  IGraphBuilder* m_pGraph = nullptr;
  IFilterGraph* m_pFilterGraph = nullptr;
  ICaptureGraphBuilder2* m_pBuilder = nullptr;
  IMediaControl* m_pMediaControl = nullptr;
  IMediaEventEx* m_pMediaEvent = nullptr;
  IBaseFilter* m_pVideoEncoder = nullptr;
  IBaseFilter* m_pMuxer = nullptr;
  IBaseFilter* m_pAudioEncoder = nullptr;
  IBaseFilter* m_pFileWriter = nullptr;
  IMPEG2Enc* m_pVideoConfig = nullptr;
  IMP3Enc* m_pAudioConfig = nullptr;
  IFileSinkFilter* m_pFileSink = nullptr;
  IMediaSeeking* m_pGraphSeeking = nullptr;
  IMediaSeeking* m_pPinSeeking = nullptr;
  // The source pin's position, for progress where the multiplexer's input
  // does not answer (a source with sound only).
  IMediaSeeking* m_pSourceSeeking = nullptr;

  CEdit m_editSource, m_editDestination;
  CButton m_btnStart, m_btnStop, m_btnBrowseSource, m_btnBrowseDestination;
  CStatic m_lblBitrate, m_grpStatus;
  CSliderCtrl m_sldBitrate;
  CProgressCtrl m_progress;
  CComboBox m_cmbOutputStream, m_cmbRateControl, m_cmbKeyDistance, m_cmbGopSize, m_cmbSearch, m_cmbProfile,
      m_cmbLevel, m_cmbVideoThreads, m_cmbAspect, m_cmbOutputFormat, m_cmbColorFormat, m_cmbDcPrecision,
      m_cmbInterlace, m_cmbAudioBitrate, m_cmbLayer, m_cmbBitrateMode, m_cmbAudioThreads;

  std::string m_strSource;
  std::string m_strDestination;
  std::string m_strStatus;

  HANDLE m_hGraphEvent = nullptr;

  // Set from just before the graph runs until the output is kept or
  // discarded: the file writer may be writing it.
  bool m_outputArmed = false;
  // What the run writes, locked from just before the graph runs until it is
  // kept or discarded: another run on the same destination is refused
  // meanwhile.
  DestinationFile m_output;
};

}  // namespace brackwell
