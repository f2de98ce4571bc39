#pragma once

#include <QSettings>

#include "KestruneCore/Support/KeyValueStore.h"

// The program's user defaults: QSettings under the application's organisation and name,
// with the keys the core and the views use unchanged. Lists are stored as QStringList.
class QSettingsKeyValueStore : public KestruneCore::KeyValueStore {
public:
    QSettingsKeyValueStore() = default;
    // For tests: a settings file of their own.
    explicit QSettingsKeyValueStore(const QString& iniPath) : settings_(iniPath, QSettings::IniFormat) {}

    std::optional<std::string> string(const std::string& key) const override;
    void setString(const std::string& key, const std::string& value) override;
    std::optional<std::vector<std::string>> stringList(const std::string& key) const override;
    void setStringList(const std::string& key, const std::vector<std::string>& value) override;
    std::optional<bool> boolean(const std::string& key) const override;
    void setBool(const std::string& key, bool value) override;
    std::optional<double> number(const std::string& key) const override;
    void setNumber(const std::string& key, double value) override;
    bool contains(const std::string& key) const override;
    void remove(const std::string& key) override;

    QSettings& settings() { return settings_; }

private:
    mutable QSettings settings_;
};
