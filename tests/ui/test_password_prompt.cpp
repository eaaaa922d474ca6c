// The administrator password prompt and the guard of the protected actions.
#include "base/settings_record.h"
#include "support/ui_fakes.h"
#include "ui/main_window.h"
#include "ui/password_dialog.h"
#include "ui/settings_dialogs.h"
#include "ui/status_window.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QStyle>

#include <stdexcept>

using namespace pellix;
using namespace pellix::test;

namespace {

class PasswordTest : public ::testing::Test {
protected:
    void TearDown() override { GetStatusForm()->hide(); }
    TFakeHost Host;
    TMessageRecorder Boxes;
};

void Type(QWidget* w, const char* text) {
    auto* prompt = static_cast<TfmPassword*>(w);
    prompt->ePassword->setText(QString::fromUtf8(text));
    prompt->btnOK->click();
}

} // namespace

TEST_F(PasswordTest, EmptyPasswordNeedsNoPrompt) {
    TfmPassword prompt;
    EXPECT_FALSE(prompt.Prepare(""));
    EXPECT_EQ(prompt.result(), QDialog::Accepted);
    TModalDriver guard([](QWidget*) { return true; }, [](QWidget* w) { static_cast<QDialog*>(w)->reject(); }, 300);
    EXPECT_EQ(prompt.Ask(""), QDialog::Accepted);
    EXPECT_FALSE(prompt.isVisible());
    EXPECT_FALSE(guard.Fired());
}

TEST_F(PasswordTest, OnlyTheExactPasswordIsAccepted) {
    TfmPassword prompt;
    ASSERT_TRUE(prompt.Prepare("Secret9"));
    EXPECT_EQ(prompt.lblPrompt->text(), QStringLiteral("Enter administrator password:"));
    EXPECT_EQ(prompt.ePassword->echoMode(), QLineEdit::Password);
    prompt.ePassword->ensurePolished();
    EXPECT_EQ(prompt.ePassword->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, prompt.ePassword),
              '*');
    // Near misses: prefix, longer, other case, blanks, nothing.
    for (const char* wrong : {"Secret", "Secret99", "secret9", "SECRET9", " Secret9", "Secret9 ", ""}) {
        Boxes.Boxes.clear();
        prompt.ePassword->setText(QString::fromUtf8(wrong));
        prompt.Accept();
        EXPECT_EQ(prompt.result(), QDialog::Rejected) << wrong;
        ASSERT_EQ(Boxes.Texts(), std::vector<QString>{QStringLiteral("Incorrect Password")}) << wrong;
        EXPECT_EQ(Boxes.Boxes[0].Kind, TMsgKind::Error);
        EXPECT_TRUE(prompt.ePassword->text().isEmpty()) << wrong;
    }
    prompt.ePassword->setText(QStringLiteral("Secret9"));
    prompt.Accept();
    EXPECT_EQ(prompt.result(), QDialog::Accepted);
}

TEST_F(PasswordTest, PromptStaysUntilRightPasswordOrCancel) {
    int tries = 0;
    bool visibleAfterWrong = false;
    TfmPassword prompt;
    TModalDriver driver(ModalOf<TfmPassword>(), [&](QWidget* w) {
        for (const char* wrong : {"a", "b", "c", "d", "e"}) {
            Type(w, wrong);
            ++tries;
            visibleAfterWrong = w->isVisible();
            if (!visibleAfterWrong)
                return;
        }
        Type(w, "pw");
    });
    EXPECT_EQ(prompt.Ask("pw"), QDialog::Accepted);
    EXPECT_TRUE(driver.Fired());
    EXPECT_EQ(tries, 5);
    EXPECT_TRUE(visibleAfterWrong);
    EXPECT_EQ(Boxes.Boxes.size(), 5u);

    // The field is empty whenever the prompt opens.
    prompt.ePassword->setText(QStringLiteral("left over"));
    QString atOpen = QStringLiteral("?");
    TModalDriver cancel(ModalOf<TfmPassword>(), [&](QWidget* w) {
        atOpen = static_cast<TfmPassword*>(w)->ePassword->text();
        static_cast<TfmPassword*>(w)->btnCancel->click();
    });
    EXPECT_EQ(prompt.Ask("pw"), QDialog::Rejected);
    EXPECT_TRUE(atOpen.isEmpty());
}

TEST_F(PasswordTest, ActionRunsOnlyAfterTheRightPassword) {
    Host.Record.ServerPassword = "admin";
    TfmMain main(Host);
    int runs = 0;
    {
        TModalDriver cancel(ModalOf<TfmPassword>(), [](QWidget* w) { static_cast<QDialog*>(w)->reject(); });
        main.RunWithPassword([&] { ++runs; });
    }
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(main.PasswordDlg, nullptr);
    {
        TModalDriver answer(ModalOf<TfmPassword>(), [](QWidget* w) { Type(w, "admin"); });
        main.RunWithPassword([&] {
            ++runs;
            EXPECT_NE(main.PasswordDlg, nullptr); // still guarded while the action runs
        });
    }
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(main.PasswordDlg, nullptr);
}

