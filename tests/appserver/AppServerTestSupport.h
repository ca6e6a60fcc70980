#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace tallyglass::testing {

namespace asio = boost::asio;

// A fresh folder under the system's temporary directory, removed with its contents.
class TemporaryDirectory {
public:
    TemporaryDirectory() {
        auto pattern = (std::filesystem::temp_directory_path() / "tallyglass-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TemporaryDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

inline void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

#ifdef TALLYGLASS_FAKE_APP_SERVER
// The fake app-server started as "<dir>/codex": a symlink to the tool, which reads its script
// from "<dir>/codex.script" at every launch.
class FakeAppServer {
public:
    explicit FakeAppServer(const std::string& script) {
        std::filesystem::create_symlink(TALLYGLASS_FAKE_APP_SERVER, executable());
        setScript(script);
    }
    void setScript(const std::string& script) { writeFile(dir_.path() / "codex.script", script); }
    std::string executable() const { return (dir_.path() / "codex").string(); }
    std::string file(const std::string& name) const { return (dir_.path() / name).string(); }
    // The lines the fake read, when its script starts with "record $RECORD".
    std::vector<std::string> received() const {
        std::vector<std::string> lines;
        std::stringstream text(readFile(file("received.log")));
        for (std::string line; std::getline(text, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    std::string recordCommand() const { return "record " + file("received.log") + "\n"; }

private:
    TemporaryDirectory dir_;
};
#endif

// An io_context on its own thread, as the client's I/O executor.
class IoThread {
public:
    IoThread()
        : guard_(io_.get_executor()), thread_([this] {
              io_.run();
              finished_ = true;
          }) {}
    ~IoThread() {
        guard_.reset();
        // Children that are still being reaped keep the context busy for a moment.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!finished_ && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        io_.stop();
        thread_.join();
    }
    asio::any_io_executor executor() { return io_.get_executor(); }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

// Runs a coroutine on the executor and waits for its outcome (rethrowing its failure).
template <class T>
T runOn(asio::any_io_executor executor, asio::awaitable<T> operation) {
    return asio::co_spawn(executor, std::move(operation), asio::use_future).get();
}

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Whether a process with this pid exists at all (a zombie counts).
inline bool processExists(pid_t pid) {
    return std::filesystem::exists("/proc/" + std::to_string(pid));
}

// Whether a process with this pid runs: exists and is not a zombie (an orphan's zombie waits for
// whoever reaps orphans here).
inline bool processRuns(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) {
        return false;
    }
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

}  // namespace tallyglass::testing
