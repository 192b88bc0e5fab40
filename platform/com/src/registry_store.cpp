// Class and filter records as small "key=value" text files (format in README.md).
#include "com/registry_store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <map>

namespace vav::com {
namespace {

// First line of each record; Parse compares it exactly, so changing it makes existing records
// unreadable.
constexpr const char* kMagic = "vav-registry 1";
constexpr size_t kMaxRecordBytes = 1 << 20;
// Both pin limits are checked when writing and again when reading, so the two sides must keep
// using the same values.
constexpr size_t kMaxPins = 64;
constexpr size_t kMaxTypesPerPin = 256;

// An unset variable and an empty one give the same result, so callers only need to test for an
// empty string.
std::string EnvDir(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string();
}

// Text stored in a record: one line, no control characters.
bool IsStorableText(const std::string& s) {
  // Records are split at newlines, so a newline inside a value would become a separate record
  // line. The unsigned type matters: with a signed char, bytes of 0x80 and above would compare
  // below 0x20 and UTF-8 text would be refused.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

bool MakeDirs(const std::string& path) {
  if (path.empty()) return false;
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Starting one past the last slash skips the leading one, so "/a/b" creates "/a" and then
    // "/a/b". At the last component find returns npos, substr takes the whole path and the loop
    // ends.
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  // EEXIST is also reported when the name belongs to something other than a directory, so the
  // final path is checked for being one.
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes `text` to `path` through a temporary file in the same directory and a
// rename, so a reader sees the old record or the new one, never half of one.
HRESULT WriteAtomically(const std::string& dir, const std::string& path, const std::string& text) {
  if (!MakeDirs(dir)) return REGDB_E_WRITEREGDB;
  // The temporary file must be in the target directory because rename replaces a file atomically
  // only within one filesystem. Its name is not a GUID followed by ".reg", so ListFilters passes
  // over a leftover.
  std::string temp = dir + "/.record-XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) return REGDB_E_WRITEREGDB;
  size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    // write may take fewer bytes than asked, so the loop continues from `done`; an interrupted
    // call is simply repeated.
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // mkstemp creates the file readable by its owner only; the mode is widened before the rename so
  // that the record never appears under its final name with the narrower mode.
  if (ok && fchmod(fd, 0644) != 0) ok = false;
  // close can report a write error that was delayed until now, so its result decides whether the
  // rename may happen. The descriptor is closed on failure paths too.
  if (close(fd) != 0) ok = false;
  if (ok && rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    unlink(temp.c_str());
    return REGDB_E_WRITEREGDB;
  }
  return S_OK;
}

HRESULT Remove(const std::string& path) {
  if (unlink(path.c_str()) == 0) return S_OK;
  // A record that was already absent gives S_FALSE, which still counts as success under SUCCEEDED.
  return errno == ENOENT ? S_FALSE : REGDB_E_WRITEREGDB;
}

// A parsed record: its keys in order, each at most once.
class Fields {
 public:
  // False with `error` set when the text is not a record.
  bool Parse(const std::string& text, std::string* error) {
    size_t pos = 0;
    int line_no = 0;
    bool first = true;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(pos, end - pos);
      pos = end + 1;
      ++line_no;
      if (first) {
        // The reasons passed to Fail are sentence endings without the path; Invalid later puts
        // "registry record PATH" in front of them.
        if (line != kMagic) return Fail(error, "does not start with \"" + std::string(kMagic) + "\"");
        first = false;
        continue;
      }
      if (line.empty() || line[0] == '#') continue;
      // Only the first '=' separates, so "module=/opt/a=b.so" gives the key "module" and the value
      // "/opt/a=b.so". Spaces are not trimmed on either side. Unknown keys are stored and cause no
      // error.
      const size_t eq = line.find('=');
      if (eq == std::string::npos || eq == 0)
        return Fail(error, "line " + std::to_string(line_no) + " is not key=value");
      std::string key = line.substr(0, eq);
      if (!values_.emplace(key, line.substr(eq + 1)).second)
        return Fail(error, "key \"" + key + "\" appears twice");
    }
    // Still waiting for the first line here means that the text had no lines at all.
    if (first) return Fail(error, "is empty");
    return true;
  }

  // A missing optional key succeeds with an empty string, so the caller cannot tell it from a key
  // with an empty value. A required key must be present but may be empty. Control characters are
  // refused in both cases.
  bool Text(const std::string& key, std::string* out, std::string* error, bool required = true) const {
    auto it = values_.find(key);
    if (it == values_.end()) {
      if (!required) {
        out->clear();
        return true;
      }
      return Fail(error, "has no \"" + key + "\"");
    }
    if (!IsStorableText(it->second)) return Fail(error, "\"" + key + "\" holds control characters");
    *out = it->second;
    return true;
  }

  bool Guid(const std::string& key, GUID* out, std::string* error, bool required = true) const {
    std::string text;
    if (!Text(key, &text, error, required)) return false;
    // An optional GUID that is missing or empty becomes GUID_NULL, while text that is present but
    // malformed is still an error.
    if (text.empty() && !required) {
      *out = GUID_NULL;
      return true;
    }
    if (!GuidFromString(text, out)) return Fail(error, "\"" + key + "\" is not a GUID");
    return true;
  }

  bool Number(const std::string& key, uint64_t max, uint64_t* out, std::string* error) const {
    std::string text;
    if (!Text(key, &text, error)) return false;
    // strtoull would skip leading spaces and accept a sign, turning "-1" into a huge value, so
    // these are refused first. Other whitespace such as tabs was already refused by Text as
    // control characters.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
      return Fail(error, "\"" + key + "\" is not a number");
    // strtoull sets errno only on failure, so an older value must be cleared. Base 0 reads "0x10"
    // as 16, "16" as 16 and "010" as 8; WriteFilter relies on this for its hexadecimal merit.
    // Trailing text is caught by the test on `end`.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != 0 || v > max) return Fail(error, "\"" + key + "\" is not a number up to " + std::to_string(max));
    *out = v;
    return true;
  }

 private:
  static bool Fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
  }
  std::map<std::string, std::string> values_;
};

// Reads the file into `text`: REGDB_E_CLASSNOTREG when absent, REGDB_E_INVALIDVALUE
// when unreadable or too large to be a record.
HRESULT ReadFile(const std::string& path, std::string* text, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOTDIR means that a parent in the path is not a directory, so no record can exist there
    // either.
    if (errno == ENOENT || errno == ENOTDIR) return REGDB_E_CLASSNOTREG;
    if (error) *error = "registry record " + path + ": " + std::strerror(errno);
    return REGDB_E_INVALIDVALUE;
  }
  text->clear();
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (error) *error = "registry record " + path + ": " + std::strerror(errno);
      close(fd);
      return REGDB_E_INVALIDVALUE;
    }
    if (n == 0) break;
    text->append(buf, static_cast<size_t>(n));
    // Tested after each block, so at most one buffer beyond the limit is held before a huge file
    // is given up.
    if (text->size() > kMaxRecordBytes) {
      if (error) *error = "registry record " + path + " is larger than a record can be";
      close(fd);
      return REGDB_E_INVALIDVALUE;
    }
  }
  close(fd);
  return S_OK;
}

