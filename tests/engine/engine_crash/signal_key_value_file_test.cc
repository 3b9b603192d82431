/*
 * Checks a key/value file writer meant for signal context against the ordinary WriteFile. The
 * first test gives both writers identical starting content and the same change, then requires the
 * same bytes from each. The second covers reading into a fixed buffer and the refusals: no
 * preparation, empty path or key, missing record, and a file over the capacity.
 */
#include "engine/utils/files/signal_key_value_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "engine/utils/files/file_path.h"
#include "testing/engine/recording_log.h"

namespace kelto {
namespace utils {
namespace {

using testing::read_whole_file;

// Replaces the whole content. The temporary stream closes at the end of the statement, so the
// bytes are in the file before the next call reads it.
void Put(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

// The signal-context writer leaves the same file as WriteFile for every starting content.
TEST(SignalKeyValueFileTest, WritesTheSameFileAsTheOrdinaryWriter) {
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file
    const char* key;
    const char* value;
    const char* after;
  };
  // Both writers parse, merge and rewrite in key order rather than append. "a|1|bro" loses "bro",
  // which has no bar to end the key, whereas "b|2" keeps its value and gains the bar. Keys compare
  // as bytes: 'B' sorts before 'a', and "a" before "ab".
  const Case cases[] = {
      {"no file", nullptr, "b", "2", "b|2|"},
      {"kept in key order", "c|3|a|1|", "b", "2", "a|1|b|2|c|3|"},
      {"replaced", "a|1|b|2|", "a", "9", "a|9|b|2|"},
      {"later duplicate wins", "a|1|a|5|", "b", "2", "a|5|b|2|"},
      {"empty value removes", "a|1|b|2|", "a", "", "b|2|"},
      {"last value without its bar", "a|1|b|2", "c", "3", "a|1|b|2|c|3|"},
      {"partial key dropped", "a|1|bro", "c", "3", "a|1|c|3|"},
      {"byte order, shorter first", "ab|1|B|2|", "a", "0", "B|2|a|0|ab|1|"},
  };
  std::string dir = testing::make_temp_directory();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ordinary = dir + "/ordinary", signal = dir + "/signal";
    std::remove(ordinary.c_str());
    std::remove(signal.c_str());
    if (c.before != nullptr) {
      Put(ordinary, c.before);
      Put(signal, c.before);
    }
    ASSERT_TRUE(WriteFile(ordinary, c.key, c.value));
    // A new object for each case, so nothing prepared or read for the previous one can carry over.
    SignalKeyValueFile file;
    ASSERT_TRUE(file.Prepare(signal));
    ASSERT_TRUE(file.Write(c.key, c.value));
    EXPECT_EQ(c.after, read_whole_file(ordinary));
    EXPECT_EQ(c.after, read_whole_file(signal));
  }
}

TEST(SignalKeyValueFileTest, ReadsAsTheOrdinaryReaderAndRefusesWhatItCannotHold) {
  std::string dir = testing::make_temp_directory();
  std::string path = dir + "/kv";
  SignalKeyValueFile file;
  EXPECT_FALSE(file.Write("a", "1"));  // not prepared
  EXPECT_FALSE(file.Prepare(""));
  ASSERT_TRUE(file.Prepare(path));
  // Room for seven characters and the terminator, so the ten-digit value below is cut to "1234567"
  // and the read still succeeds.
  char value[8];
  EXPECT_FALSE(file.Read("a", value, sizeof(value)));  // no file
  Put(path, "a|1234567890|b|2|");
  ASSERT_TRUE(file.Read("a", value, sizeof(value)));
  EXPECT_STREQ("1234567", value);  // cut to the buffer
  ASSERT_TRUE(file.Read("b", value, sizeof(value)));
  EXPECT_STREQ("2", value);
  EXPECT_FALSE(file.Read("c", value, sizeof(value)));
  EXPECT_FALSE(file.Write("", "1"));

  // The value alone fills the capacity; with "a|" and the closing bar the file is three bytes over
  // it. The write must refuse, since rewriting from a partial read would lose data.
  std::string large(SignalKeyValueFile::kCapacity, 'x');
  Put(path, "a|" + large + "|");
  EXPECT_FALSE(file.Write("b", "2"));
  EXPECT_EQ("a|" + large + "|", read_whole_file(path));  // left untouched
}

}  // namespace
}  // namespace utils
}  // namespace kelto
