// IMP3Enc (by slot, as programs call it), bit-rate snapping, the persisted
// 16-byte record, and the filter's COM faces.
#include <gtest/gtest.h>

#include <cstring>

#include "com/com.h"
#include "com/streams.h"
#include "fakes.h"
#include "quorvale_filter/settings.h"

using namespace afilter_test;
using quorvale_filter::CAEncoder;

namespace {

// Owns a new filter with default settings, plus one reference each to its settings and persistence
// interfaces. The destructor gives those back before it drops the filter itself.
class Filter {
 public:
  Filter() {
    HRESULT hr = S_OK;
    filter = static_cast<CAEncoder*>(CAEncoder::CreateInstance(nullptr, &hr));
    filter->NonDelegatingAddRef();
    filter->NonDelegatingQueryInterface(IID_IMP3Enc, reinterpret_cast<void**>(&enc));
    filter->NonDelegatingQueryInterface(IID_IPersistStream, reinterpret_cast<void**>(&persist));
  }
  ~Filter() {
    persist->Release();
    enc->Release();
    filter->NonDelegatingRelease();
  }
  // Reads one setting through a member pointer. The odd starting value exposes a getter that
  // returns S_OK without writing: -12345 matches no expected setting.
  LONG Get(HRESULT (IMP3Enc::*getter)(LONG*)) {
    LONG v = -12345;
    EXPECT_EQ((enc->*getter)(&v), S_OK);
    return v;
  }

