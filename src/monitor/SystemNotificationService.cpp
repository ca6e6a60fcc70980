#include "monitor/SystemNotificationService.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tallyglass {
namespace asio = boost::asio;

namespace {

constexpr const char* serverName = "org.freedesktop.Notifications";
constexpr const char* serverPath = "/org/freedesktop/Notifications";
constexpr const char* busName = "org.freedesktop.DBus";
constexpr const char* busPath = "/org/freedesktop/DBus";

DesktopBusError busError(const sdbus::Error& error) {
    return DesktopBusError(error.getName(),
                           error.getMessage().empty() ? error.getName() : error.getMessage());
}

// The caller gets a copy of the worker's failure, so no exception object is shared between the
// threads (libstdc++ counts exception_ptr references in code ThreadSanitizer cannot see).
std::exception_ptr copyForCaller(std::exception_ptr error) {
    if (!error) {
        return error;
    }
    try {
        std::rethrow_exception(error);
    } catch (const NotificationDeliveryError& failure) {
        return std::make_exception_ptr(failure);
    } catch (const DesktopBusError& failure) {
        return std::make_exception_ptr(failure);
    } catch (const SystemError& failure) {
        return std::make_exception_ptr(failure);
    } catch (const Error& failure) {
        return std::make_exception_ptr(failure);
    } catch (...) {
        return error;
    }
}

// Where the worker leaves one operation's outcome for its caller, and the eventfd it then writes
// to. The caller waits for that descriptor with its own executor, so the worker thread never
// enters the caller's io_context: a program may stop and destroy that context with an operation
// in flight, and the caller's suspended frame goes with the context like any other pending wait.
template <typename T>
class Outcome {
public:
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    Outcome() : descriptor_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (descriptor_ < 0) {
            throw SystemError(errno);
        }
    }
    ~Outcome() { ::close(descriptor_); }
    Outcome(const Outcome&) = delete;
    Outcome& operator=(const Outcome&) = delete;

    // A second descriptor of the same eventfd, for the caller's stream_descriptor to own.
    int duplicate() const {
        const int copy = ::fcntl(descriptor_, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
            throw SystemError(errno);
        }
        return copy;
    }

    void settle(std::exception_ptr error, Value value) {
        {
            std::lock_guard lock(mutex_);
            error_ = copyForCaller(error);
            value_ = std::move(value);
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(descriptor_, &one, sizeof one);
    }

    T take() {
        std::lock_guard lock(mutex_);
        // Taken out, so that the failure's last owner is the caller: the worker may release the
        // outcome later, and the exception's count is kept where ThreadSanitizer cannot see it.
        if (auto error = std::exchange(error_, nullptr)) {
            std::rethrow_exception(error);
        }
        if constexpr (!std::is_void_v<T>) {
            return std::move(*value_);
        }
    }

private:
    int descriptor_;
    std::mutex mutex_;
    std::exception_ptr error_;
    std::optional<Value> value_;
};

// Runs operation on the worker and resumes on the awaiting coroutine's executor.
template <typename T>
asio::awaitable<T> onWorker(asio::io_context::executor_type worker, asio::awaitable<T> operation) {
    auto outcome = std::make_shared<Outcome<T>>();
    asio::posix::stream_descriptor ready(co_await asio::this_coro::executor, outcome->duplicate());
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
        [&](auto handler) {
            // Waiting first: the write that ends the wait cannot come before it.
            ready.async_wait(asio::posix::descriptor_base::wait_read, std::move(handler));
            if constexpr (std::is_void_v<T>) {
                asio::co_spawn(worker, std::move(operation),
                               [outcome](std::exception_ptr error) { outcome->settle(error, {}); });
            } else {
                asio::co_spawn(worker, std::move(operation),
                               [outcome](std::exception_ptr error, T value) {
                                   outcome->settle(error, std::move(value));
                               });
            }
        },
        asio::use_awaitable);
    co_return outcome->take();
}

}  // namespace

NotificationDeliveryError::NotificationDeliveryError(Case which)
    : Error("Notifications are not allowed"), which_(which) {}

