// The process-wide monitor's wiring: which notifier, which resolver, which client.

#include "app/LiveMonitor.h"

#include <boost/asio/awaitable.hpp>

#include "appserver/CodexAppServerClient.h"
#include "appserver/CodexAppServerError.h"
#include "appserver/CodexExecutableResolver.h"
#include "history/SqliteHistoryStore.h"
#include "monitor/NotificationService.h"
#include "monitor/SystemNotificationService.h"
#include "text/Catalogue.h"

namespace tallyglass {
namespace {

namespace asio = boost::asio;

// The client's failures that the monitor tells apart, in its own terms.
std::optional<RateLimitReadError::Case> readErrorCase(CodexAppServerError::Case which) {
    switch (which) {
        case CodexAppServerError::Case::rpc:
            return RateLimitReadError::Case::refused;
        case CodexAppServerError::Case::usageServiceTimedOut:
            return RateLimitReadError::Case::usageServiceTimedOut;
        // No value means that the monitor has no case of its own for this failure; readRateLimits
        // then passes the original error on.
        default:
            return std::nullopt;
    }
}

// Adapts the app-server client to the interface the monitor works with. Apart from the translated
// read errors, calls are handed straight through.
class AppServerClient final : public RateLimitClient {
public:
    explicit AppServerClient(std::shared_ptr<CodexAppServerClient> client)
        : client_(std::move(client)) {}

    asio::awaitable<void> setRateLimitUpdateHandler(UpdateHandler handler) override {
        return client_->setRateLimitUpdateHandler(std::move(handler));
    }
    asio::awaitable<RateLimitsEnvelope> readRateLimits() override {
        try {
            // Must be awaited inside the try block. Returning the client's awaitable, as the other
            // methods do, would let its errors pass by the handler.
            co_return co_await client_->readRateLimits();
        } catch (const CodexAppServerError& error) {
            if (auto which = readErrorCase(error.which())) {
                throw RateLimitReadError(*which, error.description());
            }
            throw;
        }
    }
    asio::awaitable<void> stop() override { return client_->stop(); }
    asio::awaitable<void> waitUntilEnded() override { return client_->stopAndWait(); }

private:
    std::shared_ptr<CodexAppServerClient> client_;
};

// Takes the shared pointer by value so that the coroutine itself keeps the resolver alive while it
// is suspended.
asio::awaitable<std::optional<std::string>> resolvedPath(
    std::shared_ptr<const CodexExecutableResolver> resolver) {
    auto executable = co_await resolver->resolve();
    if (!executable) {
        // A path the user gave is named with the reason, rather than "not found".
        if (auto configured = resolver->configuredExecutablePath()) {
            throw MonitorError::codexPathUnusable(
                *configured,
                executableFileProblem(*configured)
                    .value_or(Catalogue::worded(Catalogue::marked("it cannot be run"), {})));
        }
        // With no configured path, an empty result rather than an error tells that no executable
        // was found.
        co_return std::nullopt;
    }
    co_return executable->path;
}

std::shared_ptr<UserNotificationManaging> makeSystemNotifier() {
    return std::make_shared<SystemNotificationService>();
}

std::shared_ptr<UserNotificationManaging> makeNotifier(const AppConfiguration& configuration) {
    // A configured override replaces the system service altogether, which is then not created.
    if (configuration.notificationOverride) {
        return std::make_shared<FixedNotificationService>(*configuration.notificationOverride);
    }
    return makeSystemNotifier();
}

}  // namespace

std::shared_ptr<LimitMonitor> makeLiveMonitor(const AppConfiguration& configuration,
                                              LiveMonitorRuntime runtime) {
    LimitMonitor::Dependencies dependencies;
    dependencies.notifier = makeNotifier(configuration);
    // The second argument is the setting turned round: fallbacks are allowed unless the
    // configuration disables them.
    auto resolver = std::make_shared<const CodexExecutableResolver>(
        configuration.configuredCodexPath, !configuration.disableCodexFallbacks);
    // The captured pointer keeps the one resolver alive for as long as the monitor holds this
    // function; each call resolves afresh through it.
    dependencies.resolver = [resolver] { return resolvedPath(resolver); };
    // Each call makes a new client with its own adapter. The executor is copied into the function,
    // since runtime ends with makeLiveMonitor.
    dependencies.clientFactory = [ioExecutor = runtime.ioExecutor](const std::string& path,
                                                                   double requestTimeout) {
        return std::make_shared<AppServerClient>(
            CodexAppServerClient::create(ioExecutor, path, requestTimeout));
    };
    dependencies.application = std::move(runtime.application);
    // Without a history path the dependency keeps its default value, and no store is opened.
    if (auto path = configuration.historyPath(processEnvironment())) {
        dependencies.history = SqliteHistoryStore::openForMonitor(*path);
    }
    // The dependencies must be complete by now, as they are moved into the monitor.
    return LimitMonitor::create(std::move(runtime.monitorExecutor), configuration,
                                std::move(dependencies));
}

}  // namespace tallyglass