TEST_F(PasswordTest, ActionErrorIsShownAndTheGuardIsFreed) {
    TfmMain main(Host); // no password: no prompt at all
    main.RunWithPassword([] { throw std::runtime_error("Range check error"); });
    EXPECT_EQ(Boxes.Texts(), std::vector<QString>{QStringLiteral("Range check error")});
    EXPECT_EQ(Boxes.Boxes[0].Kind, TMsgKind::Error);
    EXPECT_EQ(main.PasswordDlg, nullptr);
    int runs = 0;
    main.RunWithPassword([&] { ++runs; });
    EXPECT_EQ(runs, 1);
}

TEST_F(PasswordTest, SecondProtectedActionOnlyRaisesTheOpenPrompt) {
    Host.Record.ServerPassword = "admin";
    Host.IsRunning = false;
    TfmMain main(Host);
    int promptsSeen = 0, framesAfterSecond = -1, exitPrompts = 0;
    bool exitResult = true;
    TModalDriver first(ModalOf<TfmPassword>(), [&](QWidget* firstPrompt) {
        promptsSeen = VisibleCount<TfmPassword>();
        // Offset and Code table while the Access prompt is open: no new prompt
        // (one that opened anyway would be closed here and counted).
        {
            TModalDriver stray(
                ModalOf<TfmPassword>(firstPrompt), [](QWidget* w) { static_cast<QDialog*>(w)->reject(); }, 2000);
            main.miOffset->trigger();
            main.miCodetable->trigger();
            EXPECT_FALSE(stray.Fired());
        }
        framesAfterSecond = main.BringToFrontCount();
        EXPECT_EQ(VisibleCount<TfmPassword>(), 1);
        EXPECT_EQ(QApplication::activeModalWidget(), firstPrompt);
        // Exit does open a second prompt; cancel it.
        TModalDriver second(ModalOf<TfmPassword>(firstPrompt), [&](QWidget* w) {
            exitPrompts = VisibleCount<TfmPassword>();
            static_cast<QDialog*>(w)->reject();
        });
        exitResult = main.Close();
        EXPECT_TRUE(second.Fired());
        static_cast<QDialog*>(firstPrompt)->reject();
    });
    main.miAccess->trigger();
    EXPECT_TRUE(first.Fired());
    EXPECT_EQ(promptsSeen, 1);
    EXPECT_EQ(framesAfterSecond, 2);
    EXPECT_EQ(exitPrompts, 2);
    EXPECT_FALSE(exitResult);
    EXPECT_EQ(Host.Closes, 0);
    EXPECT_EQ(main.PasswordDlg, nullptr);
}

TEST_F(PasswordTest, SettingsDialogOpenKeepsTheGuard) {
    // No password: the Access dialog itself is what is open.
    TfmMain main(Host);
    int offsetsOpen = -1;
    TModalDriver access(ModalOf<TfmAccess>(), [&](QWidget* w) {
        main.miOffset->trigger();
        offsetsOpen = VisibleCount<TfmOffset>();
        static_cast<QDialog*>(w)->reject();
    });
    main.miAccess->trigger();
    EXPECT_TRUE(access.Fired());
    EXPECT_EQ(offsetsOpen, 0);
    EXPECT_EQ(main.BringToFrontCount(), 1);
}

// Start while a settings dialog (or the password prompt before it) is open:
// the dialog comes to the front and the server stays stopped, so nothing
// edits the settings that a running line uses. Once the dialog is closed,
// Start starts.
TEST_F(PasswordTest, StartWhileASettingsDialogIsOpenRaisesIt) {
    for (const bool atPrompt : {false, true}) {
        SCOPED_TRACE(atPrompt ? "password prompt" : "Ports dialog");
        Host.Record.ServerPassword = atPrompt ? "admin" : "";
        Host.Starts = 0;
        TfmMain main(Host);
        int startsWhileOpen = -1, frontCalls = -1;
        QString captionWhileOpen;
        QWidget* modalAfterStart = nullptr;
        auto act = [&](QWidget* w) {
            main.miStartStop->trigger();
            startsWhileOpen = Host.Starts;
            frontCalls = main.BringToFrontCount();
            captionWhileOpen = main.miStartStop->text();
            modalAfterStart = QApplication::activeModalWidget();
            static_cast<QDialog*>(w)->reject();
        };
        TModalDriver driver(atPrompt ? ModalOf<TfmPassword>() : ModalOf<TfmPorts>(), act);
        main.miServerPorts->trigger();
        ASSERT_TRUE(driver.Fired());
        EXPECT_EQ(startsWhileOpen, 0);
        EXPECT_EQ(frontCalls, 1);
        EXPECT_EQ(captionWhileOpen, QStringLiteral("&Start"));
        EXPECT_NE(modalAfterStart, nullptr) << "the dialog is still the modal window";
        ASSERT_FALSE(Host.IsRunning); // (else Stop below would ask for the password)

        main.miStartStop->trigger();
        EXPECT_EQ(Host.Starts, 1);
        EXPECT_TRUE(Host.IsRunning);
        Host.IsRunning = false;
    }
}
