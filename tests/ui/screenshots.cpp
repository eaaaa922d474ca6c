// Renders the windows of the operator interface into PNG files for the
// documentation (not a test: it checks nothing but that the files were
// written). PELLIX_SCREENSHOT_DIR names the directory to write to;
// `cmake --build build --target screenshots` runs it for docs/screenshots
// (offscreen, or e.g. QT_QPA_PLATFORM=xcb under xvfb-run for the desktop's look).
#include "base/settings_record.h"
#include "service/request_table.h"
#include "support/ui_fakes.h"
#include "ui/main_window.h"
#include "ui/password_dialog.h"
#include "ui/settings_dialogs.h"
#include "ui/status_window.h"
#include "ui/ui_images.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFontMetrics>
#include <QLineEdit>
#include <QPainter>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>
#include <cstdlib>

using namespace pellix;
using namespace pellix::test;

namespace {

class Screenshots : public ::testing::Test {
protected:
    void SetUp() override {
        const char* dir = std::getenv("PELLIX_SCREENSHOT_DIR");
        ASSERT_TRUE(dir && *dir) << "PELLIX_SCREENSHOT_DIR names no directory";
        Dir = QDir(QString::fromLocal8Bit(dir));
        ASSERT_TRUE(Dir.mkpath(QStringLiteral(".")));
        PreviousLister = TfmPorts::SetPortLister([] {
            return QStringList{QStringLiteral("ttyS0"), QStringLiteral("ttyS1"), QStringLiteral("ttyUSB0")};
        });
    }
    void TearDown() override {
        if (PreviousLister)
            TfmPorts::SetPortLister(std::move(PreviousLister));
    }
    static void Settle() {
        for (int i = 0; i < 10; ++i)
            QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    void Save(QWidget* w, const char* name) {
        Settle();
        const QImage img = w->grab().toImage();
        ASSERT_FALSE(img.isNull()) << name;
        const QString file = Dir.filePath(QString::fromLatin1(name) + QStringLiteral(".png"));
        ASSERT_TRUE(img.save(file)) << file.toStdString();
    }
    QDir Dir;
    TFakeHost Host;
    TfmPorts::TPortLister PreviousLister;
};

} // namespace

TEST_F(Screenshots, Menu) {
    TfmMain main(Host);
    GetStatusForm()->hide();
    main.PopupMenu->popup(QPoint(300, 200));
    Save(main.PopupMenu, "menu-stopped");
    main.PopupMenu->hide();

    Host.IsRunning = true;
    Host.SettingsLbl = "Port: COM1 Speed: 4800  IP Port: 4999";
    main.ServerStateChanged();
    main.PopupMenu->popup(QPoint(300, 200));
    Save(main.PopupMenu, "menu-running");
    main.PopupMenu->hide();
}

TEST_F(Screenshots, TrayIcons) {
    QImage sheet(2 * 72 + 16 * 10 + 24, 72, QImage::Format_ARGB32_Premultiplied);
    sheet.fill(QColor(236, 236, 236));
    QPainter p(&sheet);
    p.drawPixmap(4, 4, TrayIconPixmap(TrayIconRunning, 64));
    p.drawPixmap(76, 4, TrayIconPixmap(TrayIconStopped, 64));
    for (int i = 0; i < PopupImageCount; ++i)
        p.drawPixmap(152 + i * 18, 28, PopupImage(i));
    p.end();
    ASSERT_TRUE(sheet.save(Dir.filePath(QStringLiteral("icons.png"))));
}

TEST_F(Screenshots, StatusWindow) {
    TfmMain main(Host);
    Host.IsRunning = true;
    Host.SettingsLbl = "Port: COM1 Speed: 4800  IP Port: 4999";
    Host.LanguageLbl = "Code table: " + std::string("Bulgarian");
    main.ServerStateChanged();
    Host.Served.Ecrs[3].Users = 1;
    Host.Served.Ecrs[3].ClientIDs[1] = 4;
    Host.Served.Ecrs[3].ClientIDs[2] = 9;
    Host.Served.Ecrs[17].Users = 2;
    Host.Served.Ecrs[17].ClientIDs[3] = 12;
    Host.Served.Ecrs[17].ClientIDs[5] = 12;
    Host.Served.Ecrs[17].ClientIDs[13] = 12;
    Host.Record.EcrState[3].SerialNo = 4711;
    Host.Record.EcrState[3].Mode = emOnLine;
    Host.Record.EcrState[3].ModeTicks = 15;
    Host.Record.EcrState[17].SerialNo = 120034;
    Host.Record.EcrState[17].Mode = emPrn;
    Host.Record.EcrState[17].ModeTicks = 15;
    Host.Served.LineActive = true;
    TfmPellixStatus* status = GetStatusForm();
    status->SetMinimizeOnClose(false);
    status->show();
    Save(status, "status");
    status->pgcStatusScreen->setCurrentWidget(status->tabAbout);
    Save(status, "status-about");
    status->hide();
}

// The line lost while the server runs: the status window (amber lamp, since
// when and why, an ECR that went Off) and below it the tray icon with its
// tooltip.
TEST_F(Screenshots, LineDown) {
    TfmMain main(Host);
    Host.IsRunning = true;
    Host.SettingsLbl = "Port: ttyUSB0 Speed: 4800  IP Port: 4999";
    Host.LanguageLbl = "Code table: Bulgarian";
    Host.Clients = 2;
    Host.Line = TMainHost::TLineView{true, "2026-12-17 10:40:12", "/dev/ttyUSB0: No such file or directory"};
    Host.Served.LineActive = true;
    Host.Served.Ecrs[3].Users = 1;
    Host.Served.Ecrs[3].ClientIDs[1] = 4;
    Host.Served.Ecrs[17].Users = 1;
    Host.Served.Ecrs[17].ClientIDs[3] = 12;
    Host.Served.Ecrs[17].ClientIDs[13] = 12;
    Host.Record.EcrState[3].SerialNo = 4711;
    Host.Record.EcrState[3].Mode = emOff;
    Host.Record.EcrState[3].ModeTicks = 0;
    Host.Record.EcrState[17].SerialNo = 120034;
    Host.Record.EcrState[17].Mode = emOff;
    Host.Record.EcrState[17].ModeTicks = 0;
    main.ServerStateChanged();
    TfmPellixStatus* status = GetStatusForm();
    status->SetMinimizeOnClose(false);
    status->show();
    Settle();
    status->UpdateMonitor();
    Settle();
    const QImage window = status->grab().toImage();
    status->hide();

    // The tray icon and its tooltip as a panel would show them.
    const QStringList tip = main.ToolTip().split(QLatin1Char('\n'));
    QFont font = status->font();
    const QFontMetrics fm(font);
    int tipWidth = 0;
    for (const QString& line : tip)
        tipWidth = std::max(tipWidth, fm.horizontalAdvance(line));
    const int tipHeight = fm.lineSpacing() * static_cast<int>(tip.size()) + 8;
    const int width = std::max(window.width(), 40 + tipWidth + 16);
    QImage sheet(width, window.height() + tipHeight + 56, QImage::Format_ARGB32_Premultiplied);
    sheet.fill(QColor(236, 236, 236));
    QPainter p(&sheet);
    p.drawImage(0, 0, window);
    const int y = window.height() + 8;
    p.fillRect(0, y, width, 40, QColor(48, 52, 58));
    p.drawPixmap(4, y + 4, TrayIconPixmap(main.TrayIconIndex(), 32));
    const QRect tipRect(40, y + 36, tipWidth + 12, tipHeight);
    p.setPen(Qt::black);
    p.setBrush(QColor(255, 255, 225));
    p.drawRect(tipRect);
    p.setFont(font);
    for (int i = 0; i < tip.size(); ++i)
        p.drawText(tipRect.left() + 6, tipRect.top() + 4 + fm.ascent() + i * fm.lineSpacing(), tip[i]);
    p.end();
    ASSERT_TRUE(sheet.save(Dir.filePath(QStringLiteral("line-down.png"))));
}

TEST_F(Screenshots, Dialogs) {
    TfmMain main(Host);
    GetStatusForm()->hide();

    TfmPassword password;
    password.Prepare("x");
    password.show();
    password.ePassword->setText(QStringLiteral("secret"));
    Save(&password, "password");
    password.hide();

    TfmAccess access(Host);
    access.show();
    access.eNewPW->setText(QStringLiteral("secret"));
    access.eVerify->setText(QStringLiteral("secret"));
    access.cbSetNo->setCurrentIndex(2);
    access.eSetPW->setText(QStringLiteral("set3"));
    Save(&access, "access");
    access.hide();

    TfmOffset offset;
    offset.Fill(1200);
    offset.show();
    Save(&offset, "offset");
    offset.hide();

    TfmPorts ports;
    std::uint16_t speed = 9600, ip = 4999;
    std::string port = "ttyUSB0";
    ports.Fill(speed, ip, port);
    ports.show();
    Save(&ports, "ports");
    ports.hide();

    TfmLangSel lang;
    int table = 1;
    lang.Fill(table);
    lang.show();
    Save(&lang, "code-table");
    lang.hide();
}
