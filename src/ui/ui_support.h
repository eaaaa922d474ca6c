// What every window of the operator interface shares: the application title
// used as caption, the help page, the message boxes and the opening of URLs.
// Message boxes and URL opening go through replaceable sinks, so that tests
// and windowless runs never wait for a person or start a browser.
#pragma once

#include <QString>
#include <QUrl>

#include <functional>
#include <optional>
#include <string>

class QLineEdit;
class QWidget;

namespace pellix {

// Caption of every window and dialog ("Pellix v1.0.5"). Set once by the main
// window from its host; until then "Pellix v" + this build's version.
const QString& UiTitle();
void SetUiTitle(const std::string& title);

// Path of the HTML help page (empty: none known yet).
const QString& UiHelpFile();
void SetUiHelpFile(const std::string& path);

enum class TMsgKind { Error, Information };

// Receives every message box of the interface. The default shows a standard
// box (error icon / information, one OK button); on the "offscreen" and
// "minimal" platforms, where nobody can see a box, it writes a log line and a
// line on standard error instead.
using TMessageSink = std::function<void(TMsgKind kind, const QString& caption, const QString& text)>;
// An empty sink puts the default back; returns the previous one.
TMessageSink SetMessageSink(TMessageSink sink);
void ShowErrorBox(const QString& text);
// Whether a box reaches somebody: a sink is set, or a desktop shows it (not
// the "offscreen" or "minimal" platform, and a QApplication runs).
bool BoxesAreSeen();
void ShowInfoBox(const QString& text);
inline void ShowErrorBox(const std::string& text) { ShowErrorBox(QString::fromStdString(text)); }
// A question with Yes and No (No is the default); true for Yes. Where nobody
// can see a box (as above) the answer is No.
bool AskQuestion(const std::string& text);

// Opens a URL (help page, web address, mailto:). The default is
// QDesktopServices::openUrl.
using TUrlOpener = std::function<bool(const QUrl& url)>;
TUrlOpener SetUrlOpener(TUrlOpener opener);
bool OpenUrl(const QUrl& url);

// Help contexts: anchors of the help page.
enum THelpContext : int {
    hcAccess = 210,
    hcOffset = 220,
    hcPorts = 230,
    hcCodeTable = 240,
    hcStatus = 260,
    hcHelp = 270,
    hcStartStop = 280,
    hcExit = 290,
};
// Opens the help page at "#contents" (context 0) or at "#<context>".
bool ShowHelp(int context);
// The URL ShowHelp opens.
QUrl HelpUrl(int context);
// F1 in the window opens its help context.
void InstallHelpKey(QWidget* window, int context);

// A password field: every character shown as "*".
void SetStarMask(QLineEdit* edit);

// The text of a range error, shown when a number lies outside what a field
// can take.
extern const char* const RangeErrorText; // "Range check error"

// Passwords are kept in the settings record, and sent by clients, in the
// PC's single-byte code of the code table in use: UiCodeTable(), the host's
// LanguageID (TfmMain keeps it current; 1 until set).
int UiCodeTable();
void SetUiCodeTable(int table);
// Typed text in that code; nothing when a character has no byte there.
std::optional<std::string> TypedToPc(const QString& typed);
// The box for such a password: names the code table.
void ShowNotInCodeTableBox();

} // namespace pellix
