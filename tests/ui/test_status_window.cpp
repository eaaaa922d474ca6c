// The status window: the grid of served ECRs, mode aging, the indicator, the
// refresh timer and the about tab's links.
#include "base/settings_record.h"
#include "support/ui_fakes.h"
#include "ui/status_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QMouseEvent>
#include <QTabWidget>
#include <QTimer>

#include <string>

using namespace pellix;
using namespace pellix::test;

namespace {

class StatusWindowTest : public ::testing::Test {
protected:
    void SetUp() override { Form.SetHost(&Host); }
    // Clients (by set) of ECR n as the host reports them; Users counts the
    // working sets.
    void Serve(int n, std::initializer_list<std::pair<int, int>> setClients) {
        TTableSnapshot::TEcrUse& use = Host.Served.Ecrs[n];
        for (auto [set, client] : setClients) {
            use.ClientIDs[set] = static_cast<std::uint16_t>(client);
            if (set % 2 == 1)
                ++use.Users;
        }
        if (use.Users == 0)
            use.Users = 1;
    }
    void Drop(int n) { Host.Served.Ecrs[n] = TTableSnapshot::TEcrUse{}; }
    std::vector<std::string> Column(int col) const {
        std::vector<std::string> cells;
        for (int r = 1; r < Form.sgECRs->RowCount(); ++r)
            cells.push_back(Form.sgECRs->Cell(col, r).toStdString());
        return cells;
    }
    TFakeHost Host;
    TfmPellixStatus Form;
};

} // namespace

TEST_F(StatusWindowTest, GridLayout) {
    TStatusGrid* g = Form.sgECRs;
    ASSERT_EQ(g->columnCount(), 4);
    const int widths[4] = {53, 64, 58, 156};
    const char* headers[4] = {"Log No", "Ser No", "Mode", "SET:ID"};
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(g->columnWidth(c), widths[c]);
        EXPECT_EQ(g->Cell(c, 0).toStdString(), headers[c]);
    }
    EXPECT_EQ(g->verticalHeader()->defaultSectionSize(), 17);
    EXPECT_EQ(g->horizontalHeader()->sectionResizeMode(0), QHeaderView::Interactive);
    EXPECT_EQ(Form.tmrDisplay->interval(), 1000);
    EXPECT_FALSE(Form.tmrDisplay->isActive());
    EXPECT_EQ(Form.pgcStatusScreen->tabText(0), QStringLiteral("Status"));
    EXPECT_EQ(Form.pgcStatusScreen->tabText(1), QStringLiteral("About"));
}

TEST_F(StatusWindowTest, NoEcrLeavesOneEmptyRowAndTheIndicatorFollowsTheLine) {
    Form.sgECRs->SetRowCount(5);
    Form.sgECRs->SetCell(0, 1, QStringLiteral("99"));
    Form.UpdateMonitor();
    EXPECT_EQ(Form.sgECRs->RowCount(), 2);
    EXPECT_EQ(Column(0), std::vector<std::string>{""});
    EXPECT_EQ(Column(3), std::vector<std::string>{""});
    EXPECT_EQ(Form.shIndicator->Color(), QColor(255, 0, 0));

    Host.IsRunning = true;
    Host.Served.LineActive = true;
    Form.UpdateMonitor();
    EXPECT_EQ(Form.shIndicator->Color(), QColor(0, 128, 0));
    Host.Served.LineActive = false;
    Form.UpdateMonitor();
    EXPECT_EQ(Form.shIndicator->Color(), QColor(255, 0, 0));
}