std::string PinFlags(const FilterPinRecord& pin) {
  std::string flags;
  auto add = [&](bool on, const char* name) {
    if (!on) return;
    if (!flags.empty()) flags += ',';
    flags += name;
  };
  add(pin.output, "output");
  add(pin.rendered, "rendered");
  add(pin.zero, "zero");
  add(pin.many, "many");
  return flags;
}

// Reverses PinFlags: "output,many" sets two flags, and empty text sets none. Flags are only
// switched on, so the pin must arrive with them off. An unknown or empty name between commas
// fails, possibly after earlier flags were set.
bool ParsePinFlags(const std::string& text, FilterPinRecord* pin) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    const std::string flag = text.substr(pos, end - pos);
    pos = end + 1;
    if (flag == "output")
      pin->output = true;
    else if (flag == "rendered")
      pin->rendered = true;
    else if (flag == "zero")
      pin->zero = true;
    else if (flag == "many")
      pin->many = true;
    else
      return false;
  }
  return true;
}

HRESULT Invalid(const std::string& path, const std::string& why, std::string* error) {
  if (error) *error = "registry record " + path + " " + why;
  return REGDB_E_INVALIDVALUE;
}

// Reads and parses the record at `path` and checks that it is a `kind` record of
// `clsid`: S_OK, REGDB_E_CLASSNOTREG (no file) or REGDB_E_INVALIDVALUE.
HRESULT LoadRecord(const std::string& path, const char* kind, REFCLSID clsid, Fields* fields, std::string* error) {
  std::string text, why, found_kind;
  // ReadFile already names the path in its message, so its result is returned as it is instead of
  // going through Invalid.
  const HRESULT hr = ReadFile(path, &text, error);
  if (hr != S_OK) return hr;
  GUID found_id;
  // The calls stop at the first failure, so `why` holds the reason for that one.
  if (!fields->Parse(text, &why) || !fields->Text("kind", &found_kind, &why) || !fields->Guid("clsid", &found_id, &why))
    return Invalid(path, why, error);
  if (found_kind != kind) return Invalid(path, std::string("is not a ") + kind + " record", error);
  // The CLSID is in both the file name and the text; comparing them catches a record copied or
  // renamed to another class's file.
  if (found_id != clsid) return Invalid(path, std::string("names another ") + kind, error);
  return S_OK;
}

}  // namespace

