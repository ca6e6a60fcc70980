// A scriptable stand-in for `codex app-server`, for tests and benchmarks.
//
// The script is the file named by `--script PATH`, else the file at argv[0] + ".script" (tests
// start it through a symlink next to its script), else the single command `serve`. One command
// per line; blank lines and lines starting with '#' are skipped. TEXT arguments take the escapes
// \n \r \t \\ \xHH (any byte) and the substitutions $ID (id of the last request read), $1...$9 (id
// of the n-th request read), $ENVELOPE (a fixed rate-limit payload).
//
//   record PATH            append every line read from now on to PATH
//   expect METHOD          read messages until one with this method (ids of requests are kept)
//   expect-reply           read messages until one with an id and no method (our answer to a
//                          request of the server)
//   reply JSON             {"id":$ID,"result":JSON}
//   reply-error CODE TEXT  {"id":$ID,"error":{"code":CODE,"message":TEXT}}
//   send TEXT              TEXT and a line feed, in one write
//   send-split TEXT        the same in three writes, 30 ms apart
//   send-huge BYTES TEXT   TEXT with $PAD replaced by BYTES 'x' characters, and a line feed
//   send-repeat COUNT TEXT TEXT COUNT times over, and a line feed
//   flood TEXT             TEXT, then 'x' without end and without a line feed
//   stderr TEXT            TEXT to standard error
//   stderr-flood BYTES     BYTES bytes to standard error: byte i is '0' + i % 10
//   sleep MS
//   close-stdout | close-stdin
//   shrink-stdin           make the stdin pipe as small as the kernel allows (one page)
//   ignore-sigterm
//   grandchild PATH        start a child of our own that sleeps until killed (SIGTERM ignored
//                          when ignore-sigterm came first) and write its pid into PATH
//   dump PATH              {"argv","cwd","env","fds","sigpipeDefault"} as JSON into PATH
//   exit STATUS
//   exit-keep-stdout STATUS   exit, leaving a grandchild that holds stdout open for two seconds
//   kill-self SIGNAL
//   serve [pad=N] [stderr=N]  answer initialize and account/rateLimits/read until end of input;
//                          each read response carries a "pad" member of N bytes, and is preceded
//                          by N bytes on standard error
//   echo                   answer every line with the read response of id 1, unparsed
//   hang                   sleep until killed
// At the end of the script: read input until it ends, then exit 0.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

const char* const envelope =
    R"({"rateLimits":{"limitId":"codex","limitName":null,"primary":{"usedPercent":12.5,)"
    R"("windowDurationMins":300,"resetsAt":1767225600},"secondary":{"usedPercent":37.5,)"
    R"("windowDurationMins":10080,"resetsAt":1767830400},"credits":{"hasCredits":false,)"
    R"("unlimited":false,"balance":"0"},"planType":"plus","rateLimitReachedType":null},)"
    R"("rateLimitsByLimitId":{"codex":{"limitId":"codex","limitName":null,"primary":)"
    R"({"usedPercent":12.5,"windowDurationMins":300,"resetsAt":1767225600},"secondary":)"
    R"({"usedPercent":37.5,"windowDurationMins":10080,"resetsAt":1767830400},"credits":null,)"
    R"("planType":"plus","rateLimitReachedType":null}},"rateLimitResetCredits":{"availableCount":1,)"
    R"("credits":[{"id":"rc_1","resetType":"weekly","status":"available","grantedAt":1767000000,)"
    R"("expiresAt":1767900000,"title":"Weekly reset","description":"One banked reset"}]}})";

int outFd = STDOUT_FILENO;

void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::_Exit(3);  // the reader is gone
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void writeAllv(int fd, iovec* parts, int count) {
    while (count > 0) {
        ssize_t n = ::writev(fd, parts, count);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::_Exit(3);
        }
        auto done = static_cast<std::size_t>(n);
        while (count > 0 && done >= parts->iov_len) {
            done -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + done;
            parts->iov_len -= done;
        }
    }
}

void writeAll(int fd, const std::string& text) {
    writeAll(fd, text.data(), text.size());
}

// Lines from standard input.
class Input {
public:
    void record(const std::string& path) {
        recordFd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }

