#include "ui/main_window.h"

#include "base/event_log.h"
#include "base/settings_record.h"
#include "ui/password_dialog.h"
#include "ui/settings_dialogs.h"
#include "ui/status_window.h"
#include "ui/ui_images.h"
#include "ui/ui_support.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <QSystemTrayIcon>
#include <QTimer>

#include <exception>

namespace pellix {

// ---------------------------------------------------------------- TPopupMenu

TPopupMenu::TPopupMenu(QWidget* parent) : QMenu(parent) {
    setObjectName(QStringLiteral("PopupMenu"));
    setSeparatorsCollapsible(false);
    setContentsMargins(MarginWidth, 0, 0, 0);
}

QRect TPopupMenu::MarginRect() const {
    QStyleOption opt;
    opt.initFrom(this);
    const int fw = style()->pixelMetric(QStyle::PM_MenuPanelWidth, &opt, this);
    return QRect(fw, fw, MarginWidth, height() - 2 * fw);
}

void TPopupMenu::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::HelpContents)) {
        if (QAction* item = activeAction()) {
            if (const int context = item->property("helpContext").toInt()) {
                event->accept();
                close();
                ShowHelp(context);
                return;
            }
        }
    }
    QMenu::keyPressEvent(event);
}

void TPopupMenu::paintEvent(QPaintEvent* event) {
    QMenu::paintEvent(event);
    const QRect margin = MarginRect();
    if (!event->rect().intersects(margin))
        return;
    QPainter p(this);
    p.setClipRect(margin);
    QLinearGradient fill(margin.topLeft(), margin.bottomLeft());
    fill.setColorAt(0, QColor(255, 255, 0));
    fill.setColorAt(1, QColor(255 / 4, 255 / 4, 0));
    p.fillRect(margin, fill);

    QFont f(QStringLiteral("Arial"), 15);
    f.setBold(true);
    p.setFont(f);
    p.setPen(Qt::white);
    p.setRenderHint(QPainter::TextAntialiasing);
    // Upwards from 5 pixels above the bottom, the top of the letters at the
    // margin's left edge.
    p.translate(margin.left(), margin.bottom() + 1 - 5);
    p.rotate(-90);
    p.drawText(QRect(0, 0, 1000, MarginWidth), Qt::AlignLeft | Qt::AlignTop, QStringLiteral("Pellix"));
}

// ------------------------------------------------------------------- TfmMain

TfmMain::TfmMain(TMainHost& host, QObject* parent) : QObject(parent), Host(host) {
    SetUiTitle(Host.ApplicationTitle());
    SetUiHelpFile(Host.HelpFile());
    QApplication::setQuitOnLastWindowClosed(false);

    MenuOwner = std::make_unique<TPopupMenu>();
    PopupMenu = MenuOwner.get();
    miAccess = AddItem("&Access", 1, hcAccess, &TfmMain::miAccessClick);
    miOffset = AddItem("&Offset", 2, hcOffset, &TfmMain::miOffsetClick);
    miServerPorts = AddItem("Server &Ports", 3, hcPorts, &TfmMain::miServerPortsClick);
    miCodetable = AddItem("&Code table", 4, hcCodeTable, &TfmMain::miCodetableClick);
    PopupMenu->addSeparator();
    miStatus = AddItem("S&tatus", 5, hcStatus, &TfmMain::miStatusClick);
    miHelp = AddItem("&Help", 6, hcHelp, &TfmMain::miHelpClick);
    PopupMenu->addSeparator();
    miStartStop = AddItem("&Start", 7, hcStartStop, &TfmMain::miStartStopClick);
    miExit = AddItem("E&xit", 9, hcExit, &TfmMain::miExitClick);
    miAccess->setObjectName(QStringLiteral("miAccess"));
    miOffset->setObjectName(QStringLiteral("miOffset"));
    miServerPorts->setObjectName(QStringLiteral("miServerPorts"));
    miCodetable->setObjectName(QStringLiteral("miCodetable"));
    miStatus->setObjectName(QStringLiteral("miStatus"));
    miHelp->setObjectName(QStringLiteral("miHelp"));
    miStartStop->setObjectName(QStringLiteral("miStartStop"));
    miExit->setObjectName(QStringLiteral("miExit"));

    TfmPellixStatus* status = GetStatusForm();
    status->SetTitle(UiTitle());
    status->SetHost(&Host);

    LineWatch = new QTimer(this);
    LineWatch->setInterval(LineWatchMs);
    connect(LineWatch, &QTimer::timeout, this, &TfmMain::RefreshLineState);
    LineWatch->start();
    TrayRetry = new QTimer(this);
    TrayRetry->setInterval(TrayRetryMs);
    connect(TrayRetry, &QTimer::timeout, this, &TfmMain::TryTray);
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        CreateTray();
    } else {
        // No tray (yet): the status window stands in as the program's window
        // while we look for a tray now and then.
        SetStandIn(true);
        TrayRetry->start();
    }
    ServerStateChanged();
}

