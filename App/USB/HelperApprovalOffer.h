#pragma once

#include <functional>
#include <memory>

#include "KestruneCore/Services/USB/Client/FormatHelperClient.h"
#include "KestruneSupport/KeyValueStore.h"

class QWidget;
class HelperApprovalSheet;

// The launch steps of the format helper: the check of the installed helper's hash, then, once
// per installation ("didOfferFormatHelperApprovalOnLaunch"), the approval sheet 0.6 s later
// when the helper is not enabled. Both calls run off the GUI thread. `settled` runs on the GUI
// thread with the sheet shown, or nullptr when none was.
void offerFormatHelperApprovalOnce(QWidget& window, std::shared_ptr<KestruneCore::FormatHelperClient> client,
                                   std::shared_ptr<KestruneSupport::KeyValueStore> defaults,
                                   std::function<void(HelperApprovalSheet*)> settled = {});
