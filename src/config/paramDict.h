#pragma once
// The shared parameter dictionary: settings and run-time facts used by every thread.
// Values are copied out under a lock; nested records are immutable and shared, so
// replacing one rebinds its key while readers keep the record they already hold.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "config/textUtil.h"

namespace nimbrel {

struct Record;
struct EvProps;
using RecordPtr = std::shared_ptr<const Record>;
using EvPropsPtr = std::shared_ptr<const EvProps>;

using Value = std::variant<std::monostate, bool, long long, double, std::string, std::vector<std::string>,
                           std::vector<long long>, std::vector<double>, RecordPtr, EvPropsPtr>;

class MissingParameter : public std::runtime_error {
 public:
  explicit MissingParameter(const std::string& key) : std::runtime_error("missing parameter '" + boundedText(key) + "'") {}
};

class WrongParameterType : public std::runtime_error {
 public:
  explicit WrongParameterType(const std::string& key, const char* wanted)
      : std::runtime_error("parameter '" + boundedText(key) + "' is not " + wanted) {}
};

// Typed reads of a Value, shared by the dictionary and records.
namespace value {
long long asInt(const Value& v, const std::string& key);
double asFloat(const Value& v, const std::string& key);
bool asBool(const Value& v, const std::string& key);  // bool, or a non-zero number
std::string asString(const Value& v, const std::string& key);
std::vector<std::string> asStringList(const Value& v, const std::string& key);
std::vector<double> asFloatList(const Value& v, const std::string& key);
std::vector<long long> asIntList(const Value& v, const std::string& key);
// An integer that may be stored empty (monostate), such as a node without EMG channels.
std::optional<long long> asOptionalInt(const Value& v, const std::string& key);
}  // namespace value

// A small immutable map used for nested records (per-node facts, nEpochsToSkip, ...).
struct Record {
  std::map<std::string, Value> fields;

  bool contains(const std::string& k) const { return fields.count(k) != 0; }
  const Value& at(const std::string& k) const;
  long long getInt(const std::string& k) const { return value::asInt(at(k), k); }
  double getFloat(const std::string& k) const { return value::asFloat(at(k), k); }
  std::string getString(const std::string& k) const { return value::asString(at(k), k); }
  std::vector<std::string> getStringList(const std::string& k) const { return value::asStringList(at(k), k); }
  std::vector<long long> getIntList(const std::string& k) const { return value::asIntList(at(k), k); }
  // None when the field is absent or stored empty.
  std::optional<long long> findInt(const std::string& k) const {
    return contains(k) ? value::asOptionalInt(at(k), k) : std::nullopt;
  }
  // A copy with one field changed.
  RecordPtr with(const std::string& k, Value v) const;
};

class ParamDict {
 public:
  ParamDict() = default;
  // A shallow copy: the map is copied, nested records stay shared.
  ParamDict(const ParamDict& other);
  ParamDict& operator=(const ParamDict&) = delete;

  bool contains(const std::string& key) const;
  Value get(const std::string& key) const;  // throws MissingParameter
  std::optional<Value> find(const std::string& key) const;
  void set(const std::string& key, Value v);
  bool erase(const std::string& key);
  std::vector<std::string> keys() const;

  long long getInt(const std::string& key) const { return value::asInt(get(key), key); }
  double getFloat(const std::string& key) const { return value::asFloat(get(key), key); }
  bool getBool(const std::string& key) const { return value::asBool(get(key), key); }
  std::string getString(const std::string& key) const { return value::asString(get(key), key); }
  std::vector<std::string> getStringList(const std::string& key) const {
    return value::asStringList(get(key), key);
  }
  std::vector<double> getFloatList(const std::string& key) const { return value::asFloatList(get(key), key); }
  std::vector<long long> getIntList(const std::string& key) const { return value::asIntList(get(key), key); }
  // None when the entry is absent or stored empty.
  std::optional<long long> findInt(const std::string& key) const {
    const auto v = find(key);
    return v ? value::asOptionalInt(*v, key) : std::nullopt;
  }
  RecordPtr getRecord(const std::string& key) const;

  EvPropsPtr evProps() const;  // throws MissingParameter when no layout is stored
  void setEvProps(EvProps layout);

  // Read-modify-write of one key under the lock (the updater gets the current value,
  // or monostate when absent, and returns the new one).
  template <class F>
  void update(const std::string& key, F&& fn) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    Value cur = it == map_.end() ? Value{} : it->second;
    map_[key] = fn(std::move(cur));
  }

  // The same for a nested record: the updater gets the stored record (an empty one when
  // the key is absent or holds something else) and returns its replacement.
  template <class F>
  void updateRecord(const std::string& key, F&& fn) {
    update(key, [&](Value cur) -> Value {
      RecordPtr rec;
      if (auto* p = std::get_if<RecordPtr>(&cur); p && *p)
        rec = *p;
      else
        rec = std::make_shared<Record>();
      return RecordPtr(fn(std::move(rec)));
    });
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Value> map_;
};

}  // namespace nimbrel
