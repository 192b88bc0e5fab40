// m2check: an MPEG-2 systems checker of the project's own. It reads a
// program stream, a PES-packet stream in packs, a transport stream or a
// timestamped transport stream and replays it through the system target
// decoder of ISO/IEC 13818-1: byte arrival from the SCRs and program_mux_rate
// (P-STD) or from the PCRs (T-STD), the elementary buffers filled by PES
// payload and emptied at each access unit's decoding time, TB_n in front of
// them in transport streams, and the timing rules on SCR, PCR and tables.
// Every broken rule becomes a line in Report::violations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace m2check {

enum class Container { Program, Transport, TimestampedTransport };

struct Options {
  Container container = Container::Program;
  // Program streams: a system header must be present (the PES build has none).
  bool requireSystemHeader = true;
  // Program streams without a system header: B_n by stream_id, bytes.
  std::map<int, double> bufferSizes;
  // Transport streams: every PCR must lie on one straight line through the
  // first and the last (a constant-rate multiplex), within 2 ticks of 27 MHz.
  bool constantRate = false;
};

struct StreamReport {
  int key = 0;  // program stream: stream_id << 8 | sub-stream id; transport: PID
  std::string kind;  // "video", "mpeg-audio", "ac3", "other"
  int units = 0;
  int lateUnits = 0;
  double worstLate = 0;  // seconds past the decoding time
  double maxLead = 0;    // decoding time minus arrival of the unit's first byte
  double bufferSize = 0;  // B_n (MB_n+EB_n for transport video), 0 when unknown
  double bufferPeak = 0;
  int bufferOverflows = 0;
  double tbPeak = 0;  // transport streams
  int tbOverflows = 0;
};

struct Report {
  std::vector<std::string> violations;
  std::vector<StreamReport> streams;
  double maxClockInterval = 0;  // SCR or PCR, seconds
  double maxTableInterval = 0;  // PAT/PMT (transport) or system header (program), seconds
  int tables = 0;               // PATs or system headers seen
  double minRate = 0, maxRate = 0;  // bytes/s: program_mux_rate, or the PCR rate
  int64_t packets = 0;              // packs or transport packets
  bool ok() const { return violations.empty(); }
  std::string Summary() const;
  const StreamReport* Stream(const std::string& kind, int nth = 0) const;
};

Report Check(const uint8_t* data, size_t size, const Options& options);
Report CheckFile(const std::string& path, const Options& options);

}  // namespace m2check
