// The four settings dialogs of the tray menu. Each Execute fills the dialog,
// runs it modally and writes the values back as its OK handler decides. The
// OK handlers (Accept) and the filling (Fill) are public, so that the rules
// can be exercised without a modal run. Every caption is the application
// title; F1 opens the dialog's page of the help.
#pragma once

#include "ui/main_host.h"

#include <QDialog>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace pellix {

// Access setup: a new administrator password (read by the caller after OK)
// and the SET passwords, which are set through the host at once.
class TfmAccess : public QDialog {
    Q_OBJECT
public:
    explicit TfmAccess(TMainHost& host, QWidget* parent = nullptr);

    // Caption, modal run; QDialog::Accepted or Rejected.
    int Execute();
    // After OK: the first 9 characters of the new password in the PC's code
    // (UiCodeTable()), as the settings record keeps it.
    std::string NewPassword() const;

    QLineEdit* eNewPW = nullptr;          // at most 16 characters, masked
    QLineEdit* eVerify = nullptr;         // at most 16 characters, masked
    QLineEdit* eSetPW = nullptr;          // at most 20 characters, masked
    QComboBox* cbSetNo = nullptr;         // "1" .. "14"
    QPushButton* BitBtnSetPWOK = nullptr; // "Apply SET password"
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;

public slots:
    // OK: "Bad verification!" and stay when the two fields differ; a box
    // naming the code table and stay when the password has a character
    // that its code page lacks; else Accepted.
    void Accept();
    // SetPasswords[selected set] := the first 9 characters of eSetPW in the
    // PC's code (a box instead, and nothing stored, for a character that
    // the code page lacks), said in lblApplied. Only the button does it
    // (Enter in eSetPW moves to the button); Cancel undoes it.
    void ApplySetPassword();
    // Cancel, Escape, the close box: the SET passwords applied in this run
    // get their values back.
    void reject() override;

public:
    // The sets whose password was applied in this run, in order, each once.
    const std::vector<int>& AppliedSets() const { return Applied; }

    QLabel* lblApplied = nullptr;

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    TMainHost& Host;
    std::vector<int> Applied;
    std::vector<std::string> SetsAtOpen; // [0..SetCount]
};

// Offset: the next document number.
class TfmOffset : public QDialog {
    Q_OBJECT
public:
    explicit TfmOffset(QWidget* parent = nullptr);

    // Fills eOffset from number, runs modally; number takes the new value only
    // when a positive whole number was confirmed. Returns the result.
    int Execute(std::int32_t& number);
    void Fill(std::int32_t number);
    // The value confirmed by Accept (valid when it ended with Accepted and
    // Confirmed() is true).
    std::int32_t Number() const { return Value; }
    bool Confirmed() const { return HasValue; }

    QLabel* lblOffset = nullptr;
    QLineEdit* eOffset = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;

public slots:
    // OK: negative -> range error box, number unchanged, closes; 0 or not a
    // number -> "Bad number!", stays open; otherwise the value, Accepted.
    void Accept();

private:
    std::int32_t Value = 0;
    bool HasValue = false;
};

// Ports setup: line speed, TCP port and serial port.
class TfmPorts : public QDialog {
    Q_OBJECT
public:
    explicit TfmPorts(QWidget* parent = nullptr);

    // The speeds offered, in order.

    // Names of the serial ports of the system, as the list shows them. The
    // default lists QSerialPortInfo::availablePorts(): the port name, or the
    // device path when the port's device is not /dev/<name>. Tests replace it.
    using TPortLister = std::function<QStringList()>;
    static TPortLister SetPortLister(TPortLister lister);
    static QStringList SystemPorts();

    // Fills the dialog and keeps the three references; Accept writes them.
    void Fill(std::uint16_t& speed, std::uint16_t& ipPort, std::string& portName);
    // Fill, modal run. Returns the result.
    int Execute(std::uint16_t& speed, std::uint16_t& ipPort, std::string& portName);

    QComboBox* cbComPort = nullptr;
    QComboBox* cbSpeed = nullptr;
    QLineEdit* eIPPort = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;

public slots:
    // OK: speed := the selected one; IP port := the number (not a number:
    // unchanged; outside 0..65535: range error box, IP port and port name
    // unchanged); port name := the selected entry, empty when none. Accepted.
    void Accept();

private:
    std::uint16_t* Speed = nullptr;
    std::uint16_t* IPPort = nullptr;
    std::string* PortName = nullptr;
};

// Code table: one of the seven code tables.
class TfmLangSel : public QDialog {
    Q_OBJECT
public:
    explicit TfmLangSel(QWidget* parent = nullptr);

    void Fill(int& codeTable);
    // Fill, modal run; codeTable changes only when the result is Accepted.
    int Execute(int& codeTable);

    QLabel* lblCurrLng = nullptr;
    QListWidget* lbAllLangs = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;

public slots:
    // OK: the same entry (or none) -> Rejected, nothing changed; another one
    // -> codeTable := its position + 1, Accepted.
    void Accept();

private:
    int* CodeTable = nullptr;
};

} // namespace pellix
