/*
 * Maps each tab to its id, title and icon name, and holds the current selection. A change goes
 * through setSelectedTab(), which stores it and then tells the listeners.
 */
#include "App/Shell/NavigationModel.h"

const char* toString(AppTab tab) {
    switch (tab) {
    case AppTab::sonmira:
        return "sonmira";
    case AppTab::duplicateFinder:
        return "duplicateFinder";
    case AppTab::converter:
        return "converter";
    case AppTab::usb:
        return "usb";
    case AppTab::roadmap:
        return "roadmap";
    }
    // Reached only by a value outside the enum. Having no default case lets the compiler warn when
    // a new tab is missing above.
    return "sonmira";
}

std::optional<AppTab> appTabFromString(std::string_view raw) {
    // Searching through toString() keeps the ids in one place. The match is exact: "usb" is found,
    // "USB" gives none.
    for (AppTab tab : kAllAppTabs)
        if (raw == toString(tab))
            return tab;
    return std::nullopt;
}

QString appTabTitle(AppTab tab) {
    switch (tab) {
    case AppTab::sonmira:
        return QObject::tr("Sonmira");
    case AppTab::duplicateFinder:
        return QObject::tr("Duplicate Finder");
    case AppTab::converter:
        return QObject::tr("Converter");
    case AppTab::usb:
        return QObject::tr("USB");
    case AppTab::roadmap:
        return QObject::tr("Roadmap & Issues");
    }
    return {};
}

const char* appTabSystemImage(AppTab tab) {
    switch (tab) {
    case AppTab::sonmira:
        return "waveform";
    case AppTab::duplicateFinder:
        return "doc.on.doc";
    case AppTab::converter:
        return "arrow.left.arrow.right.square";
    case AppTab::usb:
        return "externaldrive.connected.to.line.below";
    case AppTab::roadmap:
        return "exclamationmark.bubble";
    }
    return "";
}

void NavigationModel::setSelectedTab(AppTab tab) {
    // Selecting the current tab again emits nothing, so a listener may set it back without
    // starting a loop.
    if (tab == selectedTab_)
        return;
    selectedTab_ = tab;
    emit selectedTabChanged(tab);
}
