/*
 * Converts GUIDs between their binary and text forms. Parsing goes through detail::ParseGuid and
 * formatting through GuidToString; the COM-style functions add UTF-16 conversion, size checks and
 * task memory around them.
 */
#include <cstdio>
#include <cstring>

#include "com/com.h"
#include "com/guid.h"
#include "win32/system.h"

namespace vav::com {

bool GuidFromString(std::string_view text, GUID* out) {
  if (!out) return false;
  return detail::ParseGuid(text, out);
}

std::string GuidToString(REFGUID g) {
  // The text takes 38 characters plus the terminator, so 40 bytes hold it without truncation.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

}  // namespace vav::com

int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int size) {
  const std::string text = vav::com::GuidToString(guid);  // 38 ASCII characters
  const int needed = static_cast<int>(text.size()) + 1;
  if (!buffer || size < needed) return 0;
  for (size_t i = 0; i < text.size(); ++i) buffer[i] = static_cast<OLECHAR>(text[i]);
  buffer[text.size()] = 0;
  return needed;
}

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) {
  if (!text) return E_INVALIDARG;
  *text = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(OLECHAR)));
  if (!*text) return E_OUTOFMEMORY;
  StringFromGUID2(clsid, *text, 39);
  return S_OK;
}

HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
  if (!text || !clsid) return E_INVALIDARG;
  char narrow[39];
  int n = 0;
  // Stops at 39 units, so an overlong string is rejected without reading further and narrow cannot
  // overflow.
  for (; n < 39 && text[n]; ++n) {
    if (text[n] > 0x7F) return CO_E_CLASSSTRING;
    narrow[n] = static_cast<char>(text[n]);
  }
  // Length 38 and the opening brace rule out the bare 36-character form that ParseGuid would
  // accept; ParseGuid itself checks the closing brace.
  if (n != 38 || text[n] != 0 || narrow[0] != '{') return CO_E_CLASSSTRING;
  GUID g;
  if (!vav::com::detail::ParseGuid(std::string_view(narrow, 38), &g)) return CO_E_CLASSSTRING;
  *clsid = g;
  return S_OK;
}
