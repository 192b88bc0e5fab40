// Parameter files of the MPEG-2 video encoder: a long line-oriented format
// that follows the sequence and picture syntax, and a short one. Both name
// two optional quantiser-matrix files (64 values, one per line).
#pragma once

#include "vav/status.h"
#include "video_encoder/stravenne_params.h"

namespace VAV {

// Reads a long-format file; a file whose first line names "Varur Kernels" or
// "VAV" is read again as the short format. StatusSuccess, StatusCannotOpen,
// StatusGeneralError (a file that ends before its fixed lines, or a GOP size
// that is no multiple of the reference distance), or the results of the
// conformance and matrix steps.
eVAV_Status LoadSettingsFile(StravenneParams& params, const char* fileName);
// Reads a short-format file; the same results.
eVAV_Status ReadShortSettingsFile(StravenneParams& params, const char* fileName);

}  // namespace VAV
