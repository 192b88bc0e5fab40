/*
 * Checks the conversion of GUIDs to text and back, and their comparison and hashing, against one
 * sample value built at compile time. The two parsers differ on purpose: GuidFromString takes text
 * without braces, CLSIDFromString refuses it.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "com/com.h"
#include "com/guid.h"

namespace {

constexpr GUID kSample = vav::com::MakeGuid("{52A11B3F-E8C2-44C2-8C4C-214EAF764E65}");
DEFINE_GUID(kSampleDefined, 0x52A11B3F, 0xE8C2, 0x44C2, 0x8C, 0x4C, 0x21, 0x4E, 0xAF, 0x76, 0x4E, 0x65);
static_assert(kSample == kSampleDefined, "constexpr parse and DEFINE_GUID agree");
static_assert(kSample.Data1 == 0x52A11B3F && kSample.Data2 == 0xE8C2 && kSample.Data3 == 0x44C2);
// Data4 keeps the last two groups in text order: 8C opens the fourth group, 65 ends the fifth.
static_assert(kSample.Data4[0] == 0x8C && kSample.Data4[7] == 0x65);

TEST(Guid, FormatsUpperCaseWithBracesAndParsesBack) {
  EXPECT_EQ(vav::com::GuidToString(kSample), "{52A11B3F-E8C2-44C2-8C4C-214EAF764E65}");
  EXPECT_EQ(vav::com::GuidToString(GUID_NULL), "{00000000-0000-0000-0000-000000000000}");
  GUID g{};
  ASSERT_TRUE(vav::com::GuidFromString("52a11b3f-e8c2-44c2-8c4c-214eaf764e65", &g));
  EXPECT_EQ(g, kSample);
  ASSERT_TRUE(vav::com::GuidFromString(vav::com::GuidToString(kSample), &g));
  EXPECT_EQ(g, kSample);
}

TEST(Guid, RejectsMalformedText) {
  const char* bad[] = {
      "",
      "{52A11B3F-E8C2-44C2-8C4C-214EAF764E65",    // missing closing brace
      "52A11B3F-E8C2-44C2-8C4C-214EAF764E65}",    // missing opening brace
      "{52A11B3F-E8C2-44C2-8C4C-214EAF764E6}",    // one digit short
      "{52A11B3F-E8C2-44C2-8C4C-214EAF764E655}",  // one digit long
      "{52A11B3F-E8C2-44C2-8C4C-214EAF764E6G}",   // not hex
      "{52A11B3FE-8C2-44C2-8C4C-214EAF764E65}",   // dash misplaced
      "{52A11B3F-E8C2-44C2-8C4C+214EAF764E65}",   // wrong separator
      "{ 2A11B3F-E8C2-44C2-8C4C-214EAF764E65}",
  };
  for (const char* text : bad) {
    // Starts from a valid value, so a partial write by a failing parse would show.
    GUID g = kSample;
    EXPECT_FALSE(vav::com::GuidFromString(text, &g)) << text;
    EXPECT_EQ(g, kSample) << "output untouched on failure: " << text;
  }
}

TEST(Guid, ComparesByValueAndHashes) {
  GUID copy = kSample;
  EXPECT_TRUE(IsEqualGUID(copy, kSample));
  // Turns the last byte from 0x65 to 0x64, a difference that a comparison stopping early would
  // miss.
  copy.Data4[7] ^= 1;
  EXPECT_FALSE(copy == kSample);
  EXPECT_TRUE(copy < kSample || kSample < copy);
  std::unordered_set<GUID> set{kSample, copy, GUID_NULL, kSample};
  // Four values go in, but kSample twice, so three remain.
  EXPECT_EQ(set.size(), 3u);
}

TEST(Guid, ComStringFunctions) {
  // 32 digits, four dashes and two braces make 38 characters; the terminator is the 39th, and the
  // returned count includes it.
  OLECHAR text[39];
  EXPECT_EQ(StringFromGUID2(kSample, text, 38), 0) << "too small for the terminator";
  ASSERT_EQ(StringFromGUID2(kSample, text, 39), 39);
  CLSID back{};
  ASSERT_EQ(CLSIDFromString(text, &back), S_OK);
  EXPECT_EQ(back, kSample);

  LPOLESTR allocated = nullptr;
  ASSERT_EQ(StringFromCLSID(kSample, &allocated), S_OK);
  EXPECT_EQ(std::u16string(allocated), std::u16string(text));
  // StringFromCLSID allocates the text, and the caller must free it with the COM task allocator.
  CoTaskMemFree(allocated);

  const std::u16string unbraced = u"52A11B3F-E8C2-44C2-8C4C-214EAF764E65";
  EXPECT_EQ(CLSIDFromString(unbraced.c_str(), &back), CO_E_CLASSSTRING);
  // U+0665 is a digit outside ASCII whose low byte is 0x65, the letter e: a parser that cut
  // characters to bytes would accept it.
  const std::u16string non_ascii = u"{52A11B3F-E8C2-44C2-8C4C-214EAF764E6\u0665}";
  EXPECT_EQ(CLSIDFromString(non_ascii.c_str(), &back), CO_E_CLASSSTRING);
  EXPECT_EQ(CLSIDFromString(nullptr, &back), E_INVALIDARG);
}

}  // namespace
