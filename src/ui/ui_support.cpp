#include "ui/ui_support.h"

#include "base/code_tables.h"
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

bool BoxesAreSeen() { return SinkRef() ? true : !NobodyWatches(); }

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

namespace {

int& CodeTableRef() {
    static int table = 1;
    return table;
}

} // namespace

int UiCodeTable() { return CodeTableRef(); }
void SetUiCodeTable(int table) { CodeTableRef() = table; }

std::optional<std::string> TypedToPc(const QString& typed) { return Utf8ToPc(typed.toStdString(), UiCodeTable()); }

void ShowNotInCodeTableBox() {
    ShowErrorBox(QStringLiteral("The password has a character that code table %1 does not hold!")
                     .arg(QString::fromStdString(CodeTableName(UiCodeTable()))));
}

} // namespace pellix