TfmMain::~TfmMain() {
    if (TfmPellixStatus* status = StatusFormIfAny())
        status->SetHost(nullptr);
    if (TrayIcon)
        TrayIcon->hide();
    if (StandIn)
        SetStandIn(false);
}

QAction* TfmMain::AddItem(const char* caption, int tag, int helpContext, void (TfmMain::*handler)()) {
    QAction* item = PopupMenu->addAction(QString::fromLatin1(caption));
    item->setProperty("helpContext", helpContext);
    item->setIconVisibleInMenu(true);
    SetTag(item, tag);
    connect(item, &QAction::triggered, this, [this, handler] { (this->*handler)(); });
    return item;
}

void TfmMain::SetTag(QAction* item, int tag) {
    item->setData(tag);
    item->setIcon(tag >= 1 && tag <= PopupImageCount ? QIcon(PopupImage(tag - 1)) : QIcon());
}

void TfmMain::CreateTray() {
    if (TrayIcon)
        return;
    TrayIcon = new QSystemTrayIcon(this);
    TrayIcon->setIcon(TrayIconImage(IconIndex));
    TrayIcon->setToolTip(TipText.isEmpty() ? UiTitle() : TipText);
    TrayIcon->setContextMenu(PopupMenu);
    connect(TrayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick)
            miStatusClick();
    });
    TrayIcon->show();
}

void TfmMain::TryTray() {
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        TrayRetry->stop();
        CreateTray();
        SetStandIn(false);
        return;
    }
    if (++TrayTries >= TrayRetryCount)
        TrayRetry->stop(); // the status window stays the program's window
}

void TfmMain::SetStandIn(bool on) {
    StandIn = on;
    TfmPellixStatus* status = GetStatusForm();
    status->SetMinimizeOnClose(on);
    status->setWindowIcon(TrayIconImage(IconIndex));
    if (on) {
        // The menu is reached by a right click into the window.
        status->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(status, &QWidget::customContextMenuRequested, this,
                [this, status](const QPoint& pos) { PopupMenu->popup(status->mapToGlobal(pos)); });
        miStatusClick();
    } else {
        status->setContextMenuPolicy(Qt::DefaultContextMenu);
        disconnect(status, &QWidget::customContextMenuRequested, this, nullptr);
    }
}

void TfmMain::ServerStateChanged() {
    const bool running = Host.Running();
    SetUiCodeTable(Host.LanguageID());
    miStartStop->setText(running ? QStringLiteral("&Stop") : QStringLiteral("&Start"));
    SetTag(miStartStop, running ? 8 : 7);
    for (QAction* item : {miAccess, miServerPorts, miCodetable, miOffset})
        item->setEnabled(!running);
    RefreshLineState();

    TfmPellixStatus* status = GetStatusForm();
    status->lblSettings->setText(QString::fromStdString(Host.SettingsLabel()));
    status->lblLanguage->setText(QString::fromStdString(Host.LanguageLabel()));
    status->sgECRs->SetRowCount(2);
}

void TfmMain::RefreshLineState() {
    const int index = !Host.Running() ? TrayIconStopped : Host.LineView().Down ? TrayIconLineDown : TrayIconRunning;
    if (index != IconIndex || !IconShown) {
        IconIndex = index;
        IconShown = true;
        if (TrayIcon)
            TrayIcon->setIcon(TrayIconImage(IconIndex));
        if (StandIn)
            GetStatusForm()->setWindowIcon(TrayIconImage(IconIndex));
    }
    const QString tip = TrayToolTip(Host);
    if (tip != TipText) {
        TipText = tip;
        if (TrayIcon)
            TrayIcon->setToolTip(TipText);
    }
}

void TfmMain::BringToFront() {
    ++FrontCount;
    QWidget* w = QApplication::activeModalWidget();
    if (!w)
        w = PasswordDlg;
    if (w) {
        w->raise();
        w->activateWindow();
    }
}

