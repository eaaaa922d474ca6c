// TfmPassword: the administrator password prompt. It shows only when a
// password is set, keeps the expected password while it is shown, and ends
// with Accepted only when exactly that password was typed (any number of
// tries); Cancel, Esc or closing it give Rejected.
#pragma once

#include <QDialog>

#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

namespace pellix {

class TfmPassword : public QDialog {
    Q_OBJECT
public:
    explicit TfmPassword(QWidget* parent = nullptr);

    // Empty expected: result Accepted without showing anything. Otherwise the
    // prompt runs modally. Returns the result (QDialog::Accepted / Rejected).
    int Ask(const std::string& expected);

    // The first half of Ask without the modal run: keeps expected and returns
    // true when the prompt has to be shown, or sets Accepted and returns false.
    bool Prepare(const std::string& expected);

    QLabel* lblPrompt = nullptr;
    QLineEdit* ePassword = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;

public slots:
    // The OK button: closes with Accepted on the right password; otherwise
    // the error box "Incorrect Password", an empty field and the prompt stays.
    void Accept();

protected:
    void showEvent(QShowEvent* event) override;

private:
    std::string Expected;
};

} // namespace pellix
