// End to end, through the real program and plug-ins: a run says it is done
// only when every stream it set out to encode carries what the source gave
// it. A source that yields no picture or no sound, a sample rate no path can
// take and a stop before anything was encoded end without an output file and
// with the cause named; a damaged source gets one note that tells what the
// run did about the damage, the same way every run. Every message names the
// true cause on a line of its own. Fixtures are made by ffmpeg at test time
// and damaged by truncation and zeroed packets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program_run.h"
#include "test_env.h"

namespace brackwell_test {
namespace {

// The packets of the streams `select` ("v", "a") as ffprobe lists them.
struct Packet {
  double time = 0;
  size_t pos = 0, size = 0;
};
std::vector<Packet> Packets(const std::string& file, const char* select) {
  std::vector<Packet> packets;
  std::istringstream lines(Capture(std::string("ffprobe -v error -select_streams ") + select +
                                   " -show_entries packet=pts_time,pos,size -of compact=p=0 " + Quote(file))
                               .first);
  for (std::string line; std::getline(lines, line);) {
    std::map<std::string, std::string> field;
    std::istringstream parts(line);
    for (std::string kv; std::getline(parts, kv, '|');)
      if (const size_t eq = kv.find('='); eq != std::string::npos) field[kv.substr(0, eq)] = kv.substr(eq + 1);
    // A transport stream gives the position of the packet a PES starts in only.
    if (field["pos"].empty() || field["pos"] == "N/A") continue;
    Packet p;
    p.time = std::atof(field["pts_time"].c_str());
    p.pos = std::strtoull(field["pos"].c_str(), nullptr, 10);
    p.size = std::strtoull(field["size"].c_str(), nullptr, 10);
    packets.push_back(p);
  }
  return packets;
}

// Copies `from` to `to` with the payload of each packet of `select` whose
// time lies in [start, stop) overwritten by zeros; the count overwritten.
int ZeroPackets(const std::string& from, const std::string& to, const char* select, double start, double stop) {
  std::string bytes = ReadFile(from);
  int zeroed = 0;
  for (const Packet& p : Packets(from, select)) {
    if (p.time < start || p.time >= stop || p.pos + p.size > bytes.size()) continue;
    std::memset(bytes.data() + p.pos, 0, p.size);
    ++zeroed;
  }
  return WriteFile(to, bytes) ? zeroed : 0;
}

// Copies `from` to `to` with one bit flipped in the middle of each packet of
// `select` whose time lies in [start, stop); the count flipped.
int FlipPackets(const std::string& from, const std::string& to, const char* select, double start, double stop) {
  std::string bytes = ReadFile(from);
  int flipped = 0;
  for (const Packet& p : Packets(from, select)) {
    if (p.time < start || p.time >= stop || p.pos + p.size > bytes.size() || p.size == 0) continue;
    bytes[p.pos + p.size / 2] ^= 0x10;
    ++flipped;
  }
  return WriteFile(to, bytes) ? flipped : 0;
}

// A WAV file of one second whose header declares `rate` samples a second.
void WriteWav(const std::string& path, uint32_t rate) {
  std::string b;
  const auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b += static_cast<char>(v >> (8 * i));
  };
  const auto u16 = [&](uint16_t v) {
    b += static_cast<char>(v);
    b += static_cast<char>(v >> 8);
  };
  const uint32_t data = 48000 * 4;
  b += "RIFF";
  u32(36 + data);
  b += "WAVEfmt ";
  u32(16);
  u16(1);  // PCM
  u16(2);
  u32(rate);
  u32(rate * 4);  // wraps, as such a forged header does
  u16(4);
  u16(16);
  b += "data";
  u32(data);
  b.append(data, '\0');
  EXPECT_TRUE(WriteFile(path, b));
}

// The pictures (or sound frames) of the first stream of `kind` ("v", "a")
// that ffprobe decodes from `file`.
int CountFrames(const std::string& file, const char* kind) {
  return std::atoi(Capture(std::string("ffprobe -v error -select_streams ") + kind +
                           ":0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " + Quote(file))
                       .first.c_str());
}

// Copies an MP4 file with the chunk offsets of its sound track (from the
// `first`-th chunk on) pointing far past its end: the sample table lists
// frames no read can reach. The count of chunks moved.
int BreakSoundChunks(const std::string& from, const std::string& to, double first) {
  std::string bytes = ReadFile(from);
  const size_t sound = bytes.find("soun");
  const size_t stco = sound == std::string::npos ? sound : bytes.find("stco", sound);
  if (stco == std::string::npos || stco + 12 > bytes.size()) return 0;
  const auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
           static_cast<unsigned char>(bytes[at + 3]);
  };
  const uint32_t count = u32(stco + 8);
  if (stco + 12 + size_t{count} * 4 > bytes.size()) return 0;
  int moved = 0;
  for (uint32_t k = static_cast<uint32_t>(count * first); k < count; ++k, ++moved)
    bytes.replace(stco + 12 + size_t{k} * 4, 4, "\x7f\xff\xff\xf0", 4);
  return WriteFile(to, bytes) ? moved : 0;
}

