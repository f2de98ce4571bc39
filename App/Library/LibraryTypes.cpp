#include "App/Library/LibraryTypes.h"

#include <QObject>

QString TrackFilter::label() const {
    switch (kind) {
    case Kind::all:
        return QObject::tr("All");
    case Kind::grade:
        return QString::fromStdString(KestruneCore::displayName(grade));
    case Kind::issues:
        return QObject::tr("Issues");
    case Kind::unsupported:
        return QObject::tr("Unsupported");
    }
    return {};
}

const char* TrackFilter::systemImage() const {
    using KestruneCore::QualityGrade;
    switch (kind) {
    case Kind::all:
        return "music.note.list";
    case Kind::issues:
        return "exclamationmark.circle";
    case Kind::unsupported:
        return "exclamationmark.triangle.fill";
    case Kind::grade:
        switch (grade) {
        case QualityGrade::excellent:
            return "star.fill";
        case QualityGrade::good:
            return "checkmark.circle";
        case QualityGrade::acceptable:
            return "circle.dashed";
        case QualityGrade::poor:
            return "exclamationmark.triangle";
        case QualityGrade::unsupported:
            return "questionmark.circle";
        case QualityGrade::failed:
            return "xmark.octagon";
        }
    }
    return "";
}
