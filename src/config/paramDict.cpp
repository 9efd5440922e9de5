/*
 * Reads typed values out of a locked map and out of immutable nested records, throwing one
 * exception for an absent key and another for a value of the wrong kind. ParamDict holds its mutex
 * for one map access at a time and hands out copies, so two calls in a row are not atomic; a
 * change that depends on the current value needs update or updateRecord.
 */
#include "config/paramDict.h"

#include "config/evProps.h"

namespace nimbrel {

// The reference is good only while this layout lives. The exception is a std::logic_error, so a
// handler for std::runtime_error, which catches MissingParameter, does not catch it.
const NodeLayout& EvProps::node(const std::string& name) const {
  auto it = nodes.find(name);
  if (it == nodes.end()) throw std::out_of_range("epoch-vector layout has no entry for node '" + boundedText(name) + "'");
  return it->second;
}

namespace value {

// A bool reads as 0 or 1, but a double is refused even when it is whole: 3.0 throws.
long long asInt(const Value& v, const std::string& key) {
  if (auto p = std::get_if<long long>(&v)) return *p;
  if (auto b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  throw WrongParameterType(key, "an integer");
}

// Integers beyond 2^53 may be rounded here; a bool is refused, unlike in asInt.
double asFloat(const Value& v, const std::string& key) {
  if (auto p = std::get_if<double>(&v)) return *p;
  if (auto i = std::get_if<long long>(&v)) return static_cast<double>(*i);
  throw WrongParameterType(key, "a number");
}

bool asBool(const Value& v, const std::string& key) {
  if (auto b = std::get_if<bool>(&v)) return *b;
  if (auto i = std::get_if<long long>(&v)) return *i != 0;
  if (auto d = std::get_if<double>(&v)) return *d != 0.0;
  throw WrongParameterType(key, "a switch");
}

std::string asString(const Value& v, const std::string& key) {
  if (auto p = std::get_if<std::string>(&v)) return *p;
  throw WrongParameterType(key, "a text");
}

std::vector<std::string> asStringList(const Value& v, const std::string& key) {
  if (auto p = std::get_if<std::vector<std::string>>(&v)) return *p;
  throw WrongParameterType(key, "a list of texts");
}

// Integers widen to doubles, but asIntList does not convert the other way.
std::vector<double> asFloatList(const Value& v, const std::string& key) {
  if (auto p = std::get_if<std::vector<double>>(&v)) return *p;
  if (auto p = std::get_if<std::vector<long long>>(&v)) return {p->begin(), p->end()};
  throw WrongParameterType(key, "a list of numbers");
}

std::vector<long long> asIntList(const Value& v, const std::string& key) {
  if (auto p = std::get_if<std::vector<long long>>(&v)) return *p;
  throw WrongParameterType(key, "a list of integers");
}

std::optional<long long> asOptionalInt(const Value& v, const std::string& key) {
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return asInt(v, key);
}

}  // namespace value

// The reference points into this record, so the caller must keep the record alive while using it.
const Value& Record::at(const std::string& k) const {
  auto it = fields.find(k);
  if (it == fields.end()) throw MissingParameter(k);
  return it->second;
}

// Readers that hold this record go on seeing the old value; an absent field is added to the copy.
RecordPtr Record::with(const std::string& k, Value v) const {
  auto copy = std::make_shared<Record>(*this);
  copy->fields[k] = std::move(v);
  return copy;
}

// Locking the source alone is enough, since no other thread can know the new object yet.
ParamDict::ParamDict(const ParamDict& other) {
  std::lock_guard lock(other.mutex_);
  map_ = other.map_;
}

bool ParamDict::contains(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return map_.count(key) != 0;
}

// Returns a copy because a reference would outlast the lock, and a later set could change the
// value under the reader.
Value ParamDict::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(key);
  if (it == map_.end()) throw MissingParameter(key);
  return it->second;
}

// A key stored empty comes back as a monostate value, distinct from nullopt for an absent key.
std::optional<Value> ParamDict::find(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void ParamDict::set(const std::string& key, Value v) {
  std::lock_guard lock(mutex_);
  map_[key] = std::move(v);
}

bool ParamDict::erase(const std::string& key) {
  std::lock_guard lock(mutex_);
  return map_.erase(key) != 0;
}

// A snapshot in sorted order; another thread may erase a key before the caller reads it.
std::vector<std::string> ParamDict::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& kv : map_) out.push_back(kv.first);
  return out;
}

// A null pointer counts as the wrong type, so callers need no null check.
RecordPtr ParamDict::getRecord(const std::string& key) const {
  Value v = get(key);
  if (auto p = std::get_if<RecordPtr>(&v); p && *p) return *p;
  throw WrongParameterType(key, "a record");
}

EvPropsPtr ParamDict::evProps() const {
  Value v = get("evProps");
  if (auto p = std::get_if<EvPropsPtr>(&v); p && *p) return *p;
  throw WrongParameterType("evProps", "an epoch-vector layout");
}

// The layout is built before set takes the lock, and readers keep the one they already hold.
void ParamDict::setEvProps(EvProps layout) { set("evProps", std::make_shared<const EvProps>(std::move(layout))); }

}  // namespace nimbrel