    std::optional<std::string> line() {
        for (;;) {
            auto feed = buffer_.find('\n');
            if (feed != std::string::npos) {
                std::string line = buffer_.substr(0, feed);
                buffer_.erase(0, feed + 1);
                if (recordFd_ >= 0) {
                    writeAll(recordFd_, line + "\n");
                }
                return line;
            }
            char chunk[65536];
            ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    std::string buffer_;
    int recordFd_ = -1;
};

struct Message {
    std::string method;
    std::optional<long long> id;
};

Message parseMessage(const std::string& line) {
    Message message;
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_object()) {
        if (auto it = value.find("method"); it != value.end() && it->is_string()) {
            message.method = it->get<std::string>();
        }
        if (auto it = value.find("id"); it != value.end() && it->is_number_integer()) {
            message.id = it->get<long long>();
        }
    }
    return message;
}

class Script {
public:
    void run(const std::vector<std::string>& lines) {
        for (const auto& raw : lines) {
            if (raw.empty() || raw.front() == '#') {
                continue;
            }
            auto space = raw.find(' ');
            std::string command = raw.substr(0, space);
            std::string argument = space == std::string::npos ? "" : raw.substr(space + 1);
            execute(command, argument);
        }
        drain();
    }

private:
    void execute(const std::string& command, const std::string& argument) {
        if (command == "record") {
            input_.record(argument);
        } else if (command == "expect") {
            expect(argument);
        } else if (command == "expect-reply") {
            expectReply();
        } else if (command == "reply") {
            sendLine("{\"id\":" + lastId() + ",\"result\":" + expand(argument) + "}");
        } else if (command == "reply-error") {
            auto space = argument.find(' ');
            nlohmann::json message = expand(argument.substr(space + 1));
            sendLine("{\"id\":" + lastId() + ",\"error\":{\"code\":" + argument.substr(0, space) +
                     ",\"message\":" + message.dump() + "}}");
        } else if (command == "send") {
            sendLine(expand(argument));
        } else if (command == "send-split") {
            std::string text = expand(argument) + "\n";
            std::size_t third = text.size() / 3;
            writeAll(outFd, text.substr(0, third));
            pauseMs(30);
            writeAll(outFd, text.substr(third, third));
            pauseMs(30);
            writeAll(outFd, text.substr(2 * third));
        } else if (command == "send-huge") {
            auto space = argument.find(' ');
            std::size_t bytes = std::stoull(argument.substr(0, space));
            std::string text = expand(argument.substr(space + 1));
            auto pad = text.find("$PAD");
            if (pad != std::string::npos) {
                text.replace(pad, 4, std::string(bytes, 'x'));
            }
            sendLine(text);
        } else if (command == "send-repeat") {
            auto space = argument.find(' ');
            const auto count = std::stoull(argument.substr(0, space));
            const std::string text = expand(argument.substr(space + 1));
            std::string line;
            line.reserve(count * text.size());
            for (std::size_t i = 0; i < count; ++i) {
                line += text;
            }
            sendLine(line);
        } else if (command == "flood") {
            writeAll(outFd, expand(argument));
            const std::string chunk(65536, 'x');
            for (;;) {
                writeAll(outFd, chunk);  // ends the program once the reader has gone
            }
        } else if (command == "stderr") {
            writeAll(STDERR_FILENO, expand(argument));
        } else if (command == "stderr-flood") {
            std::size_t bytes = std::stoull(argument);
            std::string chunk(65536, '\0');
            std::size_t written = 0;
            while (written < bytes) {
                std::size_t n = std::min(chunk.size(), bytes - written);
                for (std::size_t i = 0; i < n; ++i) {
                    chunk[i] = static_cast<char>('0' + (written + i) % 10);
                }
                writeAll(STDERR_FILENO, chunk.data(), n);
                written += n;
            }
        } else if (command == "sleep") {
            pauseMs(std::stoi(argument));
        } else if (command == "close-stdout") {
            ::close(STDOUT_FILENO);
            outFd = -1;
        } else if (command == "close-stdin") {
            ::close(STDIN_FILENO);
        } else if (command == "shrink-stdin") {
            ::fcntl(STDIN_FILENO, F_SETPIPE_SZ, 4096);
        } else if (command == "ignore-sigterm") {
            ::signal(SIGTERM, SIG_IGN);
        } else if (command == "grandchild") {
            pid_t pid = ::fork();
            if (pid == 0) {
                for (;;) {
                    ::pause();
                }
            }
            std::string temporary = argument + ".partial";
            std::ofstream(temporary) << pid;
            std::rename(temporary.c_str(), argument.c_str());
        } else if (command == "dump") {
            dump(argument);
        } else if (command == "exit") {
            std::_Exit(std::stoi(argument));
        } else if (command == "exit-keep-stdout") {
            if (::fork() == 0) {
                ::close(STDIN_FILENO);
                ::close(STDERR_FILENO);
                pauseMs(2000);
                std::_Exit(0);
            }
            std::_Exit(std::stoi(argument));
        } else if (command == "kill-self") {
            int number = std::stoi(argument);
            ::signal(number, SIG_DFL);
            ::raise(number);
        } else if (command == "serve") {
            serve(argument);
        } else if (command == "echo") {
            echo();
        } else if (command == "hang") {
            for (;;) {
                ::pause();
            }
        } else {
            writeAll(STDERR_FILENO, "fake app-server: unknown command " + command + "\n");
            std::_Exit(64);
        }
    }

    void expect(const std::string& method) {
        for (;;) {
            auto line = input_.line();
            if (!line) {
                std::_Exit(0);
            }
            auto message = parseMessage(*line);
            if (message.id) {
                ids_.push_back(*message.id);
            }
            if (message.method == method) {
                return;
            }
        }
    }

    void expectReply() {
        for (;;) {
            auto line = input_.line();
            if (!line) {
                std::_Exit(0);
            }
            auto message = parseMessage(*line);
            if (message.id && message.method.empty()) {
                return;
            }
        }
    }