DesktopBusError::DesktopBusError(std::string name, std::string description)
    : Error(std::move(description)), name_(std::move(name)) {}

// Everything that touches the bus, confined to one thread. sd-bus is driven by hand from that
// thread's io_context (poll data in, readiness and timeouts out), so no other thread ever enters
// sd-bus and no lock is needed. No sdbus message outlives the call that made or received it:
// replies are read into plain values inside sd-bus's callback, which keeps messages from
// outliving a connection that has been dropped.
class SystemNotificationService::Worker {
public:
    Worker() : work_(asio::make_work_guard(io_)) {
        thread_ = std::thread([this] { io_.run(); });
    }

    ~Worker() {
        asio::post(io_, [this] {
            stopping_ = true;
            disconnect(DesktopBusError({}, "The notification service has stopped"));
        });
        work_.reset();
        thread_.join();
    }

    asio::io_context::executor_type executor() { return io_.get_executor(); }

    asio::awaitable<NotificationPermissionState> permission() {
        try {
            // GCC 12 miscompiles a co_await inside an if condition: await into locals.
            const std::string name = serverName;
            const bool owned =
                co_await call<bool>(Peer::bus, busName, "NameHasOwner",
                                    [&](sdbus::MethodCall& message) { message << name; });
            if (owned) {
                co_return NotificationPermissionState::authorized;
            }
            // Activatable counts: Notify starts the server. Asking the bus starts nothing.
            const auto names =
                co_await call<std::vector<std::string>>(Peer::bus, busName, "ListActivatableNames");
            co_return std::find(names.begin(), names.end(), name) != names.end()
                ? NotificationPermissionState::authorized
                : NotificationPermissionState::unknown;
        } catch (const Error&) {
            co_return NotificationPermissionState::unknown;
        }
    }

    asio::awaitable<void> post(Notice notice) {
        co_await requireDelivery();
        co_await deliver(std::move(notice));
    }

    asio::awaitable<void> withdraw(std::vector<std::string> prefixes) {
        std::vector<std::uint32_t> ids;
        for (auto it = serverIds_.begin(); it != serverIds_.end();) {
            const bool stale = std::any_of(prefixes.begin(), prefixes.end(),
                                           [&](const auto& p) { return it->first.starts_with(p); });
            if (stale) {
                ids.push_back(it->second);
                it = serverIds_.erase(it);
            } else {
                ++it;
            }
        }
        for (const auto id : ids) {
            try {
                co_await call<std::monostate>(Peer::server, serverName, "CloseNotification",
                                              [id](sdbus::MethodCall& message) { message << id; });
            } catch (const Error&) {
                // Closed already by the user or the server (which answers with an error then).
            }
        }
    }

private:
    enum class Peer { bus, server };
    using ArgumentWriter = std::function<void(sdbus::MethodCall&)>;
    // Settles one call: with its reply (read it now), or with a failure and no reply.
    using Settle = std::function<void(sdbus::MethodReply*, std::exception_ptr)>;

    asio::awaitable<void> requireDelivery() {
        const auto state = co_await permission();
        if (!allowsDelivery(state)) {
            throw NotificationDeliveryError();
        }
    }

    asio::awaitable<void> deliver(Notice notification) {
        const auto known = serverIds_.find(notification.identifier);
        const std::uint32_t replaces = known == serverIds_.end() ? 0 : known->second;
        const auto id = co_await call<std::uint32_t>(
            Peer::server, serverName, "Notify", [&](sdbus::MethodCall& message) {
                std::map<std::string, sdbus::Variant> hints;
                // Daemons read the urgency only as a BYTE.
                const std::uint8_t urgency =
                    notification.urgency == Notice::Urgency::critical ? 2 : 1;
                hints.emplace("urgency", sdbus::Variant(urgency));
                if (notification.sound) {
                    hints.emplace("sound-name", sdbus::Variant(std::string("message-new-instant")));
                }
                hints.emplace("desktop-entry", sdbus::Variant(std::string("tallyglass")));
                message << std::string("Tallyglass") << replaces << std::string("tallyglass")
                        << notification.title << notification.body << std::vector<std::string>()
                        << hints << std::int32_t{-1};  // -1: the server's own expiry
            });
        serverIds_[notification.identifier] = id;
    }

