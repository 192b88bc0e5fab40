// VideoProcessing: which stages run for a picture, the two-step conversion,
// crop, the chroma-order shortcut, deinterlacing, the stage list and the
// bookkeeping of lengths, times and field structure.
#include <gtest/gtest.h>

#include "picture_util.h"
#include "vav/video_processing.h"

using namespace VAV;
using namespace vproc_test;

namespace {

// Runs pictures through VideoProcessing and compares the result with the same work done by hand
// with ColorSpaceConversion, VideoResizing or plain row arithmetic. Settings built by Params reach
// the chain through Setup or ChangeParams, with each crop corner packed as column in the low 16
// bits and row in the high 16. The chain picks its stages anew for every picture, so Enabled is
// read after ProcessFrame. Its flags follow the list order: deinterlacing, pre-conversion,
// conversion, resizing.
VideoProcessingParams Params(std::uint32_t deinterlace = 0, std::uint32_t cropOrigin = 0, std::uint32_t cropEnd = 0,
                             std::uint32_t resize = 0) {
  VideoProcessingParams p;
  p.deinterlaceMethod = deinterlace;
  p.cropOrigin = cropOrigin;
  p.cropEnd = cropEnd;
  p.resizeInterpolation = resize;
  return p;
}

// One flag per stage in list order, so a chain without added stages gives four entries.
std::vector<bool> Enabled(const VideoProcessing& chain) {
  std::vector<bool> out;
  for (int i = 0; i < chain.StageCount(); ++i) out.push_back(chain.StageEnabled(i));
  return out;
}

TEST(Chain, Yuy2To420RunsOnlyTheConversionAndKeepsTimesAndLengths) {
  VideoData source, dest, direct;
  MakePicture(source, 32, 10, 2);
  MakePicture(dest, 32, 10, 5);
  MakePicture(direct, 32, 10, 5);
  Randomize(source, 9);
  source.SetTimeRange(1.5, 1.54);
  ASSERT_EQ(VAV::StatusSuccess, source.SetCodingType(2));
  ASSERT_EQ(VAV::StatusSuccess, source.SetFieldStructure(2));
  VideoProcessing chain;
  VideoProcessingParams params = Params();
  ASSERT_EQ(chain.Setup(&params), StatusSuccess);
  ColorSpaceConversion conversion;
  // The reference picture is made first, while the source still has its data length; the chain's
  // run sets that to 0.
  ASSERT_EQ(conversion.ProcessFrame(&source, &direct), StatusSuccess);
  // Checked to be above 0 so that the 0 expected after the run shows a real change.
  const std::uint32_t sourceLength = source.DataLength();
  ASSERT_GT(sourceLength, 0u);

  ASSERT_EQ(chain.ProcessFrame(&source, &dest), StatusSuccess);
  // Field structure 2 is not a progressive frame, yet with method 0 the deinterlacer stays off,
  // and the destination below keeps structure 2.
  EXPECT_EQ(Enabled(chain), (std::vector<bool>{false, false, true, false}));
  EXPECT_EQ(AllPlanes(dest), AllPlanes(direct));
  EXPECT_EQ(source.DataLength(), 0u);
  EXPECT_EQ(dest.DataLength(), dest.ImageSize());
  EXPECT_DOUBLE_EQ(dest.StartTime(), 1.5);
  EXPECT_DOUBLE_EQ(dest.EndTime(), 1.54);
  EXPECT_EQ(dest.CodingType(), 2u);
  EXPECT_EQ(dest.FieldStructure(), 2);
}

// No Setup call is made, so the chain runs on its defaults. Even with nothing to convert, the
// conversion stage stays on, because it is the one that carries the samples to the destination.
// The odd size 17x9 makes the chroma width round up.
TEST(Chain, SameFormatAndSizeIsACopy) {
  VideoData source, dest;
  MakePicture(source, 17, 9, 6);
  MakePicture(dest, 17, 9, 6);
  Randomize(source, 2);
  VideoProcessing chain;
  ASSERT_EQ(chain.ProcessFrame(&source, &dest), StatusSuccess);
  EXPECT_EQ(Enabled(chain), (std::vector<bool>{false, false, true, false}));
  EXPECT_EQ(AllPlanes(dest), AllPlanes(source));
}

// No direct conversion: once more through the source's intermediate format,
// or refused when that has none either.
TEST(Chain, TwoStepConversions) {
  struct Case {
    int from, intermediate, to;
  };
  for (Case c : {Case{13, 12, 6}, Case{12, 11, 3}, Case{1, 5, 6}, Case{3, 5, 12}}) {
    SCOPED_TRACE(::testing::Message() << c.from << " -> " << c.to);
    VideoData source, dest, middle, expected;
    MakePicture(source, 14, 6, c.from);
    MakePicture(dest, 14, 6, c.to);
    MakePicture(middle, 14, 6, c.intermediate);
    MakePicture(expected, 14, 6, c.to);
    Randomize(source, 4);
    ColorSpaceConversion conversion;
    // The direct conversion has to be refused first; otherwise the case would not show that the
    // chain needs the intermediate format.
    ASSERT_EQ(conversion.ProcessFrame(&source, &dest), StatusNoImplementation);
    ASSERT_EQ(conversion.ProcessFrame(&source, &middle), StatusSuccess);
    ASSERT_EQ(conversion.ProcessFrame(&middle, &expected), StatusSuccess);

    VideoProcessing chain;
    ASSERT_EQ(chain.ProcessFrame(&source, &dest), StatusSuccess);
    EXPECT_TRUE(chain.StageEnabled(chain.PreConversionPosition()));
    // The frame kept at a stage's position is that stage's output, so for 13 -> 6 it has format
    // 12.
    EXPECT_EQ(chain.IntermediateFrame(chain.PreConversionPosition())->ColorFormat(), c.intermediate);
    EXPECT_EQ(AllPlanes(dest), AllPlanes(expected));
    // The next picture starts without the pre-conversion and finds it again.
    ASSERT_EQ(chain.ProcessFrame(&source, &dest), StatusSuccess);
    EXPECT_EQ(AllPlanes(dest), AllPlanes(expected));
  }
  // 7 -> 5 through 12 and 15 -> 5 through 12: the first step has no conversion.
  for (int from : {7, 15}) {
    VideoData source, dest;
    MakePicture(source, 8, 4, from);
    MakePicture(dest, 8, 4, 5);
    VideoProcessing chain;
    EXPECT_EQ(chain.ProcessFrame(&source, &dest), StatusNoImplementation) << from;
  }
}

TEST(Chain, DifferentSizesAddTheResizing) {
  VideoData source, dest, converted, expected;
  MakePicture(source, 40, 20, 2);
  MakePicture(dest, 20, 12, 5);
  Randomize(source, 6);
  ColorSpaceConversion conversion;
  // The converter alone does not scale: differing sizes are refused, which is why the chain needs
  // its resizer here.
  EXPECT_EQ(conversion.ProcessFrame(&source, &dest), StatusInvalidSettings);

  VideoProcessing chain;
  // The last argument selects interpolation 1, the same value given to the separate resizer below,
  // so the two results can be compared byte for byte.
  VideoProcessingParams params = Params(0, 0, 0, 1);
  ASSERT_EQ(chain.Setup(&params), StatusSuccess);
  ASSERT_EQ(chain.ProcessFrame(&source, &dest), StatusSuccess);
  EXPECT_EQ(Enabled(chain), (std::vector<bool>{false, false, true, true}));
  // The conversion's output has the destination's format but still the source's size, which shows
  // that conversion comes before resizing.
  const VideoData* middle = chain.IntermediateFrame(chain.ConversionPosition());
  EXPECT_EQ(middle->ColorFormat(), 5);
  EXPECT_EQ(middle->Width(), 40);
  EXPECT_EQ(middle->Height(), 20);
  // The same as converting, then resizing by hand.
  MakePicture(converted, 40, 20, 5);
  MakePicture(expected, 20, 12, 5);
  ASSERT_EQ(conversion.ProcessFrame(&source, &converted), StatusSuccess);
  VideoResizing resizing;
  resizing.SetInterpolation(1);
  ASSERT_EQ(resizing.ProcessFrame(&converted, &expected), StatusSuccess);
  EXPECT_EQ(AllPlanes(dest), AllPlanes(expected));
  // Nearest-sample halving of packed 4:2:2 takes whole luma samples.
  VideoData half;
  // Only the width is halved, so row 0 of the result comes from row 0 of the source.
  MakePicture(half, 20, 20, 2);
  ASSERT_EQ(resizing.ProcessFrame(&source, &half), StatusSuccess);
  for (int x = 0; x < 20; ++x) {
    const std::uint8_t y = half.PlaneAddress(0)[2 * x];
    const std::uint8_t* row = source.PlaneAddress(0);
    // A pixel takes two bytes with luma first, so output sample x covers source bytes 4x and 4x +
    // 2. For x = 3 the value must be the one at byte 12 or 14, not a blend of them.
    EXPECT_TRUE(y == row[4 * x] || y == row[4 * x + 2]) << x;
  }
}

TEST(Chain, CropRegion) {
  VideoData source, dest;
  MakePicture(source, 16, 8, 5);
  Randomize(source, 8);
  VideoProcessing chain;
  VideoProcessingParams empty = Params(0, 4, 4 | (8u << 16));  // right == left
  // Setup accepts the empty region; the refusal comes from ProcessFrame. The same holds for the
  // next region, whose right edge 17 can only be judged against the picture's width of 16.
  ASSERT_EQ(chain.Setup(&empty), StatusSuccess);
  MakePicture(dest, 16, 8, 5);
  EXPECT_EQ(chain.ProcessFrame(&source, &dest), StatusInvalidSettings);
  VideoProcessingParams outside = Params(0, 0, 17);
  ASSERT_EQ(chain.ChangeParams(&outside), StatusSuccess);
  EXPECT_EQ(chain.ProcessFrame(&source, &dest), StatusInvalidSettings);

  // Columns 4..11, rows 2..7 into a frame of that size: a plain copy.
  VideoProcessingParams crop = Params(0, 4 | (2u << 16), 12);
  // The end corner is exclusive: 12 - 4 gives 8 columns. Its row half is 0, which stands for the
  // bottom of the picture, so 8 - 2 gives 6 rows.
  ASSERT_EQ(chain.ChangeParams(&crop), StatusSuccess);
  VideoProcessingParams reported;
  ASSERT_EQ(chain.ReportParams(&reported), StatusSuccess);
  EXPECT_EQ(reported.cropOrigin, crop.cropOrigin);
  VideoData cropped;
  MakePicture(cropped, 8, 6, 5);
  ASSERT_EQ(chain.ProcessFrame(&source, &cropped), StatusSuccess);
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 8; ++x) {
      ASSERT_EQ(cropped.PlaneAddress(0)[y * cropped.PlaneStride(0) + x],
                source.PlaneAddress(0)[(y + 2) * source.PlaneStride(0) + x + 4]);
    }
  }
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 4; ++x) {
      // In 4:2:0 the crop origin is halved for the chroma planes: column 4 becomes 2 and row 2
      // becomes 1.
      ASSERT_EQ(cropped.PlaneAddress(2)[y * cropped.PlaneStride(2) + x],
                source.PlaneAddress(2)[(y + 1) * source.PlaneStride(2) + x + 2]);
    }
  }
  // A parameter object of the base type is refused with the same status as a null pointer.
  BaseCodecParams other;
  EXPECT_EQ(chain.ReportParams(&other), StatusNullArgument);
}

