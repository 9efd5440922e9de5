#pragma once
// The two-layer INI reader: a defaults file overridden key by key by a user settings file.
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace nimbrel {

class IniError : public std::runtime_error {
 public:
  enum class Kind { Open, Parse, MissingSection, MissingKey, BadValue, Interpolation };
  IniError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// One parsed INI file. Sections keep file order; keys are stored lower-cased.
class IniFile {
 public:
  struct Section {
    std::vector<std::pair<std::string, std::string>> items;  // file order, unique keys
    const std::string* find(const std::string& lowerKey) const;
    void set(const std::string& lowerKey, std::string value);
  };

  static IniFile parseFile(const std::string& filename);
  static IniFile parseText(const std::string& text, const std::string& name = "<text>");

  const std::string& filename() const { return filename_; }
  bool hasSection(const std::string& section) const;
  std::vector<std::string> sectionNames() const;
  // Raw value of a key (DEFAULT included) without interpolation.
  const std::string* raw(const std::string& section, const std::string& key) const;
  // Value with %(key)s references resolved; throws IniError for a missing section,
  // key or an unresolvable reference.
  std::string value(const std::string& section, const std::string& key) const;
  // The section's items (DEFAULT keys first, then the section's), interpolated.
  std::vector<std::pair<std::string, std::string>> items(const std::string& section) const;
  void set(const std::string& section, const std::string& key, const std::string& value);
  void write(std::ostream& out) const;

 private:
  // `key` is the key being read, for the messages; `chain` the keys being expanded,
  // outermost first, so a key met again is a circle.
  std::string interpolate(const std::string& section, const std::string& key, const std::string& value,
                          std::vector<std::string>& chain) const;
  std::string referenceError(const std::string& section, const std::string& key, const std::string& why) const;
  std::string filename_;
  Section defaults_;
  std::list<std::pair<std::string, Section>> sections_;  // stable addresses while parsing
};

class iniParser {
 public:
  // Builds a reader over `filename` with "_defaults" before its last point as the
  // defaults layer, and userDir + the file's last component as the user layer.
  explicit iniParser(const std::string& filename, const std::string& userDir = "./");

  std::string get(const std::string& section, const std::string& key) const;
  long long getInt(const std::string& section, const std::string& key) const;
  double getFloat(const std::string& section, const std::string& key) const;
  std::vector<std::string> getStringList(const std::string& section, const std::string& key) const;
  std::vector<long long> getIntList(const std::string& section, const std::string& key) const;
  std::vector<double> getFloatList(const std::string& section, const std::string& key) const;
  bool has(const std::string& section, const std::string& key) const;

  // Operations kept for completeness of the reader.
  void set(const std::string& section, const std::string& key, const std::string& value);
  void write(std::ostream& out) const;
  std::vector<std::string> sections() const;
  std::string getDir(const std::string& section, const std::string& key) const;
  double getNumber(const std::string& section, const std::string& key) const;
  std::vector<std::pair<std::string, std::string>> items(const std::string& section) const;
  std::vector<long long> getBBox(const std::string& section, const std::string& centreKey,
                                 const std::string& sizeKey) const;
  static std::vector<std::string> findSection(const std::string& filename, const std::string& section);
  std::vector<std::string> getConfigStringList(const std::string& section, const std::string& key) const;
  std::vector<std::vector<std::string>> getOrderedList(const std::string& section) const;

  static std::string defaultsNameFor(const std::string& filename);
  static std::vector<std::string> splitList(const std::string& value);

  IniFile defaultFile;
  std::optional<IniFile> configFile;
  bool config = false;
  std::string defaultFilename;
  std::string configFilename;

 private:
  // The layers in the order they are consulted: defaults first, then the user layer.
  std::vector<const IniFile*> layers() const;
};

}  // namespace nimbrel
