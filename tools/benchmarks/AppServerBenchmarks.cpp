// Costs of the app-server connection. tools/benchmarks/appserver_ratios.py runs these and checks
// the ratios the design asks for (steady read against a raw pipe round trip; linear stderr and
// stdout handling).

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "appserver/AppServerMessages.h"
#include "appserver/AppServerResponse.h"
#include "appserver/ChildProcess.h"
#include "appserver/CodexAppServerClient.h"
#include "support/Logging.h"

namespace asio = boost::asio;
using tallyglass::ChildProcess;
using tallyglass::CodexAppServerClient;

namespace {

// One I/O thread with the program's own concurrency hint: one thread runs the context.
class IoThread {
public:
    IoThread() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~IoThread() {
        guard_.reset();
        thread_.join();
    }
    asio::any_io_executor executor() { return io_.get_executor(); }

private:
    asio::io_context io_{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

template <class T>
T runOn(asio::any_io_executor executor, asio::awaitable<T> operation) {
    return asio::co_spawn(executor, std::move(operation), asio::use_future).get();
}

// The fake app-server started through a symlink next to its script.
class Fake {
public:
    explicit Fake(const std::string& script) {
        auto pattern =
            (std::filesystem::temp_directory_path() / "tallyglass-bench-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
        std::filesystem::create_symlink(TALLYGLASS_FAKE_APP_SERVER, dir_ / "codex");
        std::ofstream(dir_ / "codex.script") << script;
    }
    ~Fake() { std::filesystem::remove_all(dir_); }
    std::string executable() const { return (dir_ / "codex").string(); }
    std::string script() const { return (dir_ / "codex.script").string(); }

private:
    std::filesystem::path dir_;
};

struct Quiet {
    Quiet() { tallyglass::setLogSinks({}); }
};
const Quiet quiet;

// The fake's response to one read, without its line feed.
std::string fakeResponseLine() {
    Fake fake("echo\n");
    ChildProcess::Options options;
    options.executable = TALLYGLASS_FAKE_APP_SERVER;
    options.arguments = {"--script", fake.script()};
    auto child = ChildProcess::spawn(options);
    auto input = child.takeInput();
    auto output = child.takeOutput();
    if (::write(input.get(), "{}\n", 3) != 3) {
        std::abort();
    }
    std::string text;
    char buffer[4096];
    while (text.find('\n') == std::string::npos) {
        ssize_t n = ::read(output.get(), buffer, sizeof buffer);
        if (n <= 0) {
            std::abort();
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    input.reset();
    child.wait();
    return text.substr(0, text.find('\n'));
}

asio::awaitable<void> readMany(std::shared_ptr<CodexAppServerClient> client, int count) {
    for (int i = 0; i < count; ++i) {
        benchmark::DoNotOptimize(co_await client->readRateLimits());
    }
}

constexpr int batch = 64;

// CPU time of this process (all its threads, not the child's), in user space and in the kernel.
struct CpuTime {
    double user = 0;
    double system = 0;

    static CpuTime now() {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        auto seconds = [](const timeval& time) {
            return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
        };
        return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
    }
};

void reportPerRead(benchmark::State& state, const CpuTime& before) {
    const auto after = CpuTime::now();
    const double reads = static_cast<double>(state.iterations() * batch);
    state.SetItemsProcessed(state.iterations() * batch);
    state.counters["read_us"] =
        benchmark::Counter(reads / 1e6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["user_us"] = (after.user - before.user) * 1e6 / reads;
    state.counters["system_us"] = (after.system - before.system) * 1e6 / reads;
    state.counters["cpu_us"] =
        (after.user - before.user + after.system - before.system) * 1e6 / reads;
}

// One read through a running child, batch reads per iteration, awaited by a coroutine on the
// client's own I/O thread (state.range(0) == 0) or on another one, as the monitor does (1): the
// second adds two thread wake-ups per read.
void BM_SteadyRead(benchmark::State& state) {
    Fake fake("serve\n");
    IoThread io;
    std::optional<IoThread> otherThread;
    if (state.range(0) == 1) {
        otherThread.emplace();
    }
    IoThread& caller = otherThread ? *otherThread : io;
    auto client = CodexAppServerClient::create(io.executor(), fake.executable());
    runOn(caller.executor(), readMany(client, 1));
    const auto cpuBefore = CpuTime::now();
    for (auto _ : state) {
        runOn(caller.executor(), readMany(client, batch));
    }
    reportPerRead(state, cpuBefore);
    runOn(caller.executor(), client->stop());
}
BENCHMARK(BM_SteadyRead)
    ->ArgName("otherThread")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The floor: the same request and response bytes over blocking pipes, with no JSON and no event
// loop on our side, to a child that answers every line with the canned response (echo) or to
// the same fake app-server as above (serve), which parses each request and builds its response.
void BM_RawPipeRoundTrip(benchmark::State& state, const char* peer) {
    Fake fake(std::string(peer) + "\n");
    ChildProcess::Options options;
    options.executable = TALLYGLASS_FAKE_APP_SERVER;
    options.arguments = {"--script", fake.script()};
    options.error = ChildProcess::Stream::inherit;
    auto child = ChildProcess::spawn(options);
    auto input = child.takeInput();
    auto output = child.takeOutput();
    const std::string request =
        tallyglass::encodeLine(tallyglass::EmptyParamsRequest{"account/rateLimits/read", 2});
    std::string pending;
    char buffer[65536];
    auto roundTrip = [&] {
        if (::write(input.get(), request.data(), request.size()) !=
            static_cast<ssize_t>(request.size())) {
            std::abort();
        }
        for (;;) {
            if (auto feed = pending.find('\n'); feed != std::string::npos) {
                pending.erase(0, feed + 1);
                return;
            }
            ssize_t n = ::read(output.get(), buffer, sizeof buffer);
            if (n <= 0) {
                std::abort();
            }
            pending.append(buffer, static_cast<std::size_t>(n));
        }
    };
    roundTrip();
    const auto cpuBefore = CpuTime::now();
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            roundTrip();
        }
    }
    reportPerRead(state, cpuBefore);
    input.reset();
    child.wait();
}
BENCHMARK_CAPTURE(BM_RawPipeRoundTrip, echo, "echo")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RawPipeRoundTrip, serve, "serve")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Spawn, handshake and one read of a fresh client; stop() does not wait for the reaping.
void BM_ColdRead(benchmark::State& state) {
    Fake fake("serve\n");
    IoThread io;
    for (auto _ : state) {
        auto client = CodexAppServerClient::create(io.executor(), fake.executable());
        benchmark::DoNotOptimize(runOn(io.executor(), client->readRateLimits()));
        runOn(io.executor(), client->stop());
    }
}
BENCHMARK(BM_ColdRead)->UseRealTime()->Unit(benchmark::kMillisecond);

// Reads whose response line is padded to N bytes, or which N bytes of stderr precede, through a
// running child: the whole client path, pipe to decoded envelope.
void BM_LargeOutput(benchmark::State& state, const char* option) {
    const auto bytes = state.range(0);
    Fake fake("serve " + std::string(option) + "=" + std::to_string(bytes) + "\n");
    IoThread io;
    auto client = CodexAppServerClient::create(io.executor(), fake.executable(), 600);
    runOn(io.executor(), client->start());
    for (auto _ : state) {
        runOn(io.executor(), readMany(client, 1));
    }
    state.SetBytesProcessed(state.iterations() * bytes);
    runOn(io.executor(), client->stop());
}
// The long line at the line cap (the pad leaves room for the envelope around it) and at an eighth
// of it.
constexpr std::int64_t padAtTheCap = static_cast<std::int64_t>(tallyglass::maxLineBytes) - 4096;
BENCHMARK_CAPTURE(BM_LargeOutput, stdoutLine, "pad")
    ->Arg(padAtTheCap / 8)
    ->Arg(padAtTheCap)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LargeOutput, stderr, "stderr")
    ->Arg(8 << 20)
    ->Arg(64 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The CPU part of one read as the client does it: encode the request, take the response line
// through the client's line reader (parse and classify), decode its result.
void BM_ReadMessages(benchmark::State& state) {
    const std::string response = fakeResponseLine() + "\n";
    tallyglass::LineReader reader;
    for (auto _ : state) {
        auto request =
            tallyglass::encodeLine(tallyglass::EmptyParamsRequest{"account/rateLimits/read", 2});
        benchmark::DoNotOptimize(tallyglass::extractRequestId(request));
        reader.append(response, [](tallyglass::ClassifiedLine classified) {
            benchmark::DoNotOptimize(
                tallyglass::resultOf(tallyglass::json::decode<
                                     tallyglass::AppServerResponse<tallyglass::RateLimitsEnvelope>>(
                    classified.message->value())));
        });
    }
}
BENCHMARK(BM_ReadMessages);

// The same two paths in process, in 64 KiB chunks from one buffer as the client's reader takes
// them from the pipe: the client's line reader, which parses and classifies the one long line as
// it arrives, and the stderr tail. With coldCaches, 64 MiB (twice the host's L3) are written
// before each line, outside the timing, so that a short line does not find the parser's working
// memory and the last line's storage still in the cache, as the cap's line cannot.
void readLongLines(benchmark::State& state, bool coldCaches) {
    constexpr std::size_t chunkBytes = 65536;
    const auto bytes = static_cast<std::size_t>(state.range(0));
    const std::string head = R"({"id":2,"result":{},"pad":")";
    const std::string tail = "\"}\n";
    std::string chunk;
    chunk.reserve(chunkBytes);
    std::vector<char> evict(coldCaches ? 64 << 20 : 0);
    char fill = 0;
    tallyglass::LineReader reader;
    for (auto _ : state) {
        if (coldCaches) {
            state.PauseTiming();
            std::memset(evict.data(), ++fill, evict.size());
            benchmark::ClobberMemory();
            state.ResumeTiming();
        }
        std::size_t lines = 0;
        auto onLine = [&](tallyglass::ClassifiedLine classified) {
            benchmark::DoNotOptimize(classified);
            ++lines;
        };
        chunk.assign(head);
        for (std::size_t padded = 0; padded < bytes;) {
            const auto take = std::min(bytes - padded, chunkBytes - chunk.size());
            chunk.append(take, 'x');
            padded += take;
            if (chunk.size() == chunkBytes) {
                reader.append(chunk, onLine);
                chunk.clear();
            }
        }
        chunk.append(tail);
        reader.append(chunk, onLine);
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
void BM_LineReader(benchmark::State& state) {
    readLongLines(state, false);
}
BENCHMARK(BM_LineReader)->Arg(padAtTheCap / 8)->Arg(padAtTheCap)->Unit(benchmark::kMillisecond);
void BM_LineReaderColdCaches(benchmark::State& state) {
    readLongLines(state, true);
}
BENCHMARK(BM_LineReaderColdCaches)
    ->Arg(padAtTheCap / 8)
    ->Arg(padAtTheCap)
    ->Unit(benchmark::kMillisecond);

void BM_StderrTail(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    std::string chunk(65536, 'e');
    for (auto _ : state) {
        tallyglass::StderrTail tail;
        for (std::size_t offset = 0; offset < bytes; offset += chunk.size()) {
            tail.append(chunk);
        }
        benchmark::DoNotOptimize(tail.size());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_StderrTail)->Arg(8 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
