// A private registry store that regsvr writes to, and checks on what a
// plug-in registers and on the filter COM then creates.
#pragma once

#include <initializer_list>
#include <string>

#include "com/registry_store.h"
#include "dshow/base.h"
#include "test_support/files.h"

namespace test_support {

// A registry store of its own in a temporary folder.
class PrivateRegistry {
 public:
  explicit PrivateRegistry(const std::string& tag) : dir_(tag + "-reg") {}
  const std::string& path() const { return dir_.path(); }
  // Runs regsvr on the module (with -u when `unregister`) against this store;
  // its exit status.
  int Regsvr(const std::string& module, bool unregister = false) const;

 private:
  TempDir dir_;
};

// The record of a filter with one input and one output pin (the encoders):
// name, merit, the pins' names, directions, peers and single media types.
// Fatal failures end the check only: call it in ASSERT_NO_FATAL_FAILURE.
void ExpectOneInOneOutRecord(const vav::com::FilterRecord& filter, const std::string& name, const GUID& in_major,
                             const GUID& in_minor, const GUID& out_minor);

// The filter finds each pin by name and names exactly `page` as its property
// page. Fatal failures end the check only: call it in ASSERT_NO_FATAL_FAILURE.
void ExpectPinsAndOnePage(IBaseFilter* filter, std::initializer_list<const char16_t*> pins, const CLSID& page);

}  // namespace test_support
