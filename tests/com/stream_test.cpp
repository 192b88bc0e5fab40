/*
 * Checks the IStream implementations over a file and over memory, through the same small helpers
 * for seeking, reading and writing. The file tests compare what the stream reports with what a
 * separate descriptor finds on disk, which reveals when buffered data is written out. The memory
 * tests use a control pointer beside the interface to look at contents and position and to inject
 * faults. Streams are released by hand at the end of each test, and the control pointer is used
 * only before that.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "com/com.h"
#include "com/streams.h"
#include "test_support/files.h"

namespace {

using vav::com::MemoryStream;
using vav::com::MemoryStreamFaults;

// The constant is 64 bits wide, so products such as 5 * kGiB are computed without wrapping.
constexpr uint64_t kGiB = uint64_t{1} << 30;

LARGE_INTEGER Li(int64_t v) {
  LARGE_INTEGER li;
  li.QuadPart = v;
  return li;
}

ULARGE_INTEGER Uli(uint64_t v) {
  ULARGE_INTEGER u;
  u.QuadPart = v;
  return u;
}

uint64_t SeekTo(IStream* s, int64_t move, DWORD origin, HRESULT expected = S_OK) {
  ULARGE_INTEGER pos;
  // Starts as a junk value, so a Seek that succeeds without storing a position is not mistaken for
  // one that went to 0. Checks on the returned value make sense only when success was expected.
  pos.QuadPart = 0xDEADBEEF;
  EXPECT_EQ(s->Seek(Li(move), origin, &pos), expected) << "move " << move << " origin " << origin;
  return pos.QuadPart;
}

uint64_t SizeOf(IStream* s) {
  STATSTG st;
  EXPECT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
  // STATFLAG_NONAME asks for no name, so there is no string here for the caller to free.
  EXPECT_EQ(st.pwcsName, nullptr);
  EXPECT_EQ(st.type, static_cast<DWORD>(STGTY_STREAM));
  return st.cbSize.QuadPart;
}

HRESULT WriteText(IStream* s, const std::string& text, ULONG* written = nullptr) {
  ULONG n = 0;
  const HRESULT hr = s->Write(text.data(), static_cast<ULONG>(text.size()), &n);
  if (written) *written = n;
  return hr;
}

std::string ReadText(IStream* s, ULONG size) {
  std::string out(size, '\0');
  ULONG n = 0;
  // Reading fewer bytes than asked, or none at the end, still has to give S_OK. The string is then
  // cut to the count that was reported.
  EXPECT_EQ(s->Read(out.data(), size, &n), S_OK);
  out.resize(n);
  return out;
}

// Gives each test its own directory and a path in it that does not exist yet; creating the file is
// left to the stream.
class FileStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
    path_ = dir_ + "/out.bin";
  }
  // The bytes on disk, read around the stream.
  std::string OnDisk(uint64_t offset, size_t size) {
    std::string out(size, '\0');
    // A separate descriptor sees only what has reached the file, so bytes still held in the
    // stream's buffer do not appear. A request past the end returns a shorter string, and a failed
    // read an empty one.
    const int fd = open(path_.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    const ssize_t n = pread(fd, out.data(), size, static_cast<off_t>(offset));
    close(fd);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }
  uint64_t DiskSize() { return std::filesystem::file_size(path_); }

  const test_support::TempDir temp_{"stream"};
  std::string dir_, path_;
};

// A sparse file well past 4 GiB: positions, sizes, reads and truncation all in
// 64 bits.
TEST_F(FileStreamTest, OffsetsBeyondFourGiB) {
  IStream* s = nullptr;
  ASSERT_EQ(vav::com::CreateFileStream(path_, true, &s), S_OK);
  ASSERT_EQ(WriteText(s, "0123456789"), S_OK);
  // This is offset 5368709243, and the distance from the first ten bytes is never written, so it
  // takes hardly any space where sparse files are supported.
  const uint64_t far = 5 * kGiB + 123;
  EXPECT_EQ(SeekTo(s, static_cast<int64_t>(far), STREAM_SEEK_SET), far);
  ASSERT_EQ(WriteText(s, "tail"), S_OK);
  EXPECT_EQ(SizeOf(s), far + 4);
  EXPECT_EQ(SeekTo(s, 0, STREAM_SEEK_CUR), far + 4);
  EXPECT_EQ(SeekTo(s, -4, STREAM_SEEK_END), far);
  EXPECT_EQ(ReadText(s, 100), "tail") << "short read at the end is not an error";
  EXPECT_EQ(ReadText(s, 100), "");

  // Just below and across the 4 GiB boundary, where 32-bit offsets wrap.
  EXPECT_EQ(SeekTo(s, static_cast<int64_t>(4 * kGiB - 2), STREAM_SEEK_SET), 4 * kGiB - 2);
  // The four bytes cover offsets 4 GiB - 2 to 4 GiB + 1, two on each side of the boundary. An
  // offset cut to 32 bits would put "CD" at the start of the file.
  ASSERT_EQ(WriteText(s, "ABCD"), S_OK);
  EXPECT_EQ(SeekTo(s, 0, STREAM_SEEK_SET), 0u);
  EXPECT_EQ(ReadText(s, 4), "0123") << "the wrap did not land at the start";
  EXPECT_EQ(OnDisk(4 * kGiB - 2, 4), "ABCD");

  // The new size keeps one byte beyond the boundary, so the D is cut off along with the distant
  // tail, and the read below finds "ABC".
  ASSERT_EQ(s->SetSize(Uli(4 * kGiB + 1)), S_OK);
  EXPECT_EQ(SizeOf(s), 4 * kGiB + 1);
  EXPECT_EQ(SeekTo(s, 0, STREAM_SEEK_END), 4 * kGiB + 1);
  EXPECT_EQ(SeekTo(s, -3, STREAM_SEEK_CUR), 4 * kGiB - 2);
  EXPECT_EQ(ReadText(s, 10), "ABC");
  EXPECT_EQ(s->Release(), 0u);
  EXPECT_EQ(DiskSize(), 4 * kGiB + 1);
}

TEST_F(FileStreamTest, BufferedWritesAreFlushedBySeekAndTruncatedBySetSize) {
  IStream* s = nullptr;
  ASSERT_EQ(vav::com::CreateFileStream(path_, true, &s), S_OK);
  ASSERT_EQ(WriteText(s, "0123456789"), S_OK);
  EXPECT_EQ(SeekTo(s, 4, STREAM_SEEK_SET), 4u);
  EXPECT_EQ(OnDisk(0, 100), "0123456789") << "seek writes out what was buffered";
  ASSERT_EQ(WriteText(s, "ab"), S_OK);
  // The buffered "ab" at offsets 4 and 5 has to go out before the cut, otherwise the file would
  // end in "45" or be extended again by a later flush.
  ASSERT_EQ(s->SetSize(Uli(6)), S_OK);
  EXPECT_EQ(OnDisk(0, 100), "0123ab");
  EXPECT_EQ(SeekTo(s, 0, STREAM_SEEK_CUR), 6u) << "SetSize leaves the position";

  // Growing fills with zeros; a large write bypasses the buffer and lands whole.
  ASSERT_EQ(s->SetSize(Uli(8)), S_OK);
  EXPECT_EQ(OnDisk(0, 100), std::string("0123ab\0\0", 8));
  std::string big(3 << 20, 'x');
  // The repeating alphabet makes a shifted or missing piece visible, which a run of one letter
  // would hide.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ULONG written = 0;
  ASSERT_EQ(WriteText(s, big, &written), S_OK);
  EXPECT_EQ(written, big.size());
  ASSERT_EQ(s->Commit(STGC_DEFAULT), S_OK);
  // The position stayed at 6 while the file grew to 8, so the large write covers the two zero
  // bytes. The size is 6 + 3145728 and not 8 + 3145728.
  EXPECT_EQ(DiskSize(), 6 + big.size());
  EXPECT_EQ(OnDisk(6, big.size()), big);

  STATSTG st;
  ASSERT_EQ(s->Stat(&st, STATFLAG_DEFAULT), S_OK);
  ASSERT_NE(st.pwcsName, nullptr);
  // The path is widened one char at a time, which matches the stream's UTF-16 name as long as the
  // path is plain ASCII.
  EXPECT_EQ(std::u16string(st.pwcsName), std::u16string(path_.begin(), path_.end()));
  CoTaskMemFree(st.pwcsName);
  s->Release();
}

TEST_F(FileStreamTest, ReopenKeepsOrTruncatesAndBadPathsFail) {
  IStream* s = nullptr;
  ASSERT_EQ(vav::com::CreateFileStream(path_, true, &s), S_OK);
  ASSERT_EQ(WriteText(s, "hello"), S_OK);
  s->Release();  // close writes the buffer out
  EXPECT_EQ(OnDisk(0, 100), "hello");
  // With false the existing bytes are kept, and the new stream starts reading at position 0.
  ASSERT_EQ(vav::com::CreateFileStream(path_, false, &s), S_OK);
  EXPECT_EQ(ReadText(s, 100), "hello");
  s->Release();
  ASSERT_EQ(vav::com::CreateFileStream(path_, true, &s), S_OK);
  EXPECT_EQ(SizeOf(s), 0u);
  s->Release();

  EXPECT_EQ(vav::com::CreateFileStream(dir_ + "/no/such/dir/file", true, &s), STG_E_PATHNOTFOUND);
  // The variable still held the address of the stream released above, so the failed call must have
  // cleared it.
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(vav::com::CreateFileStream("", true, &s), STG_E_INVALIDPARAMETER);
}

TEST_F(FileStreamTest, SeekErrorsLeaveThePosition) {
  IStream* s = nullptr;
  ASSERT_EQ(vav::com::CreateFileStream(path_, true, &s), S_OK);
  ASSERT_EQ(WriteText(s, "0123456789"), S_OK);
  SeekTo(s, 5, STREAM_SEEK_SET);
  // Position 5 in a file of 10 bytes: -6 from here, -11 from the end and -1 from the start all
  // land on -1. Origin 3 is none of the three defined ones. INT64_MAX added to 5 does not fit in a
  // signed 64-bit value, so the sum has to be checked before it is used.
  const struct {
    int64_t move;
    DWORD origin;
  } bad[] = {{-6, STREAM_SEEK_CUR}, {-11, STREAM_SEEK_END}, {-1, STREAM_SEEK_SET}, {0, 3},
             {INT64_MIN, STREAM_SEEK_CUR}, {INT64_MAX, STREAM_SEEK_CUR}};
  for (const auto& b : bad) {
    ULARGE_INTEGER pos;
    EXPECT_EQ(s->Seek(Li(b.move), b.origin, &pos), STG_E_INVALIDFUNCTION) << b.move << " " << b.origin;
    // A move of 0 from the current position is a pure query, and it shows that the refused seek
    // changed nothing.
    EXPECT_EQ(SeekTo(s, 0, STREAM_SEEK_CUR), 5u);
  }
  EXPECT_EQ(s->SetSize(Uli(UINT64_MAX)), STG_E_INVALIDFUNCTION);
  s->Release();
}

// A device that is always full: buffered data fails when it is written out, and
// the failure keeps being reported, never swallowed.
TEST(FileStreamErrors, WriteFailuresReachTheCaller) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  IStream* s = nullptr;
  ASSERT_EQ(vav::com::CreateFileStream("/dev/full", false, &s), S_OK);
  // This succeeds because the few bytes only reach the buffer; the device is first asked to take
  // them at Commit.
  ASSERT_EQ(WriteText(s, "buffered"), S_OK);
  EXPECT_EQ(s->Commit(STGC_DEFAULT), STG_E_MEDIUMFULL);
  // Set to 99 so that the zero below must come from the failed Write.
  ULONG written = 99;
  EXPECT_EQ(WriteText(s, "more", &written), STG_E_MEDIUMFULL) << "the error sticks";
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(s->Seek(Li(0), STREAM_SEEK_SET, nullptr), STG_E_MEDIUMFULL);
  EXPECT_EQ(s->SetSize(Uli(0)), STG_E_MEDIUMFULL);
  s->Release();

  // A write too large for the buffer fails at once.
  ASSERT_EQ(vav::com::CreateFileStream("/dev/full", false, &s), S_OK);
  std::string big(1 << 20, 'z');
  EXPECT_EQ(WriteText(s, big, &written), STG_E_MEDIUMFULL);
  EXPECT_EQ(written, 0u);
  s->Release();
}

TEST(MemoryStreamTest, ReadWriteSeekAndGaps) {
  IStream* s = nullptr;
  MemoryStream* control = nullptr;
  // Both pointers refer to the same stream, but only s is released, so control must not be used
  // after the last Release.
  ASSERT_EQ(vav::com::CreateMemoryStream(&s, &control), S_OK);
  ASSERT_EQ(WriteText(s, "abc"), S_OK);
  // Two past the end of three bytes is position 5. The next write leaves offsets 3 and 4 as zeros,
  // making seven bytes.
  EXPECT_EQ(SeekTo(s, 2, STREAM_SEEK_END), 5u);
  ASSERT_EQ(WriteText(s, "xy"), S_OK);
  EXPECT_EQ(control->Contents(), std::string("abc\0\0xy", 7));
  EXPECT_EQ(SeekTo(s, 1, STREAM_SEEK_SET), 1u);
  EXPECT_EQ(ReadText(s, 2), "bc");
  // Reading "bc" left the position at 3, which now lies beyond the two remaining bytes. Reads
  // there return nothing, and the position is not pulled back, as the check after the clone
  // confirms.
  ASSERT_EQ(s->SetSize(Uli(2)), S_OK);
  EXPECT_EQ(control->Contents(), "ab");
  EXPECT_EQ(ReadText(s, 10), "") << "position beyond the end after truncation";
  SeekTo(s, -1, STREAM_SEEK_SET, STG_E_INVALIDFUNCTION);

  IStream* clone = nullptr;
  ASSERT_EQ(s->Clone(&clone), S_OK);
  EXPECT_EQ(SeekTo(clone, 0, STREAM_SEEK_SET), 0u);
  ASSERT_EQ(WriteText(clone, "Z"), S_OK);
  EXPECT_EQ(control->Contents(), "Zb") << "a clone shares the bytes";
  EXPECT_EQ(control->Position(), 3u) << "but not the position";
  clone->Release();

  IStream* file_target = nullptr;
  ASSERT_EQ(vav::com::CreateMemoryStream(&file_target), S_OK);
  SeekTo(s, 0, STREAM_SEEK_SET);
  ULARGE_INTEGER read, written;
  // The request for 100 bytes stops at the end of the source, so both counts are the 2 bytes of
  // "Zb".
  ASSERT_EQ(s->CopyTo(file_target, Uli(100), &read, &written), S_OK);
  EXPECT_EQ(read.QuadPart, 2u);
  EXPECT_EQ(written.QuadPart, 2u);
  file_target->Release();

  void* unk = nullptr;
  EXPECT_EQ(s->QueryInterface(IID_ISequentialStream, &unk), S_OK);
  // QueryInterface added a reference. It is given back at once so that the final Release can reach
  // zero.
  static_cast<IUnknown*>(unk)->Release();
  EXPECT_EQ(s->QueryInterface(IID_IPersistStream, &unk), E_NOINTERFACE);
  EXPECT_EQ(s->Release(), 0u);
}

TEST(MemoryStreamTest, InjectedFaults) {
  IStream* s = nullptr;
  MemoryStream* control = nullptr;
  ASSERT_EQ(vav::com::CreateMemoryStream(&s, &control), S_OK);

  MemoryStreamFaults f;
  // The limit covers all writes since SetFaults: the first stores 4 of its 5 bytes, and the next
  // has no allowance left and stores none.
  f.write_limit = 4;
  control->SetFaults(f);
  ULONG written = 0;
  EXPECT_EQ(WriteText(s, "12345", &written), STG_E_MEDIUMFULL);
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(control->Contents(), "1234");
  EXPECT_EQ(WriteText(s, "6", &written), STG_E_MEDIUMFULL);
  EXPECT_EQ(written, 0u);

  f.short_write_succeeds = true;
  // Setting faults again starts a new allowance, so two more bytes are taken although four were
  // already written.
  f.write_limit = 2;
  control->SetFaults(f);
  EXPECT_EQ(WriteText(s, "abc", &written), S_OK);
  EXPECT_EQ(written, 2u) << "a short count reported as success";
  EXPECT_EQ(control->Contents(), "1234ab");

  // A fresh structure replaces the earlier faults altogether, so each failure is tested alone.
  // Failed seeks and size changes must leave position and contents as they were.
  MemoryStreamFaults seek;
  seek.fail_seek = true;
  control->SetFaults(seek);
  EXPECT_EQ(s->Seek(Li(0), STREAM_SEEK_SET, nullptr), STG_E_SEEKERROR);
  EXPECT_EQ(control->Position(), 6u);

  MemoryStreamFaults size;
  size.fail_set_size = true;
  control->SetFaults(size);
  EXPECT_EQ(s->SetSize(Uli(0)), STG_E_MEDIUMFULL);
  EXPECT_EQ(control->Contents(), "1234ab");

  MemoryStreamFaults write;
  write.fail_write = true;
  control->SetFaults(write);
  EXPECT_EQ(WriteText(s, "x", &written), STG_E_WRITEFAULT);
  EXPECT_EQ(written, 0u);

  control->SetFaults(MemoryStreamFaults{});
  EXPECT_EQ(WriteText(s, "x", &written), S_OK);
  EXPECT_EQ(control->Contents(), "1234abx");
  s->Release();
}

TEST(MemoryStreamTest, ConcurrentWritersLoseNothing) {
  IStream* s = nullptr;
  MemoryStream* control = nullptr;
  ASSERT_EQ(vav::com::CreateMemoryStream(&s, &control), S_OK);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([s, t] {
      const std::string chunk(16, static_cast<char>('a' + t));
      // Results are not checked inside the threads; a failed or lost write shows up in the total
      // size below.
      for (int i = 0; i < 200; ++i) WriteText(s, chunk);
    });
  for (auto& t : threads) t.join();
  const std::string all = control->Contents();
  ASSERT_EQ(all.size(), 4u * 200 * 16);
  // The 12800 bytes must split into blocks of 16 equal letters. A mixed block would mean that two
  // writers shared a position or that one write was broken up by another.
  for (size_t i = 0; i < all.size(); i += 16) EXPECT_EQ(all.substr(i, 16), std::string(16, all[i]));
  s->Release();
}

}  // namespace