// The lamp and the words beside it: stopped, running with no ECR polled (red,
// but said to be no fault), polling (green), and a lost line (amber, since
// when and why); the tray's tooltip says the same with the clients.
TEST_F(StatusWindowTest, LampAndWordsTellTheLineState) {
    struct TCase {
        const char* Why;
        bool Running;
        bool Polling;
        bool Down;
        QColor Lamp;
        const char* Words;
        const char* Tip;
    };
    const TCase cases[] = {
        {"stopped", false, false, false, QColor(255, 0, 0), "", "Pellix v1.0.5\nServer stopped"},
        {"running, no set held", true, false, false, QColor(255, 0, 0),
         "running, no ECR polled (no client holds a set)",
         "Pellix v1.0.5\nServer running: Port: COM1 Speed: 4800  IP Port: 4999\n"
         "Line: running, no ECR polled (no client holds a set)\n3 clients connected"},
        {"polling", true, true, false, QColor(0, 128, 0), "running, polling 2 ECRs",
         "Pellix v1.0.5\nServer running: Port: COM1 Speed: 4800  IP Port: 4999\nLine: running, polling 2 ECRs\n"
         "3 clients connected"},
        {"line lost", true, true, true, QColor(255, 150, 0),
         "Line lost since 2026-12-17 10:40:12: /dev/ttyUSB0: No such file or directory",
         "Pellix v1.0.5\nServer running: Port: COM1 Speed: 4800  IP Port: 4999\n"
         "Line lost since 2026-12-17 10:40:12: /dev/ttyUSB0: No such file or directory\n3 clients connected"},
    };
    Serve(7, {{1, 3}});
    Serve(9, {{5, 4}});
    Host.SettingsLbl = "Port: COM1 Speed: 4800  IP Port: 4999";
    Host.Clients = 3;
    Form.show();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Why);
        Host.IsRunning = c.Running;
        Host.Served.LineActive = c.Polling;
        Host.Line = c.Down
                        ? TMainHost::TLineView{true, "2026-12-17 10:40:12", "/dev/ttyUSB0: No such file or directory"}
                        : TMainHost::TLineView{};
        Form.UpdateMonitor();
        EXPECT_EQ(Form.shIndicator->Color(), c.Lamp);
        EXPECT_EQ(Form.lblLine->text().toStdString(), c.Words);
        EXPECT_EQ(Form.lblLine->isVisible(), *c.Words != '\0');
        EXPECT_EQ(TrayToolTip(Host).toStdString(), c.Tip);
    }
    Form.hide();
}

// An ECR whose mode has run down to Off stands out in the grid; one that
// answers again does not.
TEST_F(StatusWindowTest, EcrThatIsOffIsMarked) {
    Host.IsRunning = true;
    Serve(4, {{1, 2}});
    Serve(6, {{1, 3}});
    Host.Record.EcrState[4].Mode.store(emOff);
    Host.Record.EcrState[4].ModeTicks.store(0);
    Host.Record.EcrState[6].Mode.store(emOnLine);
    Host.Record.EcrState[6].ModeTicks.store(5);
    Form.UpdateMonitor();
    EXPECT_EQ(Column(2), (std::vector<std::string>{"Off", "OnLine"}));
    EXPECT_TRUE(Form.sgECRs->CellMarked(2, 1));
    EXPECT_FALSE(Form.sgECRs->CellMarked(2, 2));
    EXPECT_FALSE(Form.sgECRs->CellMarked(1, 1)) << "only the mode cell";

    Host.Record.EcrState[4].Mode.store(emInLine);
    Host.Record.EcrState[4].ModeTicks.store(5);
    Drop(6);
    Form.UpdateMonitor();
    EXPECT_EQ(Column(2), std::vector<std::string>{"InLine"});
    EXPECT_FALSE(Form.sgECRs->CellMarked(2, 1));
    Drop(4);
    Form.UpdateMonitor();
    EXPECT_FALSE(Form.sgECRs->CellMarked(2, 1)) << "the empty row keeps no mark";
}

