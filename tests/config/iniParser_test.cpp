/*
 * Checks how settings text is parsed and how a defaults file and a user file are read together.
 * Table rows go through IniFile::parseText and value with no disk involved. The layer tests write
 * small files into a temporary folder, build an iniParser over them and call its getters. Since
 * both layers are read in the constructor, files must be written before the parser is made.
 * Refusals arrive as IniError, and many tests also check its kind or message, including that huge
 * or binary input is quoted short and escaped.
 */
#include "config/iniParser.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/testFolder.h"
#include "config/textUtil.h"

using namespace nimbrel;
using nimbrel::testing::TempFolder;

namespace {

// One row of the dialect table: parse text, then look up key in section. A null text marks the row
// whose input the test builds itself, and there the null in expected does not mean absent.
struct DialectCase {
  const char* name;
  const char* text;
  const char* section;
  const char* key;
  const char* expected;  // nullptr: the key is absent
};

// Rows that differ by one detail sit together, so a parser change shows which rule moved. A blank
// followed by ";" starts an inline comment, while "#" inside a value is kept. Continuation lines
// lose their indentation but keep their line breaks: "a\n  b\n\tc" reads as "a\nb\nc". A blank
// line counts only when more of the value follows it. An empty value is present and reads as "",
// unlike an absent key.
const DialectCase kDialect[] = {
    {"equals", "[s]\nkey = v\n", "s", "key", "v"},
    {"colon", "[s]\nkey: v\n", "s", "key", "v"},
    {"keysCaseInsensitive", "[s]\nMyKey = v\n", "s", "mykey", "v"},
    {"keysCaseInsensitive2", "[s]\nmykey = v\n", "s", "MYKEY", "v"},
    {"sectionsCaseSensitive", "[S]\nkey = v\n", "s", "key", nullptr},
    {"blanksDropped", "[s]\n  key   =   a b   \n", "s", "key", "a b"},
    {"inlineCommentAfterBlank", "[s]\nkey = 50 ; mains\n", "s", "key", "50"},
    {"semicolonWithoutBlankKept", "[s]\nkey = a;b\n", "s", "key", "a;b"},
    {"hashInValueKept", "[s]\nkey = a #b\n", "s", "key", "a #b"},
    {"commentLines", "# c\n; c\n[s]\n# key = x\n;key = y\nkey = v\n", "s", "key", "v"},
    {"continuation", "[s]\nkey = a\n  b\n\tc\n", "s", "key", "a\nb\nc"},
    {"blankInsideContinuation", "[s]\nkey = a\n\n  b\n", "s", "key", "a\n\nb"},
    {"trailingBlankLinesDropped", "[s]\nkey = a\n\n\nother = 1\n", "s", "key", "a"},
    {"defaultVisible", "[DEFAULT]\nroot = r\n[s]\nkey = v\n", "s", "root", "r"},
    {"sectionWinsOverDefault", "[DEFAULT]\nkey = d\n[s]\nkey = v\n", "s", "key", "v"},
    {"interpolation", "[s]\nbase = /data\nkey = %(base)s/run\n", "s", "key", "/data/run"},
    {"interpolationFromDefault", "[DEFAULT]\nbase = /d\n[s]\nkey = %(BASE)s/x\n", "s", "key", "/d/x"},
    {"nestedInterpolation", "[s]\na = 1\nb = %(a)s2\nkey = %(b)s3\n", "s", "key", "123"},
    {"percentEscape", "[s]\nkey = 50%%\n", "s", "key", "50%"},
    {"unresolvedReference", "[s]\nkey = %(nothere)s\n", "s", "key", nullptr},
    {"laterDuplicateWins", "[s]\nkey = 1\nkey = 2\n", "s", "key", "2"},
    {"repeatedSectionContinues", "[s]\na = 1\n[t]\nb = 2\n[s]\nkey = 3\n", "s", "a", "1"},
    {"crlf", "[s]\r\nkey = v\r\n", "s", "key", "v"},
    {"emptyValue", "[s]\nkey =\n", "s", "key", ""},
    {"valueWithEquals", "[s]\nkey = a=b\n", "s", "key", "a=b"},
    {"longLine", nullptr, "s", "key", nullptr},  // filled in below
};

class IniDialect : public ::testing::TestWithParam<DialectCase> {};

// An absent key is recognised by value throwing IniError, so a row with a null expected passes
// only if the lookup raises.
TEST_P(IniDialect, ReadsValue) {
  const auto& c = GetParam();
  std::string text = c.text ? c.text : "";
  std::string expected = c.expected ? c.expected : "";
  bool present = c.expected != nullptr;
  // present is set by hand because this row's expected is null, which would otherwise send it down
  // the must-throw branch.
  if (!c.text) {  // a 200,000-character value
    expected.assign(200000, 'x');
    text = "[s]\nkey = " + expected + "\n";
    present = true;
  }
  IniFile f = IniFile::parseText(text);
  if (present) {
    EXPECT_EQ(f.value(c.section, c.key), expected);
  } else {
    EXPECT_THROW(f.value(c.section, c.key), IniError);
  }
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique, so
// a new row's name must keep to that.
INSTANTIATE_TEST_SUITE_P(Texts, IniDialect, ::testing::ValuesIn(kDialect),
                         [](const auto& tp) { return std::string(tp.param.name); });

TEST(IniDialect, UnreadableFilesAreRefused) {
  // In turn: a key before any section header, a line with neither "=" nor ":", and a line whose
  // key name is empty.
  for (const char* text : {"key = v\n[s]\n", "[s]\njust words\n", "[s]\n= value\n"})
    EXPECT_THROW(IniFile::parseText(text), IniError) << text;
}

TEST(IniDialect, ReferencesMayNotExpandWithoutBound) {
  // 8 levels of 10 references each: 10^8 copies of "x" if nothing stopped it.
  std::string text = "[s]\nv0 = x\n";
  // Each level joins ten copies of the one below with nine blanks, so the sizes run 1, 19, 199,
  // 1999, 19999, 199999. v5 is therefore the first level past 65536 bytes, and v3 is still small
  // enough to expand.
  for (int level = 1; level <= 8; ++level) {
    text += "v" + std::to_string(level) + " =";
    for (int r = 0; r < 10; ++r) text += " %(v" + std::to_string(level - 1) + ")s";
    text += "\n";
  }
  text += "small = %(v3)s\ndeep = %(d1)s\n";
  // d1 to d10 each refer to the next and d11 holds plain text. Starting from "deep" that makes 11
  // references in a row, one more than the 10 named in the message. The text stays tiny, so the
  // depth limit is what stops it and not the size limit.
  for (int level = 1; level <= 11; ++level)
    text += "d" + std::to_string(level) + " = " + (level == 11 ? std::string("end") : "%(d" + std::to_string(level + 1) + ")s") + "\n";
  TempFolder t;
  // The heavy keys live only in the defaults layer. The user file has the same section without
  // them, so each lookup has to fall through to the defaults.
  t.write("N_defaults.ini", text);
  t.write("u/N.ini", "[s]\nother = 1\n");
  // The first argument need not exist itself: the defaults file is looked for beside it as
  // N_defaults.ini, and the user file under the same base name in the folder given second.
  iniParser ip(t.file("N.ini"), t.dir() + "u/");
  EXPECT_EQ(ip.get("s", "small").size(), 1000u * 2 - 1);  // 1000 "x" joined by blanks
  for (const char* key : {"v8", "v5"}) {
    // ADD_FAILURE records the miss without leaving the test, so the second key is still tried when
    // the first one wrongly expands.
    try {
      ip.get("s", key);
      ADD_FAILURE() << key << " expanded";
    } catch (const IniError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(std::string("key '") + key + "' of section 's'"), std::string::npos) << what;
      EXPECT_NE(what.find("expands to more than 65536 bytes"), std::string::npos) << what;
    }
  }
  try {
    ip.get("s", "deep");
    ADD_FAILURE() << "deep expanded";
  } catch (const IniError& e) {
    EXPECT_NE(std::string(e.what()).find("key 'deep' of section 's' cannot be expanded: its references are nested "
                                         "more than 10 deep"),
              std::string::npos)
        << e.what();
  }
}

// The suffix goes before the last dot of the file name. A dot in the folder part ("./") is no
// extension, and a name without one gets the suffix at its end.
TEST(IniLayers, DefaultsNameRule) {
  EXPECT_EQ(iniParser::defaultsNameFor("Nimbrel.ini"), "Nimbrel_defaults.ini");
  EXPECT_EQ(iniParser::defaultsNameFor("./Nimbrel.ini"), "./Nimbrel_defaults.ini");
  EXPECT_EQ(iniParser::defaultsNameFor("settings"), "settings_defaults");
  EXPECT_EQ(iniParser::defaultsNameFor("a.b.ini"), "a.b_defaults.ini");
}

TEST(IniLayers, UserLayerWinsKeyByKey) {
  TempFolder t;
  // nLoops is malformed here and good in the user file, while f is the other way round, so both
  // directions of a bad number are covered.
  t.write("N_defaults.ini", "[r]\nnLoops = x\nlenArray = 100\nname = base\nf = 1.5\n");
  t.write("user/N.ini", "[r]\nnLoops = 5\nname = mine\nf = bad\n");
  iniParser ip(t.file("N.ini"), t.dir() + "user/");
  // config is true here, where a defaults file was found, and false in the test further down that
  // has only a user file.
  EXPECT_TRUE(ip.config);
  EXPECT_EQ(ip.get("r", "name"), "mine");
  EXPECT_EQ(ip.getInt("r", "lenArray"), 100);
  // A malformed integer in either layer raises, even with a good one in the other.
  EXPECT_THROW(ip.getInt("r", "nLoops"), IniError);
  // getFloat treats a malformed value as absent in its layer.
  EXPECT_DOUBLE_EQ(ip.getFloat("r", "nLoops"), 5.0);
  // The user layer says "bad", so the value comes from the defaults: 1.5.
  EXPECT_DOUBLE_EQ(ip.getFloat("r", "f"), 1.5);
  try {
    ip.get("r", "absent");
    FAIL();
  } catch (const IniError& e) {
    EXPECT_NE(std::string(e.what()).find("absent"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("'r'"), std::string::npos);
  }
  EXPECT_THROW(ip.getInt("nosection", "k"), IniError);
}

// A value that cannot be expanded is an error in either layer, naming the file, the key
// and why, even when the other layer holds a good value for the key.
TEST(IniLayers, BrokenReferenceInEitherLayerIsAnError) {
  // The circle is reported in lower case although the file writes rootDir and ROOTDIR, because key
  // names are folded before they are compared. The key named at the front of the message keeps the
  // caller's spelling.
  const struct {
    const char* name;
    const char* lines;  // the broken layer's [dirs] lines
    const char* why;
  } cases[] = {
      {"itself", "rootDir = %(rootDir)s/x\n", "it refers to itself"},
      {"circle", "rootDir = %(a)s\na = x%(b)s\nb = %(ROOTDIR)s\n",
       "its references go round in a circle: rootdir -> a -> b -> rootdir"},
      {"missing key", "rootDir = %(nosuch)s/x\n", "it refers to the missing key 'nosuch'"},
      {"lone percent", "rootDir = 100%\n", "a \"%\" that starts no reference"},
      {"unclosed", "rootDir = %(rootDir\n", "a \"%\" that starts no reference"},
  };
  // Five broken texts, two layers and five getters give 50 reads. When the defaults are the broken
  // layer, the user file's good 7 must not hide the error, so a getter may not stop at the first
  // layer that has the key.
  for (const bool inUserLayer : {true, false}) {
    for (const auto& c : cases) {
      TempFolder t;
      const std::string broken = std::string("[dirs]\n") + c.lines + "other = 1\n";
      const std::string good = "[dirs]\nrootDir = 7\nother = 2\n";  // good for every getter
      t.write("N_defaults.ini", inUserLayer ? good : broken);
      t.write("u/N.ini", inUserLayer ? broken : good);
      const iniParser ip(t.file("N.ini"), t.dir() + "u/");
      const std::string file = inUserLayer ? t.file("u/N.ini") : t.file("N_defaults.ini");
      const std::string label = std::string(c.name) + (inUserLayer ? " in the user layer" : " in the defaults layer");
      // has is in the list on purpose: even asking whether a key exists raises when its value
      // cannot be expanded, rather than answering false.
      const std::function<void()> reads[] = {
          [&] { ip.get("dirs", "rootDir"); },         [&] { ip.getInt("dirs", "rootDir"); },
          [&] { ip.getFloat("dirs", "rootDir"); },    [&] { ip.has("dirs", "rootDir"); },
          [&] { ip.getConfigStringList("dirs", "rootDir"); },
      };
      for (const auto& read : reads) {
        try {
          read();
          ADD_FAILURE() << label << ": read without an error";
        } catch (const IniError& e) {
          // The kind separates a failed expansion from a file that could not be parsed, which
          // carries Kind::Parse.
          EXPECT_EQ(e.kind(), IniError::Kind::Interpolation) << label;
          const std::string what = e.what();
          EXPECT_NE(what.find("settings file \"" + file + "\": key 'rootDir' of section 'dirs' cannot be expanded: " +
                              c.why),
                    std::string::npos)
              << label << ": " << what;
        }
      }
      // Keys that expand are read as before.
      EXPECT_EQ(ip.getInt("dirs", "other"), inUserLayer ? 1 : 2) << label;
    }
  }
}

TEST(IniLayers, SingleUserLayerAndNoFile) {
  TempFolder t;
  t.write("u/N.ini", "[dirs]\nconf = .\n");
  iniParser ip(t.file("N.ini"), t.dir() + "u/");
  EXPECT_FALSE(ip.config);
  EXPECT_EQ(ip.get("dirs", "conf"), ".");
  // Neither none_defaults.ini nor a user none.ini exists, so the constructor itself throws; one
  // layer is enough, none is an error.
  EXPECT_THROW(iniParser(t.file("none.ini"), t.dir()), IniError);
}

TEST(IniLayers, Lists) {
  TempFolder t;
  t.write("N_defaults.ini", "[s]\nnone = None\nempty =\ntwo = a, b\nints = 1,-2,+3\nbad = 1,x\nfl = 0.5,1e3\n");
  iniParser ip(t.file("N.ini"), t.dir() + "u/");
  // The word None gives an empty list, whereas an empty value gives a list of one empty string.
  // Items are split at the commas and not trimmed, which is why " b" keeps its blank.
  EXPECT_TRUE(ip.getStringList("s", "none").empty());
  EXPECT_EQ(ip.getStringList("s", "empty"), std::vector<std::string>{""});
  EXPECT_EQ(ip.getStringList("s", "two"), (std::vector<std::string>{"a", " b"}));
  EXPECT_EQ(ip.getIntList("s", "ints"), (std::vector<long long>{1, -2, 3}));
  EXPECT_THROW(ip.getIntList("s", "bad"), IniError);
  EXPECT_EQ(ip.getFloatList("s", "fl"), (std::vector<double>{0.5, 1000.0}));
}

TEST(IniLayers, ConfigStringListMergesItems) {
  TempFolder t;
  t.write("N_defaults.ini", "[s]\nl = a,b,c\nm = a\n");
  t.write("u/N.ini", "[s]\nl = x\nm = x,y\n");
  iniParser ip(t.file("N.ini"), t.dir() + "u/");
  // Lists merge by position: the user's "x" replaces "a", and the defaults supply the rest, "b"
  // and "c". In m the user list is the longer one and stands whole.
  EXPECT_EQ(ip.getConfigStringList("s", "l"), (std::vector<std::string>{"x", "b", "c"}));
  EXPECT_EQ(ip.getConfigStringList("s", "m"), (std::vector<std::string>{"x", "y"}));
}

}  // namespace

TEST(IniLayers, MessagesQuoteAHugeValueOrABinaryLineBounded) {
  TempFolder t;
  const std::string huge(10'000'000, '7');
  std::string binary;
  // 37 is odd, so i runs through all 256 byte values, newline and NUL included. The first newline
  // comes at i = 83 (83 * 37 + 11 = 3082 = 12 * 256 + 10), so the text spans several lines.
  for (int i = 0; i < 5000; ++i) binary += static_cast<char>((i * 37 + 11) % 256);
  // Both values start like numbers or hold many digits yet are malformed. No user file exists, so
  // getFloat has no other layer to fall back on and must raise too.
  t.write("N_defaults.ini", "[r]\nf = 1" + huge + "x\nn = \x1b]0;title\x07" + std::string(300, '7') + "\n");
  iniParser ip(t.file("N.ini"), t.dir() + "nouser/");
  // A line feed is the one control character allowed, since these messages may span lines. The
  // lambda returns void because ASSERT_FALSE leaves its function with a plain return.
  const auto expectBounded = [](const std::string& what) {
    EXPECT_LT(what.size(), 2000u) << what.substr(0, 400);
    for (const char c : what) ASSERT_FALSE(static_cast<unsigned char>(c) < 0x20 && c != '\n') << what.substr(0, 400);
  };
  // The unary plus turns each lambda into a function pointer. Without it the two would have
  // different types and the braced list could not be deduced.
  for (const auto& get : {+[](const iniParser& p) { p.getFloat("r", "f"); }, +[](const iniParser& p) { p.getInt("r", "n"); }}) {
    try {
      get(ip);
      ADD_FAILURE() << "no refusal";
    } catch (const IniError& e) {
      expectBounded(e.what());
      EXPECT_NE(std::string(e.what()).find("..."), std::string::npos) << e.what();
    }
  }
  t.write("B_defaults.ini", "[r]\n" + binary + "\n");
  try {
    // Parsing happens during construction, so making the temporary is enough to raise the error.
    iniParser(t.file("B.ini"), t.dir() + "nouser/");
    ADD_FAILURE() << "no refusal";
  } catch (const IniError& e) {
    expectBounded(e.what());
    EXPECT_NE(std::string(e.what()).find("B_defaults.ini"), std::string::npos) << e.what();
  }
}

// The strings are built with explicit lengths because a plain literal would end at its NUL. The
// four lines cover a value, a comment, a section header and a continuation, so even text that
// would be ignored is refused.
TEST(IniLayers, ALineHoldingANulIsABadLineNamedByFileAndLine) {
  TempFolder t;
  // A value cut at the NUL would name another folder ("/data/n") than the line says.
  for (const std::string& line : {std::string("rootDir = /data/n\0ul", 20), std::string("# a comment \0", 13),
                                 std::string("[di\0rs]", 7), std::string("  continued \0", 13)}) {
    SCOPED_TRACE(line.substr(0, 8));
    // The bad line follows the header and conf, which makes it the third, as the message must say.
    t.write("N_defaults.ini", "[dirs]\nconf = x\n" + line + "\nother = 1\n");
    try {
      iniParser ip(t.file("N.ini"), t.dir() + "nouser/");
      ADD_FAILURE() << "read as " << ip.get("dirs", "conf");
    } catch (const IniError& e) {
      const std::string what = e.what();
      EXPECT_EQ(e.kind(), IniError::Kind::Parse);
      EXPECT_NE(what.find("settings file \"" + t.file("N_defaults.ini") + "\" cannot be read"), std::string::npos)
          << what;
      EXPECT_NE(what.find("line 3 holds a NUL byte: "), std::string::npos) << what;
      // The NUL has to appear as the four characters \x00. A raw one would end the C string that
      // what() returns and cut off the rest of the message.
      EXPECT_NE(what.find("\\x00"), std::string::npos) << what;
      EXPECT_EQ(what.find('\0'), std::string::npos);
    }
  }
}

TEST(IniLayers, SectionsAndKeysBuiltFromValuesAreQuotedBounded) {
  TempFolder t;
  t.write("N_defaults.ini", "[r]\nlist = 1,\x1b[2J" + std::string(5000, 'x') + "\n");
  iniParser ip(t.file("N.ini"), t.dir() + "nouser/");
  // A data source of 10 MB, or one holding control characters, names a section.
  const std::string sources[] = {std::string(10'000'000, 'x'), "a\x1b]0;title\x07\x01" + std::string(300, 'b')};
  std::vector<std::function<void()>> reads;
  // The closures hold references into sources and to ip, both of which outlive reads. Two sources
  // with three reads each, plus the list below, make seven refusals.
  for (const auto& source : sources) {
    reads.push_back([&ip, &source] { ip.get("channels." + source, "modelTypes"); });
    reads.push_back([&ip, &source] { ip.getInt("channels." + source, source); });
    reads.push_back([&ip, &source] { ip.items("channels." + source); });
  }
  reads.push_back([&ip] { ip.getIntList("r", "list"); });
  for (std::size_t i = 0; i < reads.size(); ++i) {
    SCOPED_TRACE(i);
    try {
      reads[i]();
      ADD_FAILURE() << "no refusal";
    } catch (const IniError& e) {
      // An escaped byte such as \x1b takes four characters, hence the factor 4. At 200 characters
      // a name the limit is 2 * 4 * 200 + 200 = 1800 bytes, however long the source was.
      const std::string what = e.what();
      // Two quoted names of at most 200 characters each (an escape is one), and the words.
      EXPECT_LT(what.size(), 2u * 4u * kQuotedChars + 200u) << what.substr(0, 400);
      // Stricter than the check in the huge-value test: here a line feed is refused as well.
      for (const char c : what) ASSERT_GE(static_cast<unsigned char>(c), 0x20u) << what.substr(0, 400);
      EXPECT_NE(what.find("..."), std::string::npos) << what.substr(0, 400);
    }
  }
}