    void serve(const std::string& options) {
        std::size_t pad = 0;
        std::size_t errorBytes = 0;
        std::istringstream words(options);
        for (std::string word; words >> word;) {
            if (word.rfind("pad=", 0) == 0) {
                pad = std::stoull(word.substr(4));
            } else if (word.rfind("stderr=", 0) == 0) {
                errorBytes = std::stoull(word.substr(7));
            }
        }
        // Built once: a padded response costs the fake one write per read, not copies of it.
        const std::string readSuffix =
            std::string(",\"result\":") + envelope +
            (pad > 0 ? ",\"pad\":\"" + std::string(pad, 'x') + "\"" : "") + "}\n";
        const std::string errorText(errorBytes, 'e');
        for (;;) {
            auto line = input_.line();
            if (!line) {
                std::_Exit(0);
            }
            auto message = parseMessage(*line);
            if (!message.id) {
                continue;
            }
            std::string id = std::to_string(*message.id);
            if (message.method == "initialize") {
                sendLine("{\"id\":" + id + ",\"result\":{\"userAgent\":\"fake\"}}");
            } else if (message.method == "account/rateLimits/read") {
                writeAll(STDERR_FILENO, errorText);
                if (outFd >= 0) {
                    std::string head = "{\"id\":" + id;
                    iovec parts[2] = {{head.data(), head.size()},
                                      {const_cast<char*>(readSuffix.data()), readSuffix.size()}};
                    writeAllv(outFd, parts, 2);
                }
            } else {
                sendLine("{\"id\":" + id +
                         ",\"error\":{\"code\":-32601,\"message\":\"unknown method\"}}");
            }
        }
    }

    void echo() {
        const std::string response = std::string("{\"id\":1,\"result\":") + envelope + "}\n";
        while (input_.line()) {
            writeAll(outFd, response);
        }
        std::_Exit(0);
    }

    void drain() {
        while (input_.line()) {
        }
        std::_Exit(0);
    }

    void dump(const std::string& path) {
        nlohmann::json state;
        state["argv"] = arguments;
        char cwd[PATH_MAX];
        state["cwd"] = ::getcwd(cwd, sizeof cwd) ? cwd : "";
        state["env"] = nlohmann::json::object();
        for (char** entry = environ; *entry != nullptr; ++entry) {
            std::string text(*entry);
            auto equals = text.find('=');
            state["env"][text.substr(0, equals)] = text.substr(equals + 1);
        }
        std::vector<int> fds;
        if (DIR* directory = ::opendir("/proc/self/fd")) {
            int own = ::dirfd(directory);
            while (dirent* entry = ::readdir(directory)) {
                if (entry->d_name[0] == '.') {
                    continue;
                }
                int fd = std::atoi(entry->d_name);
                if (fd != own) {
                    fds.push_back(fd);
                }
            }
            ::closedir(directory);
        }
        std::sort(fds.begin(), fds.end());
        state["fds"] = fds;
        struct sigaction action {};
        ::sigaction(SIGPIPE, nullptr, &action);
        state["sigpipeDefault"] = action.sa_handler == SIG_DFL;
        std::string temporary = path + ".partial";
        std::ofstream(temporary) << state.dump();
        std::rename(temporary.c_str(), path.c_str());
    }

    void sendLine(const std::string& text) {
        if (outFd < 0) {
            return;
        }
        std::string line = text;
        line.push_back('\n');
        writeAll(outFd, line);
    }

    std::string lastId() const { return ids_.empty() ? "0" : std::to_string(ids_.back()); }

    std::string expand(const std::string& text) const {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            char c = text[i];
            if (c == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
                out.push_back(static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
                i += 3;
            } else if (c == '\\' && i + 1 < text.size()) {
                char next = text[++i];
                out.push_back(next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : next);
            } else if (c == '$' && text.compare(i, 3, "$ID") == 0) {
                out += lastId();
                i += 2;
            } else if (c == '$' && text.compare(i, 9, "$ENVELOPE") == 0) {
                out += envelope;
                i += 8;
            } else if (c == '$' && i + 1 < text.size() && text[i + 1] >= '1' &&
                       text[i + 1] <= '9') {
                std::size_t index = static_cast<std::size_t>(text[i + 1] - '1');
                out += index < ids_.size() ? std::to_string(ids_[index]) : "0";
                ++i;
            } else {
                out.push_back(c);
            }
        }
        return out;
    }

    static void pauseMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

public:
    std::vector<std::string> arguments;

private:
    Input input_;
    std::vector<long long> ids_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string scriptPath;
    if (argc >= 3 && std::strcmp(argv[1], "--script") == 0) {
        scriptPath = argv[2];
    } else {
        scriptPath = std::string(argv[0]) + ".script";
    }
    std::vector<std::string> lines;
    if (std::ifstream file(scriptPath); file) {
        for (std::string line; std::getline(file, line);) {
            lines.push_back(line);
        }
    } else {
        lines.push_back("serve");
    }
    Script script;
    script.arguments.assign(argv, argv + argc);
    script.run(lines);
}
