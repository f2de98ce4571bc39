/*
 * Keeps settings in a map of variants, so a key holds one value of one type at a time. Getters
 * look the key up through getAs, and setters replace whatever was there, even a value of another
 * type. Each method holds the mutex for its own duration only, so a contains followed by a read is
 * two steps between which another thread may change the key.
 */
#include "KestruneSupport/KeyValueStore.h"

namespace KestruneSupport {

// A missing key and a value of another type both give nullopt; nothing is converted, so the string
// "1" does not read as a boolean. The result is a copy made while the caller holds the mutex, so
// it stays valid after later changes.
template <class T> static std::optional<T> getAs(const auto& map, const std::string& key) {
    auto it = map.find(key);
    if (it == map.end())
        return std::nullopt;
    if (const T* v = std::get_if<T>(&it->second))
        return *v;
    return std::nullopt;
}

std::optional<std::string> InMemoryKeyValueStore::string(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return getAs<std::string>(values_, key);
}
void InMemoryKeyValueStore::setString(const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex_);
    values_[key] = value;
}
std::optional<std::vector<std::string>> InMemoryKeyValueStore::stringList(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return getAs<std::vector<std::string>>(values_, key);
}
void InMemoryKeyValueStore::setStringList(const std::string& key, const std::vector<std::string>& value) {
    std::lock_guard lock(mutex_);
    values_[key] = value;
}
std::optional<bool> InMemoryKeyValueStore::boolean(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return getAs<bool>(values_, key);
}
void InMemoryKeyValueStore::setBool(const std::string& key, bool value) {
    std::lock_guard lock(mutex_);
    values_[key] = value;
}
std::optional<double> InMemoryKeyValueStore::number(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return getAs<double>(values_, key);
}
void InMemoryKeyValueStore::setNumber(const std::string& key, double value) {
    std::lock_guard lock(mutex_);
    values_[key] = value;
}
std::optional<Date> InMemoryKeyValueStore::date(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return getAs<Date>(values_, key);
}
void InMemoryKeyValueStore::setDate(const std::string& key, Date value) {
    std::lock_guard lock(mutex_);
    values_[key] = value;
}
bool InMemoryKeyValueStore::contains(const std::string& key) const {
    std::lock_guard lock(mutex_);
    // True for a value of any type, so a typed getter may still return nullopt for the same key.
    return values_.count(key) > 0;
}
void InMemoryKeyValueStore::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    // Erasing an absent key does nothing.
    values_.erase(key);
}

} // namespace KestruneSupport
