#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "support/Logging.h"

namespace tallyglass::testing {

// Records every log line as "<category> <level>: <message>" while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();

    std::vector<std::string> lines() const;
    bool contains(const std::string& line) const;
    void clear();

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace tallyglass::testing
