// The four settings dialogs: their checks, and what the menu actions write
// into the settings record and hand to the host.
#include "base/code_tables.h"
#include "base/settings_record.h"
#include "support/ui_fakes.h"
#include "ui/main_window.h"
#include "ui/password_dialog.h"
#include "ui/settings_dialogs.h"
#include "ui/status_window.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStyle>

using namespace pellix;
using namespace pellix::test;

namespace {

class DialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        PreviousLister = TfmPorts::SetPortLister([this] { return Ports; });
    }
    void TearDown() override {
        TfmPorts::SetPortLister(std::move(PreviousLister));
        GetStatusForm()->hide();
    }
    static void PressEnter(QWidget* w) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(w, &press);
    }
    TFakeHost Host;
    TMessageRecorder Boxes;
    QStringList Ports{QStringLiteral("ttyUSB1"), QStringLiteral("ttyS0"), QStringLiteral("ttyACM0")};
    TfmPorts::TPortLister PreviousLister;
};

std::vector<std::string> SetPasswords(const TServerSettings& record) {
    std::vector<std::string> v;
    for (int s = 1; s <= SetCount; ++s)
        v.push_back(record.SetPasswords[static_cast<std::size_t>(s)]);
    return v;
}

} // namespace

// ------------------------------------------------------------------ Access

// The password is kept in the PC's single-byte code of the code table in use,
// nine characters whatever their code; the prompt then takes exactly those
// nine characters.
struct TNineCase {
    int Table;
    const char* Typed;  // twelve characters, UTF-8
    const char* Stored; // the first nine in the code page of the table
    const char* Nine;   // the first nine, UTF-8
};

TEST_F(DialogTest, AccessStoresTheFirstNineCharactersAndThePromptAsksForThem) {
    const TNineCase cases[] = {
        {1, "abcdefghijkl", "abcdefghi", "abcdefghi"},
        // Cyrillic in Windows-1251: абвгдежзийкл
        {1, "\xD0\xB0\xD0\xB1\xD0\xB2\xD0\xB3\xD0\xB4\xD0\xB5\xD0\xB6\xD0\xB7\xD0\xB8\xD0\xB9\xD0\xBA\xD0\xBB",
         "\xE0\xE1\xE2\xE3\xE4\xE5\xE6\xE7\xE8",
         "\xD0\xB0\xD0\xB1\xD0\xB2\xD0\xB3\xD0\xB4\xD0\xB5\xD0\xB6\xD0\xB7\xD0\xB8"},
        // Polish in Windows-1250: ąćęłńóśźżąćę
        {3, "\xC4\x85\xC4\x87\xC4\x99\xC5\x82\xC5\x84\xC3\xB3\xC5\x9B\xC5\xBA\xC5\xBC\xC4\x85\xC4\x87\xC4\x99",
         "\xB9\xE6\xEA\xB3\xF1\xF3\x9C\x9F\xBF",
         "\xC4\x85\xC4\x87\xC4\x99\xC5\x82\xC5\x84\xC3\xB3\xC5\x9B\xC5\xBA\xC5\xBC"},
    };
    for (const TNineCase& c : cases) {
        SCOPED_TRACE(c.Nine);
        ResetToDefaults(Host.Record);
        Host.PasswordsAtSave.clear();
        Host.Language = c.Table;
        TfmMain main(Host);
        const QString typed = QString::fromUtf8(c.Typed);
        TModalDriver driver(ModalOf<TfmAccess>(), [&](QWidget* w) {
            auto* dlg = static_cast<TfmAccess*>(w);
            EXPECT_EQ(dlg->eNewPW->maxLength(), 16);
            for (QLineEdit* e : {dlg->eNewPW, dlg->eVerify, dlg->eSetPW}) {
                EXPECT_EQ(e->echoMode(), QLineEdit::Password);
                EXPECT_EQ(e->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, e), '*');
            }
            dlg->eNewPW->setText(typed);
            dlg->eVerify->setText(typed);
            dlg->btnOK->click();
        });
        main.miAccess->trigger();
        ASSERT_TRUE(driver.Fired());
        EXPECT_EQ(Host.Record.ServerPassword, c.Stored);
        EXPECT_EQ(Host.PasswordsAtSave, std::vector<std::string>{c.Stored});
        EXPECT_TRUE(Boxes.Boxes.empty());

        TfmPassword prompt;
        ASSERT_TRUE(prompt.Prepare(Host.Record.ServerPassword));
        for (const QString& wrong : {typed, typed.left(8)}) {
            prompt.ePassword->setText(wrong);
            prompt.Accept();
            EXPECT_EQ(prompt.result(), QDialog::Rejected) << wrong.toStdString();
        }
        prompt.ePassword->setText(QString::fromUtf8(c.Nine));
        prompt.Accept();
        EXPECT_EQ(prompt.result(), QDialog::Accepted);
        Boxes.Boxes.clear();
    }
}