// 4:2:0 into the other chroma order while the resizer runs anyway: the
// chroma planes are exchanged through a view, not converted.
TEST(Chain, ChromaOrderShortcut) {
  VideoData source, dest, resized;
  MakePicture(source, 16, 8, 5);
  MakePicture(dest, 8, 4, 0);
  MakePicture(resized, 8, 4, 5);
  Randomize(source, 12);
  VideoProcessing chain;
  ASSERT_EQ(chain.ProcessFrame(&source, &dest), StatusSuccess);
  EXPECT_FALSE(chain.StageEnabled(chain.ConversionPosition()));
  EXPECT_TRUE(chain.StageEnabled(chain.ResizePosition()));
  VideoResizing resizing;  // the chain's resizer, never set up: nearest sample
  ASSERT_EQ(resizing.ProcessFrame(&source, &resized), StatusSuccess);
  EXPECT_EQ(PlaneBytes(dest, 0), PlaneBytes(resized, 0));
  // The reference was resized in format 5, so plane 1 of the destination must match its plane 2,
  // and the other way round.
  EXPECT_EQ(PlaneBytes(dest, 1), PlaneBytes(resized, 2));
  EXPECT_EQ(PlaneBytes(dest, 2), PlaneBytes(resized, 1));
}

TEST(Chain, DeinterlacingRunsForFieldPicturesOnly) {
  VideoData source, dest;
  MakePicture(source, 8, 7, 5);
  MakePicture(dest, 8, 7, 5);
  Randomize(source, 13);
  VideoProcessing chain;
  VideoProcessingParams params = Params(2);
  ASSERT_EQ(chain.Setup(&params), StatusSuccess);
  // Structure 3 is a progressive frame, so the deinterlacer is skipped although method 2 is set.
  ASSERT_EQ(VAV::StatusSuccess, source.SetFieldStructure(3));
  ASSERT_EQ(chain.ProcessFrame(&source, &dest), StatusSuccess);
  EXPECT_FALSE(chain.StageEnabled(chain.DeinterlacePosition()));

  ASSERT_EQ(VAV::StatusSuccess, source.SetFieldStructure(7));
  ASSERT_EQ(chain.ProcessFrame(&source, &dest), StatusSuccess);
  // With format and size equal, the deinterlacer writes the destination itself and the conversion
  // is not needed as a copy.
  EXPECT_EQ(Enabled(chain), (std::vector<bool>{true, false, false, false}));
  // The result is reported as a progressive frame, whatever the source's structure was.
  EXPECT_EQ(dest.FieldStructure(), 3);
  // Line doubling of the second field; the last row of the odd-high plane
  // takes the last odd row.
  const auto row = [](const VideoData& v, int plane, int y) {
    // Takes only the plane's width, so padding up to the stride is not compared.
    return std::vector<std::uint8_t>(v.PlaneAddress(plane) + y * v.PlaneStride(plane),
                                     v.PlaneAddress(plane) + y * v.PlaneStride(plane) + v.Plane(plane)->width);
  };
  // y | 1 picks the odd row of each pair: 0 and 1 take row 1, 2 and 3 take row 3, 4 and 5 take row
  // 5.
  for (int y = 0; y < 6; ++y) EXPECT_EQ(row(dest, 0, y), row(source, 0, y | 1)) << y;
  // 6 | 1 would be row 7, past the 7 rows of the plane, so the last odd row, 5, is used again.
  EXPECT_EQ(row(dest, 0, 6), row(source, 0, 5));
  // Chroma has (7 + 1) / 2 = 4 rows, an even number, so each row has its odd partner and the last
  // one takes row 3.
  for (int y = 0; y < 4; ++y) EXPECT_EQ(row(dest, 1, y), row(source, 1, y < 3 ? (y | 1) : 3)) << y;

  // Methods 1 and 3, and one the deinterlacer does not know.
  for (std::uint32_t method : {1u, 3u}) {
    Deinterlacing deinterlacing;
    deinterlacing.SetMethod(method);
    EXPECT_EQ(deinterlacing.ProcessFrame(&source, &dest), StatusSuccess) << method;
  }
  Deinterlacing unknown;
  unknown.SetMethod(9);
  EXPECT_EQ(unknown.ProcessFrame(&source, &dest), StatusInvalidSettings);
  VideoData other;
  MakePicture(other, 8, 7, 6);
  EXPECT_EQ(unknown.ProcessFrame(&source, &other), StatusInvalidSettings);
}

