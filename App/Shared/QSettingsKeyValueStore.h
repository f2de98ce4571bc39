#pragma once

#include <mutex>

#include <QSettings>

#include "KestruneSupport/KeyValueStore.h"

// The program's user defaults: QSettings under the application's organisation and name,
// with the keys the core and the views use unchanged. Lists are stored as QStringList, dates
// as QDateTime. Safe to call from any thread: telemetry reads and writes it from its workers.
class QSettingsKeyValueStore : public KestruneSupport::KeyValueStore {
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
    std::optional<KestruneSupport::Date> date(const std::string& key) const override;
    void setDate(const std::string& key, KestruneSupport::Date value) override;
    bool contains(const std::string& key) const override;
    void remove(const std::string& key) override;

private:
    QVariant value(const std::string& key) const;
    void setValue(const std::string& key, const QVariant& value);

    mutable std::mutex mutex_;
    mutable QSettings settings_;
};
