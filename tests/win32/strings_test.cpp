/*
 * Checks the conversions between UTF-8 and UTF-16 at two levels: the vav::win32 helpers and the
 * Windows-style calls. The lenient helpers put U+FFFD in place of malformed input, while the
 * strict ones report failure through their bool result. The Windows-style calls return a unit
 * count, or 0 with the reason in GetLastError, so the error has to be read straight after the
 * failing call.
 */
#include <gtest/gtest.h>

#include <string>

#include "win32/windows.h"

namespace {

using vav::win32::Utf16ToUtf8;
using vav::win32::Utf8ToUtf16;

TEST(Utf, ValidTextRoundTrips) {
  // The samples cover one to four byte sequences; the last two are U+FFFF, the highest code point
  // that fits one UTF-16 unit, and U+10FFFF, the highest of all.
  const std::string samples[] = {"", "plain ASCII", "caf\xC3\xA9", "\xE2\x82\xAC 20",
                                 "\xF0\x9F\x8E\xAC clapper", "\xEF\xBF\xBF edge", "\xF4\x8F\xBF\xBF"};
  for (const std::string& s : samples) {
    std::u16string wide;
    ASSERT_TRUE(vav::win32::Utf8ToUtf16Strict(s, &wide)) << s;
    std::string back;
    ASSERT_TRUE(vav::win32::Utf16ToUtf8Strict(wide, &back)) << s;
    EXPECT_EQ(back, s);
  }
  EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x8E\xAC"), std::u16string(u"\U0001F3AC"));
  // U+1F3AC less 0x10000 is 0xF3AC; its upper ten bits give 0xD83C and its lower ten 0xDFAC.
  EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x8E\xAC").size(), 2u) << "a surrogate pair";
}

// In these cases one U+FFFD stands for each rejected byte, not for each broken sequence: the
// truncated E2 82 yields two.
TEST(Utf, InvalidInputBecomesReplacementOrFails) {
  const struct {
    const char* what;
    std::string utf8;
    std::u16string lenient;
  } cases[] = {
      {"lone continuation", "a\x80" "b", u"a\uFFFDb"},
      {"truncated sequence", "a\xE2\x82", u"a\uFFFD\uFFFD"},
      {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"invalid lead byte", "\xFF", u"\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.lenient) << c.what;
    std::u16string out;
    EXPECT_FALSE(vav::win32::Utf8ToUtf16Strict(c.utf8, &out)) << c.what;
  }
  // The literal is split because b is a hex digit and would otherwise be read as part of the
  // escape.
  const std::u16string lone_high = u"a\xD800" "b";
  EXPECT_EQ(Utf16ToUtf8(lone_high), "a\xEF\xBF\xBD" "b");
  std::string out;
  EXPECT_FALSE(vav::win32::Utf16ToUtf8Strict(lone_high, &out));
  const std::u16string lone_low(1, u'\xDC00');
  EXPECT_EQ(Utf16ToUtf8(lone_low), "\xEF\xBF\xBD");
}

TEST(Utf, WindowsConversionCalls) {
  const char* text = "h\xC3\xA9llo";  // 5 characters, 6 bytes
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0), 6) << "size query counts the terminator";
  WCHAR wide[6];
  ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, 6), 6);
  EXPECT_EQ(std::u16string(wide), u"h\u00E9llo");
  EXPECT_EQ(lstrlenW(wide), 5);
  WCHAR small[3];
  // The text needs 6 units and only 3 fit, so the call fails instead of returning a cut string.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, small, 3), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, 1, small, 3), 1) << "explicit length, no terminator";
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xFF", 1, small, 3), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  EXPECT_EQ(MultiByteToWideChar(1252, 0, text, -1, wide, 6), 0) << "only UTF-8 is known";

  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr), 7);
  char narrow[7];
  // Starts as TRUE so that the check below proves the call clears it when nothing was replaced.
  BOOL replaced = TRUE;
  ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, -1, narrow, 7, nullptr, &replaced), 7);
  EXPECT_STREQ(narrow, text);
  EXPECT_FALSE(replaced);
  const WCHAR bad[] = {u'a', 0xD800, 0};
  // One byte for the letter, three for U+FFFD and one for the terminator make 5.
  ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, bad, -1, narrow, 7, nullptr, &replaced), 5);
  EXPECT_TRUE(replaced);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, bad, -1, narrow, 7, nullptr, nullptr), 0);
}

}  // namespace
