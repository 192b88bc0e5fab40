// What differs between the three output builds of the multiplexer filter
// (PES packets, program stream, transport stream): class ids, names, system
// types, accepted subtypes and a few behaviours. Shared by every build.
#pragma once

#include <cstdint>

#include "com/guid.h"
#include "dshow/guids.h"

enum class MuxBuild : int { Pes = 1, Program = 2, Transport = 3 };

struct MuxBuildInfo {
  MuxBuild build;
  int32_t systemType;
  CLSID filterClsid;
  const char16_t* filterName;
  CLSID aboutClsid;
  const char16_t* aboutName;
  bool acceptsH264;          // video: H.264 besides MPEG-2
  bool acceptsAac;           // audio: AAC besides MPEG audio and AC-3
  uint32_t aacStreamCode;    // 0 when AAC is not accepted
  bool divideRateAtConnect;  // nAvgBytesPerSec above 50000 divided by 8 at connection
  bool divideRateAtChange;   // ... and at an in-band format change
  double videoTimeStart;     // start of the synthetic video time line
  LONG outputAlignment;      // output allocator alignment
};

inline constexpr MuxBuildInfo kMuxBuilds[3] = {
    {.build = MuxBuild::Pes,
     .systemType = 4672,
     .filterClsid = vav::com::MakeGuid("{D4FCC94A-5637-420A-AE03-6196A1DA70A0}"),
     .filterName = u"Kestrune MPEG2 PE Mux",
     .aboutClsid = vav::com::MakeGuid("{69D952FD-2F17-494A-81BF-9C747A2B9780}"),
     .aboutName = u"Kestrune MPEG2 PE Mux About",
     .acceptsH264 = false,
     .acceptsAac = false,
     .aacStreamCode = 0,
     .divideRateAtConnect = true,
     .divideRateAtChange = false,
     .videoTimeStart = 0.0,
     .outputAlignment = 4},
    {.build = MuxBuild::Program,
     .systemType = 4736,
     .filterClsid = vav::com::MakeGuid("{D0DBE0A6-F4C9-4FCF-814F-835E795324C0}"),
     .filterName = u"Kestrune MPEG2 PS Mux",
     .aboutClsid = vav::com::MakeGuid("{79A9ED7F-F345-4884-815F-F9AA390BA8C0}"),
     .aboutName = u"Kestrune MPEG2 PS Mux About",
     .acceptsH264 = false,
     .acceptsAac = true,
     .aacStreamCode = 1,
     .divideRateAtConnect = true,
     .divideRateAtChange = true,
     .videoTimeStart = 0.0,
     .outputAlignment = 4},
    {.build = MuxBuild::Transport,
     .systemType = 4800,
     .filterClsid = vav::com::MakeGuid("{24ACB802-8435-4905-BC49-BA3BCA30D490}"),
     .filterName = u"Kestrune MPEG2 TS Mux",
     .aboutClsid = vav::com::MakeGuid("{90341E78-A2FA-427D-B8CC-8A3A0E8891D5}"),
     .aboutName = u"Kestrune MPEG2 TS Mux About",
     .acceptsH264 = true,
     .acceptsAac = true,
     .aacStreamCode = 2048,
     .divideRateAtConnect = false,
     .divideRateAtChange = false,
     .videoTimeStart = 0.0001,
     .outputAlignment = 1},
};

constexpr const MuxBuildInfo& BuildInfo(MuxBuild build) { return kMuxBuilds[static_cast<int>(build) - 1]; }
