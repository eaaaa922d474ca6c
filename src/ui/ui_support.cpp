#include "ui/ui_support.h"

#include "base/event_log.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QShortcut>

#include <cstdio>

namespace pellix {

const char* const RangeErrorText = "Range check error";

namespace {

QString& TitleRef() {
    static QString title = QStringLiteral("Pellix v" PELLIX_VERSION);
    return title;
}

QString& HelpFileRef() {
    static QString file;
    return file;
}

bool NobodyWatches() {
    const QString platform = QGuiApplication::platformName();
    return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal") ||
           qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr;
}

void DefaultMessage(TMsgKind kind, const QString& caption, const QString& text) {
    if (NobodyWatches()) {
        WriteLog(text.toStdString());
        std::fprintf(stderr, "%s: %s\n", caption.toLocal8Bit().constData(), text.toLocal8Bit().constData());
        return;
    }
    QWidget* parent = QApplication::activeModalWidget();
    if (!parent)
        parent = QApplication::activeWindow();
    if (kind == TMsgKind::Error)
        QMessageBox::critical(parent, caption, text);
    else
        QMessageBox::information(parent, caption, text);
}

TMessageSink& SinkRef() {
    static TMessageSink sink;
    return sink;
}

TUrlOpener& OpenerRef() {
    static TUrlOpener opener;
    return opener;
}

void Show(TMsgKind kind, const QString& text) {
    const TMessageSink& sink = SinkRef();
    if (sink)
        sink(kind, UiTitle(), text);
    else
        DefaultMessage(kind, UiTitle(), text);
}

} // namespace

const QString& UiTitle() { return TitleRef(); }
void SetUiTitle(const std::string& title) { TitleRef() = QString::fromStdString(title); }

const QString& UiHelpFile() { return HelpFileRef(); }
void SetUiHelpFile(const std::string& path) { HelpFileRef() = QString::fromStdString(path); }

TMessageSink SetMessageSink(TMessageSink sink) {
    TMessageSink old = std::move(SinkRef());
    SinkRef() = std::move(sink);
    return old;
}

void ShowErrorBox(const QString& text) { Show(TMsgKind::Error, text); }

bool AskQuestion(const std::string& text) {
    if (NobodyWatches())
        return false;
    QWidget* parent = QApplication::activeModalWidget();
    if (!parent)
        parent = QApplication::activeWindow();
    return QMessageBox::question(parent, UiTitle(), QString::fromStdString(text), QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}
void ShowInfoBox(const QString& text) { Show(TMsgKind::Information, text); }

TUrlOpener SetUrlOpener(TUrlOpener opener) {
    TUrlOpener old = std::move(OpenerRef());
    OpenerRef() = std::move(opener);
    return old;
}

bool OpenUrl(const QUrl& url) {
    const TUrlOpener& opener = OpenerRef();
    if (opener)
        return opener(url);
    return QDesktopServices::openUrl(url);
}

QUrl HelpUrl(int context) {
    QUrl url = QUrl::fromLocalFile(QFileInfo(UiHelpFile()).absoluteFilePath());
    url.setFragment(context == 0 ? QStringLiteral("contents") : QString::number(context));
    return url;
}

bool ShowHelp(int context) {
    if (UiHelpFile().isEmpty())
        return false;
    return OpenUrl(HelpUrl(context));
}

void InstallHelpKey(QWidget* window, int context) {
    auto* key = new QShortcut(QKeySequence::HelpContents, window);
    key->setContext(Qt::WindowShortcut);
    QObject::connect(key, &QShortcut::activated, window, [context] { ShowHelp(context); });
}

void SetStarMask(QLineEdit* edit) {
    edit->setEchoMode(QLineEdit::Password);
    edit->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
}

std::string FirstChars(const std::string& utf8, std::size_t n) {
    std::size_t bytes = 0;
    std::size_t chars = 0;
    while (bytes < utf8.size() && chars < n) {
        const auto lead = static_cast<unsigned char>(utf8[bytes]);
        std::size_t len = 1;
        if (lead >= 0xF0)
            len = 4;
        else if (lead >= 0xE0)
            len = 3;
        else if (lead >= 0xC0)
            len = 2;
        // Continuation bytes of a broken sequence count as characters of
        // their own, so malformed input is still cut, never overrun.
        if (bytes + len > utf8.size())
            len = utf8.size() - bytes;
        if (bytes + len > n)
            break;
        bytes += len;
        ++chars;
    }
    return utf8.substr(0, bytes);
}

std::string FirstChars(const QString& text, std::size_t n) { return FirstChars(text.toStdString(), n); }

} // namespace pellix
