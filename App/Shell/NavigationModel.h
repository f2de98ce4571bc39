#pragma once

#include <array>
#include <optional>
#include <string_view>

#include <QObject>
#include <QString>

// The five main tabs of the window, in the order the tab bar lists them.
enum class AppTab { sonmira, duplicateFinder, converter, usb, roadmap };

inline constexpr std::array<AppTab, 5> kAllAppTabs{AppTab::sonmira, AppTab::duplicateFinder,
                                                   AppTab::converter, AppTab::usb, AppTab::roadmap};

const char* toString(AppTab tab); // the raw value, also the tab's id
std::optional<AppTab> appTabFromString(std::string_view raw);
QString appTabTitle(AppTab tab);
const char* appTabSystemImage(AppTab tab);

// The selected tab of the window; not saved between launches.
class NavigationModel : public QObject {
    Q_OBJECT
public:
    explicit NavigationModel(QObject* parent = nullptr) : QObject(parent) {}

    AppTab selectedTab() const { return selectedTab_; }
    void setSelectedTab(AppTab tab);

signals:
    void selectedTabChanged(AppTab tab);

private:
    AppTab selectedTab_ = AppTab::sonmira;
};
