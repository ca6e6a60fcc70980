#include "update/UpdateAlertDialog.h"

#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "support/Logging.h"

namespace tallyglass {

UpdateAlertDialog::UpdateAlertDialog(UrlOpener openUrl)
    : openUrl_(openUrl ? std::move(openUrl) : UrlOpener([](const QUrl& url) {
          return QDesktopServices::openUrl(url);
      })) {}

UpdateAlertDialog::~UpdateAlertDialog() {
    closed_ = nullptr;
    if (dialog_) {
        dialog_->disconnect();
    }
}

void UpdateAlertDialog::build() {
    dialog_ = std::make_unique<QDialog>();
    dialog_->setObjectName("updateDialog");
    dialog_->setWindowTitle("Tallyglass");
    dialog_->setWindowFlag(Qt::WindowContextHelpButtonHint, false);

    message_ = new QLabel(dialog_.get());
    message_->setObjectName("updateMessageValue");
    message_->setWordWrap(true);
    message_->setTextFormat(Qt::PlainText);  // feed texts are never markup
    message_->setMinimumWidth(320);

    auto* buttons = new QDialogButtonBox(dialog_.get());
    openPage_ = buttons->addButton("Open Release Page", QDialogButtonBox::AcceptRole);
    openPage_->setObjectName("openReleasePageButton");
    QPushButton* close = buttons->addButton("Close", QDialogButtonBox::RejectRole);
    close->setObjectName("closeButton");

    auto* layout = new QVBoxLayout(dialog_.get());
    layout->addWidget(message_);
    layout->addWidget(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    QObject::connect(openPage_, &QPushButton::clicked, dialog_.get(), [this] {
        if (!openUrl_(releasePage_)) {
            logger("Updates")->error("Could not open the release page {}",
                                     releasePage_.toString().toStdString());
        }
        dialog_->accept();
    });
    QObject::connect(close, &QPushButton::clicked, dialog_.get(), [this] { dialog_->reject(); });
    QObject::connect(dialog_.get(), &QDialog::finished, dialog_.get(), [this] {
        if (auto closed = std::exchange(closed_, nullptr)) {
            closed();
        }
    });
}

void UpdateAlertDialog::show(const UpdateAlertContent& content, std::function<void()> closed) {
    if (!dialog_) {
        build();
    }
    closed_ = std::move(closed);
    message_->setText(QString::fromStdString(content.message));
    releasePage_ =
        content.releasePage ? QUrl(QString::fromStdString(*content.releasePage)) : QUrl();
    openPage_->setVisible(content.releasePage.has_value());
    openPage_->setDefault(content.releasePage.has_value());
    dialog_->show();
}

void UpdateAlertDialog::bringToFront() {
    if (!dialog_ || !dialog_->isVisible()) {
        return;
    }
    dialog_->setWindowState(dialog_->windowState() & ~Qt::WindowMinimized);
    dialog_->raise();
    dialog_->activateWindow();
}

}  // namespace tallyglass
