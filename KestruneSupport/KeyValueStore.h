/*
 * Defines typed access to settings by string key, together with an implementation held in memory.
 * Getters return an optional, so that an absent value can be told from a stored false, zero or
 * empty string. The fallback helpers are written once on top of the virtual getters and so work
 * for any implementation.
 */
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "KestruneSupport/Date.h"

namespace KestruneSupport {

// The user-defaults interface the core sees. The program implements it over QSettings;
// tests and tools use InMemoryKeyValueStore.
class KeyValueStore {
public:
    // Virtual so that a store can be destroyed through a pointer to this interface.
    virtual ~KeyValueStore() = default;

    virtual std::optional<std::string> string(const std::string& key) const = 0;
    virtual void setString(const std::string& key, const std::string& value) = 0;
    virtual std::optional<std::vector<std::string>> stringList(const std::string& key) const = 0;
    virtual void setStringList(const std::string& key, const std::vector<std::string>& value) = 0;
    virtual std::optional<bool> boolean(const std::string& key) const = 0;
    virtual void setBool(const std::string& key, bool value) = 0;
    virtual std::optional<double> number(const std::string& key) const = 0;
    virtual void setNumber(const std::string& key, double value) = 0;
    // A point in time stored as a date value; a key holding anything else reads as none.
    virtual std::optional<Date> date(const std::string& key) const = 0;
    virtual void setDate(const std::string& key, Date value) = 0;
    virtual bool contains(const std::string& key) const = 0;
    virtual void remove(const std::string& key) = 0;

    // The fallback replaces only a missing value: a stored false is returned as false even when
    // the fallback is true. The same holds for a stored 0 or empty string in the two helpers
    // below.
    bool boolOr(const std::string& key, bool fallback) const { return boolean(key).value_or(fallback); }
    double numberOr(const std::string& key, double fallback) const { return number(key).value_or(fallback); }
    std::string stringOr(const std::string& key, const std::string& fallback) const {
        return string(key).value_or(fallback);
    }
};

// Holds its values for the lifetime of the object and writes them nowhere. A getter of the wrong
// type returns nullopt and leaves the stored value in place, while a setter of another type
// overwrites it. The mutex member also means that a store can be neither copied nor moved.
class InMemoryKeyValueStore : public KeyValueStore {
public:
    std::optional<std::string> string(const std::string& key) const override;
    void setString(const std::string& key, const std::string& value) override;
    std::optional<std::vector<std::string>> stringList(const std::string& key) const override;
    void setStringList(const std::string& key, const std::vector<std::string>& value) override;
    std::optional<bool> boolean(const std::string& key) const override;
    void setBool(const std::string& key, bool value) override;
    std::optional<double> number(const std::string& key) const override;
    void setNumber(const std::string& key, double value) override;
    std::optional<Date> date(const std::string& key) const override;
    void setDate(const std::string& key, Date value) override;
    bool contains(const std::string& key) const override;
    void remove(const std::string& key) override;

private:
    using Value = std::variant<std::string, std::vector<std::string>, bool, double, Date>;
    // Guards values_; mutable because the const getters must lock it as well.
    mutable std::mutex mutex_;
    // One map serves all types, so the same key cannot hold, say, a string and a number side by
    // side.
    std::map<std::string, Value> values_;
};

} // namespace KestruneSupport
