#pragma once

#include <functional>
#include <memory>

#include <QString>
#include <QUrl>

#include "update/FeedUpdaterController.h"

class QDialog;
class QLabel;
class QPushButton;

namespace tallyglass {

// The text as the update window shows it: a word of 48 characters or more (which cannot wrap)
// and a text of more than 1000 characters end in an ellipsis.
QString elideForUpdateWindow(const QString& text);

// The update window: the message, "Open Release Page" when there is a page, and "Close". Created
// on first use, so a program that never shows it holds no window.
class UpdateAlertDialog final : public UpdateAlert {
public:
    using UrlOpener = std::function<bool(const QUrl&)>;

    // openUrl defaults to QDesktopServices::openUrl.
    explicit UpdateAlertDialog(UrlOpener openUrl = {});
    ~UpdateAlertDialog() override;

    void show(const UpdateAlertContent& content, std::function<void()> closed) override;
    void bringToFront() override;

    // The window, once shown (tests).
    QDialog* window() const { return dialog_.get(); }

private:
    void build();

    UrlOpener openUrl_;
    std::unique_ptr<QDialog> dialog_;
    QLabel* icon_ = nullptr;
    QLabel* message_ = nullptr;
    QPushButton* openPage_ = nullptr;
    QUrl releasePage_;
    std::function<void()> closed_;
};

}  // namespace tallyglass
