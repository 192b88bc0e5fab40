/*
 * Checks the on-disk registry store by writing class and filter records and reading them back, and
 * by putting damaged text straight into the record files. The fixture points VAV_REGISTRY at a
 * temporary directory, so every RegistryStore made inside a test works on a private root. Damage
 * is expected to come back as REGDB_E_INVALIDVALUE with a message, while a record that does not
 * exist gives REGDB_E_CLASSNOTREG. Listing filters skips what it cannot read and reports it
 * separately.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "com/com.h"
#include "com/registry_store.h"
#include "store_fixture.h"

namespace {

using vav::com::ClassRecord;
using vav::com::FilterPinRecord;
using vav::com::FilterRecord;
using vav::com::RegistryStore;

constexpr CLSID kClass = vav::com::MakeGuid("{D4FCC94A-5637-420A-AE03-6196A1DA70A0}");
constexpr GUID kVideo = vav::com::MakeGuid("{73646976-0000-0010-8000-00AA00389B71}");
constexpr GUID kMpeg2 = vav::com::MakeGuid("{E06D8026-DB46-11CF-B4D1-00805F6CBBEA}");

class RegistryStoreTest : public vav::test::PrivateRegistry {};

TEST_F(RegistryStoreTest, RootComesFromTheEnvironment) {
  EXPECT_EQ(RegistryStore::DefaultRoot(), root());
  // From here on VAV_REGISTRY is unset, so the default location is worked out from the other
  // variables. The destructor puts the fixture's value back at the end of the test.
  vav::test::ScopedEnv no_override("VAV_REGISTRY", nullptr);
  {
    vav::test::ScopedEnv xdg("XDG_DATA_HOME", "/data/xdg");
    EXPECT_EQ(RegistryStore::DefaultRoot(), "/data/xdg/vav/registry");
  }
  {
    // A relative XDG_DATA_HOME is passed over and the path is built from HOME instead. Both
    // variables are overridden, so the result does not depend on the user's real environment.
    vav::test::ScopedEnv xdg("XDG_DATA_HOME", "relative/ignored");
    vav::test::ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(RegistryStore::DefaultRoot(), "/home/someone/.local/share/vav/registry");
  }
}

TEST_F(RegistryStoreTest, ClassRecordRoundTripAndRemoval) {
  RegistryStore store;
  ClassRecord in;
  in.clsid = kClass;
  // The name holds characters outside ASCII and the module path below holds a space; both must
  // come back byte for byte.
  in.name = "Kestrune MPEG2 PE Mux — ünïcode";
  in.module_path = "/opt/plug ins/Corrowin.so";
  ASSERT_EQ(store.WriteClass(in), S_OK);

  ClassRecord out;
  ASSERT_EQ(store.ReadClass(kClass, &out), S_OK);
  EXPECT_EQ(out.clsid, kClass);
  EXPECT_EQ(out.name, in.name);
  EXPECT_EQ(out.module_path, in.module_path);
  // The test never sets threading_model on the record it writes, yet it must read back as Both.
  EXPECT_EQ(out.threading_model, "Both");

  in.module_path = "/elsewhere/Corrowin.so";  // re-registration replaces
  ASSERT_EQ(store.WriteClass(in), S_OK);
  ASSERT_EQ(store.ReadClass(kClass, &out), S_OK);
  EXPECT_EQ(out.module_path, "/elsewhere/Corrowin.so");

  EXPECT_EQ(store.RemoveClass(kClass), S_OK);
  // Removing a record that is already gone is a success code, not an error, which lets callers
  // repeat an unregistration.
  EXPECT_EQ(store.RemoveClass(kClass), S_FALSE);
  EXPECT_EQ(store.ReadClass(kClass, &out), REGDB_E_CLASSNOTREG);
}

TEST_F(RegistryStoreTest, RefusesWhatCannotBeStored) {
  RegistryStore store;
  ClassRecord r;
  r.clsid = kClass;
  r.module_path = "relative/module.so";
  EXPECT_EQ(store.WriteClass(r), E_INVALIDARG);
  r.module_path = "/abs/module.so";
  // The path is valid by now, so the line break in the name is the one thing left to refuse.
  // Records are stored as one key=value per line, and a break inside a value would start a new
  // line in the file.
  r.name = "two\nlines";
  EXPECT_EQ(store.WriteClass(r), E_INVALIDARG);
  ClassRecord out;
  EXPECT_EQ(store.ReadClass(kClass, &out), REGDB_E_CLASSNOTREG) << "nothing half-written";
}

TEST_F(RegistryStoreTest, FilterRecordRoundTrip) {
  RegistryStore store;
  FilterRecord in;
  in.clsid = kClass;
  in.category = vav::com::MakeGuid("{083863F1-70DE-11D0-BD40-00A0C911CE86}");
  in.name = "Kestrune MPEG2 PE Mux";
  in.merit = 0x00200000;
  FilterPinRecord video;
  video.name = "Input";
  // The second pair has GUID_NULL as its minor type and must survive as a pair of its own, not be
  // dropped as empty.
  video.media_types = {{kVideo, kMpeg2}, {kVideo, GUID_NULL}};
  FilterPinRecord output;
  output.name = "Output";
  output.output = true;
  output.many = true;
  // Pins refer to each other by name, so this matches the name of the video pin above.
  output.connects_to_pin = "Input";
  in.pins = {video, output};
  ASSERT_EQ(store.WriteFilter(in), S_OK);

  FilterRecord out;
  ASSERT_EQ(store.ReadFilter(kClass, &out), S_OK);
  EXPECT_EQ(out.name, in.name);
  EXPECT_EQ(out.category, in.category);
  EXPECT_EQ(out.merit, 0x00200000u);
  ASSERT_EQ(out.pins.size(), 2u);
  EXPECT_EQ(out.pins[0].name, "Input");
  EXPECT_FALSE(out.pins[0].output);
  ASSERT_EQ(out.pins[0].media_types.size(), 2u);
  EXPECT_EQ(out.pins[0].media_types[0].major, kVideo);
  EXPECT_EQ(out.pins[0].media_types[0].minor, kMpeg2);
  EXPECT_EQ(out.pins[0].media_types[1].minor, GUID_NULL);
  EXPECT_TRUE(out.pins[1].output);
  EXPECT_TRUE(out.pins[1].many);
  // The rendered flag was left unset on the output pin, so reading it back as false shows that the
  // flags are stored separately.
  EXPECT_FALSE(out.pins[1].rendered);
  EXPECT_EQ(out.pins[1].connects_to_pin, "Input");

  // Errors are collected beside the list, so an empty vector shows that the one filter was read
  // without complaint.
  std::vector<std::string> errors;
  auto all = store.ListFilters(&errors);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].clsid, kClass);
  EXPECT_TRUE(errors.empty());

  EXPECT_EQ(store.RemoveFilter(kClass), S_OK);
  EXPECT_TRUE(store.ListFilters().empty());
}

// Each damaged record reads as REGDB_E_INVALIDVALUE with a message, and
// creation then reports the class as not registered.
TEST_F(RegistryStoreTest, DamagedClassRecordsGiveAClearError) {
  const std::string id = vav::com::GuidToString(kClass);
  const std::string good_tail = "name=x\nmodule=/m.so\nthreading=Both\n";
  // Each text aims at one kind of damage, mostly with the rest of the record left valid. The
  // binary case passes its length of 9 because it contains zero bytes, which would otherwise end
  // the string early. Literals are split after hex escapes where the next letter, such as E or b,
  // would be read as another hex digit.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty file", ""},
      {"wrong first line", "hello\nkind=class\nclsid=" + id + "\n" + good_tail},
      {"not key=value", "vav-registry 1\nkind=class\nclsid=" + id + "\nbroken line\n" + good_tail},
      {"missing module", "vav-registry 1\nkind=class\nclsid=" + id + "\nname=x\nthreading=Both\n"},
      {"relative module", "vav-registry 1\nkind=class\nclsid=" + id + "\nname=x\nmodule=m.so\nthreading=Both\n"},
      {"other class", "vav-registry 1\nkind=class\nclsid={00000000-0000-0000-0000-000000000001}\n" + good_tail},
      {"bad GUID", "vav-registry 1\nkind=class\nclsid={not-a-guid}\n" + good_tail},
      {"duplicate key", "vav-registry 1\nkind=class\nclsid=" + id + "\n" + good_tail + "module=/n.so\n"},
      {"filter kind", "vav-registry 1\nkind=filter\nclsid=" + id + "\n" + good_tail},
      {"control bytes", "vav-registry 1\nkind=class\nclsid=" + id + "\nname=a\x01" + "b\nmodule=/m.so\nthreading=Both\n"},
      {"binary garbage", std::string("\x7f" "ELF\0\0\x01\xff\xfe", 9)},
      {"too large", "vav-registry 1\n" + std::string(2 << 20, '#')},
  };
  RegistryStore store;
  const std::string path = store.ClassPath(kClass);
  // Nothing has been written through the store yet, and ofstream does not create directories, so
  // the parent has to be made by hand.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  for (const auto& c : cases) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before ReadClass opens it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
    ClassRecord out;
    std::string error;
    EXPECT_EQ(store.ReadClass(kClass, &out, &error), REGDB_E_INVALIDVALUE) << c.what;
    EXPECT_NE(error.find(path), std::string::npos) << c.what << ": " << error;

    // Starts as a junk non-null value, so the null check below proves that the failed creation
    // cleared the pointer.
    IUnknown* unk = reinterpret_cast<IUnknown*>(0x1);
    EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&unk)),
              REGDB_E_CLASSNOTREG)
        << c.what;
    EXPECT_EQ(unk, nullptr);
  }
}

TEST_F(RegistryStoreTest, DamagedFilterRecordsAreReportedAndSkipped) {
  RegistryStore store;
  FilterRecord good;
  good.clsid = kClass;
  good.name = "good";
  // The good record is written first and stays in place for the whole test. It must still be
  // listed next to each bad one, and the raw writes below rely on the directory that WriteFilter
  // leaves behind.
  ASSERT_EQ(store.WriteFilter(good), S_OK);
  const GUID other = vav::com::MakeGuid("{24ACB802-8435-4905-BC49-BA3BCA30D490}");
  const std::string id = vav::com::GuidToString(other);
  // The numeric cases lie outside what a field can hold: a merit of -1 is negative, and
  // 0x100000000 is one more than the largest 32-bit value. The others have a missing pin, an
  // unknown flag, or a media type with half its GUIDs.
  const std::string bad[] = {
      "vav-registry 1\nkind=filter\nclsid=" + id + "\nname=n\nmerit=0x200000\npins=2\n"
      "pin0.name=a\npin0.flags=\npin0.types=0\n",  // pin 1 missing
      "vav-registry 1\nkind=filter\nclsid=" + id + "\nname=n\nmerit=-1\npins=0\n",
      "vav-registry 1\nkind=filter\nclsid=" + id + "\nname=n\nmerit=0x100000000\npins=0\n",
      "vav-registry 1\nkind=filter\nclsid=" + id + "\nname=n\nmerit=1\npins=99999999999\n",
      "vav-registry 1\nkind=filter\nclsid=" + id + "\nname=n\nmerit=1\npins=1\n"
      "pin0.name=a\npin0.flags=sideways\npin0.types=0\n",
      "vav-registry 1\nkind=filter\nclsid=" + id + "\nname=n\nmerit=1\npins=1\n"
      "pin0.name=a\npin0.flags=\npin0.types=1\npin0.type0=" + id + "\n",  // one GUID, not two
  };
  for (const std::string& text : bad) {
    std::ofstream(store.FilterPath(other), std::ios::binary | std::ios::trunc) << text;
    FilterRecord out;
    std::string error;
    EXPECT_EQ(store.ReadFilter(other, &out, &error), REGDB_E_INVALIDVALUE) << text;
    std::vector<std::string> errors;
    auto all = store.ListFilters(&errors);
    ASSERT_EQ(all.size(), 1u) << text;
    EXPECT_EQ(all[0].name, "good");
    EXPECT_EQ(errors.size(), 1u) << text;
  }
}

// Damaged copies of a valid filter record (bytes changed, cut, repeated) read
// as a record or as a clear error, never anything else.
TEST_F(RegistryStoreTest, MutatedRecordsNeverBreakTheReader) {
  RegistryStore store;
  FilterRecord in;
  in.clsid = kClass;
  in.name = "mux";
  in.merit = 0x00200000;
  FilterPinRecord pin;
  pin.name = "Input";
  pin.media_types = {{kVideo, kMpeg2}};
  // Two identical pins give the record more counts and numbered keys for the mutations to hit.
  in.pins = {pin, pin};
  ASSERT_EQ(store.WriteFilter(in), S_OK);
  std::ifstream file(store.FilterPath(kClass), std::ios::binary);
  const std::string original((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(original.empty());

  // A fixed seed makes the rounds the same on each run, so a failure can be repeated. The
  // generator relies on unsigned arithmetic wrapping at 32 bits.
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  int valid = 0, invalid = 0;
  for (int round = 0; round < 1500; ++round) {
    std::string text = original;
    switch (next() % 4) {
      case 0:  // a few changed bytes
        // The bound is drawn again before each pass. It lies between 1 and 4, so the pass with k =
        // 0 is certain to run and one with k = 4 cannot, giving one to four writes.
        for (int k = 0; k < 1 + static_cast<int>(next() % 4); ++k) text[next() % text.size()] = static_cast<char>(next());
        break;
      case 1:  // cut short
        // The remainder is below the current size, so at least one byte is lost, and the text can
        // end up empty.
        text.resize(next() % text.size());
        break;
      case 2: {  // a line repeated
        const size_t at = next() % text.size();
        const size_t end = text.find('\n', at);
        // The copy runs from a random place to the end of its line, so often only the tail is
        // repeated: "abc\n" cut at the b becomes "abc\nbc\n". Without a newline ahead, the rest of
        // the text is copied.
        text.insert(at, text.substr(at, end == std::string::npos ? std::string::npos : end - at + 1));
        break;
      }
      default:  // digits changed, aiming at counts
        for (char& c : text)
          if (c >= '0' && c <= '9' && next() % 8 == 0) c = static_cast<char>('0' + next() % 10);
    }
    // A fresh file each round: rewriting one in place makes some file systems
    // write it out synchronously.
    std::filesystem::remove(store.FilterPath(kClass));
    std::ofstream(store.FilterPath(kClass), std::ios::binary) << text;
    FilterRecord out;
    std::string error;
    const HRESULT hr = store.ReadFilter(kClass, &out, &error);
    // Some mutations leave a readable record, for example a changed letter in the name, so success
    // is allowed. The pin count must then still be within 64.
    if (hr == S_OK) {
      ++valid;
      EXPECT_LE(out.pins.size(), 64u);
    } else {
      ASSERT_EQ(hr, REGDB_E_INVALIDVALUE) << text;
      EXPECT_FALSE(error.empty());
      ++invalid;
    }
  }
  // Guards the test itself: if no round had produced a bad record, the error branch would never
  // have been exercised.
  EXPECT_GT(invalid, 0);
}

}  // namespace
