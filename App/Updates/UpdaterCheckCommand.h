#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QString>

class QAction;
class QMenu;

namespace KestruneCore {
class HttpTransport;
}

// "Check for Updates…": fetches a signed manifest over HTTPS (the program's one HTTP transport) and tells the
// user about a newer version with a link to its download page. It never downloads or runs code.
class UpdaterCheckCommand : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kFeedURLKey = "Updates.feedURL";
    static constexpr const char* kPublicKeyKey = "Updates.publicKey"; // Ed25519, Base64 of 32 bytes

    struct Release {
        std::string version;
        std::string downloadPage;
    };
    // The manifest envelope {"manifest": Base64 JSON, "signature": Base64 Ed25519} checked
    // against the key; the release it names, or an error text.
    static std::optional<Release> verify(const std::string& envelope, const std::string& publicKeyBase64,
                                         std::string* error);

    // Fetches over `transport`; the program's shared one when null.
    explicit UpdaterCheckCommand(std::shared_ptr<KestruneCore::HttpTransport> transport = {},
                                 QObject* parent = nullptr);
    bool canCheckForUpdates() const { return canCheck_; }
    // Why no check can start now (no feed or key set, or a check running); empty when one can.
    QString unavailableReason() const;
    void checkForUpdates();
    // "Check for Updates…" at the end of `menu`: enabled while a check can start, and while it
    // cannot, its tooltip says why.
    QAction* addMenuItem(QMenu& menu);

signals:
    void canCheckForUpdatesChanged(bool value);

private:
    void setCanCheck(bool value);
    std::shared_ptr<KestruneCore::HttpTransport> transport_;
    bool canCheck_ = false;
    bool configured_ = false;
};
