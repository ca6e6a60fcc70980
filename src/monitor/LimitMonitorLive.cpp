// The process-wide monitor's wiring: which notifier, which resolver, which client.

#include <boost/asio/awaitable.hpp>

#include "appserver/CodexAppServerClient.h"
#include "appserver/CodexExecutableResolver.h"
#include "monitor/LimitMonitor.h"
#include "monitor/NotificationService.h"
#include "monitor/SystemNotificationService.h"

namespace tallyglass {
namespace {

namespace asio = boost::asio;

// Adapts a CodexAppServerClient to the RateLimitClient interface the monitor works with. The
// overrides are plain functions, not coroutines: each hands back the wrapped client's own
// awaitable without adding a frame of its own.
class AppServerClient final : public RateLimitClient {
public:
    explicit AppServerClient(std::shared_ptr<CodexAppServerClient> client)
        : client_(std::move(client)) {}

    asio::awaitable<void> setRateLimitUpdateHandler(UpdateHandler handler) override {
        return client_->setRateLimitUpdateHandler(std::move(handler));
    }
    asio::awaitable<RateLimitsEnvelope> readRateLimits() override {
        return client_->readRateLimits();
    }
    asio::awaitable<void> stop() override { return client_->stop(); }
    // Goes to stopAndWait, so this is not a passive wait: it asks for the stop as well.
    asio::awaitable<void> waitUntilEnded() override { return client_->stopAndWait(); }

private:
    std::shared_ptr<CodexAppServerClient> client_;
};

std::shared_ptr<UserNotificationManaging> makeSystemNotifier() {
    return std::make_shared<SystemNotificationService>();
}

// A configured override is answered by the fixed service, and then the system service is never
// constructed.
std::shared_ptr<UserNotificationManaging> makeNotifier(const AppConfiguration& configuration) {
    if (configuration.notificationOverride) {
        return std::make_shared<FixedNotificationService>(*configuration.notificationOverride);
    }
    return makeSystemNotifier();
}

}  // namespace

// Clock, history and build identity are not set here, so they take their defaults: the system
// clock, no store, and the current build.
std::shared_ptr<LimitMonitor> LimitMonitor::live(const AppConfiguration& configuration,
                                                 Runtime runtime) {
    Dependencies dependencies;
    dependencies.notifier = makeNotifier(configuration);
    CodexExecutableResolver resolver(configuration.configuredCodexPath,
                                     !configuration.disableCodexFallbacks);
    // The lambda owns the resolver and resolves anew on each call; nothing is cached here. An
    // empty result means no executable was found.
    dependencies.resolver = [resolver = std::move(resolver)]() -> std::optional<std::string> {
        if (auto executable = resolver.resolve()) {
            return executable->path;
        }
        return std::nullopt;
    };
    // Each call builds a new client on the I/O executor, while the monitor itself runs on
    // monitorExecutor.
    dependencies.clientFactory = [ioExecutor = runtime.ioExecutor](const std::string& path,
                                                                   double requestTimeout) {
        return std::make_shared<AppServerClient>(
            CodexAppServerClient::create(ioExecutor, path, requestTimeout));
    };
    dependencies.application = std::move(runtime.application);
    return create(std::move(runtime.monitorExecutor), configuration, std::move(dependencies));
}

}  // namespace tallyglass
