// The tray menu: items, images and states; the margin; Start/Stop; Status and
// Help; the close of the program.
#include "base/event_log.h"
#include "base/settings_record.h"
#include "support/ui_fakes.h"
#include "ui/main_window.h"
#include "ui/password_dialog.h"
#include "ui/settings_dialogs.h"
#include "ui/status_window.h"
#include "ui/ui_images.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimer>

#include <QElapsedTimer>
#include <QThread>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <stdlib.h>

using namespace pellix;
using namespace pellix::test;

namespace {

class MainWindowTest : public ::testing::Test {
protected:
    void TearDown() override {
        GetStatusForm()->hide();
        SetUiTitle("Pellix v1.0.5");
        GetStatusForm()->SetTitle(UiTitle());
    }
    TFakeHost Host;
    TMessageRecorder Boxes;
    TUrlRecorder Urls;
};

// A driver that must not fire: any modal widget within the time is a fault.
std::unique_ptr<TModalDriver> NoModalExpected(int ms = 300) {
    return std::make_unique<TModalDriver>([](QWidget*) { return true; },
                                          [](QWidget* w) { static_cast<QDialog*>(w)->reject(); }, ms);
}

struct TItemRow {
    const char* Caption; // nullptr: separator
    int Tag;
    int HelpContext;
    bool SettingsItem;
};

const TItemRow StoppedMenu[] = {
    {"&Access", 1, 210, true},     {"&Offset", 2, 220, true}, {"Server &Ports", 3, 230, true},
    {"&Code table", 4, 240, true}, {nullptr, 0, 0, false},    {"S&tatus", 5, 260, false},
    {"&Help", 6, 270, false},      {nullptr, 0, 0, false},    {"&Start", 7, 280, false},
    {"E&xit", 9, 290, false},
};

void ExpectMenu(const TfmMain& main, bool running) {
    const QList<QAction*> items = main.PopupMenu->actions();
    ASSERT_EQ(items.size(), static_cast<int>(std::size(StoppedMenu)));
    for (int i = 0; i < items.size(); ++i) {
        const TItemRow& row = StoppedMenu[i];
        QAction* item = items[i];
        SCOPED_TRACE(testing::Message() << "item " << i << (running ? " running" : " stopped"));
        if (!row.Caption) {
            EXPECT_TRUE(item->isSeparator());
            continue;
        }
        EXPECT_FALSE(item->isSeparator());
        const bool startStop = row.Tag == 7;
        const QString caption = startStop && running ? QStringLiteral("&Stop") : QString::fromLatin1(row.Caption);
        const int tag = startStop && running ? 8 : row.Tag;
        EXPECT_EQ(item->text(), caption);
        EXPECT_EQ(item->data().toInt(), tag);
        EXPECT_EQ(item->property("helpContext").toInt(), row.HelpContext);
        EXPECT_EQ(item->isEnabled(), row.SettingsItem ? !running : true);
        EXPECT_FALSE(item->isCheckable());
        // The image is cell tag - 1 of the strip.
        const QImage shown = item->icon().pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32);
        const QImage cell = PopupImage(tag - 1).toImage().convertToFormat(QImage::Format_ARGB32);
        EXPECT_EQ(shown, cell);
    }
}

} // namespace

TEST_F(MainWindowTest, MenuItemsFollowTheServerState) {
    TfmMain main(Host);
    ExpectMenu(main, false);
    EXPECT_EQ(main.TrayIconIndex(), TrayIconStopped);
    EXPECT_EQ(GetStatusForm()->lblSettings->text(), QStringLiteral("Server STOPPED"));

    Host.IsRunning = true;
    Host.SettingsLbl = "Port: COM1 Speed: 4800  IP Port: 4999";
    Host.LanguageLbl = "Code table: Two";
    main.ServerStateChanged();
    ExpectMenu(main, true);
    EXPECT_EQ(main.TrayIconIndex(), TrayIconRunning);
    EXPECT_EQ(GetStatusForm()->lblSettings->text(), QStringLiteral("Port: COM1 Speed: 4800  IP Port: 4999"));
    EXPECT_EQ(GetStatusForm()->lblLanguage->text(), QStringLiteral("Code table: Two"));

    Host.IsRunning = false;
    main.ServerStateChanged();
    ExpectMenu(main, false);
    EXPECT_EQ(main.TrayIconIndex(), TrayIconStopped);
}