TEST_F(StatusWindowTest, EcrsInNumberOrderAndDroppedOnesDisappear) {
    Serve(40, {{1, 8}});
    Serve(7, {{3, 2}});
    Serve(12, {{5, 4}});
    Form.UpdateMonitor();
    EXPECT_EQ(Column(0), (std::vector<std::string>{"7", "12", "40"}));
    EXPECT_EQ(Form.sgECRs->RowCount(), 4);

    Drop(12);
    Form.UpdateMonitor();
    EXPECT_EQ(Column(0), (std::vector<std::string>{"7", "40"}));
    EXPECT_EQ(Column(3), (std::vector<std::string>{"3:2;", "1:8;"}));
    EXPECT_EQ(Form.sgECRs->RowCount(), 3);

    Drop(7);
    Drop(40);
    Form.UpdateMonitor();
    EXPECT_EQ(Form.sgECRs->RowCount(), 2);
    EXPECT_EQ(Column(0), std::vector<std::string>{""});
}

TEST_F(StatusWindowTest, EachRowsTooltipShowsThatEcrsLineCounters) {
    Serve(7, {{1, 2}});
    Serve(40, {{3, 4}});
    Host.CountsText[7] =
        "12 polls, 10 answered, 2 no answer, 1 NAKs received, 3 bad CRCs, 1 resends, last answer never";
    Host.CountsText[40] = "5 polls, 5 answered, 0 no answer, 0 NAKs received, 0 bad CRCs, 0 resends, last answer never";
    Form.UpdateMonitor();
    const std::string row7 = Form.sgECRs->RowToolTip(1).toStdString();
    const std::string row40 = Form.sgECRs->RowToolTip(2).toStdString();
    EXPECT_EQ(row7, "12 polls, 10 answered, 2 no answer, 1 NAKs received, 3 bad CRCs, 1 resends, last answer never");
    EXPECT_EQ(row40, "5 polls, 5 answered, 0 no answer, 0 NAKs received, 0 bad CRCs, 0 resends, last answer never");
    for (int c = 0; c < 4; ++c)
        EXPECT_EQ(Form.sgECRs->item(0, c)->toolTip().toStdString(), row7) << "column " << c;

    // The row of a dropped ECR takes the next one's counters; an empty grid
    // shows none.
    Drop(7);
    Form.UpdateMonitor();
    EXPECT_EQ(Form.sgECRs->RowToolTip(1).toStdString(), row40);
    Drop(40);
    Form.UpdateMonitor();
    EXPECT_EQ(Form.sgECRs->RowToolTip(1).toStdString(), "");
}

TEST_F(StatusWindowTest, SerialNumbersHaveAtLeastSixDigits) {
    const struct {
        std::int32_t Serial;
        const char* Shown;
    } cases[] = {{1234, "001234"}, {1234567, "1234567"}, {0, "000000"}, {999999, "999999"}, {-12, "-000012"}};
    for (const auto& c : cases) {
        Drop(5);
        Serve(5, {{1, 1}});
        Host.Record.EcrState[5].SerialNo = c.Serial;
        Form.UpdateMonitor();
        EXPECT_EQ(Column(1), std::vector<std::string>{c.Shown}) << c.Serial;
    }
}

TEST_F(StatusWindowTest, ModeAgesOncePerRefresh) {
    Serve(9, {{1, 1}});
    Host.Record.EcrState[9].Mode = emOnLine;
    Host.Record.EcrState[9].ModeTicks = 15;
    for (int refresh = 1; refresh <= 15; ++refresh) {
        Form.UpdateMonitor();
        ASSERT_EQ(Column(2), std::vector<std::string>{"OnLine"}) << "refresh " << refresh;
    }
    EXPECT_EQ(Host.Record.EcrState[9].ModeTicks.load(), 0);
    Form.UpdateMonitor();
    EXPECT_EQ(Column(2), std::vector<std::string>{"Off"});
    EXPECT_EQ(Host.Record.EcrState[9].Mode.load(), emOff);

    // The texts of the four modes.
    const std::pair<std::uint8_t, const char*> texts[] = {
        {emOff, "Off"}, {emInLine, "InLine"}, {emOnLine, "OnLine"}, {emPrn, "Prn"}};
    for (auto [mode, text] : texts) {
        Host.Record.EcrState[9].Mode = mode;
        Host.Record.EcrState[9].ModeTicks = 5;
        Form.UpdateMonitor();
        EXPECT_EQ(Column(2), std::vector<std::string>{text});
    }
}

