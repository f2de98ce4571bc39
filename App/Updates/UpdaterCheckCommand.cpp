/*
 * Checks for a newer release without blocking the GUI thread. A check reads the feed address and
 * key from QSettings, then a worker downloads the signed envelope and verifies it, and the outcome
 * comes back to a callback that shows a message box. Failures at either stage travel as a missing
 * release plus an error text, so the callback needs only one failure branch. The canCheck_ flag
 * ties the parts together: it drops when a check starts, rises when its outcome arrives, and its
 * change signal refreshes the menu item.
 */
#include "App/Updates/UpdaterCheckCommand.h"

#include <openssl/evp.h>

#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>
#include <QMenu>
#include <QSettings>
#include <QUrl>

#include "App/Shared/OffThread.h"
#include "KestruneCore/Services/Telemetry/HttpTransport.h"
#include "KestruneCore/Services/Telemetry/TelemetryContext.h"
#include "KestruneSupport/AppIdentity.h"
#include "KestruneSupport/Base64.h"
#include "KestruneSupport/Json.h"

namespace {

// A manifest is small: anything large is refused rather than parsed.
constexpr std::size_t kMaxManifestBytes = 1 << 20;

// Returns the raw body or, on failure, nothing with `error` filled in. `error` is written without
// a null test, so callers must pass a real string.
std::optional<std::string> fetchManifest(KestruneCore::HttpTransport& transport, const std::string& url,
                                         std::string* error) {
    KestruneCore::HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.timeout = std::chrono::seconds(20);
    KestruneCore::HttpResult result = transport.perform(request);
    if (const auto* failed = std::get_if<KestruneCore::TransportError>(&result)) {
        *error = failed->description;
        return std::nullopt;
    }
    // The error alternative was ruled out above, so a response is held here. Statuses other than
    // 200 are refused, other 2xx codes included.
    auto& response = std::get<KestruneCore::HttpResponse>(result);
    if (response.status != 200) {
        *error = "The update server answered with HTTP status " + std::to_string(response.status) + ".";
        return std::nullopt;
    }
    if (response.body.size() > kMaxManifestBytes) {
        *error = "The update manifest is too large.";
        return std::nullopt;
    }
    // The body is a member reached through a reference, so a plain return would copy it.
    return std::move(response.body);
}

// Dotted numeric versions, compared part by part.
bool isNewer(const std::string& candidate, const std::string& current) {
    auto parts = [](const std::string& v) {
        std::vector<long> out;
        long n = 0;
        bool any = false;
        for (char c : v) {
            if (c >= '0' && c <= '9') {
                n = n * 10 + (c - '0');
                any = true;
            } else if (c == '.') {
                out.push_back(n);
                n = 0;
            } else {
                // Parsing ends at the first other character: "2.1-beta" gives {2,1}, and "v2.1"
                // gives an empty list, which is never newer than anything.
                break;
            }
        }
        if (any)
            out.push_back(n);
        return out;
    };
    return parts(candidate) > parts(current);
}

} // namespace

std::optional<UpdaterCheckCommand::Release>
UpdaterCheckCommand::verify(const std::string& envelope, const std::string& keyB64, std::string* error) {
    // Lets callers pass a null `error`; every later branch can then write to it unconditionally.
    std::string scratch;
    if (!error)
        error = &scratch;
    const auto key = KestruneSupport::base64Decode(keyB64);
    if (!key || key->size() != 32) {
        *error = "The update key setting is not an Ed25519 public key.";
        return std::nullopt;
    }
    // Parsing with exceptions off turns bad text into a value that is no object, which the next
    // test refuses. `contains` comes before each lookup because indexing a missing key would add
    // it.
    KestruneSupport::Json doc = KestruneSupport::Json::parse(envelope, nullptr, false);
    if (!doc.is_object() || !doc.contains("manifest") || !doc.contains("signature") ||
        !doc["manifest"].is_string() || !doc["signature"].is_string()) {
        *error = "The update manifest is malformed.";
        return std::nullopt;
    }
    const auto manifest = KestruneSupport::base64Decode(doc["manifest"].get<std::string>());
    const auto signature = KestruneSupport::base64Decode(doc["signature"].get<std::string>());
    if (!manifest || !signature) {
        *error = "The update manifest is malformed.";
        return std::nullopt;
    }
    // Ed25519 hashes internally, so no digest is named and the whole message is verified in one
    // call. The signature covers the decoded manifest bytes, the same bytes parsed below, not
    // their Base64 text.
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // OpenSSL reports failure as zero or a negative number, so only an exact 1 counts as success.
    bool ok =
        pkey && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
        EVP_DigestVerify(ctx, signature->data(), signature->size(), manifest->data(), manifest->size()) == 1;
    // Both free functions accept null, so this also cleans up when an allocation above failed.
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    if (!ok) {
        *error = "The update manifest's signature does not match.";
        return std::nullopt;
    }
    // Parsed only after the signature matched, so no field of an unsigned manifest is ever read.
    KestruneSupport::Json m =
        KestruneSupport::Json::parse(manifest->begin(), manifest->end(), nullptr, false);
    if (!m.is_object() || !m.contains("version") || !m["version"].is_string() ||
        !m.contains("downloadPage") || !m["downloadPage"].is_string()) {
        *error = "The update manifest is incomplete.";
        return std::nullopt;
    }
    Release r{m["version"].get<std::string>(), m["downloadPage"].get<std::string>()};
    // rfind from position 0 is a prefix test. The page is later opened on the user's desktop, so
    // other schemes are refused here.
    if (r.downloadPage.rfind("https://", 0) != 0) {
        *error = "The update manifest's download page is not an https address.";
        return std::nullopt;
    }
    return r;
}