TEST_F(MainWindowTest, StateChangeLeavesOneEmptyGridRow) {
    TfmMain main(Host);
    GetStatusForm()->sgECRs->SetRowCount(6);
    main.ServerStateChanged();
    EXPECT_EQ(GetStatusForm()->sgECRs->RowCount(), 2);
}

TEST_F(MainWindowTest, TitleGoesToEveryCaption) {
    Host.Title = "Pellix v9.8.7";
    TfmMain main(Host);
    EXPECT_EQ(GetStatusForm()->windowTitle(), QStringLiteral("Pellix v9.8.7"));
    EXPECT_EQ(GetStatusForm()->ProdName->text(), QStringLiteral("Pellix v9.8.7"));
    TfmPassword prompt;
    prompt.Prepare("x");
    EXPECT_EQ(prompt.windowTitle(), QStringLiteral("Pellix v9.8.7"));
    TfmOffset offset;
    offset.Fill(1);
    EXPECT_EQ(offset.windowTitle(), QStringLiteral("Pellix v9.8.7"));
}

TEST(MenuImages, TenDistinctCellsAndTwoTrayIcons) {
    std::set<QByteArray> seen;
    for (int cell = 0; cell < PopupImageCount; ++cell) {
        const QImage img = PopupImage(cell).toImage().convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(img.size(), QSize(16, 16)) << cell;
        int opaque = 0;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                opaque += qAlpha(img.pixel(x, y)) > 128;
        EXPECT_GT(opaque, 20) << "cell " << cell << " is nearly empty";
        seen.insert(QByteArray(reinterpret_cast<const char*>(img.constBits()), img.sizeInBytes()));
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(PopupImageCount));
    EXPECT_TRUE(PopupImage(-1).isNull());
    EXPECT_TRUE(PopupImage(PopupImageCount).isNull());

    // The lamp of the tray icon: green while running, red while stopped.
    for (int size : {16, 32, 64}) {
        const QImage running = TrayIconPixmap(TrayIconRunning, size).toImage();
        const QImage stopped = TrayIconPixmap(TrayIconStopped, size).toImage();
        const QPoint lamp(size * 24 / 32, size * 7 / 32);
        const QColor on = running.pixelColor(lamp), off = stopped.pixelColor(lamp);
        EXPECT_GT(on.green(), on.red() + 60) << size;
        EXPECT_GT(off.red(), off.green() + 60) << size;
    }
}

TEST_F(MainWindowTest, MarginIsPaintedLeftOfTheItems) {
    TfmMain main(Host);
    TPopupMenu* menu = main.PopupMenu;
    menu->popup(QPoint(200, 200));
    QApplication::processEvents();
    const QRect margin = menu->MarginRect();
    ASSERT_EQ(margin.width(), TPopupMenu::MarginWidth);
    ASSERT_GT(margin.height(), 100);
    for (QAction* item : menu->actions())
        EXPECT_GE(menu->actionGeometry(item).left(), margin.right()) << item->text().toStdString();

    const QImage img = menu->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const qreal dpr = menu->devicePixelRatioF();
    auto at = [&](int x, int y) { return img.pixelColor(qRound(x * dpr), qRound(y * dpr)); };
    // Top: yellow; bottom row (below where the name starts): a quarter of it.
    const QColor top = at(margin.right() - 1, margin.top());
    EXPECT_GE(top.red(), 245);
    EXPECT_GE(top.green(), 245);
    EXPECT_LE(top.blue(), 10);
    const QColor bottom = at(margin.right() - 1, margin.bottom());
    EXPECT_NEAR(bottom.red(), 63, 8);
    EXPECT_NEAR(bottom.green(), 63, 8);
    EXPECT_LE(bottom.blue(), 10);
    // The white name sits in the lower part of the margin, not in the 5 pixels
    // at its bottom, and not above it in the items' area.
    int whiteLow = 0, whiteBottom5 = 0;
    for (int y = margin.top(); y <= margin.bottom(); ++y)
        for (int x = margin.left(); x <= margin.right(); ++x) {
            const QColor c = at(x, y);
            if (c.red() > 235 && c.green() > 235 && c.blue() > 235) {
                if (y > margin.bottom() - 5)
                    ++whiteBottom5;
                else if (y > margin.center().y())
                    ++whiteLow;
            }
        }
    EXPECT_GT(whiteLow, 30);
    EXPECT_EQ(whiteBottom5, 0);
    menu->hide();
}