// A password stored by an existing installation (bytes of the PC's code in
// the settings file) is typed as the letters that its code page gives them:
// "пароль" in Windows-1251 under a Cyrillic table; under a Latin one the same
// bytes are other letters.
TEST_F(DialogTest, StoredSingleByteCodePasswordIsTypedAsItsLetters) {
    const std::string stored = "\xEF\xE0\xF0\xEE\xEB\xFC";
    const QString cyrillic = QString::fromUtf8("\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C");
    const QString latin = QString::fromUtf8("\xC4\x8F\xC5\x95\xC4\x91\xC3\xAE\xC3\xAB\xC3\xBC"); // ďŕđîëü
    const struct {
        int Table;
        QString Typed;
        bool Accepted;
    } cases[] = {{1, cyrillic, true}, {5, cyrillic, true}, {3, cyrillic, false}, {3, latin, true}, {1, latin, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "table " << c.Table << " " << c.Typed.toStdString());
        Host.Record.ServerPassword = stored;
        Host.Language = c.Table;
        TfmMain main(Host);
        bool ran = false;
        TModalDriver pw(ModalOf<TfmPassword>(), [&](QWidget* w) {
            auto* prompt = static_cast<TfmPassword*>(w);
            prompt->ePassword->setText(c.Typed);
            prompt->btnOK->click();
            if (prompt->isVisible())
                prompt->reject();
        });
        main.RunWithPassword([&] { ran = true; });
        ASSERT_TRUE(pw.Fired());
        EXPECT_EQ(ran, c.Accepted);
        EXPECT_EQ(Boxes.Texts().size(), c.Accepted ? 0u : 1u);
        Boxes.Boxes.clear();
    }
}

// A character that the code page of the table lacks cannot be kept: a box
// that names the table, the dialog stays, nothing is stored.
TEST_F(DialogTest, PasswordWithACharacterOutsideTheCodePageIsRefused) {
    Host.Record.ServerPassword = "";
    Host.Record.SetPasswords[3] = "three";
    Host.Language = 1; // Bulgarian, Windows-1251: no "ä"
    TfmMain main(Host);
    const QString foreign = QString::fromUtf8("p\xC3\xA4ss");
    bool openAfterOk = false;
    TModalDriver driver(ModalOf<TfmAccess>(), [&](QWidget* w) {
        auto* dlg = static_cast<TfmAccess*>(w);
        dlg->cbSetNo->setCurrentIndex(2);
        dlg->eSetPW->setText(foreign);
        dlg->BitBtnSetPWOK->click();
        dlg->eNewPW->setText(foreign);
        dlg->eVerify->setText(foreign);
        dlg->btnOK->click();
        openAfterOk = dlg->isVisible();
        EXPECT_TRUE(dlg->eNewPW->text().isEmpty());
        dlg->reject();
    });
    main.miAccess->trigger();
    ASSERT_TRUE(driver.Fired());
    EXPECT_TRUE(openAfterOk);
    const QString box = QStringLiteral("The password has a character that code table Bulgarian does not hold!");
    EXPECT_EQ(Boxes.Texts(), (std::vector<QString>{box, box}));
    EXPECT_EQ(Host.Record.SetPasswords[3], "three");
    EXPECT_EQ(Host.Record.ServerPassword, "");
    EXPECT_EQ(Host.Saves, 0);
}

