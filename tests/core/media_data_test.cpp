/*
 * Exercises the media descriptor: a buffer, a data window inside it, two time ranges, a coding
 * type and a user word. The tests follow the buffer through its ways in, which are allocating,
 * attaching and assigning, and check who owns it after each. The window tests then move start and
 * length with SetDataLength and AdvanceData and expect a refused call to change nothing. The
 * transfer test joins the two, appending one descriptor's data to another's.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vav/media_data.h"
#include "vav/video_data.h"

namespace VAV {
namespace {

// The tag function a separately built copy of MediaData would have.
const char* ForeignMediaDataTag() { return "MediaData"; }
const char* ForeignOtherTag() { return "SampleBuffer"; }

TEST(MediaData, IdentityByTagAndByName) {
  MediaData m;
  VideoDataExt v;
  EXPECT_TRUE(m.IsOfTag(&MediaData::TypeTag));
  // The foreign function returns the same text from a different address. Comparing addresses
  // therefore fails, and only the comparison by name recognises a class whose tag function was
  // built twice.
  EXPECT_FALSE(m.IsOfTag(&ForeignMediaDataTag));
  EXPECT_TRUE(m.IsOfTypeName(&ForeignMediaDataTag));
  EXPECT_FALSE(m.IsOfTypeName(&ForeignOtherTag));
  // A derived class accepts its whole chain, by address and by name.
  EXPECT_TRUE(v.IsOfTag(&MediaData::TypeTag));
  EXPECT_TRUE(v.IsOfTag(&VideoData::TypeTag));
  EXPECT_TRUE(v.IsOfTypeName(&ForeignMediaDataTag));
  MediaData* asBase = &v;
  EXPECT_EQ(CheckedCast<VideoData>(asBase), &v);
  EXPECT_EQ(VideoDataExt::CheckedCast(asBase), &v);
  // A plain MediaData is not a VideoData, so the downcast gives null, and a null pointer passes
  // through as null.
  EXPECT_EQ(CheckedCast<VideoData>(&m), nullptr);
  EXPECT_EQ(CheckedCast<VideoData>(static_cast<MediaData*>(nullptr)), nullptr);
}

TEST(MediaData, ConstructionAndClear) {
  MediaData fresh;
  EXPECT_EQ(fresh.StartTime(), -1.0);
  EXPECT_EQ(fresh.EndTime(), 0.0);
  EXPECT_EQ(fresh.AuxStartTime(), -1.0);
  ASSERT_EQ(fresh.Clear(), StatusSuccess);
  // Starts at 0 so that the -1 values below prove the getters wrote them. Clear sets both ends to
  // -1, whereas a fresh descriptor has an end of 0.
  double s = 0, e = 0;
  fresh.GetTimeRange(&s, &e);
  EXPECT_EQ(s, -1.0);
  EXPECT_EQ(e, -1.0);
  fresh.GetAuxTimeRange(&s, &e);
  EXPECT_EQ(s, -1.0);
  EXPECT_EQ(e, -1.0);

  MediaData sized(100);
  EXPECT_EQ(sized.BufferCapacity(), 100u);
  EXPECT_TRUE(sized.OwnsBuffer());
  EXPECT_EQ(sized.DataLength(), 0u);
}

TEST(MediaData, AllocateZeroLeavesEmpty) {
  MediaData m(64);
  // Asking for zero bytes drops the old 64-byte buffer and still counts as success. With no buffer
  // left, even a length of 0 is refused.
  EXPECT_EQ(m.AllocateBuffer(0), StatusSuccess);
  EXPECT_EQ(m.BufferCapacity(), 0u);
  EXPECT_EQ(m.BufferStart(), nullptr);
  EXPECT_EQ(m.SetDataLength(0), StatusNullArgument);
}

TEST(MediaData, WindowBounds) {
  MediaData m(100);
  ASSERT_EQ(m.SetDataLength(100), StatusSuccess);
  ASSERT_EQ(m.AdvanceData(30), StatusSuccess);  // consumed 30, 70 left
  // With 30 of 100 bytes consumed, the room after the data start is 100 - 30 = 70. The wrapping
  // case matters because 30 + 0xFFFFFFFF is 29 in 32 bits, which a plain sum compared with 100
  // would accept.
  struct Case {
    const char* what;
    int op;  // 0 SetDataLength, 1 AdvanceData
    // Wide enough to hold both 0xFFFFFFFF and the negative distances in one column; each is
    // narrowed to its own type at the call.
    std::int64_t value;
    eVAV_Status expected;
  } cases[] = {
      {"length = room after data start", 0, 70, StatusSuccess},
      {"length one past the room", 0, 71, StatusGeneralError},
      {"length that wraps unsigned", 0, 0xFFFFFFFFll, StatusGeneralError},
      {"advance past the data", 1, 71, StatusGeneralError},
      {"back one past the buffer start", 1, -31, StatusGeneralError},
      {"back to the buffer start", 1, -30, StatusSuccess},
  };
  for (const Case& c : cases) {
    // A new view for each case, so a successful move does not shift the window that the next case
    // starts from.
    MediaData probe;
    probe = m;  // a view with the same window
    const eVAV_Status got =
        c.op == 0 ? probe.SetDataLength(static_cast<std::uint32_t>(c.value))
                  : probe.AdvanceData(static_cast<std::int32_t>(c.value));
    EXPECT_EQ(got, c.expected) << c.what;
    if (got != StatusSuccess) {
      EXPECT_EQ(probe.DataStart(), m.DataStart()) << c.what;
      EXPECT_EQ(probe.DataLength(), m.DataLength()) << c.what;
    }
  }
  // Moving back gives consumed bytes back: the start returns to 0 and the length grows from 70 to
  // 100.
  ASSERT_EQ(m.AdvanceData(-30), StatusSuccess);
  EXPECT_EQ(m.DataStart(), m.BufferStart());
  EXPECT_EQ(m.DataLength(), 100u);
}

TEST(MediaData, AttachResetsWindowAndTypeButKeepsTimes) {
  std::vector<std::uint8_t> bytes(50);
  MediaData m(10);
  m.SetTimeRange(1.5, 2.5);
  ASSERT_EQ(m.SetCodingType(3), StatusSuccess);
  ASSERT_EQ(m.SetDataLength(10), StatusSuccess);
  // The attached memory belongs to the vector, hence the cleared ownership. Old length and coding
  // type described the old bytes and are reset; the times survive.
  EXPECT_EQ(m.AttachBuffer(bytes.data(), 50), StatusSuccess);
  EXPECT_FALSE(m.OwnsBuffer());
  EXPECT_EQ(m.CodingType(), 0u);
  EXPECT_EQ(m.DataLength(), 0u);
  EXPECT_EQ(m.BufferCapacity(), 50u);
  EXPECT_EQ(m.StartTime(), 1.5);
  EXPECT_EQ(m.AttachBuffer(nullptr, 10), StatusNullArgument);
}

TEST(MediaData, CodingTypeRange) {
  MediaData m;
  EXPECT_EQ(m.SetCodingType(4), StatusSuccess);
  // Valid types run from 0 to 4. A refused value leaves the earlier one in place.
  EXPECT_EQ(m.SetCodingType(5), StatusBadValue);
  EXPECT_EQ(m.SetCodingType(0xFFFFFFFFu), StatusBadValue);
  EXPECT_EQ(m.CodingType(), 4u);
}

TEST(MediaData, SelfAssignmentKeepsItsBuffer) {
  MediaData m(32);
  std::memset(m.BufferStart(), 0x5A, 32);
  ASSERT_EQ(m.SetDataLength(32), StatusSuccess);
  MediaData& alias = m;
  // Assignment otherwise makes the target an unowned view of the source's buffer. Done to itself,
  // that would leave the memory without an owner, so ownership must survive here.
  m = alias;
  ASSERT_TRUE(m.OwnsBuffer());
  ASSERT_EQ(m.DataLength(), 32u);
  EXPECT_EQ(m.BufferStart()[31], 0x5A);  // ASan reports a use after free here if it was freed
}

TEST(MediaData, AssignmentIsAnUnownedView) {
  MediaData owner(16);
  owner.SetTimeRange(3, 4);
  owner.SetAuxTimeRange(5, 6);
  owner.SetUserWord(77);
  {
    // Owns 8 bytes of its own until the assignment replaces them with a view of the owner's 16.
    MediaData view(8);
    view = owner;
    EXPECT_FALSE(view.OwnsBuffer());
    EXPECT_EQ(view.BufferStart(), owner.BufferStart());
    EXPECT_EQ(view.AuxStartTime(), 5.0);
    EXPECT_EQ(view.UserWord(), 77u);
    MediaData copy(view);
    EXPECT_FALSE(copy.OwnsBuffer());
  }  // neither view frees the owner's buffer (ASan would report a double free)
  owner.BufferStart()[0] = 1;
}

TEST(MediaData, TransferCopiesWhatFitsAndReportsTheRest) {
  MediaData source(10);
  for (int i = 0; i < 10; ++i) source.BufferStart()[i] = static_cast<std::uint8_t>(i);
  ASSERT_EQ(source.SetDataLength(10), StatusSuccess);
  source.SetTimeRange(7, 8);
  ASSERT_EQ(source.SetCodingType(2), StatusSuccess);
  source.SetUserWord(9);

  MediaData destination(16);
  ASSERT_EQ(destination.SetDataLength(10), StatusSuccess);  // 6 bytes of room left
  // Only 16 - 10 = 6 bytes fit: source bytes 0 to 5 land at positions 10 to 15, and the source
  // window moves on to byte 6 with 4 left. Times, coding type and user word travel even though the
  // copy is partial.
  EXPECT_EQ(source.TransferDataTo(&destination), StatusNoRoom);
  EXPECT_EQ(destination.DataLength(), 16u);
  EXPECT_EQ(source.DataLength(), 4u);
  EXPECT_EQ(source.DataStart()[0], 6);
  EXPECT_EQ(destination.DataStart()[10], 0);
  EXPECT_EQ(destination.DataStart()[15], 5);
  EXPECT_EQ(destination.StartTime(), 7.0);
  EXPECT_EQ(destination.CodingType(), 2u);
  EXPECT_EQ(destination.UserWord(), 9u);

  MediaData big(8);
  ASSERT_EQ(big.SetDataLength(0), StatusSuccess);
  // A second call carries on where the first stopped and appends bytes 6 to 9, so the last one
  // sits at index 3.
  EXPECT_EQ(source.TransferDataTo(&big), StatusSuccess);
  EXPECT_EQ(big.DataLength(), 4u);
  EXPECT_EQ(big.DataStart()[3], 9);
  EXPECT_EQ(source.DataLength(), 0u);

  MediaData empty;
  // A source without a buffer is not ready, while a destination that is null or has no buffer is a
  // bad argument.
  EXPECT_EQ(empty.TransferDataTo(&big), StatusNotReady);
  EXPECT_EQ(source.TransferDataTo(nullptr), StatusNullArgument);
  EXPECT_EQ(source.TransferDataTo(&empty), StatusNullArgument);
}

}  // namespace
}  // namespace VAV