TEST_F(MainWindowTest, StartNeedsNoPasswordAndShowsItsError) {
    Host.Record.ServerPassword = "secret";
    TfmMain main(Host);
    Host.StartError = "Unable to open port COM9!";
    {
        auto guard = NoModalExpected();
        main.miStartStop->trigger();
    }
    EXPECT_EQ(Host.Starts, 1);
    ASSERT_EQ(Boxes.Boxes.size(), 1u);
    EXPECT_EQ(Boxes.Boxes[0].Kind, TMsgKind::Error);
    EXPECT_EQ(Boxes.Boxes[0].Text, QStringLiteral("Unable to open port COM9!"));
    EXPECT_EQ(Boxes.Boxes[0].Caption, QStringLiteral("Pellix v1.0.5"));
    EXPECT_EQ(main.miStartStop->text(), QStringLiteral("&Start"));
    EXPECT_TRUE(main.miAccess->isEnabled());

    Host.StartError.clear();
    {
        auto guard = NoModalExpected();
        main.miStartStop->trigger();
        EXPECT_FALSE(guard->Fired());
    }
    EXPECT_EQ(Host.Starts, 2);
    EXPECT_EQ(main.miStartStop->text(), QStringLiteral("&Stop"));
    EXPECT_FALSE(main.miAccess->isEnabled());
}

TEST_F(MainWindowTest, StopAsksForThePassword) {
    Host.Record.ServerPassword = "secret";
    Host.IsRunning = true;
    TfmMain main(Host);
    {
        TModalDriver cancel(ModalOf<TfmPassword>(), [](QWidget* w) { static_cast<TfmPassword*>(w)->reject(); });
        main.miStartStop->trigger();
        EXPECT_TRUE(cancel.Fired());
    }
    EXPECT_EQ(Host.Stops, 0);
    EXPECT_EQ(main.miStartStop->text(), QStringLiteral("&Stop"));
    {
        TModalDriver answer(ModalOf<TfmPassword>(), [](QWidget* w) {
            auto* prompt = static_cast<TfmPassword*>(w);
            prompt->ePassword->setText(QStringLiteral("secret"));
            prompt->btnOK->click();
        });
        main.miStartStop->trigger();
        EXPECT_TRUE(answer.Fired());
    }
    EXPECT_EQ(Host.Stops, 1);
    EXPECT_EQ(main.miStartStop->text(), QStringLiteral("&Start"));
    EXPECT_EQ(main.miStartStop->data().toInt(), 7);
    EXPECT_TRUE(main.miOffset->isEnabled());
    EXPECT_TRUE(Boxes.Boxes.empty());
}

TEST_F(MainWindowTest, ExitWithoutPasswordClosesAtOnce) {
    TfmMain main(Host);
    {
        auto guard = NoModalExpected();
        main.miExit->trigger();
        EXPECT_FALSE(guard->Fired());
    }
    EXPECT_EQ(Host.Saves, 1);
    EXPECT_EQ(Host.Closes, 1);
    if (main.Tray()) {
        EXPECT_FALSE(main.Tray()->isVisible());
    }
}