TEST_F(StatusWindowTest, UnknownModeKeepsTheCellsText) {
    Serve(2, {{1, 1}});
    Serve(9, {{1, 2}});
    for (int n : {2, 9}) {
        Host.Record.EcrState[n].Mode = emPrn;
        Host.Record.EcrState[n].ModeTicks = 5;
    }
    Form.UpdateMonitor();
    EXPECT_EQ(Column(2), (std::vector<std::string>{"Prn", "Prn"}));
    for (int n : {2, 9})
        Host.Record.EcrState[n].Mode = 7;
    Form.UpdateMonitor();
    // Row 1 is emptied at the start of every refresh; row 2 keeps "Prn".
    EXPECT_EQ(Column(2), (std::vector<std::string>{"", "Prn"}));
}

TEST_F(StatusWindowTest, EcrsNotListedDoNotAge) {
    Host.Record.EcrState[3].Mode = emInLine;
    Host.Record.EcrState[3].ModeTicks = 2;
    for (int i = 0; i < 5; ++i)
        Form.UpdateMonitor();
    EXPECT_EQ(Host.Record.EcrState[3].Mode.load(), emInLine);
    EXPECT_EQ(Host.Record.EcrState[3].ModeTicks.load(), 2);
}

TEST_F(StatusWindowTest, HeldSetsAreListedInSetOrderAndCutAt80) {
    Serve(1, {{2, 5}, {1, 3}});
    Form.UpdateMonitor();
    EXPECT_EQ(Column(3), std::vector<std::string>{"1:3;2:5;"});

    Drop(1);
    std::string full;
    Host.Served.Ecrs[1].Users = 7;
    for (int s = 1; s <= 14; ++s) {
        Host.Served.Ecrs[1].ClientIDs[s] = static_cast<std::uint16_t>(486 + s);
        full += std::to_string(s) + ":" + std::to_string(486 + s) + ";";
    }
    ASSERT_GT(full.size(), 80u);
    Form.UpdateMonitor();
    EXPECT_EQ(Column(3), std::vector<std::string>{full.substr(0, 80)});
}

TEST_F(StatusWindowTest, RefreshRunsOnlyWhileShown) {
    Serve(4, {{1, 1}});
    Host.Record.EcrState[4].Mode = emPrn;
    Host.Record.EcrState[4].ModeTicks = 10;
    Form.pgcStatusScreen->setCurrentWidget(Form.tabAbout);
    Form.show();
    // Shown: the Status tab, one refresh at once, the timer running.
    EXPECT_EQ(Form.pgcStatusScreen->currentWidget(), Form.tabStatus);
    EXPECT_EQ(Column(0), std::vector<std::string>{"4"});
    EXPECT_EQ(Host.Record.EcrState[4].ModeTicks.load(), 9);
    EXPECT_TRUE(Form.tmrDisplay->isActive());

    Form.close(); // hidden, not destroyed
    EXPECT_FALSE(Form.isVisible());
    EXPECT_FALSE(Form.tmrDisplay->isActive());
    const std::uint8_t ticks = Host.Record.EcrState[4].ModeTicks.load();
    QTimer wait;
    wait.setSingleShot(true);
    wait.start(1300);
    while (wait.isActive())
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(Host.Record.EcrState[4].ModeTicks.load(), ticks);
}

TEST_F(StatusWindowTest, StatusFormIsOneWindowKeptOnClose) {
    TfmPellixStatus* first = GetStatusForm();
    EXPECT_EQ(GetStatusForm(), first);
    first->show();
    first->close();
    EXPECT_EQ(GetStatusForm(), first);
    EXPECT_FALSE(first->isVisible());
}

