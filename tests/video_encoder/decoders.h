// Real decoders' verdict on an elementary stream the encoder wrote.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_support/files.h"

namespace venc_test {

// Whether ffmpeg (stopping at its first complaint) and libmpeg2 each end
// cleanly and show `pictures` pictures of the stream.
inline void ExpectDecodersShowEveryPicture(const std::vector<uint8_t>& stream, int pictures,
                                           const std::string& label) {
  test_support::TempDir dir("venc-decode");
  ASSERT_FALSE(dir.path().empty());
  const std::string m2v = dir.path() + "/s.m2v";
  ASSERT_TRUE(test_support::WriteFile(m2v, std::string(stream.begin(), stream.end())));
  int status = -1;
  const std::string frames =
      test_support::Shell("ffmpeg -nostdin -v error -xerror -f mpegvideo -i " + m2v + " -f framemd5 - 2>&1", &status);
  EXPECT_EQ(status, 0) << label << ": ffmpeg\n" << frames;
  int shown = 0;
  size_t at = 0;
  while (at < frames.size()) {
    const size_t end = frames.find('\n', at);
    if (frames[at] != '\n' && frames[at] != '#') ++shown;
    at = end == std::string::npos ? frames.size() : end + 1;
  }
  EXPECT_EQ(shown, pictures) << label << ": ffmpeg";
  // One MD5 line per picture shown.
  const std::string md5 = test_support::Shell("mpeg2dec -o md5 " + m2v + " 2>/dev/null", &status);
  EXPECT_EQ(status, 0) << label << ": mpeg2dec";
  int lines = 0;
  for (const char ch : md5) lines += ch == '\n';
  EXPECT_EQ(lines, pictures) << label << ": mpeg2dec";
}

}  // namespace venc_test
