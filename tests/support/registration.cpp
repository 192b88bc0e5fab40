/*
 * Runs the registration tool as a child process on a private store, then checks the record it left
 * and the filter made from it. Values are compared with EXPECT so that one run shows each
 * mismatch; ASSERT guards the steps that later lines depend on.
 */
#include "test_support/registration.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "com/com.h"

namespace test_support {

int PrivateRegistry::Regsvr(const std::string& module, bool unregister) const {
  // The assignment before the command reaches only that child, so the test's own environment stays
  // as it is. The single quotes let paths hold spaces.
  const std::string command = "VAV_REGISTRY='" + path() + "' '" VAV_REGSVR "' " + (unregister ? "-u " : "") + "'" +
                              module + "' >/dev/null 2>&1";
  return std::system(command.c_str());
}

void ExpectOneInOneOutRecord(const vav::com::FilterRecord& filter, const std::string& name, const GUID& in_major,
                             const GUID& in_minor, const GUID& out_minor) {
  EXPECT_EQ(filter.name, name);
  EXPECT_EQ(filter.merit, 0x00200000u);
  // The lines below index the pins, so a wrong count must end the check here.
  ASSERT_EQ(filter.pins.size(), 2u);
  EXPECT_EQ(filter.pins[0].name, "Input");
  EXPECT_FALSE(filter.pins[0].output);
  EXPECT_FALSE(filter.pins[0].rendered);
  EXPECT_EQ(filter.pins[0].connects_to_pin, "Output");
  ASSERT_EQ(filter.pins[0].media_types.size(), 1u);
  EXPECT_EQ(filter.pins[0].media_types[0].major, in_major);
  EXPECT_EQ(filter.pins[0].media_types[0].minor, in_minor);
  EXPECT_EQ(filter.pins[1].name, "Output");
  EXPECT_TRUE(filter.pins[1].output);
  EXPECT_EQ(filter.pins[1].connects_to_pin, "Input");
  ASSERT_EQ(filter.pins[1].media_types.size(), 1u);
  EXPECT_EQ(filter.pins[1].media_types[0].minor, out_minor);
}

void ExpectPinsAndOnePage(IBaseFilter* filter, std::initializer_list<const char16_t*> pins, const CLSID& page) {
  for (const char16_t* name : pins) {
    IPin* pin = nullptr;
    ASSERT_EQ(filter->FindPin(name, &pin), S_OK);
    // FindPin hands over a reference; only the lookup matters, so it is dropped at once.
    pin->Release();
  }
  ISpecifyPropertyPages* specify = nullptr;
  ASSERT_EQ(filter->QueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void**>(&specify)), S_OK);
  CAUUID pages{};
  const HRESULT hr = specify->GetPages(&pages);
  specify->Release();
  ASSERT_EQ(hr, S_OK);
  // The count and first page are copied out and the array freed before the ASSERT, which would
  // otherwise return and leak it.
  const ULONG count = pages.cElems;
  const CLSID first = count > 0 ? pages.pElems[0] : GUID_NULL;
  CoTaskMemFree(pages.pElems);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(first, page);
}

}  // namespace test_support
