// What the plug-in registers: the filter's setup data and the factory
// templates of the filter, the settings page and the About page, in this order.
#pragma once

#include "dshow/factory.h"

namespace quorvale_filter {

extern const AMOVIESETUP_FILTER kFilterSetup;
inline constexpr int kTemplateCount = 3;
extern const CFactoryTemplate kTemplates[kTemplateCount];

}  // namespace quorvale_filter
