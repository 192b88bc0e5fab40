// The HRESULT a filter returns for each media status keeps the failure's cause.
#include "vav/status_hresult.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace VAV;

TEST(StatusHResult, EveryFailureStaysAFailureAndOnlyAGeneralErrorIsBare) {
  const eVAV_Status failures[] = {
      StatusGeneralError,  StatusNotReady,       StatusNeedMoreData, StatusNullArgument,
      StatusTimedOut,      StatusSetupRefused,   StatusSyncNotFound, StatusNoRoom,
      StatusStreamFinished, StatusCannotOpen,    StatusOutOfMemory,  StatusBadValue,
      StatusCannotHandle,  StatusNoImplementation, StatusInvalidSettings};
  EXPECT_EQ(S_OK, HResultFromStatus(StatusSuccess));
  std::set<HRESULT> seen;
  for (eVAV_Status st : failures) {
    const HRESULT hr = HResultFromStatus(st);
    EXPECT_TRUE(FAILED(hr)) << st;
    if (st != StatusGeneralError) {
      EXPECT_NE(E_FAIL, hr) << st;
    }
    seen.insert(hr);
  }
  // Settings a caller can change share one code; every other cause has its own.
  EXPECT_EQ(HResultFromStatus(StatusBadValue), HResultFromStatus(StatusInvalidSettings));
  EXPECT_EQ(HResultFromStatus(StatusBadValue), HResultFromStatus(StatusSetupRefused));
  EXPECT_EQ(std::size(failures) - 2, seen.size());
  // A negative value the enumeration does not name is still a failure.
  EXPECT_EQ(E_FAIL, HResultFromStatus(static_cast<eVAV_Status>(-1)));
  EXPECT_EQ(E_OUTOFMEMORY, HResultFromStatus(StatusOutOfMemory));
  EXPECT_EQ(E_POINTER, HResultFromStatus(StatusNullArgument));
}

}  // namespace