// VAV_REGISTRY is used exactly as given, even when relative, whereas a relative XDG_DATA_HOME is
// ignored. HOME comes next, then the user's password entry. An empty result means there is no
// store: writes then fail, reads find nothing registered, removals give S_FALSE and the list is
// empty.
std::string RegistryStore::DefaultRoot() {
  std::string root = EnvDir("VAV_REGISTRY");
  if (!root.empty()) return root;
  std::string data = EnvDir("XDG_DATA_HOME");
  if (!data.empty() && data[0] == '/') return data + "/vav/registry";
  std::string home = EnvDir("HOME");
  if (home.empty()) {
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  if (home.empty()) return {};
  return home + "/.local/share/vav/registry";
}

RegistryStore::RegistryStore() : root_(DefaultRoot()) {}

RegistryStore::RegistryStore(std::string root) : root_(std::move(root)) {}

std::string RegistryStore::ClassPath(REFCLSID clsid) const { return root_ + "/classes/" + GuidToString(clsid) + ".reg"; }

std::string RegistryStore::FilterPath(REFCLSID clsid) const { return root_ + "/filters/" + GuidToString(clsid) + ".reg"; }

HRESULT RegistryStore::WriteClass(const ClassRecord& record) const {
  if (root_.empty()) return REGDB_E_WRITEREGDB;
  // Checked before any file is touched. The module path must be absolute, since a relative one
  // would depend on the working directory of whichever process loads it; ReadClass applies the
  // same rule to files edited by hand.
  if (!IsStorableText(record.name) || !IsStorableText(record.module_path) ||
      !IsStorableText(record.threading_model) || record.module_path.empty() || record.module_path[0] != '/')
    return E_INVALIDARG;
  std::string text = std::string(kMagic) + "\n";
  text += "kind=class\n";
  text += "clsid=" + GuidToString(record.clsid) + "\n";
  text += "name=" + record.name + "\n";
  text += "module=" + record.module_path + "\n";
  text += "threading=" + record.threading_model + "\n";
  return WriteAtomically(root_ + "/classes", ClassPath(record.clsid), text);
}

HRESULT RegistryStore::ReadClass(REFCLSID clsid, ClassRecord* record, std::string* error) const {
  if (!record) return E_POINTER;
  if (root_.empty()) return REGDB_E_CLASSNOTREG;
  const std::string path = ClassPath(clsid);
  Fields f;
  if (HRESULT hr = LoadRecord(path, "class", clsid, &f, error); hr != S_OK) return hr;
  // Filled locally and moved out at the end, so the caller's record is unchanged on any failure.
  ClassRecord r;
  r.clsid = clsid;
  std::string why;
  if (!f.Text("name", &r.name, &why) || !f.Text("module", &r.module_path, &why) ||
      !f.Text("threading", &r.threading_model, &why))
    return Invalid(path, why, error);
  if (r.module_path.empty() || r.module_path[0] != '/') return Invalid(path, "has a module path that is not absolute", error);
  *record = std::move(r);
  return S_OK;
}

HRESULT RegistryStore::RemoveClass(REFCLSID clsid) const {
  if (root_.empty()) return S_FALSE;
  return Remove(ClassPath(clsid));
}

HRESULT RegistryStore::WriteFilter(const FilterRecord& record) const {
  if (root_.empty()) return REGDB_E_WRITEREGDB;
  if (!IsStorableText(record.name) || record.pins.size() > kMaxPins) return E_INVALIDARG;
  std::string text = std::string(kMagic) + "\n";
  text += "kind=filter\n";
  text += "clsid=" + GuidToString(record.clsid) + "\n";
  text += "category=" + GuidToString(record.category) + "\n";
  text += "name=" + record.name + "\n";
  char merit[16];
  // Ten characters and the terminator fit the buffer: a merit of 0x200000 becomes "0x00200000".
  std::snprintf(merit, sizeof merit, "0x%08X", record.merit);
  text += std::string("merit=") + merit + "\n";
  text += "pins=" + std::to_string(record.pins.size()) + "\n";
  for (size_t i = 0; i < record.pins.size(); ++i) {
    const FilterPinRecord& pin = record.pins[i];
    // Pins are checked while the text is being built, but nothing reaches the disk until
    // WriteAtomically, so a bad later pin leaves an existing record intact.
    if (!IsStorableText(pin.name) || !IsStorableText(pin.connects_to_pin) ||
        pin.media_types.size() > kMaxTypesPerPin)
      return E_INVALIDARG;
    // Keys carry the pin index and then the type index, so the second type of the first pin is
    // "pin0.type1". ReadFilter rebuilds the same keys from the stored counts, so the two must
    // change together.
    const std::string p = "pin" + std::to_string(i) + ".";
    text += p + "name=" + pin.name + "\n";
    text += p + "flags=" + PinFlags(pin) + "\n";
    text += p + "connects_to_filter=" + GuidToString(pin.connects_to_filter) + "\n";
    text += p + "connects_to_pin=" + pin.connects_to_pin + "\n";
    text += p + "types=" + std::to_string(pin.media_types.size()) + "\n";
    for (size_t t = 0; t < pin.media_types.size(); ++t)
      text += p + "type" + std::to_string(t) + "=" + GuidToString(pin.media_types[t].major) + " " +
              GuidToString(pin.media_types[t].minor) + "\n";
  }
  return WriteAtomically(root_ + "/filters", FilterPath(record.clsid), text);
}

HRESULT RegistryStore::ReadFilter(REFCLSID clsid, FilterRecord* record, std::string* error) const {
  if (!record) return E_POINTER;
  if (root_.empty()) return REGDB_E_CLASSNOTREG;
  const std::string path = FilterPath(clsid);
  Fields f;
  if (HRESULT hr = LoadRecord(path, "filter", clsid, &f, error); hr != S_OK) return hr;
  FilterRecord r;
  r.clsid = clsid;
  std::string why;
  uint64_t merit = 0, pins = 0;
  if (!f.Guid("category", &r.category, &why, false) || !f.Text("name", &r.name, &why) ||
      !f.Number("merit", 0xFFFFFFFFu, &merit, &why) || !f.Number("pins", kMaxPins, &pins, &why))
    return Invalid(path, why, error);
  // Number has already limited the value to 32 bits, so the cast loses nothing.
  r.merit = static_cast<DWORD>(merit);
  for (uint64_t i = 0; i < pins; ++i) {
    const std::string p = "pin" + std::to_string(i) + ".";
    FilterPinRecord pin;
    std::string flags;
    uint64_t types = 0;
    if (!f.Text(p + "name", &pin.name, &why) || !f.Text(p + "flags", &flags, &why) ||
        !f.Guid(p + "connects_to_filter", &pin.connects_to_filter, &why, false) ||
        !f.Text(p + "connects_to_pin", &pin.connects_to_pin, &why, false) ||
        !f.Number(p + "types", kMaxTypesPerPin, &types, &why))
      return Invalid(path, why, error);
    if (!ParsePinFlags(flags, &pin)) return Invalid(path, "has unknown flags for pin " + std::to_string(i), error);
    for (uint64_t t = 0; t < types; ++t) {
      std::string pair;
      const std::string key = p + "type" + std::to_string(t);
      if (!f.Text(key, &pair, &why)) return Invalid(path, why, error);
      FilterMediaType mt;
      const size_t space = pair.find(' ');
      if (space == std::string::npos || !GuidFromString(pair.substr(0, space), &mt.major) ||
          !GuidFromString(pair.substr(space + 1), &mt.minor))
        return Invalid(path, "\"" + key + "\" is not two GUIDs", error);
      pin.media_types.push_back(mt);
    }
    r.pins.push_back(std::move(pin));
  }
  *record = std::move(r);
  return S_OK;
}

HRESULT RegistryStore::RemoveFilter(REFCLSID clsid) const {
  if (root_.empty()) return S_FALSE;
  return Remove(FilterPath(clsid));
}

std::vector<FilterRecord> RegistryStore::ListFilters(std::vector<std::string>* errors) const {
  std::vector<FilterRecord> out;
  if (root_.empty()) return out;
  DIR* dir = opendir((root_ + "/filters").c_str());
  if (!dir) return out;
  std::vector<GUID> ids;
  while (const dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    // A record's name is 38 characters of GUID text plus the 4 of ".reg", 42 in all; this skips
    // ".", ".." and temporary files.
    if (name.size() != 42 || name.compare(38, 4, ".reg") != 0) continue;
    GUID id;
    if (GuidFromString(name.substr(0, 38), &id)) ids.push_back(id);
  }
  closedir(dir);
  // readdir promises no order, so sorting makes the result repeatable.
  std::sort(ids.begin(), ids.end());
  for (const GUID& id : ids) {
    FilterRecord r;
    std::string why;
    // One damaged record does not stop the listing. A file removed since the directory was read
    // gives REGDB_E_CLASSNOTREG and is left out without an error.
    const HRESULT hr = ReadFilter(id, &r, &why);
    if (hr == S_OK)
      out.push_back(std::move(r));
    else if (hr == REGDB_E_INVALIDVALUE && errors)
      errors->push_back(why);
  }
  return out;
}

}  // namespace vav::com