TEST_F(DialogTest, AccessBadVerificationStaysOpenAndStoresNothing) {
    Host.Record.ServerPassword = "";
    TfmMain main(Host);
    bool openAfterMismatch = false;
    TModalDriver driver(ModalOf<TfmAccess>(), [&](QWidget* w) {
        auto* dlg = static_cast<TfmAccess*>(w);
        dlg->eNewPW->setText(QStringLiteral("first"));
        dlg->eVerify->setText(QStringLiteral("First"));
        dlg->btnOK->click();
        openAfterMismatch = dlg->isVisible();
        EXPECT_TRUE(dlg->eNewPW->text().isEmpty());
        dlg->reject();
    });
    main.miAccess->trigger();
    ASSERT_TRUE(driver.Fired());
    EXPECT_TRUE(openAfterMismatch);
    EXPECT_EQ(Boxes.Texts(), std::vector<QString>{QStringLiteral("Bad verification!")});
    EXPECT_EQ(Boxes.Boxes[0].Kind, TMsgKind::Error);
    EXPECT_EQ(Host.Record.ServerPassword, "");
    EXPECT_EQ(Host.Saves, 0);
}

TEST_F(DialogTest, AccessTwoEmptyFieldsClearThePassword) {
    Host.Record.ServerPassword = "old";
    TfmMain main(Host);
    TModalDriver pw(ModalOf<TfmPassword>(), [](QWidget* w) {
        static_cast<TfmPassword*>(w)->ePassword->setText(QStringLiteral("old"));
        static_cast<TfmPassword*>(w)->Accept();
    });
    TModalDriver access(ModalOf<TfmAccess>(), [](QWidget* w) { static_cast<TfmAccess*>(w)->Accept(); });
    main.miAccess->trigger();
    ASSERT_TRUE(access.Fired());
    EXPECT_EQ(Host.Record.ServerPassword, "");
    EXPECT_EQ(Host.Saves, 1);
}

// Enter walks from the password to its verification, to OK, and presses OK
// (or Cancel, when that has the focus).
TEST_F(DialogTest, AccessFieldsAreEmptyAtEveryOpenAndEnterMovesOn) {
    for (const bool toCancel : {false, true}) {
        SCOPED_TRACE(toCancel ? "Cancel" : "OK");
        TfmAccess dlg(Host);
        dlg.eNewPW->setText(QStringLiteral("x"));
        dlg.eVerify->setText(QStringLiteral("y"));
        QString newAtOpen = QStringLiteral("?"), verifyAtOpen = QStringLiteral("?");
        QWidget *afterFirstEnter = nullptr, *afterSecondEnter = nullptr;
        TModalDriver driver(ModalOf<TfmAccess>(), [&](QWidget*) {
            newAtOpen = dlg.eNewPW->text();
            verifyAtOpen = dlg.eVerify->text();
            dlg.eNewPW->setFocus();
            dlg.eNewPW->setText(QStringLiteral("entered"));
            PressEnter(dlg.eNewPW);
            afterFirstEnter = dlg.focusWidget();
            dlg.eVerify->setText(QStringLiteral("entered"));
            PressEnter(dlg.eVerify);
            afterSecondEnter = dlg.focusWidget();
            if (toCancel)
                dlg.btnCancel->setFocus();
            PressEnter(dlg.focusWidget());
            if (dlg.isVisible()) { // Enter did nothing
                ADD_FAILURE() << "Enter on the focused button left the dialog open";
                dlg.done(-1);
            }
        });
        EXPECT_EQ(dlg.Execute(), toCancel ? QDialog::Rejected : QDialog::Accepted);
        EXPECT_TRUE(newAtOpen.isEmpty());
        EXPECT_TRUE(verifyAtOpen.isEmpty());
        EXPECT_EQ(afterFirstEnter, dlg.eVerify);
        EXPECT_EQ(afterSecondEnter, dlg.btnOK);
        if (!toCancel) {
            EXPECT_EQ(dlg.NewPassword(), "entered");
        }
    }
}