    // One method call; completes with the reply's single value read as Result (none for
    // std::monostate).
    template <typename Result>
    asio::awaitable<Result> call(Peer peer, const char* interface, const char* method,
                                 ArgumentWriter writeArguments = {}) {
        return asio::async_initiate<const asio::use_awaitable_t<>,
                                    void(std::exception_ptr, Result)>(
            [this, peer, interface, method,
             writeArguments = std::move(writeArguments)](auto handler) {
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                start(peer, interface, method, writeArguments,
                      [this, shared](sdbus::MethodReply* reply, std::exception_ptr error) {
                          Result result{};
                          // std::monostate: a method without a reply value.
                          if constexpr (!std::is_same_v<Result, std::monostate>) {
                              if (!error) {
                                  try {
                                      *reply >> result;
                                  } catch (const sdbus::Error& readError) {
                                      error = std::make_exception_ptr(busError(readError));
                                  }
                              }
                          }
                          // Resume outside sd-bus's dispatch.
                          asio::post(io_, [shared, error, result = std::move(result)]() mutable {
                              (*shared)(error, std::move(result));
                          });
                      });
            },
            asio::use_awaitable);
    }

    void start(Peer peer, const char* interface, const char* method,
               const ArgumentWriter& writeArguments, Settle settle) {
        const auto key = nextCall_++;
        pending_.emplace(key, std::move(settle));
        try {
            connect();
            auto& proxy = peer == Peer::bus ? *busProxy_ : *serverProxy_;
            auto message = proxy.createMethodCall(interface, method);
            if (writeArguments) {
                writeArguments(message);
            }
            proxy.callMethod(
                message, [this, key](sdbus::MethodReply& reply, const sdbus::Error* error) {
                    settleCall(key, error ? nullptr : &reply,
                               error ? std::make_exception_ptr(busError(*error)) : nullptr);
                });
        } catch (const sdbus::Error& error) {
            settleCall(key, nullptr, std::make_exception_ptr(busError(error)));
        } catch (const DesktopBusError&) {
            settleCall(key, nullptr, std::current_exception());
        }
        pump();
    }

    void settleCall(std::uint64_t key, sdbus::MethodReply* reply, std::exception_ptr error) {
        const auto found = pending_.find(key);
        if (found == pending_.end()) {
            return;
        }
        auto settle = std::move(found->second);
        pending_.erase(found);
        settle(reply, error);
    }

    // sd-bus finds the session bus through DBUS_SESSION_BUS_ADDRESS or XDG_RUNTIME_DIR and, unlike
    // libdbus, never autolaunches one; without either it throws.
    void connect() {
        if (connection_) {
            return;
        }
        if (stopping_) {
            throw DesktopBusError({}, "The notification service has stopped");
        }
        try {
            auto connection = sdbus::createSessionBusConnection();
            auto busProxy = sdbus::createProxy(*connection, busName, busPath);
            auto serverProxy = sdbus::createProxy(*connection, serverName, serverPath);
            descriptor_.assign(connection->getEventLoopPollData().fd);
            connection_ = std::move(connection);
            busProxy_ = std::move(busProxy);
            serverProxy_ = std::move(serverProxy);
        } catch (const sdbus::Error& error) {
            throw busError(error);
        } catch (const boost::system::system_error& error) {
            throw DesktopBusError({}, error.code().message());
        }
    }

    // Fails every call in flight with reason; the next call connects afresh.
    void disconnect(const DesktopBusError& reason) {
        ++armed_;
        if (descriptor_.is_open()) {
            descriptor_.release();  // the connection owns the descriptor
        }
        timer_.cancel();
        auto failed = std::exchange(pending_, {});
        serverProxy_.reset();
        busProxy_.reset();
        connection_.reset();
        for (auto& [key, settle] : failed) {
            settle(nullptr, std::make_exception_ptr(reason));
        }
    }

