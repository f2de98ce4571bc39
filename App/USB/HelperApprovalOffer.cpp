/*
 * Decides at launch whether to put the approval sheet in front of the user: one background call
 * queries the client, and its callback either ends the matter at once or opens the sheet after a
 * delay.
 */
#include "App/USB/HelperApprovalOffer.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include "App/USB/BackgroundCall.h"
#include "App/USB/HelperApprovalSheet.h"

using namespace KestruneCore;

void offerFormatHelperApprovalOnce(QWidget& window, std::shared_ptr<FormatHelperClient> client,
                                   std::shared_ptr<KestruneSupport::KeyValueStore> defaults,
                                   std::function<void(HelperApprovalSheet*)> settled) {
    static constexpr const char* kDidOffer = "didOfferFormatHelperApprovalOnLaunch";
    const bool didOffer = defaults->boolean(kDidOffer).value_or(false);
    using Status = FormatHelperClient::HelperStatus;
    runInBackground<Status>(
        &window,
        [client, didOffer] {
            // Runs on every launch, also after the offer was made; enabled is then just a filler
            // value, as the callback looks at didOffer first.
            client->refreshIfBinaryChanged();
            return didOffer ? Status::enabled() : client->currentStatus();
        },
        [&window, client, defaults, didOffer, settled](CallOutcome<Status> outcome) {
            const auto finish = [&](HelperApprovalSheet* sheet) {
                if (settled)
                    settled(sheet);
            };
            if (didOffer)
                return finish(nullptr);
            if (outcome.value && outcome.value->kind == Status::Case::enabled) {
                defaults->setBool(kDidOffer, true);
                return finish(nullptr);
            }
            // Reached also when the call gave no value. The flag is set only as the sheet opens,
            // so a window destroyed during the delay leaves the offer for the next launch.
            QTimer::singleShot(600, &window, [&window, client, defaults, settled] {
                defaults->setBool(kDidOffer, true);
                auto* sheet = new HelperApprovalSheet(client, {}, &window);
                sheet->setAttribute(Qt::WA_DeleteOnClose);
                sheet->open();
                if (settled)
                    settled(sheet);
            });
        });
}