// Copies a Matroska file with the object type of its AAC configuration set
// to 0, which no AAC decoder opens; false when there is none.
bool ZeroAacObjectType(const std::string& from, const std::string& to) {
  std::string bytes = ReadFile(from);
  // The short CodecPrivate element (id 63 A2, a one-byte size) that starts
  // as AAC LC (object type 2) does.
  for (size_t at = bytes.find("\x63\xA2"); at != std::string::npos && at + 4 < bytes.size();
       at = bytes.find("\x63\xA2", at + 2)) {
    const auto size = static_cast<unsigned char>(bytes[at + 2]);
    if (size < 0x82 || size > 0x90 || (static_cast<unsigned char>(bytes[at + 3]) >> 3) != 2) continue;
    bytes[at + 3] = static_cast<char>(bytes[at + 3] & 0x07);
    return WriteFile(to, bytes);
  }
  return false;
}

class Outcome : public ProgramSuite {
 protected:
  static std::pair<std::string, int> Run(const std::string& source, const std::string& stream,
                                         const std::string& dest, const std::string& more = "") {
    return RunProgram(source, stream, dest, more);
  }
};

// Sources that give a stream nothing, and a sample rate no conversion takes:
// exit 1, the cause on the line after the first, no file, in each container.
TEST_F(Outcome, SourceThatGivesAStreamNothingEndsWithoutAFile) {
  const std::string clip = Path("clip.mkv"), h264 = Path("clip264.mp4"), mp2 = Path("clipmp2.mp4");
  ASSERT_TRUE(MakeSource("-f lavfi -i testsrc2=size=96x64:rate=25:d=1 -f lavfi -i sine=f=1000:r=48000:d=1 -c:v mpeg4 "
                   "-q:v 5 -c:a pcm_s16le -ac 2",
                   clip));
  ASSERT_TRUE(MakeSource("-f lavfi -i testsrc2=size=96x64:rate=25:d=1 -f lavfi -i sine=f=1000:r=48000:d=1 -c:v libx264 "
                   "-c:a aac -ac 2",
                   h264));
  ASSERT_TRUE(MakeSource("-f lavfi -i testsrc2=size=96x64:rate=25:d=1 -f lavfi -i sine=f=1000:r=48000:d=1 -c:v mpeg4 "
                   "-q:v 5 -c:a mp2 -ac 2",
                   mp2));
  // The Matroska file cut where its first frame begins: headers and no frame.
  const std::string headers = Path("headers.mkv");
  const std::vector<Packet> first = Packets(clip, "v");
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(WriteFile(headers, ReadFile(clip).substr(0, std::min(first[0].pos, Packets(clip, "a").at(0).pos))));
  // Every picture's data zeroed: the H.264 decoder gets its parameter sets
  // and no slice it can read; the MPEG-4 one not even a picture size.
  const std::string no_h264 = Path("no-pictures-264.mp4"), no_mpeg4 = Path("no-pictures.mp4");
  const std::string no_sound = Path("no-sound.mp4"), absurd = Path("absurd.wav"), one_hertz = Path("one-hertz.wav");
  ASSERT_GT(ZeroPackets(h264, no_h264, "v", -1, 1e9), 0);
  ASSERT_GT(ZeroPackets(mp2, no_mpeg4, "v", -1, 1e9), 0);
  ASSERT_GT(ZeroPackets(mp2, no_sound, "a", -1, 1e9), 0);
  WriteWav(absurd, 1936269120u);
  WriteWav(one_hertz, 1);
  // Sound whose decoder cannot be opened, and sound the sample table lists
  // where no read reaches.
  const std::string aac = Path("aac.mkv"), aot0 = Path("aac-object-type-0.mkv"), unreachable = Path("unreachable.mp4");
  ASSERT_TRUE(MakeSource("-f lavfi -i testsrc2=size=96x64:rate=25:d=1 -f lavfi -i sine=f=1000:r=48000:d=1 -c:v mpeg4 "
                         "-q:v 5 -c:a aac -ac 2",
                         aac));
  ASSERT_TRUE(ZeroAacObjectType(aac, aot0));
  ASSERT_GT(BreakSoundChunks(mp2, unreachable, 0), 5);

  struct Case {
    const char* name;
    std::string source;
    std::string cause;  // on the second line
  } const cases[] = {
      // Both streams are empty; whichever pin ends first names its own.
      {"headers only", headers, " could be decoded from " + headers},
      {"H.264 pictures that never decode", no_h264, "No picture could be decoded from " + no_h264},
      {"MPEG-4 pictures that never decode", no_mpeg4, "No picture could be decoded from " + no_mpeg4},
      {"sound that never decodes", no_sound, "No sound could be decoded from " + no_sound},
      {"AAC configured as object type 0", aot0, "No sound could be decoded from " + aot0},
      {"sound the sample table places past the end", unreachable, "No sound could be decoded from " + unreachable},
      {"1,936,269,120 Hz", absurd, "sample rate above 768 kHz"},
      // A second of sound declaring 1 Hz would last 13 hours, made 48,000 times over.
      {"1 Hz", one_hertz, "The source's sound declares a sample rate below 1 kHz, which no conversion takes"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (const Container& c : {kProgram, kTransport, kMp4}) {
      SCOPED_TRACE(c.stream);
      if (!Built(c)) continue;
      const std::string dest = Path(std::string("out") + c.ending);
      fs::remove(dest);
      const auto started = std::chrono::steady_clock::now();
      const auto [out, status] = Run(k.source, c.stream, dest);
      EXPECT_EQ(status, 1) << out;
      const size_t second = out.find('\n', out.find("Error"));
      ASSERT_NE(second, std::string::npos) << out;
      EXPECT_NE(out.find(k.cause, second), std::string::npos) << out;
      EXPECT_EQ(out.find("completed"), std::string::npos) << out;
      EXPECT_EQ(out.find(" @ 0x"), std::string::npos) << out;  // no raw decoder line
      EXPECT_FALSE(fs::exists(dest)) << out;
      // Refused before the resampler's set-up, which takes seconds at such a rate.
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    }
  }
}

// A setting the audio encoder cannot keep for the source's sound is said,
// once, as the video's are: 320 kbit/s of 22.05 kHz stereo is coded at the
// most the lower sampling frequencies allow, 160 kbit/s. A setting the sound
// allows is said nothing of. (The 96x64 pictures take 1.84 Mbit/s
// uncompressed, less than the default video rate: that is said first.)
TEST_F(Outcome, AudioBitRateChangedBySoundIsNoted) {
  const std::string video =
      "brackwell: Bitrate 10.00 Mbit/s becomes 1.84 Mbit/s: 96x64 pictures at 25 frames/s take no more "
      "uncompressed\n";
  struct Case {
    const char* name;
    int rate;
    const char* more;
    int coded;          // kbit/s
    const char* note;   // "" none
  } const cases[] = {
      {"22.05 kHz at the default", 22050, "", 160,
       "brackwell: Audio bit rate 320 kbit/s becomes 160 kbit/s: Layer II does not code 320 kbit/s at 22.05 kHz in "
       "stereo\n"},
      {"22.05 kHz at 160 kbit/s", 22050, "--select 'Bitrate=160 kbps - 20 KB/s'", 160, ""},
      {"48 kHz at the default", 48000, "", 320, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string source = Path("rate.mkv");
    ASSERT_TRUE(MakeSource("-f lavfi -i testsrc2=size=96x64:rate=25:d=1 -f lavfi -i sine=f=1000:r=" +
                               std::to_string(k.rate) + ":d=1 -c:v mpeg4 -q:v 5 -c:a pcm_s16le -ac 2",
                           source));
    for (const Container& c : {kProgram, kMp4}) {
      SCOPED_TRACE(c.stream);
      if (!Built(c)) continue;
      const std::string dest = Path(std::string("rate") + c.ending);
      fs::remove(dest);
      const auto [out, status] = Run(source, c.stream, dest, k.more);
      ASSERT_EQ(status, 0) << out;
      EXPECT_EQ(out, video + k.note + "Brackwell: Encoding video is completed\n");
      const std::string coded = Capture("ffprobe -v error -select_streams a -show_entries stream=bit_rate -of csv=p=0 " +
                                        Quote(dest)).first;
      EXPECT_NEAR(std::atof(coded.c_str()) / 1000.0, k.coded, 0.5) << coded;
    }
  }
}

// A stop before the first picture reached the multiplexer: the signal's exit
// status, a word that nothing was written, and no file. The pictures are
// large JPEG 2000 ones, which take the decoder a good part of a second each.
TEST_F(Outcome, StopBeforeAnythingIsEncodedLeavesNoFile) {
  const std::string source = Path("slow.mkv");
  ASSERT_TRUE(MakeSource("-f lavfi -i testsrc2=size=1920x1080:rate=25:d=0.12 -c:v jpeg2000", source));
  struct Case {
    int sig;
    const Container& container;
  } const cases[] = {{SIGINT, kProgram}, {SIGTERM, kTransport}, {SIGHUP, kMp4}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(strsignal(k.sig)) + " " + k.container.stream);
    if (!Built(k.container)) continue;
    const std::string dest = Path(std::string("stopped") + k.container.ending);
    fs::remove(dest);
    const std::string log = Path("stopped.log");
    const int fd = OpenLog(log);
    ASSERT_GE(fd, 0);
    const pid_t pid = SpawnBrackwell({"--no-progress", "--source", source, "--select", "Level=High", "--select",
                             std::string("Output Stream=") + k.container.stream, "--destination", dest},
                            fd);
    close(fd);
    ASSERT_GT(pid, 0);
    // The file writer creates the destination as the graph starts.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(dest) && std::chrono::steady_clock::now() < deadline) usleep(2000);
    kill(pid, k.sig);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    const std::string out = ReadFile(log);
    ASSERT_TRUE(WIFEXITED(wstatus)) << out;
    EXPECT_EQ(WEXITSTATUS(wstatus), 128 + k.sig) << out;
    EXPECT_NE(out.find("Stopped before anything was encoded: no file was written"), std::string::npos) << out;
    EXPECT_EQ(out.find("holds what was encoded"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(dest)) << out;
  }
}

// The note on a damaged source: one line, the same for the same file every
// run, with ranges that are not empty and no raw decoder line; where the
// sound's packets were zeroed it names the span filled with silence, and a
// file cut short says where it ends; pictures zeroed are told as repeated.
// A transport stream loses whole PES
// packets without a complaint from its reader but the jump of a continuity
// counter; H.264 is decoded on frame threads, which hand a picture held
// back for reordering on with error flags that come or not run by run.
TEST_F(Outcome, DamageNoteTellsWhatTheRunDid) {
  const Container& c = kProgram;
  if (!Built(c)) GTEST_SKIP() << "Dunmarrow.so is not built";
  // MP4 and a transport stream with no start offset place each packet's
  // bytes where ffprobe says, so only the sound's frames are hit; the
  // Matroska file is cut in its middle.
  const std::string clean = Path("clean.mp4"), zeroed = Path("zeroed.mp4"), cut = Path("cut.mkv");
  const std::string clean_mkv = Path("clean.mkv"), clean_ts = Path("clean.ts"), zeroed_ts = Path("zeroed.ts");
  const std::string clean_264 = Path("clean264.mp4"), flipped_264 = Path("flipped264.mp4");
  const std::string clean_m2v = Path("clean-m2v.mp4"), zeroed_m2v = Path("zeroed-m2v.mp4");
  const std::string clean_base = Path("clean-base.mp4"), flipped_base = Path("flipped-base.mp4");
  const std::string clip = "-f lavfi -i testsrc2=size=96x64:rate=25:d=3 -f lavfi -i sine=f=1000:r=48000:d=3 -c:v "
                           "mpeg4 -q:v 5 -c:a mp2 -ac 2";
  ASSERT_TRUE(MakeSource(clip, clean));
  ASSERT_TRUE(MakeSource(clip, clean_mkv));
  ASSERT_TRUE(MakeSource("-f lavfi -i testsrc2=size=96x64:rate=25:d=3 -f lavfi -i sine=f=1000:r=48000:d=3 -c:v "
                         "mpeg2video -q:v 5 -c:a mp2 -ac 2 -muxdelay 0 -muxpreload 0",
                         clean_ts));
  ASSERT_TRUE(MakeSource("-f lavfi -i testsrc2=size=96x64:rate=25:d=3 -f lavfi -i sine=f=1000:r=48000:d=3 -c:v "
                         "libx264 -c:a aac -ac 2",
                         clean_264));
  ASSERT_TRUE(MakeSource("-f lavfi -i testsrc2=size=96x64:rate=25:d=3 -f lavfi -i sine=f=1000:r=48000:d=3 -c:v "
                         "mpeg2video -q:v 5 -c:a mp2 -ac 2",
                         clean_m2v));
  ASSERT_GT(ZeroPackets(clean, zeroed, "a", 1.0, 1.3), 5);
  ASSERT_GT(ZeroPackets(clean_m2v, zeroed_m2v, "v", 1.0, 1.3), 5);
  ASSERT_GT(ZeroPackets(clean_ts, zeroed_ts, "a", 1.0, 1.3), 5);
  ASSERT_TRUE(MakeSource("-f lavfi -i testsrc2=size=96x64:rate=25:d=3 -c:v libx264 -profile:v baseline", clean_base));
  ASSERT_GT(FlipPackets(clean_264, flipped_264, "v", 0.5, 2.5), 20);
  ASSERT_GT(FlipPackets(clean_base, flipped_base, "v", 0.5, 2.5), 20);
  const std::string bytes = ReadFile(clean_mkv);
  ASSERT_TRUE(WriteFile(cut, bytes.substr(0, bytes.size() / 2)));
  const std::string half_unreachable = Path("half-unreachable.mp4");
  ASSERT_GT(BreakSoundChunks(clean, half_unreachable, 0.5), 5);
  // AVI lists uncompressed sound by its sample frames, many to a packet.
  const std::string clean_avi = Path("clean.avi"), cut_avi = Path("cut.avi");
  ASSERT_TRUE(MakeSource("-f lavfi -i testsrc2=size=96x64:rate=25:d=3 -f lavfi -i sine=f=1000:r=48000:d=3 -c:v "
                         "mpeg4 -q:v 5 -c:a pcm_s16le -ac 2",
                         clean_avi));
  const std::string avi = ReadFile(clean_avi);
  ASSERT_TRUE(WriteFile(cut_avi, avi.substr(0, avi.size() / 2)));
  const auto note = [](const std::string& out) {
    const size_t at = out.find("The source has damaged ");
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
  };
  // Every "a-b s" range of a note, as numbers.
  const auto ranges = [](const std::string& text) {
    std::vector<std::pair<double, double>> found;
    for (size_t dash = text.find('-'); dash != std::string::npos; dash = text.find('-', dash + 1)) {
      const size_t from = text.find_last_of(' ', dash) + 1;
      found.push_back({std::atof(text.c_str() + from), std::atof(text.c_str() + dash + 1)});
    }
    return found;
  };

  struct Case {
    const char* name;
    std::string source;
    int runs;          // each gives the same note
    std::string told;  // the note holds it, followed by a span or an end
    double from, to;   // the span (within 0.06 s), or where it ends (to: 0)
  } const cases[] = {
      {"zeroed sound in MP4", zeroed, 2, "audio: filled with silence at ", 1.0, 1.3},
      {"zeroed sound in a transport stream", zeroed_ts, 2, "audio: filled with silence at ", 1.0, 1.3},
      // The MPEG-2 decoder takes zeroed pictures without a complaint.
      {"zeroed MPEG-2 pictures in MP4", zeroed_m2v, 1, "video: 8 pictures repeated for lost ones at ", 1.0, 1.32},
      {"Matroska cut in its middle", cut, 1, "ends at ", 1.5, 0},
      // The reader ends without a word where the table points past the data.
      {"MP4 whose sound table points past the end from its middle", half_unreachable, 1,
       "frames the file lists could not be read, ends at ", 1.5, 0},
      {"H.264 with a bit flipped in most pictures", flipped_264, 3, "", 0, 0},
      {"AVI with uncompressed sound cut in its middle", cut_avi, 1, "", 0, 0},
      // Pictures that leave as they are decoded keep their flags.
      {"H.264 without reordering, a bit flipped in most pictures", flipped_base, 3, "pictures decoded with errors at ",
       0.5, 0.56},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string dest = Path("damaged.mpg");
    const auto [first, status] = Run(k.source, c.stream, dest);
    EXPECT_EQ(status, 0) << first;
    EXPECT_NE(first.find("Encoding video is completed"), std::string::npos) << first;
    EXPECT_EQ(first.find(" @ 0x"), std::string::npos) << first;  // no raw decoder line
    const std::string told = note(first);
    ASSERT_FALSE(told.empty()) << first;
    EXPECT_EQ(first.find("damaged", first.find(told) + told.size()), std::string::npos) << first;  // said once
    for (int run = 1; run < k.runs; ++run) EXPECT_EQ(note(Run(k.source, c.stream, dest).first), told);
    for (const auto& [from, to] : ranges(told)) EXPECT_LT(from, to) << told;
    // No source here loses more than half of what its file lists.
    const std::string unread = " frames the file lists could not be read";
    for (size_t end = told.find(unread); end != std::string::npos; end = told.find(unread, end + 1)) {
      const size_t of = told.rfind(" of the ", end);
      ASSERT_NE(of, std::string::npos) << told;
      const double listed = std::atof(told.c_str() + of + 8);
      const double lost = std::atof(told.c_str() + told.find_last_of(' ', of - 1) + 1);
      EXPECT_LE(lost, 0.55 * listed) << told;
    }
    if (k.told.empty()) continue;
    const size_t at = told.find(k.told);
    ASSERT_NE(at, std::string::npos) << told;
    if (k.to == 0) {
      EXPECT_NEAR(std::atof(told.c_str() + at + k.told.size()), k.from, 0.3) << told;
      const size_t of = told.find(" s of the ", at);
      ASSERT_NE(of, std::string::npos) << told;
      EXPECT_NEAR(std::atof(told.c_str() + of + 10), 3.0, 0.05) << told;
      continue;
    }
    const auto spans = ranges(told.substr(at));
    ASSERT_FALSE(spans.empty()) << told;
    EXPECT_NEAR(spans[0].first, k.from, 0.06) << told;
    EXPECT_NEAR(spans[0].second, k.to, 0.06) << told;
  }
}

// H.264 whose slices are damaged: the decoder's and its parser's complaints
// stay off the terminal, the note tells what was lost.
TEST_F(Outcome, DamagedH264SaysNoRawLine) {
  const Container& c = kMp4;
  if (!Built(c)) GTEST_SKIP() << "Hollicrest.so is not built";
  const std::string clean = Path("clean264.mp4"), damaged = Path("damaged264.mp4");
  ASSERT_TRUE(MakeSource("-f lavfi -i testsrc2=size=96x64:rate=25:d=3 -f lavfi -i sine=f=1000:r=48000:d=3 -c:v libx264 "
                   "-c:a aac -ac 2",
                   clean));
  ASSERT_GT(ZeroPackets(clean, damaged, "v", 1.0, 1.5), 5);
  const auto [out, status] = Run(damaged, c.stream, Path("h264-out.mp4"));
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.find(" @ 0x"), std::string::npos) << out;
  EXPECT_NE(out.find("video: "), std::string::npos) << out;
}

// Messages name the true cause: a WAV of no samples its empty sound (not a
// write failure); a picture too wide for the headers' size fields the
// picture size, as one too large for the levels; a multiplexer's note begins
// with the program's name like every other note. A device is written as it
// is (no "/dev/null.mpg"), and a destination that cannot seek is refused
// with the reason.
TEST_F(Outcome, MessagesTellTheTrueCause) {
  const std::string empty_wav = Path("no-samples.wav"), w4096 = Path("w4096.mkv"), w3840 = Path("w3840.mkv");
  const std::string silent = Path("silent.mkv"), clip = Path("clip.mkv"), fifo = Path("fifo.mpg");
  ASSERT_TRUE(MakeSource("-f lavfi -i sine=d=1 -t 0 -c:a pcm_s16le", empty_wav));
  ASSERT_TRUE(MakeSource("-f lavfi -i testsrc2=size=4096x2160:rate=25:d=0.08 -c:v mpeg4 -q:v 10", w4096));
  ASSERT_TRUE(MakeSource("-f lavfi -i testsrc2=size=3840x2160:rate=25:d=0.08 -c:v mpeg4 -q:v 10", w3840));
  ASSERT_TRUE(MakeSource("-f lavfi -i testsrc2=size=96x64:rate=25:d=1 -f lavfi -i sine=d=1 -map 0:v -map 1:a -c:v "
                         "mpeg4 -q:v 5 -c:a mp2 -frames:a 0",
                         silent));
  ASSERT_TRUE(MakeSource("-f lavfi -i testsrc2=size=96x64:rate=25:d=1 -f lavfi -i sine=d=1 -c:v mpeg4 -q:v 5 -c:a mp2",
                         clip));
  fs::remove(fifo);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string too_large = "Error: The video encoder refused its settings\nThe picture is larger than any "
                                "MPEG-2 level allows (1920x1152): use a smaller source: ";
  struct Case {
    const char* name;
    std::string source;
    const Container& container;
    std::string dest;
    int status;
    std::string said;      // a line or more, each whole
    std::string not_said;  // anywhere
  } const cases[] = {
      {"a WAV of no samples", empty_wav, kProgram, Path("out.mpg"), 1,
       "Error: encoding was aborted\nNo sound could be decoded from " + empty_wav + "\n", "Can't write file"},
      {"4096 pixels wide", w4096, kProgram, Path("out.mpg"), 1, too_large + w4096 + "\n", "0x8"},
      {"3840 pixels wide", w3840, kProgram, Path("out.mpg"), 1, too_large + w3840 + "\n", "0x8"},
      {"a sound track without samples", silent, kMp4, Path("out.mp4"), 0,
       "brackwell: the audio input received no samples; it is left out of the output\n", "Kestrune"},
      {"/dev/null as a program stream", clip, kProgram, "/dev/null", 0, "Brackwell: Encoding video is completed\n",
       "/dev/null."},
      {"/dev/null as MP4", clip, kMp4, "/dev/null", 0, "Brackwell: Encoding video is completed\n", "/dev/null."},
      {"a FIFO", clip, kProgram, fifo, 1,
       "Can't open file\nThe destination cannot seek (a pipe, a socket or a terminal): " + fifo + "\n", ".mpg.mpg"},
      // Standard output is the pipe the messages go to.
      {"a pipe", clip, kMp4, "/dev/stdout", 1,
       "Can't open file\nThe destination cannot seek (a pipe, a socket or a terminal): /dev/stdout\n",
       "/dev/stdout."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (!Built(k.container)) continue;
    const auto [out, status] = Run(k.source, k.container.stream, k.dest);
    EXPECT_EQ(status, k.status) << out;
    const size_t at = out.find(k.said);
    EXPECT_NE(at, std::string::npos) << out;
    // At the start of a line, or of a message box's text.
    EXPECT_TRUE(at == std::string::npos || at == 0 || out[at - 1] == '\n' ||
                (at >= 11 && out.compare(at - 11, 11, "Brackwell: ") == 0))
        << out;
    EXPECT_EQ(out.find(k.not_said), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(k.dest + k.container.ending)) << out;
  }
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
}

// On a terminal the progress line is rewritten in place; a note written
// while it is shown (here the damage note, from the source's thread) begins
// on a line of its own.
TEST_F(Outcome, NotesOnATerminalBeginTheirOwnLine) {
  const Container& c = kProgram;
  if (!Built(c)) GTEST_SKIP() << "Dunmarrow.so is not built";
  // Long enough for progress to show before the sound's damage is met.
  const std::string clean = Path("clean720.mp4"), zeroed = Path("zeroed720.mp4");
  ASSERT_TRUE(MakeSource("-f lavfi -i testsrc2=size=1280x720:rate=25:d=10 -f lavfi -i sine=f=1000:r=48000:d=10 -c:v "
                         "mpeg4 -q:v 8 -c:a mp2 -ac 2",
                         clean));
  ASSERT_GT(ZeroPackets(clean, zeroed, "a", 6.0, 7.0), 5);
  int master = -1, terminal = -1;
  ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(terminal, F_SETFD, FD_CLOEXEC);
  const pid_t pid = SpawnBrackwell({"--source", zeroed, "--select", std::string("Output Stream=") + c.stream,
                                    "--destination", Path("terminal.mpg")},
                                   terminal);
  close(terminal);
  ASSERT_GT(pid, 0);
  // Read until the program's end closes the terminal's last descriptor.
  std::string shown;
  char block[4096];
  for (;;) {
    const ssize_t n = read(master, block, sizeof block);
    if (n > 0) shown.append(block, static_cast<size_t>(n));
    else if (n < 0 && errno == EINTR) continue;
    else break;
  }
  close(master);
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << shown;
  const size_t note = shown.find("The source has damaged");
  ASSERT_NE(note, std::string::npos) << shown;
  // The progress was on the terminal when the note came, and was ended first.
  EXPECT_NE(shown.rfind("Processing - ", note), std::string::npos) << shown;
  ASSERT_GT(note, 0u);
  EXPECT_EQ(shown[note - 1], '\n') << shown;
}

// Sources FFmpeg reads without a length: a raw H.264 and a raw MPEG-2
// stream, a still picture. Each runs to its end (exit 0, every picture in the
// output, as ffprobe counts them); progress shows the time encoded.
TEST_F(Outcome, SourcesOfUnknownLengthRunToTheirEnd) {
  const std::string h264 = Path("raw.264"), m2v = Path("raw.m2v"), png = Path("still.png");
  const std::string pictures = "-f lavfi -i testsrc2=size=96x64:rate=25:d=2 ";
  ASSERT_TRUE(MakeSource(pictures + "-c:v libx264 -f h264", h264));
  ASSERT_TRUE(MakeSource(pictures + "-c:v mpeg2video -q:v 5 -f mpeg2video", m2v));
  ASSERT_TRUE(MakeSource(pictures + "-frames:v 1", png));
  struct Case {
    std::string source;
    int pictures;
  } const cases[] = {{h264, 50}, {m2v, 50}, {png, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.source);
    for (const Container& c : {kProgram, kMp4}) {
      SCOPED_TRACE(c.stream);
      if (!Built(c)) continue;
      const std::string dest = Path(std::string("unknown-length") + c.ending);
      fs::remove(dest);
      const auto [out, status] = Run(k.source, c.stream, dest);
      EXPECT_EQ(status, 0) << out;
      EXPECT_NE(out.find("Encoding video is completed"), std::string::npos) << out;
      EXPECT_EQ(CountFrames(dest, "v"), k.pictures) << out;
    }
  }
  // Long enough to be under way at the first tick, when (not on a terminal)
  // the first progress line is printed.
  const std::string longer = Path("longer.m2v"), dest = Path("longer.mpg");
  ASSERT_TRUE(
      MakeSource("-f lavfi -i testsrc2=size=720x576:rate=25:d=40 -c:v mpeg2video -q:v 5 -f mpeg2video", longer));
  const auto [out, status] = Capture(Quote(VAV_BRACKWELL) + " --source " + Quote(longer) +
                                     " --select 'Output Stream=MPEG2 Program' --destination " + Quote(dest) + " 2>&1");
  EXPECT_EQ(status, 0) << out;
  const std::string progress = "Processing - \"" + dest + "\" - ";
  const size_t line = out.find(progress);
  ASSERT_NE(line, std::string::npos) << out;
  const std::string shown = out.substr(line + progress.size(), out.find('\n', line) - line - progress.size());
  EXPECT_NE(shown.find(" s"), std::string::npos) << out;
  EXPECT_EQ(shown.find('%'), std::string::npos) << out;
  EXPECT_EQ(CountFrames(dest, "v"), 1000) << out;
}

// A pipe as the source, as `mkfifo f.ts; cat a.ts > f.ts & brackwell --source
// f.ts` makes it: read whole, every picture and the sound in the output. With
// nobody writing it, a stop signal ends the run at once, with the word that
// nothing was written and no file.
TEST_F(Outcome, PipeSourceIsReadWholeAndAStopEndsItsWait) {
  const std::string clip = Path("piped.ts"), fifo = Path("pipe.ts");
  ASSERT_TRUE(MakeSource("-f lavfi -i testsrc2=size=96x64:rate=25:d=2 -f lavfi -i sine=f=1000:r=48000:d=2 -c:v "
                         "mpeg2video -q:v 5 -c:a mp2 -ac 2",
                         clip));
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A run that closes the pipe early makes our writes fail, not end the test.
  struct IgnorePipeSignal {
    void (*before)(int) = std::signal(SIGPIPE, SIG_IGN);
    ~IgnorePipeSignal() { std::signal(SIGPIPE, before); }
  } ignore_pipe_signal;
  for (const Container& c : {kTransport, kMp4}) {
    SCOPED_TRACE(c.stream);
    if (!Built(c)) continue;
    const std::string dest = Path(std::string("from-pipe") + c.ending);
    fs::remove(dest);
    std::thread writer([&] {
      const std::string bytes = ReadFile(clip);
      // As `cat` would, but never waiting for ever on a run that failed
      // before it opened the pipe.
      int fd = -1;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while ((fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO &&
             std::chrono::steady_clock::now() < deadline)
        usleep(10000);
      if (fd < 0 || fcntl(fd, F_SETFL, 0) != 0) return;
      for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      close(fd);
    });
    const auto [out, status] = Run(fifo, c.stream, dest);
    writer.join();
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Encoding video is completed"), std::string::npos) << out;
    EXPECT_EQ(CountFrames(dest, "v"), 50) << out;
    EXPECT_NEAR(DecodedSeconds(dest, "a"), 2.0, 0.1) << out;
  }
  for (const int sig : {SIGTERM, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string dest = Path("never.mpg"), log = Path("never.log");
    fs::remove(dest);
    const int fd = OpenLog(log);
    ASSERT_GE(fd, 0);
    const pid_t pid = SpawnBrackwell({"--no-progress", "--source", fifo, "--select", "Output Stream=MPEG2 Program",
                                      "--destination", dest},
                                     fd);
    close(fd);
    ASSERT_GT(pid, 0);
    // Waiting for a writer by then, with the pipe open.
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    const auto opened = [&] {
      std::error_code ec;
      for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code gone;
        if (fs::read_symlink(it->path(), gone) == fs::path(fifo)) return true;
      }
      return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!opened() && std::chrono::steady_clock::now() < deadline) usleep(10000);
    if (!opened()) kill(pid, SIGKILL);
    usleep(300000);
    const auto sent = std::chrono::steady_clock::now();
    kill(pid, sig);
    const auto [status, out] = Finish(pid, log);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(1)) << out;
    EXPECT_EQ(status, 128 + sig) << out;
    EXPECT_NE(out.find("Stopped before anything was encoded: no file was written"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(dest)) << out;
  }
}

// A sound track that holds nothing at all (a transport stream lists it and
// never sends it) is said to hold no sound, not listed as left out as if
// another were chosen; the run completes with every picture.
TEST_F(Outcome, TrackThatHoldsNothingIsSaidToHoldNoSound) {
  const Container& c = kProgram;
  if (!Built(c)) GTEST_SKIP() << "Dunmarrow.so is not built";
  const std::string source = Path("no-sound-sent.ts"), dest = Path("no-sound-sent.mpg");
  ASSERT_TRUE(MakeSource("-f lavfi -i testsrc2=size=96x64:rate=25:d=1 -f lavfi -i sine=f=1000:r=48000:d=1 -map 0:v "
                         "-map 1:a -c:v mpeg2video -q:v 5 -c:a mp2 -frames:a 0",
                         source));
  const auto [out, status] = Run(source, c.stream, dest);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("brackwell: the source has 1 audio track; audio track 1 holds no sound\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("left out: audio track 1"), std::string::npos) << out;
  EXPECT_EQ(CountFrames(dest, "v"), 25) << out;
}

}  // namespace
}  // namespace brackwell_test
