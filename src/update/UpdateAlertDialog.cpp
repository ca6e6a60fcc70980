/*
 * Presents the result of an update check in one window, built by the first show() and refilled by
 * later ones. show() stores the caller's callback, shortens the text, and sets the icon, the page
 * and the buttons. Both buttons and the window's own close control end in QDialog::finished, where
 * the stored callback is taken out and called once.
 */
#include "update/UpdateAlertDialog.h"

#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

#include "support/Logging.h"
#include "text/Catalogue.h"

namespace tallyglass {

QString elideForUpdateWindow(const QString& text) {
    // A word cannot wrap: a feed's 10,000-digit version would widen the window past the screen.
    constexpr std::size_t kLongestWord = 48;
    // Counts what is shown, not what is read, so the dropped tail of a long word uses up none of
    // it. A text of exactly 1000 characters stays whole; a longer one gets the ellipsis as
    // character 1001.
    constexpr std::size_t kMostCharacters = 1000;
    constexpr char32_t kEllipsis = U'\u2026';
    // Works on whole code points, so a cut cannot split a UTF-16 surrogate pair.
    const std::u32string characters = text.toStdU32String();
    std::u32string shown;
    std::size_t word = 0;
    for (const char32_t c : characters) {
        if (shown.size() >= kMostCharacters) {
            shown += kEllipsis;
            break;
        }
        // A word of 60 letters yields 47 letters and an ellipsis; letters 49 to 60 are dropped.
        // The next space resets the count, so the text after it is shown again.
        word = QChar::isSpace(c) ? 0 : word + 1;
        if (word < kLongestWord) {
            shown += c;
        } else if (word == kLongestWord) {
            shown += kEllipsis;
        }
    }
    return QString::fromStdU32String(shown);
}

UpdateAlertDialog::UpdateAlertDialog(UrlOpener openUrl)
    : openUrl_(openUrl ? std::move(openUrl) : UrlOpener([](const QUrl& url) {
          return QDesktopServices::openUrl(url);
      })) {}

UpdateAlertDialog::~UpdateAlertDialog() {
    // Neither the caller's callback nor the finished slot, which uses this object, may run while
    // the window is being destroyed.
    closed_ = nullptr;
    if (dialog_) {
        dialog_->disconnect();
    }
}

// Runs once, since dialog_ stays set afterwards. The labels and buttons are children of the
// dialog, so the raw pointers to them are valid as long as dialog_ is.
void UpdateAlertDialog::build() {
    dialog_ = std::make_unique<QDialog>();
    dialog_->setObjectName("updateDialog");
    dialog_->setWindowTitle("Tallyglass");
    dialog_->setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    // The tray program has no other window: closing this one must not end it.
    dialog_->setAttribute(Qt::WA_QuitOnClose, false);

    icon_ = new QLabel(dialog_.get());
    icon_->setAlignment(Qt::AlignTop);
    message_ = new QLabel(dialog_.get());
    message_->setObjectName("updateMessageValue");
    message_->setWordWrap(true);
    message_->setTextFormat(Qt::PlainText);  // feed and error texts are never markup
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    message_->setMinimumWidth(420);
    auto* row = new QHBoxLayout;
    row->setSpacing(16);
    row->addWidget(icon_);
    row->addWidget(message_, 1);

    auto* buttons = new QDialogButtonBox(dialog_.get());
    openPage_ = buttons->addButton(QString::fromStdString(Catalogue::tr("Open Release Page")),
                                   QDialogButtonBox::AcceptRole);
    openPage_->setObjectName("openReleasePageButton");
    QPushButton* close = buttons->addButton(QString::fromStdString(Catalogue::tr("Close")),
                                            QDialogButtonBox::RejectRole);
    close->setObjectName("closeButton");

    auto* layout = new QVBoxLayout(dialog_.get());
    layout->setSpacing(16);
    layout->addLayout(row);
    layout->addWidget(buttons);
    // Ties the window to the layout's size hint: it follows the length of the message, and the
    // user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    // Reads releasePage_ at the time of the click, so this one connection serves later contents
    // too. A page that fails to open is logged, and the window closes all the same.
    QObject::connect(openPage_, &QPushButton::clicked, dialog_.get(), [this] {
        if (!openUrl_(releasePage_)) {
            logger("Updates")->error("Could not open the release page {}",
                                     releasePage_.toString().toStdString());
        }
        dialog_->accept();
    });
    QObject::connect(close, &QPushButton::clicked, dialog_.get(), [this] { dialog_->reject(); });
    QObject::connect(dialog_.get(), &QDialog::finished, dialog_.get(), [this] {
        // Emptied before the call, so that a callback which calls show() again can store a new one
        // without losing it.
        if (auto closed = std::exchange(closed_, nullptr)) {
            closed();
        }
    });
}

void UpdateAlertDialog::show(const UpdateAlertContent& content, std::function<void()> closed) {
    if (!dialog_) {
        build();
    }
    // A callback still waiting from an earlier show() is replaced without being called.
    closed_ = std::move(closed);
    message_->setText(elideForUpdateWindow(QString::fromStdString(content.message)));
    // Within the screen it opens on, however long the text.
    if (const QScreen* screen = dialog_->screen()) {
        // Two thirds of the screen's usable width, but never below the minimum: 1920 pixels give
        // 1280, while 600 would give 400 and so stay at 420.
        message_->setMaximumWidth(
            std::max(message_->minimumWidth(), screen->availableGeometry().width() * 2 / 3));
    }
    const auto icon = dialog_->style()->standardIcon(
        content.failed ? QStyle::SP_MessageBoxWarning : QStyle::SP_MessageBoxInformation);
    const int size = dialog_->style()->pixelMetric(QStyle::PM_MessageBoxIconSize);
    icon_->setPixmap(icon.pixmap(QSize(size, size), dialog_->devicePixelRatioF()));
    releasePage_ =
        content.releasePage ? QUrl(QString::fromStdString(*content.releasePage)) : QUrl();
    // Set both ways each time, because the window is reused: a message without a page must not
    // keep the button of the one before.
    openPage_->setVisible(content.releasePage.has_value());
    openPage_->setDefault(content.releasePage.has_value());
    dialog_->adjustSize();
    dialog_->show();
}

void UpdateAlertDialog::bringToFront() {
    // Does nothing before the first show() or after the window has been closed, so it cannot bring
    // back an old message.
    if (!dialog_ || !dialog_->isVisible()) {
        return;
    }
    // Clears just the minimized flag, which raise() does not undo, and leaves other states such as
    // maximized in place.
    dialog_->setWindowState(dialog_->windowState() & ~Qt::WindowMinimized);
    dialog_->raise();
    dialog_->activateWindow();
}

}  // namespace tallyglass