// Counts its calls and passes the picture on through a converter. The copy matters: a stage that
// only counted would leave its output unwritten, and the next stage would not get the picture.
class CountingStage : public BaseCodec {
 public:
  eVAV_Status ProcessFrame(MediaData* in, MediaData* out) override {
    ++calls;
    ColorSpaceConversion copy;
    return copy.ProcessFrame(in, out);
  }
  eVAV_Status ReportParams(BaseCodecParams*) override { return StatusSuccess; }
  eVAV_Status ResetState() override { return StatusSuccess; }
  int calls = 0;
};

TEST(Chain, StageListHoldsEightStages) {
  VideoProcessing chain;
  CountingStage front, back, more[2];
  // Position 0 inserts before the whole list and 1 appends at the end. A front insertion moves the
  // built-in stages up by one, so code must ask for their positions instead of keeping fixed
  // indexes.
  ASSERT_EQ(chain.AddStage(&front, 0), StatusSuccess);
  EXPECT_EQ(chain.Stage(0), &front);
  EXPECT_EQ(chain.DeinterlacePosition(), 1);
  EXPECT_EQ(chain.ConversionPosition(), 3);
  EXPECT_EQ(chain.ResizePosition(), 4);
  ASSERT_EQ(chain.AddStage(&back, 1), StatusSuccess);
  // Index 0 is the front stage and 1 to 4 are the built-in ones, so the appended stage lands at 5.
  EXPECT_EQ(chain.Stage(5), &back);
  // Four built-in stages, front, back and these two fill the list of eight.
  for (auto& s : more) EXPECT_EQ(chain.AddStage(&s, 1), StatusSuccess);
  EXPECT_EQ(chain.StageCount(), 8);
  CountingStage extra;
  EXPECT_EQ(chain.AddStage(&extra, 1), StatusNoRoom);
  EXPECT_EQ(chain.AddStage(&extra, 0), StatusNoRoom);
  EXPECT_EQ(chain.StageCount(), 8);
  // The list is still full here, so the null check comes before the check for room.
  EXPECT_EQ(chain.AddStage(nullptr, 1), StatusNullArgument);

  // Added stages run in list order with the built-in ones.
  VideoData source, dest;
  MakePicture(source, 8, 4, 2);
  MakePicture(dest, 8, 4, 2);
  Randomize(source, 14);
  ASSERT_EQ(chain.ProcessFrame(&source, &dest), StatusSuccess);
  EXPECT_EQ(front.calls, 1);
  EXPECT_EQ(back.calls, 1);
  EXPECT_EQ(AllPlanes(dest), AllPlanes(source));
}

