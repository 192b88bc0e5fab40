// The registry store: what the Windows registry holds for COM classes and for the
// filter mapper, as one small text file per record under a root directory.
//
// Root: $VAV_REGISTRY when set and not empty, else $XDG_DATA_HOME/vav/registry
// (when absolute), else ~/.local/share/vav/registry.
//   <root>/classes/{CLSID}.reg   a class: name, module path, threading model
//   <root>/filters/{CLSID}.reg   a filter: category, name, merit, pins, media types
// Record format: see platform/com/README.md.
#pragma once

#include <string>
#include <vector>

#include "com/guid.h"

namespace vav::com {

struct ClassRecord {
  CLSID clsid{};
  std::string name;            // UTF-8
  std::string module_path;     // absolute path of the .so
  std::string threading_model = "Both";
};

struct FilterMediaType {
  GUID major{};
  GUID minor{};
};

struct FilterPinRecord {
  std::string name;  // UTF-8, may be empty
  bool output = false;
  bool rendered = false;
  bool zero = false;  // may have no instance
  bool many = false;  // may have many instances
  CLSID connects_to_filter{};
  std::string connects_to_pin;
  std::vector<FilterMediaType> media_types;
};

struct FilterRecord {
  CLSID clsid{};
  CLSID category{};  // the category it was registered in (GUID_NULL: none given)
  std::string name;  // UTF-8
  DWORD merit = 0;
  std::vector<FilterPinRecord> pins;
};

class RegistryStore {
 public:
  // The root as configured by the environment (see above); empty when no home
  // directory can be found.
  static std::string DefaultRoot();
  // A store over the default root.
  RegistryStore();
  explicit RegistryStore(std::string root);
  const std::string& root() const { return root_; }

  // Writing replaces an existing record atomically (temporary file + rename),
  // creating the directories. REGDB_E_WRITEREGDB when the disk refuses,
  // E_INVALIDARG for text with line breaks or control characters or a relative
  // module path.
  HRESULT WriteClass(const ClassRecord& record) const;
  // S_OK; REGDB_E_CLASSNOTREG when there is no record; REGDB_E_INVALIDVALUE when
  // the record cannot be read as one (`error` says why).
  HRESULT ReadClass(REFCLSID clsid, ClassRecord* record, std::string* error = nullptr) const;
  // S_OK when removed, S_FALSE when there was none.
  HRESULT RemoveClass(REFCLSID clsid) const;

  HRESULT WriteFilter(const FilterRecord& record) const;
  HRESULT ReadFilter(REFCLSID clsid, FilterRecord* record, std::string* error = nullptr) const;
  HRESULT RemoveFilter(REFCLSID clsid) const;
  // Every readable filter record; unreadable ones are reported in `errors`.
  std::vector<FilterRecord> ListFilters(std::vector<std::string>* errors = nullptr) const;

  std::string ClassPath(REFCLSID clsid) const;
  std::string FilterPath(REFCLSID clsid) const;

 private:
  std::string root_;
};

}  // namespace vav::com
