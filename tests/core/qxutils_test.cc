/*
 * Pins down the edge behaviour of string, random, time, path, address and key helpers, mostly
 * through tables of inputs and expected outputs. The path tests work on real files inside a
 * TempDir, which each test creates first and which removes the whole tree when the test ends.
 * Several helpers report failure through an ordinary value, such as an empty string or zero, and
 * the tables fix which inputs lead there. A changed expectation here means changed behaviour for
 * callers, even where a rule looks odd.
 */
#include "src/utils/qxutils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "protocol/uid.h"

namespace quorvix {
namespace {

// Owns a freshly made directory and deletes it with its contents on destruction. If creation fails
// the path is empty, so tests can assert on that before using it.
class TempDir {
 public:
  TempDir() {
    // This must be a writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/qxutils_test_XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made ? made : "";
  }
  ~TempDir() {
    // The check matters after a failed mkdtemp: there is then no directory to remove, and no
    // command is run.
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The stream is closed when the function returns, so size checks that follow see the full content.
// Binary mode keeps the byte count equal to the string's length.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

TEST(QXStringUtilTest, SplitTable) {
  struct Case {
    std::string text;
    std::string delimiters;
    std::vector<std::string> fields;
  };
  // Each character of the delimiter text separates on its own, so \",;\" cuts \"a,b;c\" twice. N
  // separators give N + 1 fields, with empty ones kept: \"a,,b\" has two commas and three fields.
  // With no delimiters the whole text is one field.
  const Case cases[] = {
      {"a,,b", ",", {"a", "", "b"}},
      {"a,b,", ",", {"a", "b", ""}},
      {",a", ",", {"", "a"}},
      {"abc", ",", {"abc"}},
      {"a,b;c", ",;", {"a", "b", "c"}},
      {"a,b", "", {"a,b"}},
      {",", ",", {"", ""}},
      {"08:30-22:00", "-", {"08:30", "22:00"}},
  };
  for (const auto& c : cases) {
    // The old entry must be gone afterwards, which shows that split replaces the output rather
    // than appending to it.
    std::vector<std::string> out = {"stale"};
    QXStringUtil::split(c.text, c.delimiters, out);
    EXPECT_EQ(out, c.fields) << "text '" << c.text << "' delimiters '" << c.delimiters << "'";
  }
  std::list<std::string> listOut;
  QXStringUtil::split("x|y", "|", listOut);
  EXPECT_EQ(listOut, (std::list<std::string>{"x", "y"}));
}

// Empty text is the exception to replacing the output: the container is left as it was. A caller
// that reuses a container must clear it first if old fields would matter.
TEST(QXStringUtilTest, SplitOfEmptyTextKeepsOutput) {
  std::vector<std::string> out = {"kept", "too"};
  QXStringUtil::split("", ",", out);
  EXPECT_EQ(out, (std::vector<std::string>{"kept", "too"}));
  QXStringUtil::split("", "", out);
  EXPECT_EQ(out, (std::vector<std::string>{"kept", "too"}));
}

TEST(QXStringUtilTest, TrimWhiteSpaceTable) {
  // Vertical tab is trimmed but form feed is not, unlike with isspace, which counts both as white
  // space. Blanks inside the text stay.
  const std::pair<std::string, std::string> cases[] = {
      {"  alice \t\r\n", "alice"}, {"\v\tbob", "bob"}, {"\fcarol ", "\fcarol"}, {"dave\f", "dave\f"},
      {" \t\n\v\r ", ""},          {"", ""},           {"in side", "in side"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QXStringUtil::trimWhiteSpace(c.first), c.second) << "input '" << c.first << "'";
  }
}

TEST(QXStringUtilTest, RegexUsernameTable) {
  // 250 letters plus five more characters reach the longest accepted length of 255; one more
  // character is refused.
  const std::string name255 = std::string(250, 'a') + "Z9-._";
  // The explicit length of 4 keeps the zero byte inside the string. That text passes although '#'
  // alone is refused in \"org#app\", so characters after a zero byte do not affect the answer.
  const std::pair<std::string, bool> cases[] = {
      {name255, true},
      {name255 + "b", false},
      {"", false},
      {"a", true},
      {"user name", false},
      {"org#app", false},
      {"user@host", false},
      {"UPPER.lower-09_", true},
      {std::string("ok\0#", 4), true},
      {"\xc3\xa9t\xc3\xa9", false},
  };
  ASSERT_EQ(name255.size(), 255u);
  for (const auto& c : cases) {
    EXPECT_EQ(QXStringUtil::regexUsername(c.first), c.second) << "length " << c.first.size();
  }
}

TEST(QXStringUtilTest, SmallHelpers) {
  // Only ASCII letters change. The two UTF-8 bytes of the accented capital come back as they were.
  EXPECT_EQ(QXStringUtil::lowercaseString("AbC-Z\xc3\x89"), "abc-z\xc3\x89");
  EXPECT_EQ(QXStringUtil::lowercaseString(""), "");
  EXPECT_EQ(QXStringUtil::to_string(-42), "-42");
  // INT_MIN has no positive counterpart in int, so a conversion that first negates the value would
  // overflow.
  EXPECT_EQ(QXStringUtil::to_string(INT_MIN), "-2147483648");
  // The match need not be at the start: \"http\" stands at index 6 of this text and still counts.
  // An empty text on either side gives false.
  EXPECT_TRUE(QXStringUtil::stringIsBeginWithSubStr("tcp://http.example", "http"));
  EXPECT_FALSE(QXStringUtil::stringIsBeginWithSubStr("tcp://example", "http"));
  EXPECT_FALSE(QXStringUtil::stringIsBeginWithSubStr("http", ""));
  EXPECT_FALSE(QXStringUtil::stringIsBeginWithSubStr("", "http"));
}

TEST(QXStringUtilTest, UrlDecodeTable) {
  // Not every valid escape is decoded: %41 stays as it is, while %23 becomes '#'. Decoded output
  // is not scanned again, so %2541 ends as %41. A malformed escape is copied through, and decoding
  // goes on after it, which is why the plus in \"%4+\" still becomes a blank.
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"plus is a blank", "a+b++c", "a b  c"},
      {"escaped blank and slash-free bytes", "a%20b%0A%7e", "a b\n~"},
      {"upper and lower hex", "%c3%A9", "\xc3\xa9"},
      {"escaped zero byte", "x%00y", std::string("x\0y", 3)},
      {"letters and digits stay escaped", "%41%7a%30", "%41%7a%30"},
      {"safe punctuation stays escaped", "%21%24%26%27%28%29%2A%2B%2C%2D%2E%2F%3A%3B%3D%3F%40%5F",
       "%21%24%26%27%28%29%2A%2B%2C%2D%2E%2F%3A%3B%3D%3F%40%5F"},
      {"other punctuation is decoded", "%23%25%3C%7B%5C", "#%<{\\"},
      {"an escaped percent is not decoded twice", "%2541", "%41"},
      {"lone percent", "%", "%"},
      {"percent at the end", "ab%", "ab%"},
      {"one digit at the end", "ab%4", "ab%4"},
      {"one digit, a plus after it", "%4+", "%4 "},
      {"first not hex", "%G1", "%G1"},
      {"second not hex", "%1G", "%1G"},
      {"sign is not a digit", "%-1", "%-1"},
      {"percent before a valid escape", "%%41", "%%41"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(QXStringUtil::urlDecode(c.in), c.out) << c.name;
}

TEST(QXStringUtilTest, ConversionsFollowStreamRules) {
  // Values are written as a default output stream would write them, with six significant digits
  // for floating point. 1234567.0 becomes 1.23457e+06, so a double may not survive a round trip
  // through text.
  EXPECT_EQ(QXStringUtil::convert2String(true), "1");
  EXPECT_EQ(QXStringUtil::convert2String('A'), "A");
  EXPECT_EQ(QXStringUtil::convert2String(static_cast<short>(-5)), "-5");
  EXPECT_EQ(QXStringUtil::convert2String(3.14159265), "3.14159");
  EXPECT_EQ(QXStringUtil::convert2String(1234567.0), "1.23457e+06");
  EXPECT_EQ(QXStringUtil::convert2String(0.0000001), "1e-07");
  EXPECT_EQ(QXStringUtil::convert2String(18446744073709551615ULL), "18446744073709551615");

  // Reading skips leading blanks and stops at the first character that does not fit. Values out of
  // range are clamped: 3000000000 gives INT_MAX, and -40000 as a short gives SHRT_MIN.
  EXPECT_EQ(QXStringUtil::convertFromString<int>("12abc"), 12);
  EXPECT_EQ(QXStringUtil::convertFromString<int>("  -7"), -7);
  EXPECT_EQ(QXStringUtil::convertFromString<int>("3000000000"), INT_MAX);
  EXPECT_EQ(QXStringUtil::convertFromString<short>("-40000"), SHRT_MIN);
  // A minus sign is accepted for unsigned types and wraps around: 2^32 - 1 = 4294967295.
  EXPECT_EQ(QXStringUtil::convertFromString<unsigned int>("-1"), 4294967295u);
  // Text without a number gives 0, so the caller cannot tell it from a real \"0\".
  EXPECT_EQ(QXStringUtil::convertFromString<long long>("abc"), 0);
  EXPECT_EQ(QXStringUtil::convertFromString<long long>(""), 0);
  EXPECT_EQ(QXStringUtil::convertFromString<char>("  x"), 'x');
  EXPECT_FALSE(QXStringUtil::convertFromString<bool>("0"));
  EXPECT_TRUE(QXStringUtil::convertFromString<bool>("1"));
  // Any number other than 0 reads as true, while text that is no number reads as false.
  EXPECT_TRUE(QXStringUtil::convertFromString<bool>("2"));
  EXPECT_FALSE(QXStringUtil::convertFromString<bool>("yes"));
  EXPECT_DOUBLE_EQ(QXStringUtil::convertFromString<double>("1.5e2x"), 150.0);
}

TEST(QXUtilTest, GetRandomBounds) {
  // The bound is exclusive, so 1 leaves only 0. Zero and negative bounds also give 0 instead of
  // failing.
  EXPECT_EQ(QXUtil::getRandom(0), 0);
  EXPECT_EQ(QXUtil::getRandom(-3), 0);
  EXPECT_EQ(QXUtil::getRandom(INT_MIN), 0);
  EXPECT_EQ(QXUtil::getRandom(1), 0);
  std::set<int32_t> seen;
  // With even draws, the chance that 500 of them miss a given slot is 0.8^500, so the check below
  // does not fail by bad luck.
  for (int i = 0; i < 500; ++i) {
    int32_t value = QXUtil::getRandom(5);
    ASSERT_GE(value, 0);
    ASSERT_LT(value, 5);
    seen.insert(value);
  }
  // All five back-off slots are reachable.
  EXPECT_EQ(seen.size(), 5u);
  int32_t big = QXUtil::getRandom(INT_MAX);
  EXPECT_GE(big, 0);
  EXPECT_LT(big, INT_MAX);
}

TEST(QXUtilTest, RandomIsNotReseededFromTheClock) {
  // With a per-second reseed, a burst within one second repeats one value.
  std::set<int32_t> seen;
  // With a million possible values, twenty equal draws point to a restarted generator and not to
  // chance.
  for (int i = 0; i < 20; ++i) seen.insert(QXUtil::getRandom(1000000));
  EXPECT_GT(seen.size(), 1u);
}

TEST(QXTimeUtilTest, TimestampsAndLocalTime) {
  // A value passed in is formatted as it is; even a negative one does not stand for the current
  // time.
  EXPECT_EQ(QXTimeUtil::strTimestamp(-5), "-5");
  EXPECT_EQ(QXTimeUtil::strTimestamp(1700000000123LL), "1700000000123");
  EXPECT_EQ(QXTimeUtil::intTimestamp("1700000000123"), 1700000000123LL);
  // The microsecond clock is read first, so the later millisecond reading should be no smaller
  // once the units match.
  int64_t micro = QXTimeUtil::microTimestamp();
  int64_t milli = QXTimeUtil::intTimestamp();
  EXPECT_GE(milli, micro / 1000);
  EXPECT_GT(milli, 1600000000000LL);
  // Milliseconds since 1970 have 13 digits from 2001 until 2286.
  EXPECT_TRUE(std::regex_match(QXTimeUtil::strTimestamp(), std::regex("[0-9]{13}")));
  EXPECT_TRUE(std::regex_match(QXTimeUtil::localTime(),
                               std::regex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")));
  std::string uuid1 = QXUtil::getCallUUID();
  std::string uuid2 = QXUtil::getCallUUID();
  // Two calls in direct succession must differ, so a plain timestamp in seconds would not be
  // enough.
  EXPECT_NE(uuid1, uuid2);
  EXPECT_TRUE(std::regex_match(uuid1, std::regex("[0-9]+-[0-9]+")));
}

TEST(QXPathUtilTest, PathComponents) {
  // Slash and backslash both separate, and the last of either kind decides. A trailing separator
  // leaves an empty component.
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b/c.log", "c.log"}, {"C:\\dir\\file.txt", "file.txt"},
      {"a/b\\c", "c"},         {"/a/b/", ""},
      {"plain", "plain"},      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(QXPathUtil::lastPathComponent(c.first), c.second) << c.first;
  // The directory part comes without its trailing slash, and is empty when the path has no
  // separator.
  EXPECT_EQ(QXPathUtil::filePath("/a/b/c.log"), "/a/b");
  EXPECT_EQ(QXPathUtil::filePath("plain"), "");
}

TEST(QXPathUtilTest, FileQueries) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string file = tmp.path() + "/f.bin";
  writeFile(file, std::string(1234, 'x'));
  EXPECT_TRUE(QXPathUtil::isFileExist(file));
  EXPECT_FALSE(QXPathUtil::isFileExist(tmp.path() + "/missing"));
  EXPECT_FALSE(QXPathUtil::isFileExist(""));
  EXPECT_EQ(QXPathUtil::fileSize(file), 1234);
  // A directory, a missing path and an empty path all report 0, so a size of 0 does not prove that
  // an empty file exists.
  EXPECT_EQ(QXPathUtil::fileSize(tmp.path()), 0);
  EXPECT_EQ(QXPathUtil::fileSize(tmp.path() + "/missing"), 0);
  EXPECT_EQ(QXPathUtil::fileSize(""), 0);
  EXPECT_TRUE(QXPathUtil::isDirectory(tmp.path()));
  EXPECT_FALSE(QXPathUtil::isDirectory(file));

  EXPECT_FALSE(QXPathUtil::renameFile(tmp.path() + "/missing", tmp.path() + "/other"));
  EXPECT_TRUE(QXPathUtil::renameFile(file, tmp.path() + "/g.bin"));
  EXPECT_FALSE(QXPathUtil::isFileExist(file));
  EXPECT_EQ(QXPathUtil::fileSize(tmp.path() + "/g.bin"), 1234);
}

TEST(QXPathUtilTest, MakeDirTreeCreatesEveryLevel) {
  TempDir tmp;
  // The trailing slash is deliberate input: it must not cause a failure or count as one more
  // level.
  const std::string deep = tmp.path() + "/a/b/c/";
  EXPECT_FALSE(QXPathUtil::makeDirTree(""));
  EXPECT_TRUE(QXPathUtil::makeDirTree(deep));
  EXPECT_TRUE(QXPathUtil::isDirectory(tmp.path() + "/a/b/c"));
  // Success means that the directory exists afterwards, not that it was created, so callers may
  // repeat the call.
  EXPECT_TRUE(QXPathUtil::makeDirTree(deep));  // existing
  EXPECT_TRUE(QXPathUtil::makeDirectory(tmp.path() + "/a/b/c"));
  // A regular file in the way makes the directory impossible.
  writeFile(tmp.path() + "/blocker", "x");
  EXPECT_FALSE(QXPathUtil::makeDirTree(tmp.path() + "/blocker/sub"));
}

TEST(QXPathUtilTest, RemoveFileRemovesTreesButNeverFollowsLinks) {
  TempDir tmp;
  // Lies beside the tree that gets removed, so a lost keep.txt can only mean that a link was
  // followed.
  const std::string outside = tmp.path() + "/outside";
  ASSERT_TRUE(QXPathUtil::makeDirTree(outside));
  writeFile(outside + "/keep.txt", "precious");

  const std::string tree = tmp.path() + "/tree";
  ASSERT_TRUE(QXPathUtil::makeDirTree(tree + "/sub/deeper"));
  writeFile(tree + "/one.txt", "1");
  writeFile(tree + "/sub/deeper/two.txt", "2");
  // A removal that judged entries with stat would take this link for a directory and delete the
  // files behind it.
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/sub/link").c_str()), 0);
  // The target does not exist, so a check that follows links would report nothing here. The link
  // would then stay and keep its parent directory from being removed.
  ASSERT_EQ(symlink((tmp.path() + "/nowhere").c_str(), (tree + "/dangling").c_str()), 0);

  EXPECT_TRUE(QXPathUtil::removeFile(tree));
  EXPECT_FALSE(QXPathUtil::isFileExist(tree));
  EXPECT_TRUE(QXPathUtil::isFileExist(outside + "/keep.txt"));

  // A link given directly is unlinked; its target stays whole.
  const std::string link = tmp.path() + "/direct";
  ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
  EXPECT_TRUE(QXPathUtil::removeFile(link));
  struct stat info {};
  // lstat looks at the link itself. A query that follows links would say nothing about whether a
  // link is still there.
  EXPECT_NE(lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(QXPathUtil::isFileExist(outside + "/keep.txt"));

  EXPECT_FALSE(QXPathUtil::removeFile(tmp.path() + "/missing"));
  EXPECT_FALSE(QXPathUtil::removeFile(""));
  writeFile(tmp.path() + "/plain", "p");
  EXPECT_TRUE(QXPathUtil::removeFile(tmp.path() + "/plain"));
  EXPECT_FALSE(QXPathUtil::isFileExist(tmp.path() + "/plain"));
}

TEST(QXPathUtilTest, LayoutUnderWorkPath) {
  TempDir tmp;
  QXPathUtil paths(tmp.path(), "", "");
  EXPECT_EQ(paths.logPath(), tmp.path() + "/quorvixLog");
  EXPECT_EQ(paths.downloadPath(), tmp.path() + "/appdata");
  EXPECT_TRUE(QXPathUtil::isDirectory(tmp.path() + "/quorvixLog"));
  EXPECT_TRUE(QXPathUtil::isDirectory(tmp.path() + "/appdata"));
  // The store directory appears only once dbPath is called, while the log and data directories
  // already exist at this point.
  EXPECT_FALSE(QXPathUtil::isFileExist(tmp.path() + "/quorvixDB"));
  EXPECT_EQ(paths.dbPath(), tmp.path() + "/quorvixDB");
  EXPECT_TRUE(QXPathUtil::isDirectory(tmp.path() + "/quorvixDB"));
  EXPECT_EQ(paths.dbPathForUser("alice"), tmp.path() + "/quorvixDB/alice.db");
  // Asking for the path also creates the missing user and conversation directories.
  EXPECT_EQ(paths.userAttachmentsPathForConversation("alice", "bob"), tmp.path() + "/appdata/alice/bob");
  EXPECT_TRUE(QXPathUtil::isDirectory(tmp.path() + "/appdata/alice/bob"));

  // Given directories are used as they are and not created.
  QXPathUtil given(tmp.path(), tmp.path() + "/mylogs", tmp.path() + "/mydata");
  EXPECT_EQ(given.logPath(), tmp.path() + "/mylogs");
  EXPECT_FALSE(QXPathUtil::isFileExist(tmp.path() + "/mylogs"));
  EXPECT_FALSE(QXPathUtil::isFileExist(tmp.path() + "/mydata"));

  // A work path below a regular file cannot hold the store directory.
  writeFile(tmp.path() + "/file", "x");
  QXPathUtil blocked(tmp.path() + "/file", "", "");
  // An empty string is the only sign of failure here, so callers must check it before adding a
  // file name.
  EXPECT_EQ(blocked.dbPath(), "");
}

TEST(QXPathUtilTest, StoreDirectoriesTable) {
  TempDir tmp;
  writeFile(tmp.path() + "/file", "x");
  QXPathUtil paths(tmp.path(), "", "");
  QXPathUtil blocked(tmp.path() + "/file", "", "");
  // The calls run while the table is being built, so the directories checked after the loop are a
  // side effect of filling in `got`.
  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"password dir", paths.dbPasswordPath(), tmp.path() + "/quorvixDBPW"},
      {"temp dir", paths.dbTempPath(), tmp.path() + "/quorvixTemp"},
      {"password file", paths.dbPasswordPathForUser("alice"), tmp.path() + "/quorvixDBPW/alice.db"},
      {"blocked password dir", blocked.dbPasswordPath(), ""},
      {"blocked temp dir", blocked.dbTempPath(), ""},
      {"blocked password file", blocked.dbPasswordPathForUser("alice"), ""},
      {"blocked temp file", blocked.dbTempPathForUser("alice"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  EXPECT_TRUE(QXPathUtil::isDirectory(tmp.path() + "/quorvixDBPW"));
  EXPECT_TRUE(QXPathUtil::isDirectory(tmp.path() + "/quorvixTemp"));

  // Temp names are decimal numbers; calls within one second do not repeat one.
  const std::string prefix = tmp.path() + "/quorvixTemp/";
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    std::string name = paths.dbTempPathForUser("alice");
    ASSERT_EQ(name.compare(0, prefix.size(), prefix), 0) << name;
    EXPECT_TRUE(std::regex_match(name.substr(prefix.size()), std::regex("[0-9]+\\.db"))) << name;
    names.insert(name);
  }
  // At least 16 of the 20 names must differ, which leaves room for up to four chance repeats but
  // not for names taken from the second alone.
  EXPECT_GT(names.size(), 15u);
}

TEST(QXPathUtilTest, ExistFileChangePathTable) {
  TempDir tmp;
  const std::string d = tmp.path();
  ASSERT_TRUE(QXPathUtil::makeDirTree(d + "/dir.v2"));
  // These files occupy the names the table counts past: with a(1) and a(2) taken, the first free
  // number for a.txt is 3.
  for (const char* name : {"/a.txt", "/a(1).txt", "/a(2).txt", "/b.tar.gz", "/plain", "/.profile", "/dir.v2/log",
                           "/taken", "/taken(1)"}) {
    writeFile(d + name, "x");
  }
  // The number goes before the last dot of the last component. A dot that starts the name, or one
  // in a directory name, does not mark an extension, so the number then goes at the end.
  struct Case {
    const char* name;
    std::string in;
    bool changed;
    std::string out;
  } cases[] = {
      {"first two numbers taken", d + "/a.txt", true, d + "/a(3).txt"},
      {"only the last dot counts", d + "/b.tar.gz", true, d + "/b.tar(1).gz"},
      {"no extension", d + "/plain", true, d + "/plain(1)"},
      {"no extension, first number taken", d + "/taken", true, d + "/taken(2)"},
      {"leading dot is no extension", d + "/.profile", true, d + "/.profile(1)"},
      {"dot in a directory is no extension", d + "/dir.v2/log", true, d + "/dir.v2/log(1)"},
      {"existing directory", d + "/dir.v2", true, d + "/dir(1).v2"},
      {"missing path", d + "/missing.txt", false, d + "/missing.txt"},
      {"empty path", "", false, ""},
  };
  for (const Case& c : cases) {
    // The function rewrites its argument in place, so each case works on a copy. When nothing
    // exists at the path, it returns false and leaves the text alone.
    std::string path = c.in;
    EXPECT_EQ(QXPathUtil::existFileChangePath(path), c.changed) << c.name;
    EXPECT_EQ(path, c.out) << c.name;
  }
}

TEST(QXPathUtilTest, UriHelpersTable) {
  // Text that is no file or content URI comes back unchanged. An empty result means that a URI
  // names no usable local path, as with a content URI, a foreign host or an escaped zero byte,
  // which would cut the path short in C file calls. Unlike in urlDecode, a plus stays a plus.
  struct Case {
    const char* name;
    std::string uri;
    bool file, content;
    std::string path;
  } cases[] = {
      {"file uri", "file:///tmp/a.jpg", true, false, "/tmp/a.jpg"},
      {"scheme in capitals", "FILE:///tmp/a.jpg", true, false, "/tmp/a.jpg"},
      {"escapes decoded, plus kept", "file:///tmp/a%20b+c%25.jpg", true, false, "/tmp/a b+c%.jpg"},
      {"bad escapes kept", "file:///tmp/%G1%4", true, false, "/tmp/%G1%4"},
      {"localhost", "file://localhost/tmp/a", true, false, "/tmp/a"},
      {"other host", "file://server/tmp/a", true, false, ""},
      {"escaped zero byte", "file:///tmp/a%00.jpg", true, false, ""},
      {"file uri without a path", "file://", true, false, ""},
      {"content uri", "content://media/external/images/1", false, true, ""},
      {"Content in capitals", "Content://media/1", false, true, ""},
      {"plain path", "/tmp/a.jpg", false, false, "/tmp/a.jpg"},
      {"single slash is no uri", "file:/tmp/a.jpg", false, false, "file:/tmp/a.jpg"},
      {"scheme only as a prefix", "files:///tmp", false, false, "files:///tmp"},
      {"http", "http://host/a", false, false, "http://host/a"},
      {"empty", "", false, false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QXPathUtil::isUriStartWithFile(c.uri), c.file) << c.name;
    EXPECT_EQ(QXPathUtil::isUriStartWithContent(c.uri), c.content) << c.name;
    // The general check must agree with the two specific ones: it is true exactly when one of them
    // is.
    EXPECT_EQ(QXPathUtil::isUriPath(c.uri), c.file || c.content) << c.name;
    EXPECT_EQ(QXPathUtil::filePathByUri(c.uri), c.path) << c.name;
  }
}

TEST(QXPathUtilTest, EmptyWorkPathUsesCurrentDirectory) {
  TempDir tmp;
  char previous[PATH_MAX];
  // The current directory belongs to the whole process, so it is saved here and restored before
  // the checks at the end and before TempDir deletes the directory.
  ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  QXPathUtil paths("", "", "");
  // The results stay relative, so what they point to depends on the current directory at the time
  // of use.
  EXPECT_EQ(paths.logPath(), "./quorvixLog");
  EXPECT_EQ(paths.downloadPath(), "./appdata");
  // Absolute paths are used for the check, which proves that \"./\" was resolved inside the
  // temporary directory.
  bool logMade = QXPathUtil::isDirectory(tmp.path() + "/quorvixLog");
  bool appdataMade = QXPathUtil::isDirectory(tmp.path() + "/appdata");
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_TRUE(logMade);
  EXPECT_TRUE(appdataMade);
}

TEST(QXJidUtilTest, AddressTexts) {
  // The text is built as appkey, underscore, user, '@' and domain, with a slash and the resource
  // added only when one is given.
  EXPECT_EQ(QXJidUtil::jidFromUserId("org#app", "alice", "chat.example"), "org#app_alice@chat.example");
  EXPECT_EQ(QXJidUtil::jidFromUserId("org#app", "alice", "chat.example", "mobile"),
            "org#app_alice@chat.example/mobile");
  EXPECT_EQ(QXJidUtil::userIdFromjid("org#app", "org#app_alice@chat.example/mobile"), "alice");
  // The address does not begin with this appkey, so there is no prefix to strip and the whole part
  // before '@' is the user.
  EXPECT_EQ(QXJidUtil::userIdFromjid("other#key", "bob@chat.example"), "bob");

  // An empty second argument keeps the domain found in the text; a non-empty one replaces it, as
  // the next case shows.
  protocol::JID jid = QXJidUtil::jidFromFullString("org#app_alice@chat.example/mobile", "");
  EXPECT_EQ(jid.userName(), "alice");
  EXPECT_EQ(jid.appkey(), "org#app");
  EXPECT_EQ(jid.domain(), "chat.example");
  EXPECT_EQ(jid.clientResource(), "mobile");
  protocol::JID replaced = QXJidUtil::jidFromFullString("org#app_alice@chat.example", "other.example");
  EXPECT_EQ(replaced.domain(), "other.example");
  EXPECT_EQ(replaced.clientResource(), "");

  // The first part is returned only when there is exactly one underscore with text on both sides.
  // Any other form comes back whole.
  EXPECT_EQ(QXMessageIdUtil::seperateMessageId("123_456"), "123");
  EXPECT_EQ(QXMessageIdUtil::seperateMessageId("123_456_789"), "123_456_789");
  EXPECT_EQ(QXMessageIdUtil::seperateMessageId("_456"), "_456");
  EXPECT_EQ(QXMessageIdUtil::seperateMessageId("123_"), "123_");
  EXPECT_EQ(QXMessageIdUtil::seperateMessageId("123"), "123");
}

TEST(QXEncryptCalculateUtilTest, KeyDerivation) {
  unsigned char key[16];
  unsigned char same[16];
  unsigned char other[16];
  // A known fill makes a write visible: if a failing call touched the buffer, the loop below would
  // find a changed byte.
  std::memset(key, 0xAA, sizeof(key));
  EXPECT_FALSE(QXEncryptCalculateUtil::getAESKey("", "salt", key, nullptr));
  // Dashes are dropped before the emptiness check, so a secret made only of dashes counts as empty
  // and is refused.
  EXPECT_FALSE(QXEncryptCalculateUtil::getAESKey("---", "salt", key, nullptr));
  EXPECT_FALSE(QXEncryptCalculateUtil::getAESKey("abc", "salt", nullptr, nullptr));
  for (unsigned char b : key) ASSERT_EQ(b, 0xAA);  // untouched on failure

  ASSERT_TRUE(QXEncryptCalculateUtil::getAESKey("1234-5678", "salt", key, nullptr));
  ASSERT_TRUE(QXEncryptCalculateUtil::getAESKey("12345678", "salt", same, nullptr));
  EXPECT_EQ(std::memcmp(key, same, 16), 0);  // dashes do not count
  ASSERT_TRUE(QXEncryptCalculateUtil::getAESKey("12345678", "pepper", other, nullptr));
  // A different salt must change the key, and so must a single changed character in the secret,
  // which the next pair checks.
  EXPECT_NE(std::memcmp(key, other, 16), 0);
  ASSERT_TRUE(QXEncryptCalculateUtil::getAESKey("12345679", "salt", other, nullptr));
  EXPECT_NE(std::memcmp(key, other, 16), 0);
  // SHA-256("") starts e3 b0 c4 42; '1' is 0x31.
  ASSERT_TRUE(QXEncryptCalculateUtil::getAESKey("1", "", other, nullptr));
  // Key bytes are secret bytes combined by exclusive or with digest bytes, here 0x31 ^ 0xe3 =
  // 0xd2. The one-character secret is used again for the bytes that follow.
  EXPECT_EQ(other[0], 0x31 ^ 0xe3);
  EXPECT_EQ(other[1], 0x31 ^ 0xb0);
  EXPECT_EQ(other[2], 0x31 ^ 0xc4);
  EXPECT_EQ(other[3], 0x31 ^ 0x42);
}

}  // namespace
}  // namespace quorvix