TEST_F(StatusWindowTest, AboutLinksOpenAndLightUp) {
    TUrlRecorder urls;
    Form.show();
    Form.pgcStatusScreen->setCurrentWidget(Form.tabAbout);
    EXPECT_EQ(Form.lblMaker->text(), QStringLiteral("Korvel Ltd."));
    EXPECT_TRUE(Form.lblLINK->font().underline());
    EXPECT_EQ(Form.lblLINK->cursor().shape(), Qt::PointingHandCursor);

    auto send = [](QWidget* w, QEvent::Type type) {
        const QPointF pos(w->width() / 2.0, w->height() / 2.0);
        QMouseEvent e(type, pos, w->mapToGlobal(pos), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(w, &e);
    };
    auto colour = [](QLabel* l) { return l->palette().color(QPalette::WindowText); };

    send(Form.lblEMail, QEvent::MouseMove);
    EXPECT_EQ(colour(Form.lblEMail), QColor(0, 0, 255));
    EXPECT_EQ(colour(Form.lblLINK), QColor(Qt::black));
    send(Form.lblLINK, QEvent::MouseMove);
    EXPECT_EQ(colour(Form.lblLINK), QColor(0, 0, 255));
    // Over the panel itself both turn black again.
    send(Form.lblAddress, QEvent::MouseMove);
    EXPECT_EQ(colour(Form.lblLINK), QColor(Qt::black));
    EXPECT_EQ(colour(Form.lblEMail), QColor(Qt::black));

    send(Form.lblLINK, QEvent::MouseMove);
    send(Form.lblLINK, QEvent::MouseButtonRelease);
    EXPECT_EQ(colour(Form.lblLINK), QColor(Qt::black));
    send(Form.lblEMail, QEvent::MouseButtonRelease);
    ASSERT_EQ(urls.Urls.size(), 2u);
    EXPECT_EQ(urls.Urls[0], QUrl(QStringLiteral("https://www.korvel.example")));
    EXPECT_EQ(urls.Urls[1], QUrl(QStringLiteral("mailto:info@korvel.example")));
    Form.hide();
}

// The About tab shows the web page's address as a link that opens it, and
// nothing of it while the host has no address (the web is off or failed).
TEST_F(StatusWindowTest, AboutShowsTheWebPageAsALink) {
    TUrlRecorder urls;
    Form.show();
    Form.pgcStatusScreen->setCurrentWidget(Form.tabAbout);
    EXPECT_FALSE(Form.lblWebPage->isVisible());
    EXPECT_FALSE(Form.lblWebCaption->isVisible());

    Host.WebUrl = "http://127.0.0.1:4990/";
    Form.UpdateMonitor();
    ASSERT_TRUE(Form.lblWebPage->isVisible());
    EXPECT_TRUE(Form.lblWebCaption->isVisible());
    EXPECT_EQ(Form.lblWebPage->text(), QStringLiteral("http://127.0.0.1:4990/"));
    EXPECT_TRUE(Form.lblWebPage->font().underline());
    const QPointF pos(Form.lblWebPage->width() / 2.0, Form.lblWebPage->height() / 2.0);
    QMouseEvent release(QEvent::MouseButtonRelease, pos, Form.lblWebPage->mapToGlobal(pos), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(Form.lblWebPage, &release);
    ASSERT_EQ(urls.Urls.size(), 1u);
    EXPECT_EQ(urls.Urls[0], QUrl(QStringLiteral("http://127.0.0.1:4990/")));

    // Another address replaces it; none hides it again.
    Host.WebUrl = "http://[::1]:8080/";
    Form.UpdateMonitor();
    EXPECT_EQ(Form.lblWebPage->text(), QStringLiteral("http://[::1]:8080/"));
    EXPECT_EQ(Form.lblWebPage->Url(), QUrl(QStringLiteral("http://[::1]:8080/")));
    Host.WebUrl.clear();
    Form.UpdateMonitor();
    EXPECT_FALSE(Form.lblWebPage->isVisible());
    EXPECT_FALSE(Form.lblWebCaption->isVisible());
    Form.hide();
}