// Enter in the SET password field applies nothing (it moves to the button);
// the button applies to the chosen set only and says so.
TEST_F(DialogTest, SetPasswordOnlyByTheButtonWhichSaysWhatItApplied) {
    TfmAccess dlg(Host);
    ASSERT_EQ(dlg.cbSetNo->count(), 14);
    EXPECT_EQ(dlg.cbSetNo->currentText(), QStringLiteral("1"));
    EXPECT_EQ(dlg.cbSetNo->itemText(13), QStringLiteral("14"));
    EXPECT_EQ(dlg.eSetPW->maxLength(), 20);
    dlg.show();
    dlg.cbSetNo->setCurrentIndex(2);
    dlg.eSetPW->setText(QStringLiteral("setthree-long"));
    dlg.eSetPW->setFocus();
    PressEnter(dlg.eSetPW);
    std::vector<std::string> expected(14);
    EXPECT_EQ(SetPasswords(Host.Record), expected) << "Enter applied a SET password";
    EXPECT_TRUE(dlg.lblApplied->text().isEmpty());
    EXPECT_EQ(dlg.focusWidget(), dlg.BitBtnSetPWOK);
    PressEnter(dlg.focusWidget()); // Enter on the button is the explicit press
    expected[2] = "setthree-";
    EXPECT_EQ(SetPasswords(Host.Record), expected);
    EXPECT_EQ(dlg.lblApplied->text(), QStringLiteral("SET 3: new password applied. OK keeps it, Cancel undoes it."));
    EXPECT_EQ(dlg.eSetPW->text(), QStringLiteral("setthree-long")); // the field keeps its text

    // Another set empties the field; an empty password removes it.
    dlg.cbSetNo->setCurrentIndex(13);
    EXPECT_TRUE(dlg.eSetPW->text().isEmpty());
    dlg.eSetPW->setText(QStringLiteral("last"));
    dlg.BitBtnSetPWOK->click();
    expected[13] = "last";
    EXPECT_EQ(SetPasswords(Host.Record), expected);
    dlg.eSetPW->clear();
    dlg.BitBtnSetPWOK->click();
    expected[13] = "";
    EXPECT_EQ(SetPasswords(Host.Record), expected);
    EXPECT_EQ(dlg.lblApplied->text(), QStringLiteral("SET 14: password removed. OK keeps it, Cancel undoes it."));
    EXPECT_EQ(dlg.AppliedSets(), (std::vector<int>{3, 14}));
    dlg.hide();
}

