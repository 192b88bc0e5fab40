/*
 * Checks the file and system layer by running it against real files and comparing results with
 * exact bytes, counts and return codes. Most tests hang on a fixture that supplies a temporary
 * directory; they put known bytes there, open them through the layer, and close each handle before
 * reading the file back or reopening it in a conflicting mode. Two builds of the layer, a standard
 * one and an MP4 one, run side by side where they differ: file sharing, line ends, failure codes
 * and scanning. The remaining tests need no directory and cover system queries, string wrappers,
 * time arithmetic and timers.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "test_support/files.h"
#include "vav/sys_file.h"
#include "vav/sys_time.h"

namespace VAV {
namespace {

// GoogleTest builds a new fixture object for each test, so temp_ already exists when SetUp copies
// its path into dir. Tests may therefore reuse names such as a.txt without seeing one another's
// files.
class SysFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body. With an empty path, dir +
    // "/a.txt" would name a file in the root directory.
    ASSERT_FALSE(temp_.path().empty());
    dir = temp_.path();
  }

  // Creates or replaces a file with exactly these bytes. Binary mode and the std::string length
  // let "\r\n" and embedded zero bytes through unchanged.
  std::string Write(const char* name, const std::string& bytes) {
    const std::string path = dir + "/" + name;
    // The stream is a temporary that is destroyed at the end of this statement, so the file is
    // flushed and closed before its path is handed to the layer under test.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  const test_support::TempDir temp_{"core-test"};
  std::string dir;
};

TEST_F(SysFileTest, OpenModes) {
  const std::string path = Write("a.txt", "x");
  SysFile* f = SysFileOpen(path.c_str(), "rt");
  ASSERT_NE(f, nullptr);
  // Close returns 1 on success and 0 for a null handle, the reverse of fclose, where 0 means
  // success.
  EXPECT_EQ(SysFileClose(f), 1);
  EXPECT_EQ(SysFileOpen((dir + "/missing").c_str(), "r"), nullptr);
  EXPECT_EQ(SysFileOpen(dir.c_str(), "r"), nullptr);  // a directory is no file
  EXPECT_EQ(SysFileOpen(path.c_str(), "q"), nullptr);
  EXPECT_EQ(SysFileClose(nullptr), 0);

  // Append mode here can also read, unlike "a" in fopen. After the seek to the start, the read
  // asks for 8 one-byte items and gets the 3 that exist, "x" plus the appended "yz"; the zeroed
  // array supplies the terminator.
  SysFile* a = SysFileOpen(path.c_str(), "a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(SysFilePuts("yz", a), 1);
  EXPECT_EQ(SysFileSeek(a, 0, 0), 0);
  char all[8] = {};
  EXPECT_EQ(SysFileRead(all, 1, 8, a), 3u);
  EXPECT_STREQ(all, "xyz");
  SysFileClose(a);
}

TEST_F(SysFileTest, GetsLines) {
  // The explicit length 19 is 5 + 4 + 6 + 4 bytes. Without it the string would end at the embedded
  // zero byte and the last two expected lines would be missing.
  const std::string path = Write("lines.txt", std::string("one\r\ntwo\nab\0cd\nlast", 19));
  SysFile* f = SysFileOpen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[64];
  // A carriage return before the line feed is dropped, so "one\r\n" reads as "one\n". A zero byte
  // ends a line without adding a line feed, which splits "ab\0cd\n" in two, and the last line
  // comes back without one because the file has none.
  const char* expected[] = {"one\n", "two\n", "ab", "cd\n", "last"};
  for (const char* e : expected) {
    ASSERT_NE(SysFileGets(line, sizeof line, f), nullptr) << e;
    EXPECT_STREQ(line, e);
  }
  EXPECT_EQ(SysFileGets(line, sizeof line, f), nullptr);
  SysFileClose(f);
}

TEST_F(SysFileTest, GetsRejectsTinyBuffersAndSkipsOverlongRest) {
  const std::string path = Write("long.txt", "abcdefg\nxy\nabc\n");
  SysFile* f = SysFileOpen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  // Reading into the middle of the array lets the test see a write on either side of guard + 4. A
  // size of 0 could lead to a terminator at index -1, and a size of 1 has no room for text. Both
  // calls must return null and leave the first line unread, since the next read still starts at
  // "abc".
  char guard[8] = {'G', 'G', 'G', 'G', 'G', 'G', 'G', 'G'};
  EXPECT_EQ(SysFileGets(guard + 4, 0, f), nullptr);
  EXPECT_EQ(SysFileGets(guard + 4, 1, f), nullptr);
  EXPECT_EQ(std::string(guard, 8), "GGGGGGGG");  // nothing written before or into it

  // Four bytes hold three characters and the terminator. "abcdefg\n" gives "abc" and the rest
  // "defg\n" is thrown away, so the next call starts at "xy\n", which fits exactly and resets the
  // flag to false.
  char small[4];
  bool truncated = false;
  ASSERT_NE(SysFileGets(small, sizeof small, f, &truncated), nullptr);
  EXPECT_STREQ(small, "abc");
  EXPECT_TRUE(truncated);
  ASSERT_NE(SysFileGets(small, sizeof small, f, &truncated), nullptr);
  EXPECT_STREQ(small, "xy\n");
  EXPECT_FALSE(truncated);
  ASSERT_NE(SysFileGets(small, sizeof small, f, &truncated), nullptr);
  EXPECT_STREQ(small, "abc");  // fits, only its line feed did not
  EXPECT_TRUE(truncated);
  // The line feed that did not fit after "abc" was skipped with its line, so nothing is left.
  // Otherwise this call would return a lone "\n".
  EXPECT_EQ(SysFileGets(small, sizeof small, f), nullptr);
  SysFileClose(f);
}

TEST_F(SysFileTest, ScanTokensAndBoundedStrings) {
  // The standard build takes one line per scan, with commas and blanks as separators, so the order
  // of the scans below must follow the order of these lines.
  const std::string path =
      Write("scan.txt", "1, 2 ,3\n,\n  17\nabcdefghij 5\n4.5 x\n7 8 9\n");
  SysFile* f = SysFileOpen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  int a = 0, b = 0, c = 0;
  EXPECT_EQ(SysFileScan(f, "%d %d %d", &a, &b, &c), 3);
  EXPECT_EQ(a + b + c, 6);
  EXPECT_EQ(SysFileScan(f, "%d", &a), 0);  // a comma alone
  EXPECT_EQ(SysFileScan(f, "%d", &a), 1);
  EXPECT_EQ(a, 17);

  // The array starts without a terminator, so the string comparison below also proves that the
  // scan writes one.
  char word[4] = {'?', '?', '?', '?'};
  int after = 0;
  // No size is passed; the limit comes from the array's type. The token "abcdefghij" is stored as
  // "abc" and its remainder is skipped, otherwise %d would meet "defghij" instead of 5.
  EXPECT_EQ(SysFileScan(f, "%s %d", word, &after), 2);
  EXPECT_STREQ(word, "abc");  // bounded by the array, not by the token
  EXPECT_EQ(after, 5);

  double d = 0;
  EXPECT_EQ(SysFileScan(f, "%lf", &d), 1);
  EXPECT_EQ(d, 4.5);
  // A conversion whose target has another type is not applied.
  double wrong = 0;
  // The line is "7 8 9": 7 goes to a, the double does not match %d and is left alone, so the count
  // is 1. The unread rest of the line is dropped, which is why the next scan finds the end of the
  // file.
  EXPECT_EQ(SysFileScan(f, "%d %d", &a, &wrong), 1);
  EXPECT_EQ(wrong, 0.0);
  EXPECT_EQ(SysFileScan(f, "%d", &a), 0);  // end of file
  SysFileClose(f);

  // "%%" stands for a literal percent sign and takes no argument, so it is not counted as a field.
  EXPECT_EQ(CountFormatFields("%d %% %s"), 2);
}

TEST_F(SysFileTest, ScanBoundsEveryStringConversion) {
  const std::string path = Write("strings.txt",
                                 "abcdefgh 1\nabcdefgh\nxyzxyz\nskip 9\nqrstuvw\n");
  SysFile* f = SysFileOpen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  struct Case {
    const char* format;
    const char* expected;
  } cases[] = {
      {"%20s", "abc"},      // a width larger than the array is cut to it
      {"%c", "a"},          // one character
      {"%[xyz]", "xyz"},    // a scan set, bounded as a string
  };
  // Each case consumes one line of the file, so a new row needs a matching line at the same
  // position.
  for (const Case& c : cases) {
    char word[4] = {0, 0, 0, 0};
    EXPECT_EQ(SysFileScan(f, c.format, word), 1) << c.format;
    EXPECT_STREQ(word, c.expected) << c.format;
  }
  int value = 0;
  // "%*s" reads "skip" without storing or counting it. The first argument therefore belongs to %d,
  // and the result is 1, not 2.
  EXPECT_EQ(SysFileScan(f, "%*s %d", &value), 1);  // suppressed: no target used
  EXPECT_EQ(value, 9);
  char heap[3];
  // SysScanChars passes a pointer together with its size, for buffers whose length the type does
  // not carry. Three bytes leave room for "qr" and the terminator.
  EXPECT_EQ(SysFileScan(f, "%s", SysScanChars{heap, sizeof heap}), 1);
  EXPECT_STREQ(heap, "qr");
  SysFileClose(f);
}

TEST_F(SysFileTest, ScanNeedsAnOpenFile) {
  int value = 0;
  EXPECT_EQ(SysFileScan(nullptr, "%d", &value), 0);
  // The standard output handle is treated like a null one here: the scan returns 0 and does not
  // fail in another way.
  EXPECT_EQ(SysFileScan(SysStdOut, "%d", &value), 0);
  EXPECT_EQ(CountFormatFields("no fields %%"), 0);
  EXPECT_EQ(CountFormatFields(nullptr), 0);
}

TEST_F(SysFileTest, ReadWriteSeekTell) {
  const std::string path = dir + "/rw.bin";
  SysFile* f = SysFileOpen(path.c_str(), "w+b");
  ASSERT_NE(f, nullptr);
  const std::uint32_t words[3] = {1, 2, 3};
  EXPECT_EQ(SysFileWrite(words, 4, 3, f), 3u);
  EXPECT_EQ(SysFilePrintf(f, "[%d]", 42), 4);
  // Three 4-byte words make 12 bytes and "[42]" adds 4, so the position is 16. The later offsets
  // and the size from SysFileStat rest on this total.
  EXPECT_EQ(SysFileTell(f), 16);
  EXPECT_EQ(SysFileFlush(f), 0);
  EXPECT_EQ(SysFileFlush(nullptr), -1);
  // The origins are 0 for the start, 1 for the current position and 2 for the end. Offset 4 skips
  // the first word, so back receives 2 and 3.
  EXPECT_EQ(SysFileSeek(f, 4, 0), 0);
  std::uint32_t back[2] = {};
  EXPECT_EQ(SysFileRead(back, 4, 2, f), 2u);
  EXPECT_EQ(back[1], 3u);
  EXPECT_EQ(SysFileSeek(f, -2, 2), 0);
  char tail[3] = {};
  EXPECT_EQ(SysFileRead(tail, 1, 2, f), 2u);
  EXPECT_STREQ(tail, "2]");
  std::uint32_t partial = 0;
  EXPECT_EQ(SysFileSeek(f, -2, 1), 0);
  // The read starts at 14 with 2 of the 4 bytes available. It reports no whole item and the
  // position stays at 14, so a failed item read does not use up the tail.
  EXPECT_EQ(SysFileRead(&partial, 4, 1, f), 0u);  // only 2 bytes left: no whole item
  EXPECT_EQ(SysFileTell(f), 14);
  // An unknown origin gives 1 in the standard build, where success is 0.
  EXPECT_EQ(SysFileSeek(f, 0, 7), 1);
  SysFileClose(f);

  SysFile* r = SysFileOpen(path.c_str(), "r");
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(SysFileAtEnd(r));
  EXPECT_EQ(SysFileSeek(r, 0, 2), 0);
  // The end is reported as soon as the position reaches it. feof would turn true only after a read
  // had failed.
  EXPECT_TRUE(SysFileAtEnd(r));
  SysFileClose(r);

  std::int64_t size = 0;
  std::uint32_t flags = 0;
  EXPECT_EQ(SysFileStat(path.c_str(), &size, &flags), 1);
  EXPECT_EQ(size, 16);
  EXPECT_EQ(flags, SysFileFlagNormal);
  // The size pointer may be null when the caller wants the flags alone.
  EXPECT_EQ(SysFileStat(dir.c_str(), nullptr, &flags), 1);
  EXPECT_EQ(flags, SysFileFlagDirectory);
  EXPECT_EQ(SysFileDelete(path.c_str()), 1);
  EXPECT_EQ(SysFileStat(path.c_str(), &size, &flags), 0);
}

// The MP4 multiplexer's build of the file layer beside the standard one.
TEST_F(SysFileTest, ShareModesOfEachBuild) {
  // Each row opens one file twice: first stays open while second is tried, and allowed says
  // whether that second open succeeds. Both handles use the same build.
  const struct {
    const char* name;
    const SysFileBuild& build;
    const char* first;
    const char* second;
    bool allowed;
  } cases[] = {
      {"standard: readers share", StandardFileBuild, "r", "r", true},
      {"standard: no writer beside a reader", StandardFileBuild, "r", "w", false},
      {"standard: a writer shares nothing", StandardFileBuild, "w", "r", false},
      {"standard: append shares nothing", StandardFileBuild, "a", "r", false},
      {"standard: read-write shares nothing", StandardFileBuild, "r+", "r", false},
      // A writer that shares reading still keeps out a reader, which would
      // have to share writing to join it.
      {"mp4: readers share", Mp4FileBuild, "r", "r", true},
      {"mp4: a reader beside a writer", Mp4FileBuild, "w", "r", false},
      {"mp4: no second writer", Mp4FileBuild, "w", "w", false},
      {"mp4: a reader beside read-write", Mp4FileBuild, "w+", "r", false},
      {"mp4: append shares nothing", Mp4FileBuild, "a", "r", false},
      {"mp4: a reader keeps writers out", Mp4FileBuild, "r", "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is rewritten for each row because opening it with "w" empties it, and the "kept"
    // check below needs the text back.
    const std::string path = Write("shared.txt", "kept");
    SysFile* first = SysFileOpen(path.c_str(), c.first, c.build);
    ASSERT_NE(first, nullptr);
    SysFile* second = SysFileOpen(path.c_str(), c.second, c.build);
    EXPECT_EQ(second != nullptr, c.allowed);
    if (second) SysFileClose(second);
    if (!c.allowed && std::string(c.first) == "r") {
      // A refused "w" does not truncate what the reader reads.
      char text[8] = {};
      EXPECT_EQ(SysFileRead(text, 1, 4, first), 4u);
      EXPECT_STREQ(text, "kept");
    }
    SysFileClose(first);
    // The mode that may have been refused now works on the same path. This shows that the refusal
    // came from the open handle, not from the mode, and that closing releases the share.
    SysFile* again = SysFileOpen(path.c_str(), c.second, c.build);  // free once closed
    EXPECT_NE(again, nullptr);
    SysFileClose(again);
  }
}

// Reads through the standard library in binary mode, so carriage returns written by the layer stay
// visible. A file that cannot be opened gives an empty string.
std::string ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST_F(SysFileTest, TextAndBinaryFilesOfEachBuild) {
  // In the MP4 build "w" and "wt" turn "\n" into "\r\n", while "wb" and "wl" do not; the standard
  // build does not translate in either mode tried. SysFilePrintf counts bytes after translation,
  // so "x5\n" counts 3 as it stands and 4 as "x5\r\n".
  const struct {
    const SysFileBuild& build;
    const char* mode;
    const char* puts;    // bytes SysFilePuts("a\nb") writes
    const char* printf;  // bytes SysFilePrintf("x%d\n", 5) writes
    std::int32_t count;  // its result
  } cases[] = {
      {StandardFileBuild, "w", "a\nb", "x5\n", 3},
      {StandardFileBuild, "wb", "a\nb", "x5\n", 3},
      {Mp4FileBuild, "w", "a\r\nb", "x5\r\n", 4},
      {Mp4FileBuild, "wt", "a\r\nb", "x5\r\n", 4},
      {Mp4FileBuild, "wb", "a\nb", "x5\n", 3},
      {Mp4FileBuild, "wl", "a\nb", "x5\n", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string path = dir + "/text.txt";
    SysFile* f = SysFileOpen(path.c_str(), c.mode, c.build);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(SysFilePuts("a\nb", f), 1);
    SysFileClose(f);
    EXPECT_EQ(ReadBytes(path), c.puts);
    // Reopening with a "w" mode empties the file, so the second comparison sees the printf output
    // alone.
    f = SysFileOpen(path.c_str(), c.mode, c.build);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(SysFilePrintf(f, "x%d\n", 5), c.count);
    SysFileClose(f);
    EXPECT_EQ(ReadBytes(path), c.printf);
  }
  // Failures: -1 in the standard build, 0 in the one that counts through SysFilePuts.
  const std::string path = Write("ro.txt", "r");
  SysFile* standard = SysFileOpen(path.c_str(), "r");
  SysFile* mp4 = SysFileOpen(path.c_str(), "r", Mp4FileBuild);
  ASSERT_NE(standard, nullptr);
  ASSERT_NE(mp4, nullptr);
  EXPECT_EQ(SysFilePrintf(standard, "%d", 1), -1);
  EXPECT_EQ(SysFilePrintf(mp4, "%d", 1), 0);
  // The two builds disagree on an unknown origin. The standard one refuses with 1; the MP4 one
  // treats it as the current position, so 1 + -1 brings it back to 0.
  EXPECT_EQ(SysFileSeek(standard, 0, 5), 1);  // no such origin
  EXPECT_EQ(SysFileSeek(mp4, 1, 0), 0);
  EXPECT_EQ(SysFileSeek(mp4, -1, 5), 0);  // from the current position
  EXPECT_EQ(SysFileTell(mp4), 0);
  SysFileClose(standard);
  SysFileClose(mp4);
}

TEST_F(SysFileTest, TokenPerFieldScannerOfTheMp4Build) {
  // The MP4 build scans token by token instead of line by line. The first scan needs four numbers
  // and crosses a line end and an empty line to collect them.
  const std::string path = Write("fields.txt", "1\n\n  2,3 4\n8,,9 rest of line\n\n");
  SysFile* f = SysFileOpen(path.c_str(), "r", Mp4FileBuild);
  ASSERT_NE(f, nullptr);
  // Fields take tokens across lines; empty lines are skipped.
  int a = 0, b = 0, c = 0, d = 0;
  EXPECT_EQ(SysFileScan(f, "%d %d %d %d", &a, &b, &c, &d), 4);
  // Each variable gets its own decimal digit, so two swapped or missing values would change the
  // sum.
  EXPECT_EQ(a * 1000 + b * 100 + c * 10 + d, 1234);
  // Two commas in a row give an empty token, which assigns nothing.
  int x = 0, y = -1, z = 0;
  // "8,,9" yields 8, an empty token and 9. The empty one still uses up its field, so y keeps -1
  // and 9 goes to z, not to y; the result counts the two assignments.
  EXPECT_EQ(SysFileScan(f, "%d %d %d", &x, &y, &z), 2);
  EXPECT_EQ(x, 8);
  EXPECT_EQ(y, -1);
  EXPECT_EQ(z, 9);
  // What the scan did not take is left for the next read.
  char line[32];
  ASSERT_NE(SysFileGets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, " rest of line\n");
  EXPECT_EQ(SysFileScan(f, "%d", &a), 0);  // only an empty line left
  SysFileClose(f);

  // The standard build reads one line per scan.
  const std::string lines = Write("lines.txt", "1\n2 3\n");
  SysFile* s = SysFileOpen(lines.c_str(), "r");
  ASSERT_NE(s, nullptr);
  // The first line holds just "1", so the scan stops there with one value and leaves b and c as
  // they were, where the MP4 build would go on to 2 and 3.
  EXPECT_EQ(SysFileScan(s, "%d %d %d", &a, &b, &c), 1);
  SysFileClose(s);
}

TEST(SysTime, PlaceholderQueries) {
  for (auto query : {SysPlaceholderQueryFirst, SysPlaceholderQuerySecond}) {
    // Starting from 7 shows that the query really writes -1, although it returns 0.
    std::int32_t out = 7;
    EXPECT_EQ(query(&out), 0);
    EXPECT_EQ(out, -1);
    EXPECT_EQ(query(nullptr), StatusNullArgument);
  }
}

TEST_F(SysFileTest, DirectoryScanAndRemoval) {
  Write("a.txt", "1");
  Write("b.txt", "2");
  Write("c.dat", "3");
  ASSERT_EQ(SysMakeDirectory((dir + "/sub").c_str()), 1);
  SysDirScan* scan = nullptr;
  // The first call opens the scan without giving a name. Names come from SysDirScanNext, which
  // fills in the current one and then tells whether more follow, so the loop must store the name
  // before it tests the result.
  ASSERT_TRUE(SysDirScanFirst(&scan, (dir + "/*.txt").c_str()));
  std::set<std::string> names;
  char name[SysMaxPath];
  std::int32_t more;
  do {
    more = SysDirScanNext(scan, name, sizeof name);
    names.insert(name);
  } while (more);
  SysDirScanClose(scan);
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "b.txt"}));
  // Without a match the call fails and sets scan to null, replacing the stale pointer to the scan
  // closed above. There is nothing to close.
  EXPECT_FALSE(SysDirScanFirst(&scan, (dir + "/*.none").c_str()));
  EXPECT_EQ(scan, nullptr);

  // One call removes a directory as well as a plain file, and returns 0 once the path is gone.
  EXPECT_EQ(SysPathRemove((dir + "/sub").c_str()), 1);
  EXPECT_EQ(SysPathRemove((dir + "/c.dat").c_str()), 1);
  EXPECT_EQ(SysPathRemove((dir + "/c.dat").c_str()), 0);
  EXPECT_GT(SysFreeDiskSpace(), 0);
}

// The MP4 build's find-file pair: a folder name lists everything in it,
// hidden entries included, with the flags of each; a pattern lists its matches.
TEST_F(SysFileTest, FindFilePairListsAFolderWithFlags) {
  Write("a.txt", "12");
  Write(".hidden", "1");
  ASSERT_EQ(SysMakeDirectory((dir + "/sub").c_str()), 1);
  for (const std::string& name : {dir, dir + "/", dir + "/*"}) {
    std::map<std::string, std::pair<std::uint32_t, std::int64_t>> seen;
    SysFindEntry e{};
    // Unlike SysDirScanFirst, this call already fills e with the first entry. The loop records e
    // before it asks for the next one, or that entry would be lost.
    SysDirScan* scan = SysFindFirst(name.c_str(), &e);
    ASSERT_NE(scan, nullptr) << name;
    do {
      seen[e.name] = {e.flags, e.size};
    } while (SysFindNext(scan, &e));
    SysDirScanClose(scan);
    // A directory's size depends on the file system, so the expected entry borrows the size that
    // was found. The exact map comparison also proves that "." and ".." are not listed.
    const std::map<std::string, std::pair<std::uint32_t, std::int64_t>> expected = {
        {"a.txt", {SysFileFlagNormal, 2}},
        {".hidden", {SysFileFlagNormal + SysFileFlagHidden, 1}},
        {"sub", {SysFileFlagDirectory, seen["sub"].second}}};
    EXPECT_EQ(seen, expected) << name;
  }
  SysFindEntry e{};
  // A name ending in "*" is taken as it is.
  SysDirScan* scan = SysFindFirst((dir + "/a*").c_str(), &e);
  ASSERT_NE(scan, nullptr);
  EXPECT_STREQ(e.name, "a.txt");
  EXPECT_FALSE(SysFindNext(scan, &e));
  SysDirScanClose(scan);
  // A name that does not end in "*" is taken as a folder, even with a wildcard inside it, so
  // nothing is found despite a.txt being there.
  EXPECT_EQ(SysFindFirst((dir + "/*.txt").c_str(), &e), nullptr);  // a folder "*.txt"
  EXPECT_EQ(SysFindFirst((dir + "/none/").c_str(), &e), nullptr);
}

// The descriptors this process holds that lead to deleted files.
std::set<int> DeletedDescriptors() {
  std::set<int> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      char target[512] = {};
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      // Linux adds "(deleted)" to the link target of a file whose name is gone. readlink writes no
      // terminator, so one byte of the zeroed array is held back. The entries "." and ".." are not
      // links, so readlink fails for them and they drop out.
      if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strstr(target, "(deleted)")) {
        fds.insert(std::atoi(e->d_name));
      }
    }
    ::closedir(d);
  }
  return fds;
}

// In the temporary directory, or in a folder of the caller's choice (where
// the data is to end up, so it fills that file system and no other).
TEST_F(SysFileTest, TemporaryFilesArePrivateAndNameless) {
  for (const bool here : {false, true}) {
    SCOPED_TRACE(here ? "in a chosen folder" : "in the temporary directory");
    // The process may already hold deleted files, so the test compares the descriptors before and
    // after and looks at the new one alone.
    const std::set<int> deletedBefore = DeletedDescriptors();
    SysFile* t = here ? SysTempFileCreateIn(dir.c_str()) : SysTempFileCreate();
    ASSERT_NE(t, nullptr);
    std::set<int> fresh;
    for (int fd : DeletedDescriptors()) {
      if (!deletedBefore.count(fd)) fresh.insert(fd);
    }
    ASSERT_EQ(fresh.size(), 1u);  // open, and already without a name
    struct stat st;
    ASSERT_EQ(::fstat(*fresh.begin(), &st), 0);
    // The mask removes the file type bits. What is left, 0600, means the owner may read and write
    // and nobody else has access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    char target[512] = {};
    ASSERT_GT(::readlink(("/proc/self/fd/" + std::to_string(*fresh.begin())).c_str(), target, sizeof target - 1), 0);
    // The link target still shows the folder the file was created in. rfind with position 0
    // matches at the start or not at all, which makes it a prefix test.
    EXPECT_EQ(std::string(target).rfind(std::string(here ? dir.c_str() : SysTempDirectory()) + "/", 0), 0u) << target;

    EXPECT_EQ(SysFilePuts("temporary", t), 1);
    EXPECT_EQ(SysFileSeek(t, 0, 0), 0);
    char back[16] = {};
    EXPECT_EQ(SysFileRead(back, 1, 9, t), 9u);
    EXPECT_STREQ(back, "temporary");
    EXPECT_EQ(SysFileClose(t), 1);
  }
  // errno is cleared first, so ENOENT must come from this call and not from an earlier one.
  errno = 0;
  EXPECT_EQ(SysTempFileCreateIn((dir + "/no-such-folder").c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(SysFileTest, TemporaryNames) {
  char* name = SysTempFileName(nullptr);
  ASSERT_NE(name, nullptr);
  EXPECT_NE(std::strstr(name, "/vmt"), nullptr);
  // The names come back as arrays owned by the caller and must be freed with delete[].
  // SysTempFileNameInto writes into the caller's buffer and returns that same pointer, so it must
  // not be freed.
  delete[] name;
  char into[SysMaxPath];
  EXPECT_EQ(SysTempFileNameInto(into), into);
  char* in = SysTempFileNameIn(dir.c_str(), "pre");
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(std::string(in).rfind(dir + "/pre", 0), 0u);
  delete[] in;
  // A prefix that would lead out of the folder is refused with null instead of being joined to the
  // path.
  EXPECT_EQ(SysTempFileNameIn(dir.c_str(), "../escape"), nullptr);
}

TEST_F(SysFileTest, TrackedFilesGoAtCloseAndAtExit) {
  const std::string closed = dir + "/closed.tmp";
  // Unlike the temporary files above, a tracked file keeps a visible name while it is open;
  // closing it removes the file.
  SysFile* f = SysFileOpenTracked(closed.c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(SysFileStat(closed.c_str(), nullptr, nullptr), 1);
  SysFileClose(f);
  EXPECT_EQ(SysFileStat(closed.c_str(), nullptr, nullptr), 0);

  const std::string left = dir + "/left-open.tmp";
  // The exit clean-up can be seen only from outside the exiting process, so a child opens the file
  // and ends while the parent checks the result.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SysFile* open = SysFileOpenTracked(left.c_str());
    SysFilePuts("x", open);
    // std::exit runs the registered exit handlers, which _exit would skip. It does not destroy the
    // fixture object, so the file's removal cannot come from the fixture's destructor in the
    // child.
    std::exit(open ? 0 : 1);  // exits with the file still open
  }
  int status = 0;
  // The parent must wait for the child before it looks for the file. WIFEXITED then rules out a
  // child killed by a signal, whose exit handlers would not have run.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(SysFileStat(left.c_str(), nullptr, nullptr), 0);  // the exit clean-up removed it
}

// The text with every digit replaced by 9, to compare layouts.
std::string Shape(const char* text) {
  std::string s(text);
  for (char& c : s) {
    if (c >= '0' && c <= '9') c = '9';
  }
  return s;
}

TEST(SysInfo, Values) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  // The count follows the processors this process may run on, which can be fewer than the machine
  // has.
  EXPECT_EQ(SysProcessorCount(), CPU_COUNT(&set));

  char text[64];
  // The last argument selects the layout. Comparing shapes keeps the test independent of the
  // clock, but it cannot tell day from month.
  EXPECT_EQ(Shape(SysDateText(text, sizeof text, 2)), "9999/99/99");
  EXPECT_EQ(Shape(SysDateText(text, sizeof text, 0)), "99/99/9999");
  EXPECT_EQ(Shape(SysTimeText(text, sizeof text, 0)), "99:99:99");
  EXPECT_EQ(Shape(SysTimeText(text, sizeof text, 1)), "99:99");
  EXPECT_EQ(Shape(SysTimeText(text, sizeof text, 2)), "99:99:99.9");
  // Layout 4 has at least one digit after the point and possibly more, so the beginning alone is
  // compared.
  EXPECT_EQ(Shape(SysTimeText(text, sizeof text, 4)).rfind("99:99:99.9", 0), 0u);
  EXPECT_STRNE(SysOsName(text, sizeof text), "");
  // This is the name of the running test program, so renaming that program means changing the text
  // here.
  EXPECT_STREQ(SysModuleName(text, sizeof text), "core_tests");
  // Since C++17 the call is evaluated before the subscript, so strlen measures the directory and
  // not the module name left in the buffer.
  EXPECT_EQ(SysModuleDirectory(text, sizeof text)[std::strlen(text) - 1], '/');
  EXPECT_GT(SysPhysicalMemoryMB(), 0);
  EXPECT_STRNE(SysDisplayAdapterName(text, sizeof text), "");
  EXPECT_STRNE(SysProcessorName(text, sizeof text), "");
  // Zero is accepted for the clock rate, unlike for memory size, which must be positive.
  EXPECT_GE(SysProcessorMHz(), 0);
  EXPECT_STRNE(SysComputerName(text, sizeof text), "");
  char tiny[4];
  EXPECT_EQ(std::strlen(SysProcessorName(tiny, sizeof tiny)), 3u);  // bounded
}

TEST(SysStrings, Wrappers) {
  char text[] = "a,b;c";
  EXPECT_STREQ(SysStrFind(text, "b;"), "b;c");
  EXPECT_STREQ(SysStrChr(text, ','), ",b;c");
  EXPECT_STREQ(SysStrRChr(text, ';'), ";c");
  EXPECT_STREQ(SysStrToken(text, ",;"), "a");
  // A null text continues with the one given before, so the position is remembered between calls
  // and these four calls depend on their order.
  EXPECT_STREQ(SysStrToken(nullptr, ",;"), "b");
  EXPECT_STREQ(SysStrToken(nullptr, ",;"), "c");
  EXPECT_EQ(SysStrToken(nullptr, ",;"), nullptr);
  char dst[4] = {};
  // The copy is limited to 3 characters; dst is zeroed and one longer, so it is terminated whether
  // or not the copy adds an end.
  SysStrCopyN(dst, "xyz", 3);
  EXPECT_EQ(SysStrCompare(dst, "xyz"), 0);
  EXPECT_LT(SysStrCompare("a", "b"), 0);
}

}  // namespace
}  // namespace VAV

#include "vav/sys_time.h"

namespace VAV {
namespace {

TEST(SysTime, ValuesAndTimers) {
  const SysTimeValue a{7, 50}, b{5, 100};
  SysTimeValue d{};
  // 7.000050 s minus 5.000100 s needs a borrow from the seconds: the result is 1 s and 999950
  // microseconds, and the seconds are also the return value. Adding b back carries in the other
  // direction and restores 7 s and 50.
  EXPECT_EQ(SysTimeValueSubtract(&d, &a, &b), 1u);
  EXPECT_EQ(d.microseconds, 999950);
  SysTimeValue s{};
  EXPECT_EQ(SysTimeValueAdd(&s, &d, &b), 7u);
  EXPECT_EQ(s.microseconds, 50);
  EXPECT_EQ(SysTimeValueMicroseconds(&a), 7000050);
  EXPECT_EQ(SysTimeValueCompare(&a, &b, nullptr), 1);
  EXPECT_EQ(SysTimeValueCompare(&b, &a, nullptr), -1);
  EXPECT_EQ(SysTimeValueCompare(&a, &a, nullptr), 0);
  const SysTimeValue wide{3, 0};
  // The third argument is a tolerance. The values differ by 1.999950 s, which is within 3 s, so
  // they compare as equal; with null the comparison is exact.
  EXPECT_EQ(SysTimeValueCompare(&a, &b, &wide), 0);

  SysTimeValue now{};
  EXPECT_EQ(SysGetTimeOfDay(&now, nullptr), StatusSuccess);
  EXPECT_GT(now.seconds, 1700000000u);
  int zone = 0;
  // Asking for a time zone gives StatusNotReady, so callers have to pass null for it.
  EXPECT_EQ(SysGetTimeOfDay(&now, &zone), StatusNotReady);
  EXPECT_EQ(SysGetTimeOfDay(nullptr, nullptr), StatusNullArgument);

  SysTimer timer;
  ASSERT_EQ(SysTimerInit(&timer), StatusSuccess);
  ASSERT_EQ(SysTimerStart(&timer), StatusSuccess);
  EXPECT_EQ(SysSleep(20), 0);
  const double first = SysTimerStop(&timer);
  // The sleep is given in milliseconds and the timer answers in seconds. The bound leaves 1 ms of
  // slack below the 20 ms asked for.
  EXPECT_GE(first, 0.019);
  // Starting again does not reset the timer. The second stop returns the total of both runs, so
  // even a zero sleep cannot bring it below first.
  ASSERT_EQ(SysTimerStart(&timer), StatusSuccess);
  SysSleep(0);
  EXPECT_GE(SysTimerStop(&timer), first);  // accumulates
  // The function returns a double, so the error code comes back as a number in the same channel as
  // a time.
  EXPECT_EQ(SysTimerStop(nullptr), static_cast<double>(StatusNullArgument));
  EXPECT_GT(SysTickFrequency(), 0);
  const std::int64_t earlier = SysTickCount();
  // Two calls may fall on the same tick, so equality is allowed.
  EXPECT_LE(earlier, SysTickCount());
}

}  // namespace
}  // namespace VAV