TEST_F(MainWindowTest, ExitCancelledSavesAndKeepsRunning) {
    Host.Record.ServerPassword = "secret";
    Host.IsRunning = true;
    TfmMain main(Host);
    int savesWhenAsked = -1;
    {
        TModalDriver cancel(ModalOf<TfmPassword>(), [&](QWidget* w) {
            savesWhenAsked = Host.Saves;
            static_cast<TfmPassword*>(w)->btnCancel->click();
        });
        EXPECT_FALSE(main.Close());
        EXPECT_TRUE(cancel.Fired());
    }
    EXPECT_EQ(savesWhenAsked, 1); // saved before the prompt
    EXPECT_EQ(Host.Closes, 0);
    EXPECT_EQ(Host.Stops, 0);
    ExpectMenu(main, true);
    // The close prompt is not the guard's prompt: protected actions still work.
    EXPECT_EQ(main.PasswordDlg, nullptr);

    {
        TModalDriver answer(ModalOf<TfmPassword>(), [](QWidget* w) {
            auto* prompt = static_cast<TfmPassword*>(w);
            prompt->ePassword->setText(QStringLiteral("secret"));
            prompt->Accept();
        });
        EXPECT_TRUE(main.Close());
    }
    EXPECT_EQ(Host.Saves, 2);
    EXPECT_EQ(Host.Closes, 1);
}

TEST_F(MainWindowTest, RemoteCloseSkipsThePrompt) {
    Host.Record.ServerPassword = "secret";
    TfmMain main(Host);
    {
        auto guard = NoModalExpected();
        main.RemoteCloseRequest();
        EXPECT_FALSE(guard->Fired());
    }
    EXPECT_TRUE(main.RemoteClose);
    EXPECT_EQ(Host.Saves, 1);
    EXPECT_EQ(Host.Closes, 1);
}

TEST_F(MainWindowTest, StatusItemShowsTheStatusTab) {
    TfmMain main(Host);
    TfmPellixStatus* status = GetStatusForm();
    status->hide();
    status->pgcStatusScreen->setCurrentWidget(status->tabAbout);
    Host.Record.ServerPassword = "secret"; // no password for Status
    {
        auto guard = NoModalExpected();
        main.miStatus->trigger();
        EXPECT_FALSE(guard->Fired());
    }
    EXPECT_TRUE(status->isVisible());
    EXPECT_EQ(status->pgcStatusScreen->currentWidget(), status->tabStatus);
    EXPECT_TRUE(status->tmrDisplay->isActive());
    status->hide();
    EXPECT_FALSE(status->tmrDisplay->isActive());
}

TEST_F(MainWindowTest, WithoutTrayTheStatusWindowStandsIn) {
    if (QSystemTrayIcon::isSystemTrayAvailable())
        GTEST_SKIP() << "this desktop has a tray";
    GetStatusForm()->hide();
    {
        TfmMain main(Host);
        EXPECT_EQ(main.Tray(), nullptr);
        EXPECT_TRUE(GetStatusForm()->isVisible());
        EXPECT_TRUE(GetStatusForm()->MinimizeOnClose());
        // Closing the stand-in keeps it reachable.
        GetStatusForm()->close();
        EXPECT_TRUE(GetStatusForm()->isVisible() || GetStatusForm()->isMinimized());
    }
    EXPECT_FALSE(GetStatusForm()->MinimizeOnClose());
    GetStatusForm()->close();
    EXPECT_FALSE(GetStatusForm()->isVisible());
}