// Cancel (and any other way out but OK) leaves no applied SET password;
// OK keeps and saves them.
TEST_F(DialogTest, SetPasswordAppliedIsUndoneByCancelAndKeptByOk) {
    for (const bool ok : {false, true}) {
        SCOPED_TRACE(ok ? "OK" : "Cancel");
        ResetToDefaults(Host.Record);
        Host.Saves = 0;
        Host.Record.ServerPassword = "keep";
        Host.Record.SetPasswords[5] = "old5";
        TfmMain main(Host);
        TModalDriver pw(ModalOf<TfmPassword>(), [](QWidget* w) {
            static_cast<TfmPassword*>(w)->ePassword->setText(QStringLiteral("keep"));
            static_cast<TfmPassword*>(w)->Accept();
        });
        TModalDriver access(ModalOf<TfmAccess>(), [ok](QWidget* w) {
            auto* dlg = static_cast<TfmAccess*>(w);
            dlg->cbSetNo->setCurrentIndex(4);
            dlg->eSetPW->setText(QStringLiteral("five"));
            dlg->BitBtnSetPWOK->click();
            dlg->cbSetNo->setCurrentIndex(6);
            dlg->eSetPW->setText(QStringLiteral("seven"));
            dlg->BitBtnSetPWOK->click();
            dlg->eNewPW->setText(QStringLiteral("keep"));
            dlg->eVerify->setText(QStringLiteral("keep"));
            (ok ? dlg->btnOK : dlg->btnCancel)->click();
        });
        main.miAccess->trigger();
        ASSERT_TRUE(access.Fired());
        EXPECT_EQ(Host.Record.SetPasswords[5], ok ? "five" : "old5");
        EXPECT_EQ(Host.Record.SetPasswords[7], ok ? "seven" : "");
        EXPECT_EQ(Host.Record.ServerPassword, "keep");
        EXPECT_EQ(Host.Saves, ok ? 1 : 0);
    }
}

// ------------------------------------------------------------------ Offset

