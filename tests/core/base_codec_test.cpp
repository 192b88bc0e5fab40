/*
 * Pins down how the codec base class handles its allocator, using a stub codec whose overrides
 * only succeed, so what Setup, ChangeParams and Shutdown answer comes from the base. The allocator
 * pointer and the ownership flag are the state under test: the first Setup fixes both, and a later
 * one may confirm them but not change them. The last test covers parameter defaults and casts
 * between parameter classes.
 */
#include <gtest/gtest.h>

#include "vav/base_codec.h"

namespace VAV {
namespace {

class NullCodec : public VideoEncoder {
 public:
  eVAV_Status ProcessFrame(MediaData*, MediaData*) override { return StatusSuccess; }
  eVAV_Status ReportParams(BaseCodecParams*) override { return StatusSuccess; }
  eVAV_Status ResetState() override { return StatusSuccess; }
};

TEST(BaseCodec, SecondSetupKeepsItsOwnAllocator) {
  NullCodec codec;
  BaseCodecParams params;
  ASSERT_EQ(codec.Setup(&params), StatusSuccess);
  // params.allocator is null by default, so this first Setup left the codec with an allocator of
  // its own. The second must keep the same object, or blocks reserved from the first would lose
  // their owner.
  MemoryAllocator* first = codec.Allocator();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(codec.OwnsAllocator());
  ASSERT_EQ(codec.Setup(&params), StatusSuccess);
  EXPECT_EQ(codec.Allocator(), first);
  EXPECT_EQ(codec.Setup(nullptr), StatusNullArgument);
}

TEST(BaseCodec, AdoptsTheCallersAllocatorWhenItHasNone) {
  DefaultMemoryAllocator mine, other;
  struct Step {
    MemoryAllocator* given;
    eVAV_Status expected;
  } steps[] = {
      {&mine, StatusSuccess},        // adopted
      {&mine, StatusSuccess},        // the same again
      {&other, StatusSetupRefused},  // a different one conflicts
      {nullptr, StatusSetupRefused}, // it uses one it does not own
  };
  NullCodec codec;
  // The steps share one codec, so their order matters: step 1 adopts, and the later ones are
  // judged against that. The checks in the loop also run after a refusal, which must leave pointer
  // and ownership as they were.
  for (const Step& s : steps) {
    BaseCodecParams params;
    params.allocator = s.given;
    EXPECT_EQ(codec.Setup(&params), s.expected);
    EXPECT_EQ(codec.Allocator(), &mine);
    EXPECT_FALSE(codec.OwnsAllocator());
  }
  ASSERT_EQ(codec.Shutdown(), StatusSuccess);
  EXPECT_EQ(codec.Allocator(), nullptr);
  BlockId id = 0;
  EXPECT_EQ(mine.Reserve(&id, 16, 0, 16), StatusSuccess);  // not deleted by the codec
}

TEST(BaseCodec, OwnAllocatorRefusesAnotherOne) {
  NullCodec codec;
  BaseCodecParams none;
  ASSERT_EQ(codec.Setup(&none), StatusSuccess);
  // Destroyed before codec is, so the refused Setup must not keep a pointer to it.
  DefaultMemoryAllocator other;
  BaseCodecParams given;
  given.allocator = &other;
  EXPECT_EQ(codec.Setup(&given), StatusSetupRefused);
  EXPECT_TRUE(codec.OwnsAllocator());
}

TEST(BaseCodec, ChangeParamsIsNotImplementedInTheBase) {
  NullCodec codec;
  BaseCodecParams params;
  EXPECT_EQ(codec.ChangeParams(&params), StatusNoImplementation);
  EXPECT_EQ(codec.ChangeParams(nullptr), StatusNullArgument);
}

TEST(VideoEncoderParams, Defaults) {
  VideoEncoderParams p;
  EXPECT_EQ(p.format.frameRate, 30.0);
  EXPECT_EQ(p.format.colorFormat, 5);
  EXPECT_EQ(p.format.aspectX, 1);
  EXPECT_EQ(p.format.aspectY, 1);
  EXPECT_EQ(p.quality, 51);
  EXPECT_EQ(p.format.width, 0);
  EXPECT_EQ(p.format.height, 0);
  EXPECT_EQ(p.format.bitRate, 0);
  EXPECT_EQ(p.format.duration, 0.0);
  EXPECT_EQ(p.format.interlace, 0);
  EXPECT_EQ(p.format.streamCode, 0u);
  EXPECT_EQ(p.format.word11, 0);
  EXPECT_EQ(p.format.streamId, 0);
  EXPECT_EQ(p.pictureCount, 0u);
  EXPECT_EQ(p.allocator, nullptr);
  EXPECT_EQ(p.threadCount, 0u);
  EXPECT_EQ(p.LoadSettingsFile("x"), StatusNoImplementation);

  BaseCodecParams* base = &p;
  EXPECT_EQ(VideoEncoderParams::CheckedCast(base), &p);
  VideoProcessingParams processing;
  base = &processing;
  // The same base pointer now refers to a sibling class; the cast answers null instead of a
  // mistyped pointer.
  EXPECT_EQ(VideoEncoderParams::CheckedCast(base), nullptr);
  EXPECT_EQ(VideoProcessingParams::CheckedCast(base), &processing);
  EXPECT_EQ(processing.cropEnd, 0u);
}

}  // namespace
}  // namespace VAV