TEST_F(MainWindowTest, HelpOpensThePageAtItsAnchors) {
    Host.Help = "/opt/pellix/pellix.html";
    TfmMain main(Host);
    main.miHelp->trigger();
    ASSERT_EQ(Urls.Urls.size(), 1u);
    EXPECT_EQ(Urls.Urls[0].toString(), QStringLiteral("file:///opt/pellix/pellix.html#contents"));

    // F1 in each window opens its own anchor.
    TfmAccess access(Host);
    TfmOffset offset;
    TfmPorts ports;
    TfmLangSel codeTable;
    const std::pair<QWidget*, int> windows[] = {
        {&access, 210}, {&offset, 220}, {&ports, 230}, {&codeTable, 240}, {GetStatusForm(), 260}};
    for (const auto& [window, context] : windows) {
        Urls.Urls.clear();
        auto* f1 = window->findChild<QShortcut*>();
        ASSERT_NE(f1, nullptr) << context;
        EXPECT_EQ(f1->key(), QKeySequence(QKeySequence::HelpContents));
        emit f1->activated();
        ASSERT_EQ(Urls.Urls.size(), 1u) << context;
        EXPECT_EQ(Urls.Urls[0].fragment(), QString::number(context));
        EXPECT_EQ(Urls.Urls[0].path(), QStringLiteral("/opt/pellix/pellix.html"));
    }
}

// F1 on a highlighted menu item closes the menu and opens the help at the
// item's context (while running, the items that can be highlighted).
TEST_F(MainWindowTest, F1OnAMenuItemOpensItsHelp) {
    Host.Help = "/opt/pellix/pellix.html";
    for (const bool running : {false, true}) {
        Host.IsRunning = running;
        TfmMain main(Host);
        const std::pair<QAction*, int> items[] = {
            {main.miAccess, 210}, {main.miOffset, 220}, {main.miServerPorts, 230}, {main.miCodetable, 240},
            {main.miStatus, 260}, {main.miHelp, 270},   {main.miStartStop, 280},   {main.miExit, 290},
        };
        for (const auto& [item, context] : items) {
            if (!item->isEnabled())
                continue;
            SCOPED_TRACE(testing::Message() << context << (running ? " running" : " stopped"));
            Urls.Urls.clear();
            main.PopupMenu->popup(QPoint(100, 100));
            ASSERT_TRUE(main.PopupMenu->isVisible());
            main.PopupMenu->setActiveAction(item);
            ASSERT_EQ(main.PopupMenu->activeAction(), item);
            QKeyEvent f1(QEvent::KeyPress, Qt::Key_F1, Qt::NoModifier);
            QApplication::sendEvent(main.PopupMenu, &f1);
            ASSERT_EQ(Urls.Urls.size(), 1u);
            EXPECT_EQ(Urls.Urls[0].path(), QStringLiteral("/opt/pellix/pellix.html"));
            EXPECT_EQ(Urls.Urls[0].fragment(), QString::number(context));
            EXPECT_FALSE(main.PopupMenu->isVisible());
            EXPECT_EQ(Host.Starts + Host.Stops + Host.Closes, 0) << "F1 runs no item";
        }
        // Without a highlighted item F1 opens nothing.
        Urls.Urls.clear();
        main.PopupMenu->popup(QPoint(100, 100));
        main.PopupMenu->setActiveAction(nullptr);
        QKeyEvent f1(QEvent::KeyPress, Qt::Key_F1, Qt::NoModifier);
        QApplication::sendEvent(main.PopupMenu, &f1);
        EXPECT_TRUE(Urls.Urls.empty());
        main.PopupMenu->hide();
    }
}

