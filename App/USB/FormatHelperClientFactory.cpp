#include "App/USB/FormatHelperClientFactory.h"

#include "App/Shared/QSettingsKeyValueStore.h"

using namespace KestruneCore;

namespace {

// The client refers to its registrar and settings; they live exactly as long as it does.
struct ClientParts {
    SystemdServiceRegistrar registrar{
        SystemdServiceRegistrar::Options{std::string(kFormatHelperIdentifier) + ".socket", {}, {}}};
    QSettingsKeyValueStore defaults;
    FormatHelperClient client{
        FormatHelperClient::Environment{registrar, defaults, KestruneSupport::DebugLog::shared()}};
};

} // namespace

std::shared_ptr<FormatHelperClient> makeFormatHelperClient() {
    auto parts = std::make_shared<ClientParts>();
    return std::shared_ptr<FormatHelperClient>(parts, &parts->client);
}
