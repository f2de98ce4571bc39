/*
 * Stores typed settings in one QSettings object and reads them back as optionals. Typed calls go
 * through value and setValue, which hold the mutex for a single access and work on copies, so
 * conversion happens outside the lock. Readers check the type of the stored variant, because an
 * INI file returns many values as text, and give nullopt for a missing key or a value that does
 * not fit.
 */
#include "App/Shared/QSettingsKeyValueStore.h"

#include <cmath>

#include <QDateTime>
#include <QStringList>

namespace {
QString qkey(const std::string& key) {
    return QString::fromStdString(key);
}
} // namespace

QVariant QSettingsKeyValueStore::value(const std::string& key) const {
    // The mutex is not recursive: a method holding it must not call another one here that locks
    // it.
    std::lock_guard lock(mutex_);
    return settings_.value(qkey(key));
}

void QSettingsKeyValueStore::setValue(const std::string& key, const QVariant& value) {
    std::lock_guard lock(mutex_);
    settings_.setValue(qkey(key), value);
}

std::optional<std::string> QSettingsKeyValueStore::string(const std::string& key) const {
    const QVariant v = value(key);
    // QVariant counts a string list as convertible to a string, so lists are turned away by type
    // before canConvert is asked.
    if (!v.isValid() || v.typeId() == QMetaType::QStringList)
        return std::nullopt;
    if (!v.canConvert<QString>())
        return std::nullopt;
    return v.toString().toStdString();
}

void QSettingsKeyValueStore::setString(const std::string& key, const std::string& value) {
    setValue(key, QString::fromStdString(value));
}

std::optional<std::vector<std::string>> QSettingsKeyValueStore::stringList(const std::string& key) const {
    const QVariant v = value(key);
    // An empty list is written to an INI file as an invalid value.
    if (!v.isValid())
        return contains(key) ? std::optional<std::vector<std::string>>(std::vector<std::string>{})
                             : std::nullopt;
    // An INI file reads a one-element list back as a plain string; it still means a list here.
    if (v.typeId() == QMetaType::QString)
        return std::vector<std::string>{v.toString().toStdString()};
    if (v.typeId() != QMetaType::QStringList && v.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    std::vector<std::string> out;
    for (const QVariant& item : v.toList()) {
        // A single item that is not a string rejects the whole list, so callers never get a
        // shortened one.
        if (item.typeId() != QMetaType::QString)
            return std::nullopt;
        out.push_back(item.toString().toStdString());
    }
    return out;
}

void QSettingsKeyValueStore::setStringList(const std::string& key, const std::vector<std::string>& value) {
    QStringList list;
    for (const auto& s : value)
        list << QString::fromStdString(s);
    setValue(key, list);
}

std::optional<bool> QSettingsKeyValueStore::boolean(const std::string& key) const {
    const QVariant v = value(key);
    if (!v.isValid())
        return std::nullopt;
    if (v.typeId() == QMetaType::Bool)
        return v.toBool();
    // A bool read back from an INI file is text. Just these two lowercase spellings count; "1" or
    // "yes" gives nullopt.
    const QString s = v.toString();
    if (s == QLatin1String("true"))
        return true;
    if (s == QLatin1String("false"))
        return false;
    return std::nullopt;
}

void QSettingsKeyValueStore::setBool(const std::string& key, bool value) {
    setValue(key, value);
}

std::optional<double> QSettingsKeyValueStore::number(const std::string& key) const {
    const QVariant v = value(key);
    if (!v.isValid())
        return std::nullopt;
    bool ok = false;
    // Text is parsed as well, as INI files need: "0.5" gives 0.5, while "abc" clears ok and gives
    // nullopt.
    const double d = v.toDouble(&ok);
    return ok ? std::optional<double>(d) : std::nullopt;
}

void QSettingsKeyValueStore::setNumber(const std::string& key, double value) {
    setValue(key, value);
}

std::optional<KestruneSupport::Date> QSettingsKeyValueStore::date(const std::string& key) const {
    // Only a stored date value counts: a text that happens to look like a date is not one.
    const QVariant v = value(key);
    if (v.typeId() != QMetaType::QDateTime)
        return std::nullopt;
    const QDateTime dt = v.toDateTime();
    if (!dt.isValid())
        return std::nullopt;
    return KestruneSupport::Date::fromMilliseconds(dt.toMSecsSinceEpoch());
}

void QSettingsKeyValueStore::setDate(const std::string& key, KestruneSupport::Date value) {
    // Seconds become whole milliseconds, so 12.3456 is stored as 12346 and date() returns 12.346.
    // Rounding matters because a product that falls just below a whole number would lose a
    // millisecond if cut off. UTC keeps the stored value independent of the local time zone.
    setValue(key,
             QDateTime::fromMSecsSinceEpoch(std::llround(value.timeIntervalSince1970 * 1000.0), Qt::UTC));
}

bool QSettingsKeyValueStore::contains(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return settings_.contains(qkey(key));
}

void QSettingsKeyValueStore::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    settings_.remove(qkey(key));
}
