#include "update/FeedFetcherProgram.h"

#include <unistd.h>

#include <QProcess>
#include <QTimer>

#include "support/RunningProgram.h"
#include "support/Text.h"
#include "text/Catalogue.h"

namespace tallyglass {
namespace {

using Catalogue::marked;
using Catalogue::worded;

class ProgramFeedFetcher final : public FeedFetcher {
public:
    ProgramFeedFetcher(FeedFetcherRequest request, FeedFetcherProgram program)
        : request_(std::move(request)), program_(std::move(program)) {
        if (program_.path.empty()) {
            program_.path = runningProgramFolder() + kFeedFetcherProgramName;
        }
        deadline_.setSingleShot(true);
        QObject::connect(&deadline_, &QTimer::timeout, &context_, [this] {
            const auto seconds =
                std::chrono::duration_cast<std::chrono::duration<double>>(program_.deadline);
            complete(FeedFetchResult::failure(
                worded(marked("The update fetcher did not finish within {seconds} seconds"),
                       {{"seconds", QString::number(seconds.count()).toStdString()}})));
        });
    }

    ~ProgramFeedFetcher() override {
        done_ = nullptr;
        end();
    }

    void fetch(std::function<void(FeedFetchResult)> done) override {
        end();
        done_ = std::move(done);
        output_.clear();
        process_ = new QProcess(&context_);
        process_->setProgram(QString::fromStdString(program_.path));
        process_->setArguments({request_.address.toString(QUrl::FullyEncoded),
                                QString::fromLatin1(request_.userAgent)});
        // Its warnings (Qt's TLS backend, say) land where the tray program's own go.
        process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_->setStandardInputFile(QProcess::nullDevice());
        // Descriptors the tray program holds without close-on-exec (a Codex child's pipe ends,
        // say) must not live on in the fetcher: that child would not see its end close.
        process_->setChildProcessModifier([] { ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC); });
        QObject::connect(process_, &QProcess::readyReadStandardOutput, &context_,
                         [this] { readAvailable(); });
        QObject::connect(process_, &QProcess::finished, &context_,
                         [this](int status, QProcess::ExitStatus how) { finished(status, how); });
        QObject::connect(
            process_, &QProcess::errorOccurred, &context_, [this](QProcess::ProcessError error) {
                if (error == QProcess::FailedToStart) {
                    // TRANSLATORS: {reason} is Qt's, in English.
                    complete(FeedFetchResult::failure(
                        worded(marked("Could not start the update fetcher {path}: {reason}"),
                               {{"path", program_.path},
                                {"reason", process_->errorString().toStdString()}})));
                }
            });
        deadline_.start(program_.deadline);
        process_->start();
    }

private:
    void readAvailable() {
        if (!process_) {
            return;
        }
        output_.append(process_->readAllStandardOutput());
        if (output_.size() > program_.maximumOutput) {
            complete(FeedFetchResult::failure(worded(
                // TRANSLATORS: {size} is "1 MiB" or "5000 bytes".
                marked("The update fetcher wrote more than {size}"),
                {{"size", byteSizeText(static_cast<std::uint64_t>(program_.maximumOutput))}})));
        }
    }

    void finished(int status, QProcess::ExitStatus how) {
        readAvailable();
        if (!process_) {
            return;
        }
        if (how == QProcess::NormalExit && status == kFeedFetchedStatus) {
            complete({std::exchange(output_, {}), std::nullopt});
        } else if (how == QProcess::NormalExit && status == kFeedFetchFailedStatus &&
                   !output_.isEmpty()) {
            // The reason in English, a NUL, and in the user's language.
            const qsizetype split = output_.indexOf('\0');
            if (split < 0) {
                complete({{}, output_.toStdString()});
            } else {
                complete(
                    {{}, output_.left(split).toStdString(), output_.mid(split + 1).toStdString()});
            }
        } else if (how == QProcess::NormalExit) {
            complete(FeedFetchResult::failure(
                worded(marked("The update fetcher failed (exit status {status})"),
                       {{"status", std::to_string(status)}})));
        } else {
            complete(FeedFetchResult::failure(
                worded(marked("The update fetcher ended abnormally"), {})));
        }
    }

    // Reports result later on this thread (never inside fetch, which may fail at once).
    void complete(FeedFetchResult result) {
        end();
        output_.clear();
        if (auto done = std::exchange(done_, nullptr)) {
            QTimer::singleShot(0, &context_, [done = std::move(done), result = std::move(result)] {
                done(result);
            });
        }
    }

    // Stops the program, if it runs, and waits for it: no fetch leaves a process behind.
    void end() {
        deadline_.stop();
        if (QProcess* process = std::exchange(process_, nullptr)) {
            process->disconnect(&context_);
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
            process->deleteLater();  // its own signal may be on the stack
        }
    }

    FeedFetcherRequest request_;
    FeedFetcherProgram program_;
    QObject context_;  // owns the process; the context of the deadline and of posted results
    QTimer deadline_;
    QProcess* process_ = nullptr;  // only while a fetch runs
    QByteArray output_;
    std::function<void(FeedFetchResult)> done_;
};

}  // namespace

QByteArray updateUserAgent(const BuildIdentity& running) {
    return QByteArray::fromStdString("Tallyglass/" + running.version + " (build " + running.build +
                                     ")");
}

std::unique_ptr<FeedFetcher> programFeedFetcher(FeedFetcherRequest request,
                                                FeedFetcherProgram program) {
    return std::make_unique<ProgramFeedFetcher>(std::move(request), std::move(program));
}

}  // namespace tallyglass
