// TfmMain, the window half of the main form: the tray icon with its popup
// menu, the administrator password guard of the protected menu actions, the
// settings menu actions, help, and the close of the program. It never shows a
// window of its own; the server itself is the host's (TMainHost).
#pragma once

#include "ui/main_host.h"

#include <QMenu>
#include <QObject>

#include <functional>
#include <memory>

class QAction;
class QSystemTrayIcon;
class QTimer;

namespace pellix {

class TfmPassword;

// The popup menu: a 25-pixel left margin with a yellow gradient and the
// product name written upwards, item images from the image strip by tag.
// F1 on a highlighted item closes the menu and opens the help at the item's
// help context (its "helpContext" property).
class TPopupMenu : public QMenu {
    Q_OBJECT
public:
    static constexpr int MarginWidth = 25;
    explicit TPopupMenu(QWidget* parent = nullptr);
    // The margin's rectangle in the menu's coordinates.
    QRect MarginRect() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

class TfmMain : public QObject {
    Q_OBJECT
public:
    // Takes the title and help file from the host, builds the menu, shows the
    // tray icon (or, while the desktop offers no tray, the status window) and
    // shows the host's current state.
    explicit TfmMain(TMainHost& host, QObject* parent = nullptr);
    ~TfmMain() override;

    // The host calls this after every start, stop and reset: Start/Stop
    // caption and image, settings items enabled only while stopped, tray
    // icon, status labels, and the grid back to one empty row.
    void ServerStateChanged();

    // The guard of every protected action: while a prompt (or the action it
    // let through) is open, only brings the application to the front.
    // Otherwise asks for the administrator password (no prompt when none is
    // set) and runs action on success; an exception of the action is shown
    // in an error box. PasswordDlg is cleared in any case.
    void RunWithPassword(const std::function<void()>& action);

    // The close of the program: saves the settings, asks for the password
    // unless RemoteClose is set, and on success hides the tray icon and hands
    // over to the host (CloseAccepted). Returns whether the close went ahead.
    bool Close();
    // A stop request with the right password: close without the prompt.
    void RemoteCloseRequest();

    // Menu item handlers.
    void miAccessClick();
    void miOffsetClick();
    void miServerPortsClick();
    void miCodetableClick();
    void miStatusClick();
    void miHelpClick();
    void miStartStopClick();
    void miExitClick();

    // State for the outside and for tests.
    int TrayIconIndex() const { return IconIndex; } // 0 running, 1 stopped, 2 line down
    // The tray icon's tooltip as last set (also without a tray).
    const QString& ToolTip() const { return TipText; }
    // Icon and tooltip from the host's state now; ServerStateChanged and a
    // timer (every LineWatchMs) call it, since a line is lost without a
    // start or stop.
    void RefreshLineState();
    QSystemTrayIcon* Tray() const { return TrayIcon; }
    int BringToFrontCount() const { return FrontCount; }

    bool RemoteClose = false;
    TfmPassword* PasswordDlg = nullptr;

    TPopupMenu* PopupMenu = nullptr;
    QAction* miAccess = nullptr;
    QAction* miOffset = nullptr;
    QAction* miServerPorts = nullptr;
    QAction* miCodetable = nullptr;
    QAction* miStatus = nullptr;
    QAction* miHelp = nullptr;
    QAction* miStartStop = nullptr;
    QAction* miExit = nullptr;

private:
    QAction* AddItem(const char* caption, int tag, int helpContext, void (TfmMain::*handler)());
    void SetTag(QAction* item, int tag);
    void TryTray();
    void CreateTray();
    void SetStandIn(bool on);
    void BringToFront();

    TMainHost& Host;
    std::unique_ptr<TPopupMenu> MenuOwner;
    QSystemTrayIcon* TrayIcon = nullptr;
    QTimer* TrayRetry = nullptr;
    QTimer* LineWatch = nullptr;
    QString TipText;
    bool IconShown = false;
    int TrayTries = 0;
    int IconIndex = 1;
    int FrontCount = 0;
    bool StandIn = false;
};

// How long TfmMain waits for a tray to appear: tries and interval.
constexpr int TrayRetryCount = 40;
constexpr int TrayRetryMs = 3000;
// How often TfmMain looks at the line for its icon and tooltip.
constexpr int LineWatchMs = 1000;

} // namespace pellix
