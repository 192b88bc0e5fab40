// Class identifiers of the filters the program creates. The encoders'
// interfaces come from their own headers; the multiplexers' class ids are
// declared here (their headers are not needed for anything else).
#pragma once

#include "com/guid.h"
#include "quorvale_filter/imp3enc.h"
#include "video_encoder_filter/impeg2enc.h"

namespace brackwell {

inline constexpr CLSID CLSID_KESTRUNESTRAVENNE = vav::com::MakeGuid("{52A11B3F-E8C2-44C2-8C4C-214EAF764E65}");
inline constexpr CLSID CLSID_KESTRUNEQUORVALE = vav::com::MakeGuid("{90719B88-5A3A-4E0C-98C7-5D9081F08AF5}");
inline constexpr CLSID CLSID_KESTRUNEFENWRATHE = vav::com::MakeGuid("{24ACB802-8435-4905-BC49-BA3BCA30D490}");
inline constexpr CLSID CLSID_KESTRUNEDUNMARROW = vav::com::MakeGuid("{D0DBE0A6-F4C9-4FCF-814F-835E795324C0}");
inline constexpr CLSID CLSID_KESTRUNECORROWIN = vav::com::MakeGuid("{D4FCC94A-5637-420A-AE03-6196A1DA70A0}");
inline constexpr CLSID CLSID_KESTRUNEHOLLICREST = vav::com::MakeGuid("{B2ACA3EE-FCE2-45FF-A8EC-0FAC8FE83E70}");

// The six filters that must be creatable, in the order they are tried.
inline constexpr const CLSID* kRequiredFilters[] = {
    &CLSID_KESTRUNESTRAVENNE, &CLSID_KESTRUNEQUORVALE, &CLSID_KESTRUNEFENWRATHE,
    &CLSID_KESTRUNEDUNMARROW, &CLSID_KESTRUNECORROWIN, &CLSID_KESTRUNEHOLLICREST,
};

// The multiplexer of each output stream (list 1022 position).
inline constexpr const CLSID* kMuxerOfStream[] = {
    &CLSID_KESTRUNEFENWRATHE, &CLSID_KESTRUNEDUNMARROW, &CLSID_KESTRUNECORROWIN, &CLSID_KESTRUNEHOLLICREST,
};

static_assert(CLSID_KESTRUNESTRAVENNE == CLSID_KestruneMPEG2Enc);
static_assert(CLSID_KESTRUNEQUORVALE == quorvale_filter::CLSID_AudioEncoderFilter);

}  // namespace brackwell