TEST_F(DialogTest, OffsetChecks) {
    const struct {
        const char* Text;
        bool Closes;        // the dialog ends
        bool Confirmed;     // the number takes the value
        std::int32_t Value; // when confirmed
        const char* Box;    // "" none
        TMsgKind Kind;
    } cases[] = {
        {"25", true, true, 25, "", TMsgKind::Error},
        {" 300 ", true, true, 300, "", TMsgKind::Error},
        {"2147483647", true, true, 2147483647, "", TMsgKind::Error},
        {"abc", false, false, 0, "Bad number!", TMsgKind::Information},
        {"12x", false, false, 0, "Bad number!", TMsgKind::Information},
        {"", false, false, 0, "Bad number!", TMsgKind::Information},
        {"0", false, false, 0, "Bad number!", TMsgKind::Information},
        {"99999999999", false, false, 0, "Bad number!", TMsgKind::Information},
        {"-5", true, false, 0, "Range check error", TMsgKind::Error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        Boxes.Boxes.clear();
        TfmOffset dlg;
        dlg.Fill(17);
        EXPECT_EQ(dlg.eOffset->text(), QStringLiteral("17"));
        dlg.eOffset->setText(QString::fromLatin1(c.Text));
        dlg.Accept();
        EXPECT_EQ(dlg.result() == QDialog::Accepted, c.Closes);
        EXPECT_EQ(dlg.Confirmed(), c.Confirmed);
        if (c.Confirmed) {
            EXPECT_EQ(dlg.Number(), c.Value);
        }
        if (*c.Box) {
            ASSERT_EQ(Boxes.Boxes.size(), 1u);
            EXPECT_EQ(Boxes.Boxes[0].Text, QString::fromLatin1(c.Box));
            EXPECT_EQ(Boxes.Boxes[0].Kind, c.Kind);
        } else {
            EXPECT_TRUE(Boxes.Boxes.empty());
        }
    }
}

TEST_F(DialogTest, OffsetMenuActionWritesAndSavesWhateverTheResult) {
    Host.Record.NextDocNo = 40;
    TfmMain main(Host);
    bool openAfterLetters = false;
    {
        TModalDriver driver(ModalOf<TfmOffset>(), [&](QWidget* w) {
            auto* dlg = static_cast<TfmOffset*>(w);
            EXPECT_EQ(dlg->eOffset->text(), QStringLiteral("40"));
            dlg->eOffset->setText(QStringLiteral("letters"));
            dlg->btnOK->click();
            openAfterLetters = dlg->isVisible();
            dlg->eOffset->setText(QStringLiteral("1500"));
            dlg->btnOK->click();
        });
        main.miOffset->trigger();
    }
    EXPECT_TRUE(openAfterLetters);
    EXPECT_EQ(Host.Record.NextDocNo.load(), 1500);
    EXPECT_EQ(Host.Saves, 1);
    {
        TModalDriver driver(ModalOf<TfmOffset>(), [&](QWidget* w) {
            auto* dlg = static_cast<TfmOffset*>(w);
            dlg->eOffset->setText(QStringLiteral("-5"));
            dlg->btnOK->click();
        });
        main.miOffset->trigger();
        EXPECT_TRUE(driver.Fired());
    }
    EXPECT_EQ(Host.Record.NextDocNo.load(), 1500);
    EXPECT_EQ(Host.Saves, 2);
    {
        TModalDriver driver(ModalOf<TfmOffset>(), [&](QWidget* w) {
            static_cast<TfmOffset*>(w)->eOffset->setText(QStringLiteral("9"));
            static_cast<TfmOffset*>(w)->btnCancel->click();
        });
        main.miOffset->trigger();
    }
    EXPECT_EQ(Host.Record.NextDocNo.load(), 1500);
    EXPECT_EQ(Host.Saves, 3);
    EXPECT_EQ(Boxes.Texts(),
              (std::vector<QString>{QStringLiteral("Bad number!"), QStringLiteral("Range check error")}));
}

// ------------------------------------------------------------------- Ports

TEST_F(DialogTest, PortsFilling) {
    const struct {
        std::uint16_t Speed;
        const char* Port;
        const char* ShownSpeed;
        const char* ShownPort; // "" none selected
    } cases[] = {
        {19200, "ttyUSB1", "19200", "ttyUSB1"},
        {5000, "ttyS0", "4800", "ttyS0"},
        {0, "ttyACM0", "4800", "ttyACM0"},
        {1200, "COM1", "1200", "ttyS0"},  // COM1 is ttyS0
        {38400, "ttyNOPE7", "38400", ""}, // not present
        {2400, "", "2400", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Port);
        TfmPorts dlg;
        std::uint16_t speed = c.Speed, ip = 4999;
        std::string port = c.Port;
        dlg.Fill(speed, ip, port);
        ASSERT_EQ(dlg.cbSpeed->count(), 8);
        EXPECT_EQ(dlg.cbSpeed->itemText(0), QStringLiteral("1200"));
        EXPECT_EQ(dlg.cbSpeed->itemText(7), QStringLiteral("38400"));
        EXPECT_EQ(dlg.cbSpeed->currentText(), QString::fromLatin1(c.ShownSpeed));
        EXPECT_EQ(dlg.eIPPort->text(), QStringLiteral("4999"));
        QStringList listed;
        for (int i = 0; i < dlg.cbComPort->count(); ++i)
            listed << dlg.cbComPort->itemText(i);
        EXPECT_EQ(listed, (QStringList{QStringLiteral("ttyACM0"), QStringLiteral("ttyS0"), QStringLiteral("ttyUSB1")}));
        EXPECT_EQ(dlg.cbComPort->currentIndex() < 0 ? QString() : dlg.cbComPort->currentText(),
                  QString::fromLatin1(c.ShownPort));
    }
}

// A port in use that the system's list does not show but that exists as a
// character device (a pseudo-terminal, say; /dev/null here) stays offered
// and chosen, so that OK does not empty it.
TEST_F(DialogTest, PortInUseThatExistsButIsNotListedStaysChosen) {
    TfmPorts dlg;
    std::uint16_t speed = 9600, ip = 4999;
    std::string port = "/dev/null";
    dlg.Fill(speed, ip, port);
    QStringList listed;
    for (int i = 0; i < dlg.cbComPort->count(); ++i)
        listed << dlg.cbComPort->itemText(i);
    EXPECT_TRUE(listed.contains(QStringLiteral("/dev/null"))) << listed.join(' ').toStdString();
    EXPECT_EQ(dlg.cbComPort->currentText(), QStringLiteral("/dev/null"));
}

TEST_F(DialogTest, PortsOkRules) {
    const struct {
        const char* IP;
        int Choice; // index of cbComPort, -1 none
        std::uint16_t WantIP;
        const char* WantPort;
        bool RangeError;
    } cases[] = {
        {"5001", 2, 5001, "ttyUSB1", false}, {"0", 0, 0, "ttyACM0", false}, {"65535", -1, 65535, "", false},
        {"70000", 2, 4999, "COM1", true},    {"-1", 1, 4999, "COM1", true}, {"port", 1, 4999, "ttyS0", false},
        {"", 0, 4999, "ttyACM0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.IP);
        Boxes.Boxes.clear();
        TfmPorts dlg;
        std::uint16_t speed = 9600, ip = 4999;
        std::string port = "COM1";
        dlg.Fill(speed, ip, port);
        dlg.cbSpeed->setCurrentIndex(7);
        dlg.eIPPort->setText(QString::fromLatin1(c.IP));
        dlg.cbComPort->setCurrentIndex(c.Choice);
        dlg.Accept();
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
        EXPECT_EQ(speed, 38400); // the speed is taken in any case
        EXPECT_EQ(ip, c.WantIP);
        EXPECT_EQ(port, c.WantPort);
        if (c.RangeError) {
            ASSERT_EQ(Boxes.Boxes.size(), 1u);
            EXPECT_EQ(Boxes.Boxes[0].Text, QStringLiteral("Range check error"));
            EXPECT_EQ(Boxes.Boxes[0].Kind, TMsgKind::Error);
        } else {
            EXPECT_TRUE(Boxes.Boxes.empty());
        }
    }
}

TEST_F(DialogTest, PortsMenuActionStoresThroughTheHostAndSaves) {
    Host.Record.ComSpeed = 3000; // not offered
    Host.Record.IPPort = 4999;
    Host.Port = "ttyNOPE7";
    TfmMain main(Host);
    {
        TModalDriver ok(ModalOf<TfmPorts>(), [](QWidget* w) {
            auto* dlg = static_cast<TfmPorts*>(w);
            EXPECT_EQ(dlg->cbSpeed->currentText(), QStringLiteral("4800"));
            EXPECT_EQ(dlg->cbComPort->currentIndex(), -1);
            dlg->eIPPort->setText(QStringLiteral("70000"));
            dlg->btnOK->click();
        });
        main.miServerPorts->trigger();
        ASSERT_TRUE(ok.Fired());
    }
    EXPECT_EQ(Host.Record.ComSpeed, 4800);
    EXPECT_EQ(Host.Record.IPPort, 4999);
    EXPECT_TRUE(Host.PortsSet.empty()); // the range error kept the port name
    EXPECT_EQ(Host.Saves, 1);
    {
        TModalDriver ok(ModalOf<TfmPorts>(), [](QWidget* w) { static_cast<TfmPorts*>(w)->btnOK->click(); });
        main.miServerPorts->trigger();
    }
    EXPECT_EQ(Host.PortsSet, std::vector<std::string>{""}); // not present: none selected, stored empty
    EXPECT_EQ(Host.Saves, 2);
    {
        Host.Port = "ttyS0";
        TModalDriver cancel(ModalOf<TfmPorts>(), [](QWidget* w) {
            auto* dlg = static_cast<TfmPorts*>(w);
            dlg->cbSpeed->setCurrentIndex(0);
            dlg->eIPPort->setText(QStringLiteral("1"));
            dlg->btnCancel->click();
        });
        main.miServerPorts->trigger();
    }
    EXPECT_EQ(Host.Record.ComSpeed, 4800);
    EXPECT_EQ(Host.Record.IPPort, 4999);
    EXPECT_EQ(Host.PortsSet.size(), 1u);
    EXPECT_EQ(Host.Saves, 3);
    {
        TModalDriver ok(ModalOf<TfmPorts>(), [](QWidget* w) {
            auto* dlg = static_cast<TfmPorts*>(w);
            dlg->cbComPort->setCurrentIndex(dlg->cbComPort->findText(QStringLiteral("ttyUSB1")));
            dlg->eIPPort->setText(QStringLiteral("6000"));
            dlg->btnOK->click();
        });
        main.miServerPorts->trigger();
    }
    EXPECT_EQ(Host.PortsSet.back(), "ttyUSB1");
    EXPECT_EQ(Host.Record.IPPort, 6000);
    EXPECT_EQ(Host.Saves, 4);
}

TEST_F(DialogTest, SystemPortListIsReadable) {
    // Whatever the machine has; names are never empty and never repeated.
    const QStringList ports = TfmPorts::SystemPorts();
    for (const QString& p : ports)
        EXPECT_FALSE(p.isEmpty());
    EXPECT_EQ(ports.size(), QSet<QString>(ports.begin(), ports.end()).size());
}

// -------------------------------------------------------------- Code table

TEST_F(DialogTest, CodeTableDialog) {
    std::vector<std::string> names;
    GetCodeTableNames(names);
    ASSERT_EQ(names.size(), 7u);

    TfmLangSel dlg;
    int table = 3;
    dlg.Fill(table);
    EXPECT_EQ(dlg.lblCurrLng->text().toStdString(), "Current code table: " + CodeTableName(3));
    ASSERT_EQ(dlg.lbAllLangs->count(), 7);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(dlg.lbAllLangs->item(i)->text().toStdString(), names[i]);
    EXPECT_EQ(dlg.lbAllLangs->currentRow(), 2);

    dlg.Accept(); // the same table: nothing changes
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    EXPECT_EQ(table, 3);

    dlg.Fill(table);
    dlg.lbAllLangs->setCurrentRow(6);
    dlg.Accept();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(table, 7);

    // A stored number outside 1..7 selects nothing, and OK without a choice
    // keeps it.
    int bad = 8;
    dlg.Fill(bad);
    EXPECT_EQ(dlg.lbAllLangs->currentRow(), -1);
    dlg.Accept();
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    EXPECT_EQ(bad, 8);
}

TEST_F(DialogTest, CodeTableMenuActionWritesOnlyOnChange) {
    Host.Language = 2;
    TfmMain main(Host);
    {
        TModalDriver same(ModalOf<TfmLangSel>(), [](QWidget* w) { static_cast<TfmLangSel*>(w)->btnOK->click(); });
        main.miCodetable->trigger();
        ASSERT_TRUE(same.Fired());
    }
    EXPECT_EQ(Host.OptionWrites, 0);
    EXPECT_EQ(Host.Language, 2);
    {
        TModalDriver other(ModalOf<TfmLangSel>(), [](QWidget* w) {
            auto* dlg = static_cast<TfmLangSel*>(w);
            dlg->lbAllLangs->setCurrentRow(4);
            dlg->btnOK->click();
        });
        main.miCodetable->trigger();
    }
    EXPECT_EQ(Host.Language, 5);
    EXPECT_EQ(Host.OptionWrites, 1);
    EXPECT_EQ(GetStatusForm()->lblLanguage->text().toStdString(), "Code table: " + CodeTableName(5));
    EXPECT_EQ(Host.Saves, 0);
}

TEST_F(DialogTest, CaptionsAreTheTitle) {
    Host.Title = "Pellix v3.2.1";
    TfmMain main(Host);
    TfmAccess access(Host);
    TfmPorts ports;
    TfmLangSel lang;
    std::uint16_t s = 4800, ip = 1;
    std::string port;
    int table = 1;
    ports.Fill(s, ip, port);
    lang.Fill(table);
    for (QWidget* w : std::initializer_list<QWidget*>{&access, &ports, &lang})
        EXPECT_EQ(w->windowTitle(), QStringLiteral("Pellix v3.2.1"));
    SetUiTitle("Pellix v1.0.5");
}