TEST(Chain, RefusalsAndShutdown) {
  VideoProcessing chain;
  VideoData empty, dest;
  MakePicture(dest, 8, 4, 5);
  MediaData plain(16);
  // A MediaData that is not a VideoData is treated like a missing argument.
  EXPECT_EQ(chain.ProcessFrame(&plain, &dest), StatusNullArgument);
  EXPECT_EQ(chain.ProcessFrame(&empty, &dest), StatusNeedMoreData);
  ASSERT_EQ(VAV::StatusSuccess, empty.SetupFormat(8, 4, 2, 0, 0));  // planes without an image
  EXPECT_EQ(chain.ProcessFrame(&empty, &dest), StatusNeedMoreData);
  VideoData source;
  MakePicture(source, 8, 4, 2);
  VideoData noRoom;
  ASSERT_EQ(VAV::StatusSuccess, noRoom.SetupFormat(8, 4, 5, 0, 0));
  // The same layout without an image gives a different status on each side: a source needs more
  // data, a destination has no room.
  EXPECT_EQ(chain.ProcessFrame(&source, &noRoom), StatusNoRoom);
  EXPECT_EQ(chain.Shutdown(), StatusSuccess);
  // Both pictures are usable, so only the shutdown accounts for this status. A second Shutdown is
  // harmless and succeeds again.
  EXPECT_EQ(chain.ProcessFrame(&source, &dest), StatusNotReady);
  EXPECT_EQ(chain.Shutdown(), StatusSuccess);
}

TEST(Chain, ClassIdentity) {
  VideoProcessing chain;
  ColorSpaceConversion conversion;
  VideoProcessingParams params;
  EXPECT_STREQ(VideoProcessing::TypeTag(), "VideoProcessing");
  // Tags are compared by the address of the TypeTag function, and an object also answers to its
  // base class's tag, but not to that of a sibling class.
  EXPECT_TRUE(chain.IsOfTag(&BaseCodec::TypeTag));
  EXPECT_FALSE(conversion.IsOfTag(&VideoProcessing::TypeTag));
  EXPECT_TRUE(params.IsOfTag(&BaseCodecParams::TypeTag));
  // These are the steps used in TwoStepConversions: 13 goes through 12, and 12 through 11.
  EXPECT_EQ(IntermediateFormatFor(13), 12);
  EXPECT_EQ(IntermediateFormatFor(12), 11);
  EXPECT_EQ(IntermediateFormatFor(5), 0);
  EXPECT_EQ(IntermediateFormatFor(2), 5);
}

}  // namespace
