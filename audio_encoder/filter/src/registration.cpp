/*
 * Describes the encoder filter and its two property pages to DirectShow as constant tables: media
 * types feed the pins, the pins feed the filter setup, and the class factory templates tie each
 * class id to its creation function.
 */
#include "quorvale_filter/registration.h"

#include "quorvale_filter/filter.h"
#include "quorvale_filter/pages.h"

namespace quorvale_filter {

namespace {

const AMOVIESETUP_MEDIATYPE kInputTypes[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM}};
const AMOVIESETUP_MEDIATYPE kOutputTypes[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_MP3}};
const AMOVIESETUP_PIN kPins[] = {
    {u"Input", FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, u"Output", 1, kInputTypes},
    {u"Output", FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, u"Input", 1, kOutputTypes},
};

}  // namespace

// MERIT_DO_NOT_USE keeps automatic graph building from choosing this filter; an application has to
// add it explicitly. The 2 must match the entries in kPins.
const AMOVIESETUP_FILTER kFilterSetup = {&CLSID_AudioEncoderFilter, kFilterName, MERIT_DO_NOT_USE, 2, kPins};

// Only the filter carries setup data.
const CFactoryTemplate kTemplates[kTemplateCount] = {
    {kFilterName, &CLSID_AudioEncoderFilter, CAEncoder::CreateInstance, nullptr, &kFilterSetup},
    {kSettingsPageName, &CLSID_AudioEncoderSettingsPage, CEncoderProp::CreateInstance, nullptr, nullptr},
    {kAboutPageName, &CLSID_AudioEncoderAboutPage, CEPropAbout::CreateInstance, nullptr, nullptr},
};

}  // namespace quorvale_filter