    // Lets sd-bus do all the work it can, then waits for what it asks for next.
    void pump() {
        if (!connection_) {
            return;
        }
        try {
            while (connection_->processPendingRequest()) {
            }
            arm(connection_->getEventLoopPollData());
        } catch (const sdbus::Error& error) {
            disconnect(busError(error));
        }
    }

    // The reactor is edge-triggered; that is safe here because pump() has just drained the
    // socket on this same thread, so any later input is a new edge.
    void arm(const sdbus::IConnection::PollData& data) {
        const auto generation = ++armed_;
        boost::system::error_code ignored;
        descriptor_.cancel(ignored);
        timer_.cancel();
        const auto resume = [this, generation](const boost::system::error_code&) {
            if (generation == armed_) {
                pump();
            }
        };
        if (data.events & POLLIN) {
            descriptor_.async_wait(asio::posix::descriptor_base::wait_read, resume);
        }
        if (data.events & POLLOUT) {
            descriptor_.async_wait(asio::posix::descriptor_base::wait_write, resume);
        }
        if (const auto timeout = data.getRelativeTimeout()) {
            timer_.expires_after(*timeout);
            timer_.async_wait(resume);
        }
    }

    // Declared first: the io objects below and the handlers in pending_ need it to outlive them.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::posix::stream_descriptor descriptor_{io_};
    asio::steady_timer timer_{io_};
    std::uint64_t armed_ = 0;
    bool stopping_ = false;
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IProxy> busProxy_;
    std::unique_ptr<sdbus::IProxy> serverProxy_;
    std::uint64_t nextCall_ = 0;
    std::unordered_map<std::uint64_t, Settle> pending_;
    // Request identifier -> the id the server gave its notification, so a repost replaces it.
    std::unordered_map<std::string, std::uint32_t> serverIds_;
    std::thread thread_;
};

SystemNotificationService::SystemNotificationService() = default;

SystemNotificationService::~SystemNotificationService() = default;

// sd-bus's own rule: DBUS_SESSION_BUS_ADDRESS, else XDG_RUNTIME_DIR/bus, else no session bus.
// Without either, nothing is started or loaded to learn that (a headless run in cron or over
// ssh asks this once and ends).
bool SystemNotificationService::sessionBusNamed() {
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
            return true;
        }
    }
    return false;
}

SystemNotificationService::Worker& SystemNotificationService::worker() {
    std::call_once(workerStarted_, [this] { worker_ = std::make_unique<Worker>(); });
    return *worker_;
}

asio::awaitable<NotificationPermissionState> SystemNotificationService::authorizationStatus() {
    if (!sessionBusNamed()) {
        co_return NotificationPermissionState::unknown;
    }
    try {
        auto& worker = this->worker();
        co_return co_await onWorker(worker.executor(), worker.permission());
    } catch (const Error&) {
        // Only the hand-over can fail (no descriptor left for it); the read itself never does.
        co_return NotificationPermissionState::unknown;
    }
}

asio::awaitable<NotificationPermissionState> SystemNotificationService::requestAuthorization() {
    co_return co_await authorizationStatus();
}

// The wrappers touch no member after their co_await: a service destroyed meanwhile wakes its
// callers with a failure.
asio::awaitable<void> SystemNotificationService::post(Notice notice) {
    if (!sessionBusNamed()) {
        throw NotificationDeliveryError();  // the permission is unknown
    }
    auto& worker = this->worker();
    co_await onWorker(worker.executor(), worker.post(std::move(notice)));
}

asio::awaitable<void> SystemNotificationService::withdraw(std::vector<std::string> prefixes) {
    if (!sessionBusNamed()) {
        co_return;  // nothing was posted
    }
    try {
        auto& worker = this->worker();
        co_await onWorker(worker.executor(), worker.withdraw(std::move(prefixes)));
    } catch (const Error&) {
        // Only the hand-over can fail; the notices then stay, as they would without a server.
    }
}

}  // namespace tallyglass
