// UTF-8 <-> UTF-16 conversion, lenient (U+FFFD for bad input) or strict.
#include <cstring>

#include "win32/hresult.h"
#include "win32/system.h"

namespace vav::win32 {
namespace {

// Stands in for input that cannot be decoded, on the lenient path.
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i]; advances i. False for an invalid sequence
// (overlong, surrogate, beyond U+10FFFF, truncated), after skipping one byte.
bool DecodeUtf8(std::string_view s, size_t& i, char32_t* cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *cp = b0;
    ++i;
    return true;
  }
  int extra;
  char32_t value, minimum;
  // The high bits of the lead byte give the number of continuation bytes, and its low bits start
  // the value. The minimum is the smallest code point that needs this length, used below to refuse
  // overlong forms.
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1, value = b0 & 0x1F, minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, value = b0 & 0x0F, minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, value = b0 & 0x07, minimum = 0x10000;
  } else {
    // A continuation byte with no lead, or a byte from F8 up, cannot start a sequence.
    ++i;
    return false;
  }
  // The lead and all its continuation bytes must lie inside the view. With size 3, i 1 and two
  // extra bytes, 2 <= 2 holds and the sequence is cut short.
  if (s.size() - i <= static_cast<size_t>(extra)) {
    ++i;
    return false;
  }
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return false;
    }
    // Six payload bits are added per byte. E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (b & 0x3F);
  }
  // C0 AF would decode to 0x2F, below its minimum of 0x80, so a character has one accepted
  // spelling.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++i;
    return false;
  }
  i += static_cast<size_t>(extra) + 1;
  *cp = value;
  return true;
}

// Same contract as DecodeUtf8: i must be inside the view, and it moves forward on failure too.
bool DecodeUtf16(std::u16string_view s, size_t& i, char32_t* cp) {
  const char16_t u = s[i];
  if (u < 0xD800 || u > 0xDFFF) {
    *cp = u;
    ++i;
    return true;
  }
  // A high surrogate counts only with a low one right behind it. D83D DE00 gives 0x10000 + (0x3D
  // << 10) + 0x200 = 0x1F600.
  if (u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
    *cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (static_cast<char32_t>(s[i + 1]) - 0xDC00);
    i += 2;
    return true;
  }
  // A lone surrogate is skipped by itself, so an ordinary unit after it is still decoded.
  ++i;
  return false;
}

// Expects a code point up to U+10FFFF, which both decoders guarantee, and does not check it. For
// 0x1F600 the remainder 0xF600 splits into 0x3D and 0x200, giving D83D DE00.
void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// The inverse of DecodeUtf8, under the same range condition: 0x20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes `text` code point by code point and re-encodes it; bad input becomes
// U+FFFD, or fails the whole conversion when `strict`.
template <typename InChar, typename OutString>
bool Recode(std::basic_string_view<InChar> text, OutString* out, bool strict,
            bool (*decode)(std::basic_string_view<InChar>, size_t&, char32_t*),
            void (*append)(OutString&, char32_t)) {
  out->clear();
  // A first guess of one output unit per input unit; the string still grows where UTF-8 needs
  // more.
  out->reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    // The loop has no step of its own and ends because the decoder advances i even when it fails.
    // A strict failure leaves the part converted so far in the output.
    if (!decode(text, i, &cp)) {
      if (strict) return false;
      cp = kReplacement;
    }
    append(*out, cp);
  }
  return true;
}

bool ToUtf16(std::string_view text, std::u16string* out, bool strict) {
  return Recode<char, std::u16string>(text, out, strict, &DecodeUtf8, &AppendUtf16);
}

bool ToUtf8(std::u16string_view text, std::string* out, bool strict) {
  return Recode<char16_t, std::string>(text, out, strict, &DecodeUtf16, &AppendUtf8);
}

// The Windows calling pattern around a conversion: a zero destination size asks
// for the size; a destination too small fails with ERROR_INSUFFICIENT_BUFFER.
template <typename OutString>
int CopyOut(const OutString& out, typename OutString::value_type* destination, int destination_size) {
  // The result is reported as an int, so a longer one is refused before the cast.
  if (out.size() > static_cast<size_t>(INT32_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const int needed = static_cast<int>(out.size());
  // Answered before the destination is looked at, so a size query may pass null.
  if (destination_size == 0) return needed;
  if (!destination || needed > destination_size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // The copy is counted in bytes, and no terminator is added: one is present only if the converted
  // text contained it.
  std::memcpy(destination, out.data(), out.size() * sizeof(typename OutString::value_type));
  return needed;
}

}  // namespace

// The result of ToUtf16 can be ignored, since a lenient conversion does not fail.
std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  ToUtf16(text, &out, false);
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  ToUtf8(text, &out, false);
  return out;
}

bool Utf8ToUtf16Strict(std::string_view text, std::u16string* out) { return out && ToUtf16(text, out, true); }

bool Utf16ToUtf8Strict(std::u16string_view text, std::string* out) { return out && ToUtf8(text, out, true); }

}  // namespace vav::win32

// CP_ACP is handled exactly like CP_UTF8. Zero is returned on failure, with the reason in the last
// error.
int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR source, int source_length, LPWSTR destination,
                        int destination_size) {
  if (!source || source_length < -1 || destination_size < 0 || (code_page != CP_UTF8 && code_page != CP_ACP)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With -1 the terminator is part of the text, so it is converted and counted: "hi" gives 3.
  const size_t length = source_length == -1 ? std::strlen(source) + 1 : static_cast<size_t>(source_length);
  std::u16string out;
  // The strict pass runs first to find out whether the input is bad. Without the flag, bad input
  // is converted again leniently, which replaces the partial result.
  if (!vav::win32::Utf8ToUtf16Strict(std::string_view(source, length), &out)) {
    if (flags & MB_ERR_INVALID_CHARS) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    out = vav::win32::Utf8ToUtf16(std::string_view(source, length));
  }
  return vav::win32::CopyOut(out, destination, destination_size);
}

// The default character argument is ignored; U+FFFD is the replacement, encoded as three bytes.
int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR source, int source_length, LPSTR destination,
                        int destination_size, LPCSTR, LPBOOL used_default_char) {
  if (!source || source_length < -1 || destination_size < 0 || (code_page != CP_UTF8 && code_page != CP_ACP)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const size_t length =
      source_length == -1 ? std::char_traits<char16_t>::length(source) + 1 : static_cast<size_t>(source_length);
  std::string out;
  bool replaced = false;
  if (!vav::win32::Utf16ToUtf8Strict(std::u16string_view(source, length), &out)) {
    if (flags & WC_ERR_INVALID_CHARS) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    out = vav::win32::Utf16ToUtf8(std::u16string_view(source, length));
    replaced = true;
  }
  // Set before the copy, so the answer is also there after a size query or when the buffer is too
  // small.
  if (used_default_char) *used_default_char = replaced ? TRUE : FALSE;
  return vav::win32::CopyOut(out, destination, destination_size);
}
