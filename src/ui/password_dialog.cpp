#include "ui/password_dialog.h"

#include "ui/ui_support.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace pellix {

TfmPassword::TfmPassword(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("fmPassword"));
    setWindowTitle(UiTitle());
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);

    lblPrompt = new QLabel(QStringLiteral("Enter administrator password:"), this);
    ePassword = new QLineEdit(this);
    ePassword->setObjectName(QStringLiteral("ePassword"));
    SetStarMask(ePassword);
    btnOK = new QPushButton(QStringLiteral("OK"), this);
    btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
    btnOK->setDefault(true);
    btnCancel->setAutoDefault(false);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(btnOK);
    buttons->addWidget(btnCancel);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(6);
    layout->addWidget(lblPrompt);
    layout->addWidget(ePassword);
    layout->addLayout(buttons);

    connect(btnOK, &QPushButton::clicked, this, &TfmPassword::Accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    resize(188, 76);
}

bool TfmPassword::Prepare(const std::string& expected) {
    setWindowTitle(UiTitle());
    if (expected.empty()) {
        setResult(QDialog::Accepted);
        return false;
    }
    Expected = expected;
    setResult(QDialog::Rejected);
    return true;
}

int TfmPassword::Ask(const std::string& expected) {
    if (!Prepare(expected))
        return QDialog::Accepted;
    exec();
    Expected.clear();
    return result();
}

void TfmPassword::Accept() {
    // Compared in the code the password is kept in (a character that the
    // code page lacks cannot be part of it).
    const auto typed = TypedToPc(ePassword->text());
    if (typed && *typed == Expected) {
        accept();
        return;
    }
    ShowErrorBox(QStringLiteral("Incorrect Password"));
    ePassword->clear();
    ePassword->setFocus();
}

void TfmPassword::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    ePassword->clear();
    ePassword->setFocus();
}

} // namespace pellix