void TfmMain::RunWithPassword(const std::function<void()>& action) {
    if (PasswordDlg) {
        BringToFront();
        return;
    }
    TfmPassword prompt;
    PasswordDlg = &prompt;
    try {
        if (prompt.Ask(Host.Settings().ServerPassword) == QDialog::Accepted)
            action();
    } catch (const std::exception& e) {
        PasswordDlg = nullptr;
        ShowErrorBox(QString::fromStdString(e.what()));
    } catch (...) {
        PasswordDlg = nullptr;
        ShowErrorBox(QStringLiteral("Unknown error"));
    }
    PasswordDlg = nullptr;
}

bool TfmMain::Close() {
    Host.SaveSettings();
    if (!RemoteClose) {
        TfmPassword prompt;
        if (prompt.Ask(Host.Settings().ServerPassword) != QDialog::Accepted)
            return false;
    }
    TrayRetry->stop();
    if (TrayIcon)
        TrayIcon->hide();
    GetStatusForm()->hide();
    Host.CloseAccepted();
    return true;
}

void TfmMain::RemoteCloseRequest() {
    RemoteClose = true;
    Close();
}

void TfmMain::miAccessClick() {
    RunWithPassword([this] {
        TfmAccess dlg(Host);
        if (dlg.Execute() == QDialog::Accepted) {
            const bool changed = Host.Settings().ServerPassword != dlg.NewPassword();
            Host.SetServerPassword(dlg.NewPassword());
            Host.SaveSettings();
            // What the operator applied, never the passwords themselves.
            std::string sets;
            for (int s : dlg.AppliedSets())
                sets += (sets.empty() ? "" : ", ") + std::to_string(s);
            WriteLog(std::string("Access: administrator password ") +
                     (changed ? (Host.Settings().ServerPassword.empty() ? "removed" : "changed") : "unchanged") +
                     (sets.empty() ? std::string() : "; SET password applied to set " + sets) + ".");
        }
    });
}

void TfmMain::miOffsetClick() {
    RunWithPassword([this] {
        TfmOffset dlg;
        const std::int32_t old = Host.Settings().NextDocNo.load();
        std::int32_t number = old;
        dlg.Execute(number);
        if (number != old)
            Host.SetNextDocNo(number);
        Host.SaveSettings();
    });
}

void TfmMain::miServerPortsClick() {
    RunWithPassword([this] {
        TfmPorts dlg;
        std::uint16_t speed = Host.Settings().ComSpeed;
        std::uint16_t ipPort = Host.Settings().IPPort;
        const std::string oldPort = Host.PortName();
        std::string port = oldPort;
        dlg.Execute(speed, ipPort, port);
        Host.SetLinePorts(speed, ipPort);
        if (port != oldPort)
            Host.SetPortName(port);
        Host.SaveSettings();
    });
}

void TfmMain::miCodetableClick() {
    RunWithPassword([this] {
        TfmLangSel dlg;
        int id = Host.LanguageID();
        if (dlg.Execute(id) == QDialog::Accepted) {
            Host.SetLanguageID(id);
            SetUiCodeTable(id);
            GetStatusForm()->lblLanguage->setText(QString::fromStdString(Host.LanguageLabel()));
            Host.WriteOptions();
        }
    });
}

void TfmMain::miStatusClick() {
    TfmPellixStatus* status = GetStatusForm();
    if (status->isMinimized())
        status->showNormal();
    else
        status->show();
    status->raise();
    status->activateWindow();
}

void TfmMain::miHelpClick() { ShowHelp(0); }

void TfmMain::miStartStopClick() {
    // A settings dialog (or its password prompt) is open: it edits the
    // settings that a start would hand to the line, so it is brought to the
    // front instead.
    if (!Host.Running() && PasswordDlg) {
        BringToFront();
        return;
    }
    if (!Host.Running()) {
        try {
            Host.StartServer();
            WriteLog("Server started from the tray menu (" + Host.SettingsLabel() + ").");
        } catch (const std::exception& e) {
            WriteLog(std::string("Start from the tray menu failed: ") + e.what());
            ShowErrorBox(QString::fromStdString(e.what()));
        } catch (...) {
            WriteLog("Start from the tray menu failed: unknown error");
            ShowErrorBox(QStringLiteral("Unknown error"));
        }
    } else {
        RunWithPassword([this] {
            Host.StopServer();
            WriteLog("Server stopped from the tray menu.");
        });
    }
    ServerStateChanged();
}

void TfmMain::miExitClick() { Close(); }

} // namespace pellix