  CAEncoder* filter;
  IMP3Enc* enc = nullptr;
  IPersistStream* persist = nullptr;
};

// Calls the methods by position in the vtable, as already built programs do, so reordering the
// interface fails here even if it still compiles. Slots 0 to 2 belong to IUnknown, 3 to 6 are the
// setters and 7 to 10 the getters.
TEST(IMP3Enc, SlotsAreInDeclarationOrder) {
  Filter f;
  using Setter = HRESULT (*)(IMP3Enc*, LONG);
  using Getter = HRESULT (*)(IMP3Enc*, LONG*);
  // The object's first word is its vtable pointer. Calling the entries as plain functions relies
  // on the platform passing `this` as the first argument.
  void** vtable = *reinterpret_cast<void***>(f.enc);
  ASSERT_EQ(reinterpret_cast<Setter>(vtable[5])(f.enc, 3), S_OK);       // SetLayer
  ASSERT_EQ(reinterpret_cast<Setter>(vtable[3])(f.enc, 128000), S_OK);  // SetBitRate
  ASSERT_EQ(reinterpret_cast<Setter>(vtable[4])(f.enc, 1), S_OK);       // SetBitRateMode
  ASSERT_EQ(reinterpret_cast<Setter>(vtable[6])(f.enc, 5), S_OK);       // SetThreadCount
  LONG v[4] = {};
  // The getters follow the order of the setters, so slot 7 + i reads what slot 3 + i wrote.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(reinterpret_cast<Getter>(vtable[7 + i])(f.enc, &v[i]), S_OK);
  EXPECT_EQ(v[0], 128000);  // GetBitRate
  EXPECT_EQ(v[1], 1);       // GetBitRateMode
  EXPECT_EQ(v[2], 3);       // GetLayer
  EXPECT_EQ(v[3], 5);       // GetThreadCount
  EXPECT_EQ(f.enc->GetLayer(nullptr), E_POINTER);
}

TEST(IMP3Enc, DefaultsAndSetterRules) {
  Filter f;
  EXPECT_EQ(f.Get(&IMP3Enc::GetBitRate), 224000);
  EXPECT_EQ(f.Get(&IMP3Enc::GetLayer), 2);
  EXPECT_EQ(f.Get(&IMP3Enc::GetBitRateMode), 0);
  EXPECT_EQ(f.Get(&IMP3Enc::GetThreadCount), 0);

  // Mode and layer are refused when out of range and the old value stays. Thread counts are
  // treated differently below: out of range, they are stored as 8 and answered with S_FALSE.
  EXPECT_EQ(f.enc->SetBitRateMode(2), E_INVALIDARG);
  EXPECT_EQ(f.enc->SetLayer(0), E_INVALIDARG);
  EXPECT_EQ(f.enc->SetLayer(4), E_INVALIDARG);
  EXPECT_EQ(f.Get(&IMP3Enc::GetLayer), 2);
  EXPECT_EQ(f.enc->SetThreadCount(9), S_FALSE);
  EXPECT_EQ(f.Get(&IMP3Enc::GetThreadCount), 8);
  // Moves the count away from 8 first, so that the 8 read after -1 must come from that call and
  // not from the earlier 9.
  EXPECT_EQ(f.enc->SetThreadCount(3), S_OK);
  EXPECT_EQ(f.enc->SetThreadCount(-1), S_FALSE);
  EXPECT_EQ(f.Get(&IMP3Enc::GetThreadCount), 8);

  const struct {
    LONG layer, request, result;
  } cases[] = {
      {2, 200000, 224000},  // not in the row: the next entry up
      {2, 500000, 384000},  // above the row: its last entry
      {2, 128500, 128000},  // 128 is in the row
      {2, 31000, 32000},  {3, 500, 40000},  // below 1 kbit/s: Layer III's second entry
      {1, 500, 0},          {1, 449000, 448000}, {3, 330000, 320000}, {1, 65000, 96000},
  };
  for (const auto& c : cases) {
    // Set before the rate, because the row used for snapping is that of the current layer.
    ASSERT_EQ(f.enc->SetLayer(c.layer), S_OK);
    ASSERT_EQ(f.enc->SetBitRate(c.request), S_OK);
    EXPECT_EQ(f.Get(&IMP3Enc::GetBitRate), c.result) << "layer " << c.layer << " " << c.request;
  }
  // A layer change keeps the bit rate.
  ASSERT_EQ(f.enc->SetBitRate(384000), S_OK);
  ASSERT_EQ(f.enc->SetLayer(2), S_OK);
  ASSERT_EQ(f.enc->SetBitRate(384000), S_OK);
  ASSERT_EQ(f.enc->SetLayer(3), S_OK);
  // Layer III's row ends at 320, yet 384000 stays: snapping happens when a rate is set, not when
  // the layer changes.
  EXPECT_EQ(f.Get(&IMP3Enc::GetBitRate), 384000);

  // Layers outside 1 to 3 have no row, so the function falls back to 64000.
  EXPECT_EQ(quorvale_filter::SnapBitRate(0, 128000), 64000);
  EXPECT_EQ(quorvale_filter::SnapBitRate(4, 128000), 64000);
}

TEST(PersistStream, SaveLoadRoundTripAndTheRecordLayout) {
  Filter a;
  ASSERT_EQ(a.enc->SetLayer(3), S_OK);
  ASSERT_EQ(a.enc->SetBitRate(192000), S_OK);
  ASSERT_EQ(a.enc->SetBitRateMode(1), S_OK);
  ASSERT_EQ(a.enc->SetThreadCount(4), S_OK);
  // The setters don't raise the dirty flag. In the checks below it reads dirty after a Save with
  // FALSE and clear after a Save with TRUE.
  EXPECT_EQ(a.persist->IsDirty(), S_FALSE);
  IStream* stream = nullptr;
  vav::com::MemoryStream* control = nullptr;
  ASSERT_EQ(vav::com::CreateMemoryStream(&stream, &control), S_OK);
  ASSERT_EQ(a.persist->Save(stream, FALSE), S_OK);
  EXPECT_EQ(a.persist->IsDirty(), S_OK);
  const std::string bytes = control->Contents();
  // Four little-endian 32-bit values in the order mode, threads, layer, bit rate. The last is
  // 0x0002EE00, which is 192000. Saved settings depend on this layout, so changing the order or a
  // width would make existing records unreadable.
  const unsigned char expected[16] = {1, 0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0, 0x00, 0xEE, 0x02, 0x00};
  ASSERT_EQ(bytes.size(), 16u);
  EXPECT_EQ(std::memcmp(bytes.data(), expected, 16), 0);
  ULARGE_INTEGER size{};
  ASSERT_EQ(a.persist->GetSizeMax(&size), S_OK);
  EXPECT_EQ(size.QuadPart, 16u);
  EXPECT_EQ(a.persist->GetSizeMax(nullptr), E_POINTER);

  Filter b;
  LARGE_INTEGER zero{};
  // Save left the position at the end of the record, so the stream is rewound before it is read.
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  ASSERT_EQ(b.persist->Load(stream), S_OK);
  EXPECT_EQ(b.Get(&IMP3Enc::GetLayer), 3);
  EXPECT_EQ(b.Get(&IMP3Enc::GetBitRate), 192000);
  EXPECT_EQ(b.Get(&IMP3Enc::GetBitRateMode), 1);
  EXPECT_EQ(b.Get(&IMP3Enc::GetThreadCount), 4);
  ASSERT_EQ(b.persist->Save(stream, TRUE), S_OK);
  EXPECT_EQ(b.persist->IsDirty(), S_FALSE);
  EXPECT_EQ(b.persist->Load(nullptr), E_POINTER);
  CLSID clsid{};
  ASSERT_EQ(b.persist->GetClassID(&clsid), S_OK);
  EXPECT_EQ(clsid, quorvale_filter::CLSID_AudioEncoderFilter);
  stream->Release();
}

// A stream shorter than 16 bytes gives S_FALSE and a full record with a bad value gives E_FAIL. In
// both cases the filter keeps all its settings.
TEST(PersistStream, ShortAndDamagedRecordsApplyNothing) {
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    HRESULT expected;
  };
  // Builds the record with the filter's own encoder, so the cases below differ from a good record
  // only in their values, not in layout.
  const auto record = [](int32_t mode, int32_t threads, int32_t layer, int32_t rate) {
    quorvale_filter::EncoderSettings s{mode, threads, layer, rate};
    const auto r = quorvale_filter::EncodeSettingsRecord(s);
    return std::vector<unsigned char>(r.begin(), r.end());
  };
  // Load is stricter than the setters: SetBitRate would turn 128500 into 128000 and SetThreadCount
  // would store 12 as 8, while a record holding either is rejected.
  const Case cases[] = {
      {"empty stream", {}, S_FALSE},
      {"15 bytes", std::vector<unsigned char>(15, 1), S_FALSE},
      {"layer 0", record(0, 0, 0, 128000), E_FAIL},
      {"layer 7", record(0, 0, 7, 128000), E_FAIL},
      {"mode 2", record(2, 0, 2, 128000), E_FAIL},
      {"negative threads", record(0, -1, 2, 128000), E_FAIL},
      {"12 threads", record(0, 12, 2, 128000), E_FAIL},
      {"odd bit rate", record(0, 0, 2, 128500), E_FAIL},
      {"bit rate of no row", record(0, 0, 2, 500000), E_FAIL},
      {"negative bit rate", record(0, 0, 2, -128000), E_FAIL},
      {"all ones", std::vector<unsigned char>(16, 0xFF), E_FAIL},
  };
  for (const Case& c : cases) {
    // A new filter for each case, so reading the four defaults afterwards shows that no part of
    // the record was applied.
    Filter f;
    IStream* stream = nullptr;
    ASSERT_EQ(vav::com::CreateMemoryStream(&stream), S_OK);
    // The empty case writes nothing, which also avoids passing the possibly null data pointer of
    // an empty vector.
    if (!c.bytes.empty()) stream->Write(c.bytes.data(), static_cast<ULONG>(c.bytes.size()), nullptr);
    LARGE_INTEGER zero{};
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    EXPECT_EQ(f.persist->Load(stream), c.expected) << c.name;
    EXPECT_EQ(f.Get(&IMP3Enc::GetLayer), 2) << c.name;
    EXPECT_EQ(f.Get(&IMP3Enc::GetBitRate), 224000) << c.name;
    EXPECT_EQ(f.Get(&IMP3Enc::GetBitRateMode), 0) << c.name;
    EXPECT_EQ(f.Get(&IMP3Enc::GetThreadCount), 0) << c.name;
    stream->Release();
  }
  // A record in another layer's row is snapped to the layer it names.
  Filter f;
  IStream* stream = nullptr;
  ASSERT_EQ(vav::com::CreateMemoryStream(&stream), S_OK);
  // 384 kbit/s exists in Layer II's row but not in Layer III's. The record is accepted because
  // some row has the rate, and the rate then becomes Layer III's highest, 320000.
  const auto r = record(0, 0, 3, 384000);
  stream->Write(r.data(), 16, nullptr);
  LARGE_INTEGER zero{};
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  EXPECT_EQ(f.persist->Load(stream), S_OK);
  EXPECT_EQ(f.Get(&IMP3Enc::GetLayer), 3);
  EXPECT_EQ(f.Get(&IMP3Enc::GetBitRate), 320000);
  stream->Release();
}