UpdaterCheckCommand::UpdaterCheckCommand(std::shared_ptr<KestruneCore::HttpTransport> transport,
                                         QObject* parent)
    : QObject(parent),
      transport_(transport ? std::move(transport) : KestruneCore::TelemetryContext::shared().transport()) {
    // Settings are tested once, at construction: a feed or key added later does not enable the
    // command until a new one is built. The signal raised here has no listeners yet.
    QSettings s;
    configured_ = !s.value(kFeedURLKey).toString().isEmpty() && !s.value(kPublicKeyKey).toString().isEmpty();
    setCanCheck(configured_);
}

QString UpdaterCheckCommand::unavailableReason() const {
    if (!configured_)
        return tr("Update checks are not set up: no update feed and signing key are configured "
                  "(the settings Updates.feedURL and Updates.publicKey, described in the README).");
    if (!canCheck_)
        return tr("An update check is running.");
    return {};
}

QAction* UpdaterCheckCommand::addMenuItem(QMenu& menu) {
    auto* item = menu.addAction(tr("Check for Updates\u2026"), this, &UpdaterCheckCommand::checkForUpdates);
    // QMenu hides action tooltips by default, and the tooltip is where the reason appears.
    menu.setToolTipsVisible(true);
    auto show = [this, item] {
        item->setEnabled(canCheck_);
        item->setToolTip(unavailableReason());
    };
    show();
    // The item is the connection's context, so the link ends with it and `show` never touches a
    // deleted action. Being queued, `show` runs later from the event loop and reads the state
    // current then.
    connect(this, &UpdaterCheckCommand::canCheckForUpdatesChanged, item, show, Qt::QueuedConnection);
    return item;
}

void UpdaterCheckCommand::setCanCheck(bool value) {
    if (value == canCheck_)
        return;
    // Stored before the signal goes out, so a directly connected slot already reads the new value.
    canCheck_ = value;
    emit canCheckForUpdatesChanged(value);
}

void UpdaterCheckCommand::checkForUpdates() {
    QSettings s;
    const std::string feed = s.value(kFeedURLKey).toString().toStdString();
    const std::string key = s.value(kPublicKeyKey).toString().toStdString();
    if (feed.rfind("https://", 0) != 0) {
        QMessageBox::warning(nullptr, tr("Check for Updates"),
                             tr("The update feed must be an https address."));
        return;
    }
    setCanCheck(false);
    // The check waits on the network, so it runs off the GUI thread; a check still waiting when the
    // window closes is aborted with the transport.
    struct Outcome {
        std::optional<Release> release;
        std::string error;
    };
    // The worker gets its own copies of the transport pointer, feed and key and never touches
    // `this`; members are used only in the second callback.
    runOffThread(
        this,
        [transport = transport_, feed, key] {
            Outcome o;
            if (auto body = fetchManifest(*transport, feed, &o.error))
                o.release = verify(*body, key, &o.error);
            return o;
        },
        [this](const Outcome& o) {
            // Raised before any message box, since those block until dismissed and the check
            // itself is already over.
            setCanCheck(true);
            if (!o.release) {
                QMessageBox::warning(nullptr, tr("Check for Updates"), QString::fromStdString(o.error));
            } else if (!isNewer(o.release->version, KestruneSupport::kAppVersion)) {
                QMessageBox::information(nullptr, tr("Check for Updates"), tr("Velmora is up to date."));
            } else {
                QMessageBox box(
                    QMessageBox::Information, tr("Check for Updates"),
                    tr("Velmora %1 is available.").arg(QString::fromStdString(o.release->version)));
                // The version text comes from the manifest; plain text keeps Qt from rendering
                // markup in it.
                box.setTextFormat(Qt::PlainText);
                auto* open = box.addButton(tr("Open Download Page"), QMessageBox::AcceptRole);
                box.addButton(QMessageBox::Close);
                box.exec();
                if (box.clickedButton() == open)
                    QDesktopServices::openUrl(QUrl(QString::fromStdString(o.release->downloadPage)));
            }
        });
}