namespace {

// Runs the event loop until cond holds or timeoutMs have passed.
bool WaitFor(const std::function<bool()>& cond, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

std::string NewTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pellix-ui-log-XXXXXX").string();
    return mkdtemp(pattern.data()) ? pattern : std::string();
}

// The event log in a temporary directory while it lives.
class TTempEventLog {
public:
    TTempEventLog() : Dir(NewTempDir()) {
        CloseLog();
        SetLogLocation(Dir + "/ui", "ui");
        OpenLog();
    }
    ~TTempEventLog() {
        CloseLog();
        std::filesystem::remove_all(Dir);
    }
    std::string Text() const {
        std::ifstream in(Dir + "/ui.log", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

private:
    std::string Dir;
};

} // namespace

// The tray icon and its tooltip follow the line without a start or stop: a
// lost line shows the line-down icon and says since when and why; the
// tooltip names the server, the line and the clients.
TEST_F(MainWindowTest, TrayIconAndTooltipFollowTheLine) {
    Host.IsRunning = true;
    Host.SettingsLbl = "Port: ttyUSB0 Speed: 4800  IP Port: 4999";
    Host.Clients = 1;
    TfmMain main(Host);
    EXPECT_EQ(main.TrayIconIndex(), TrayIconRunning);
    EXPECT_EQ(main.ToolTip().toStdString(),
              "Pellix v1.0.5\nServer running: Port: ttyUSB0 Speed: 4800  IP Port: 4999\n"
              "Line: running, no ECR polled (no client holds a set)\n"
              "1 client connected");

    Host.Line = TMainHost::TLineView{true, "2026-12-17 10:40:12", "/dev/ttyUSB0: No such file or directory"};
    main.RefreshLineState();
    EXPECT_EQ(main.TrayIconIndex(), TrayIconLineDown);
    EXPECT_NE(main.ToolTip().indexOf(
                  QStringLiteral("\nLine lost since 2026-12-17 10:40:12: /dev/ttyUSB0: No such file or directory\n")),
              -1)
        << main.ToolTip().toStdString();
    if (main.Tray()) {
        EXPECT_EQ(main.Tray()->toolTip(), main.ToolTip());
    }

    // The timer looks at the line by itself.
    Host.Line = TMainHost::TLineView{};
    ASSERT_TRUE(WaitFor([&] { return main.TrayIconIndex() == TrayIconRunning; }, 5000));
    EXPECT_EQ(main.ToolTip().indexOf(QStringLiteral("Line lost")), -1);

    Host.IsRunning = false;
    main.ServerStateChanged();
    EXPECT_EQ(main.TrayIconIndex(), TrayIconStopped);
    EXPECT_EQ(main.ToolTip(), QStringLiteral("Pellix v1.0.5\nServer stopped"));
}

// The tray's Start and Stop are logged, and so is a start that failed.
TEST_F(MainWindowTest, TrayStartAndStopAreLogged) {
    TTempEventLog log;
    TfmMain main(Host);
    Host.StartError = "Unable to open port COM9!";
    {
        auto guard = NoModalExpected();
        main.miStartStop->trigger();
    }
    Host.StartError.clear();
    Host.SettingsLbl = "Port: COM1 Speed: 4800  IP Port: 4999";
    {
        auto guard = NoModalExpected();
        main.miStartStop->trigger();
    }
    ASSERT_TRUE(Host.IsRunning);
    main.miStartStop->trigger(); // no password set: no prompt
    EXPECT_FALSE(Host.IsRunning);
    const std::string text = log.Text();
    for (const char* line : {"Start from the tray menu failed: Unable to open port COM9!",
                             "Server started from the tray menu (Port: COM1 Speed: 4800  IP Port: 4999).",
                             "Server stopped from the tray menu."})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in:\n" << text;
}

// The line-down icon: an amber lamp, told apart from running and stopped.
TEST(MenuImages, LineDownIconHasAnAmberLamp) {
    for (int size : {16, 32, 64}) {
        const QPoint lamp(size * 20 / 32, size * 8 / 32); // beside the exclamation mark
        const QColor down = TrayIconPixmap(TrayIconLineDown, size).toImage().pixelColor(lamp);
        EXPECT_GT(down.red(), 200) << size;
        EXPECT_GT(down.green(), 90) << size;
        EXPECT_LT(down.blue(), 80) << size;
        EXPECT_NE(TrayIconPixmap(TrayIconLineDown, size).toImage(), TrayIconPixmap(TrayIconRunning, size).toImage());
        EXPECT_NE(TrayIconPixmap(TrayIconLineDown, size).toImage(), TrayIconPixmap(TrayIconStopped, size).toImage());
    }
}