TEST(PersistStream, AFailedWriteIsReportedAndLeavesTheDirtyFlag) {
  Filter f;
  IStream* stream = nullptr;
  vav::com::MemoryStream* control = nullptr;
  ASSERT_EQ(vav::com::CreateMemoryStream(&stream, &control), S_OK);
  vav::com::MemoryStreamFaults faults;
  // Less than the 16 bytes of a record, so the write cannot complete.
  faults.write_limit = 10;
  control->SetFaults(faults);
  EXPECT_TRUE(FAILED(f.persist->Save(stream, FALSE)));
  // A successful Save with FALSE would have turned the flag to S_OK; the failed one leaves it as
  // it was.
  EXPECT_EQ(f.persist->IsDirty(), S_FALSE);
  stream->Release();
}

TEST(FilterObject, InterfacesPinsAndPages) {
  Filter f;
  IBaseFilter* base = nullptr;
  // Goes from one interface to the next, since COM requires each to be reachable from the others.
  // Every successful query adds a reference that is released further down.
  ASSERT_EQ(f.enc->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&base)), S_OK);
  ISpecifyPropertyPages* pages = nullptr;
  ASSERT_EQ(base->QueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void**>(&pages)), S_OK);
  EXPECT_EQ(base->QueryInterface(IID_IMP3Enc, nullptr), E_POINTER);
  CAUUID uuids{};
  ASSERT_EQ(pages->GetPages(&uuids), S_OK);
  ASSERT_EQ(uuids.cElems, 2u);
  EXPECT_EQ(uuids.pElems[0], quorvale_filter::CLSID_AudioEncoderSettingsPage);
  EXPECT_EQ(uuids.pElems[1], quorvale_filter::CLSID_AudioEncoderAboutPage);
  // GetPages allocates the array and leaves it to the caller to free.
  CoTaskMemFree(uuids.pElems);
  EXPECT_EQ(pages->GetPages(nullptr), E_POINTER);
  pages->Release();

  EXPECT_EQ(f.filter->GetPinCount(), 2);
  // Pin 0 is the input and pin 1 the output, an order Chain relies on when it connects them. An
  // index past the end gives null.
  EXPECT_EQ(f.filter->GetPin(2), nullptr);
  PIN_INFO info{};
  ASSERT_EQ(f.filter->GetPin(0)->QueryPinInfo(&info), S_OK);
  EXPECT_EQ(std::u16string(info.achName), u"Input Pin");
  EXPECT_EQ(info.dir, PINDIR_INPUT);
  // QueryPinInfo adds a reference to the filter it names; without this Release the filter would
  // never be destroyed.
  info.pFilter->Release();
  ASSERT_EQ(f.filter->GetPin(1)->QueryPinInfo(&info), S_OK);
  EXPECT_EQ(std::u16string(info.achName), u"Output Pin");
  info.pFilter->Release();
  CLSID clsid{};
  ASSERT_EQ(base->GetClassID(&clsid), S_OK);
  EXPECT_EQ(clsid, quorvale_filter::CLSID_AudioEncoderFilter);

  // The output pin answers position queries through its upstream.
  IMediaSeeking* seeking = nullptr;
  // The interface is available even though neither pin is connected.
  ASSERT_EQ(f.filter->GetPin(1)->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking)), S_OK);
  seeking->Release();
  base->Release();
}

}  // namespace
