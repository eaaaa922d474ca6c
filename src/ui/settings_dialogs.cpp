#include "ui/settings_dialogs.h"

#include "base/code_tables.h"
#include "base/settings_record.h"
#include "platform/file.h"
#include "ui/ui_support.h"

#include <QComboBox>
#include <QEvent>
#include <QFileInfo>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSerialPortInfo>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

namespace pellix {

namespace {

constexpr Qt::WindowFlags DialogFlags =
    Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;

bool IsEnterKey(QEvent* event) {
    if (event->type() != QEvent::KeyPress)
        return false;
    const int key = static_cast<QKeyEvent*>(event)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}

QFrame* LoweredPanel(QWidget* parent) {
    auto* panel = new QFrame(parent);
    panel->setFrameShape(QFrame::Panel);
    panel->setFrameShadow(QFrame::Raised);
    return panel;
}

QHBoxLayout* ButtonRow(QPushButton* ok, QPushButton* cancel) {
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(ok);
    row->addWidget(cancel);
    return row;
}

// The device a port name stands for: "COM1".."COM99" are /dev/ttyS0..98, a
// name that starts with "/" is a path, any other name X is /dev/X.
QString DeviceOfPort(const QString& name) {
    if (name.startsWith(QLatin1Char('/')))
        return name;
    if (name.size() >= 4 && name.size() <= 5 && name.startsWith(QLatin1String("COM"))) {
        bool ok = false;
        const int n = name.mid(3).toInt(&ok);
        if (ok && n >= 1 && n <= 99 && name.at(3) != QLatin1Char('0'))
            return QStringLiteral("/dev/ttyS%1").arg(n - 1);
    }
    return QStringLiteral("/dev/") + name;
}

bool IsCharDevice(const QString& path) { return IsCharacterDevice(path.toLocal8Bit().toStdString()); }

TfmPorts::TPortLister& PortListerRef() {
    static TfmPorts::TPortLister lister;
    return lister;
}

} // namespace

// ---------------------------------------------------------------- TfmAccess

TfmAccess::TfmAccess(TMainHost& host, QWidget* parent) : QDialog(parent), Host(host) {
    setObjectName(QStringLiteral("fmAccess"));
    setWindowFlags(DialogFlags);
    setWindowTitle(UiTitle());
    InstallHelpKey(this, hcAccess);

    auto* pwPanel = LoweredPanel(this);
    eNewPW = new QLineEdit(pwPanel);
    eNewPW->setObjectName(QStringLiteral("eNewPW"));
    eVerify = new QLineEdit(pwPanel);
    eVerify->setObjectName(QStringLiteral("eVerify"));
    for (QLineEdit* e : {eNewPW, eVerify}) {
        e->setMaxLength(16);
        SetStarMask(e);
    }
    auto* pwForm = new QFormLayout(pwPanel);
    pwForm->addRow(QStringLiteral("Server Password:"), eNewPW);
    pwForm->addRow(QStringLiteral("Verification:"), eVerify);

    auto* setPanel = LoweredPanel(this);
    eSetPW = new QLineEdit(setPanel);
    eSetPW->setObjectName(QStringLiteral("eSetPW"));
    eSetPW->setMaxLength(20);
    SetStarMask(eSetPW);
    cbSetNo = new QComboBox(setPanel);
    cbSetNo->setObjectName(QStringLiteral("cbSetNo"));
    for (int s = 1; s <= SetCount; ++s)
        cbSetNo->addItem(QString::number(s));
    cbSetNo->setCurrentIndex(0);
    BitBtnSetPWOK = new QPushButton(QStringLiteral("Apply SET password"), setPanel);
    BitBtnSetPWOK->setObjectName(QStringLiteral("BitBtnSetPWOK"));
    BitBtnSetPWOK->setAutoDefault(false);
    auto* setForm = new QFormLayout;
    setForm->addRow(QStringLiteral("SET Password:"), eSetPW);
    auto* setNoRow = new QHBoxLayout;
    setNoRow->addWidget(cbSetNo);
    setNoRow->addStretch(1);
    setNoRow->addWidget(BitBtnSetPWOK);
    setForm->addRow(QStringLiteral("SET No:"), setNoRow);
    lblApplied = new QLabel(setPanel);
    lblApplied->setObjectName(QStringLiteral("lblApplied"));
    lblApplied->setWordWrap(true);
    setForm->addRow(lblApplied);
    setPanel->setLayout(setForm);

    btnOK = new QPushButton(QStringLiteral("OK"), this);
    btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
    btnOK->setAutoDefault(false);
    btnCancel->setAutoDefault(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 6);
    layout->addWidget(pwPanel);
    layout->addWidget(setPanel);
    layout->addLayout(ButtonRow(btnOK, btnCancel));

    eNewPW->installEventFilter(this);
    eVerify->installEventFilter(this);
    eSetPW->installEventFilter(this);
    for (QPushButton* b : {btnOK, btnCancel, BitBtnSetPWOK})
        b->installEventFilter(this);
    connect(btnOK, &QPushButton::clicked, this, &TfmAccess::Accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(BitBtnSetPWOK, &QPushButton::clicked, this, &TfmAccess::ApplySetPassword);
    connect(cbSetNo, &QComboBox::currentIndexChanged, eSetPW, &QLineEdit::clear);
    resize(310, 197);
}

int TfmAccess::Execute() {
    setWindowTitle(UiTitle());
    return exec();
}

std::string TfmAccess::NewPassword() const { return TypedToPc(eNewPW->text()).value_or("").substr(0, PasswordMaxLen); }

void TfmAccess::Accept() {
    const bool verified = eNewPW->text() == eVerify->text();
    if (!verified || !TypedToPc(eNewPW->text())) {
        if (verified)
            ShowNotInCodeTableBox();
        else
            ShowErrorBox(QStringLiteral("Bad verification!"));
        eNewPW->clear();
        eVerify->clear();
        eNewPW->setFocus();
        return;
    }
    accept();
}

void TfmAccess::ApplySetPassword() {
    const int s = cbSetNo->currentIndex() + 1;
    if (s < 1 || s > SetCount)
        return;
    const auto password = TypedToPc(eSetPW->text());
    if (!password) {
        ShowNotInCodeTableBox();
        return;
    }
    if (SetsAtOpen.empty())
        for (int n = 0; n <= SetCount; ++n)
            SetsAtOpen.push_back(Host.Settings().SetPasswords[static_cast<std::size_t>(n)]);
    Host.SetSetPassword(s, password->substr(0, PasswordMaxLen));
    if (std::find(Applied.begin(), Applied.end(), s) == Applied.end())
        Applied.push_back(s);
    lblApplied->setText((Host.Settings().SetPasswords[static_cast<std::size_t>(s)].empty()
                             ? QStringLiteral("SET %1: password removed.")
                             : QStringLiteral("SET %1: new password applied."))
                            .arg(s) +
                        QStringLiteral(" OK keeps it, Cancel undoes it."));
}

void TfmAccess::reject() {
    for (int s : Applied)
        if (s >= 0 && static_cast<std::size_t>(s) < SetsAtOpen.size())
            Host.SetSetPassword(s, SetsAtOpen[static_cast<std::size_t>(s)]);
    Applied.clear();
    lblApplied->clear();
    QDialog::reject();
}

void TfmAccess::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    Applied.clear();
    SetsAtOpen.clear();
    lblApplied->clear();
    eNewPW->clear();
    eVerify->clear();
    eNewPW->setFocus();
}

bool TfmAccess::eventFilter(QObject* watched, QEvent* event) {
    if (IsEnterKey(event)) {
        if (watched == eNewPW) {
            eVerify->setFocus();
            return true;
        }
        if (watched == eVerify) {
            btnOK->setFocus();
            return true;
        }
        if (watched == eSetPW) {
            // Never applied unseen: the explicit button does it.
            BitBtnSetPWOK->setFocus();
            return true;
        }
        // The buttons are no default buttons (Enter in the fields has its
        // own meaning), so Enter on a focused one presses it here.
        if (watched == btnOK || watched == btnCancel || watched == BitBtnSetPWOK) {
            static_cast<QPushButton*>(watched)->click();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

// ---------------------------------------------------------------- TfmOffset

TfmOffset::TfmOffset(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("fmOffset"));
    setWindowFlags(DialogFlags);
    setWindowTitle(UiTitle());
    InstallHelpKey(this, hcOffset);

    QFont bold = font();
    bold.setBold(true);
    lblOffset = new QLabel(QStringLiteral("Offset:"), this);
    lblOffset->setFont(bold);
    eOffset = new QLineEdit(this);
    eOffset->setObjectName(QStringLiteral("eOffset"));
    eOffset->setFont(bold);
    btnOK = new QPushButton(QStringLiteral("OK"), this);
    btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
    btnOK->setDefault(true);
    btnCancel->setAutoDefault(false);

    auto* row = new QHBoxLayout;
    row->addWidget(lblOffset);
    row->addWidget(eOffset, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row);
    layout->addStretch(1);
    layout->addLayout(ButtonRow(btnOK, btnCancel));

    connect(btnOK, &QPushButton::clicked, this, &TfmOffset::Accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    resize(258, 115);
}

void TfmOffset::Fill(std::int32_t number) {
    setWindowTitle(UiTitle());
    eOffset->setText(QString::number(number));
    Value = number;
    HasValue = false;
    setResult(QDialog::Rejected);
}

int TfmOffset::Execute(std::int32_t& number) {
    Fill(number);
    exec();
    if (result() == QDialog::Accepted && HasValue)
        number = Value;
    return result();
}

void TfmOffset::Accept() {
    bool ok = false;
    const qlonglong parsed = eOffset->text().trimmed().toLongLong(&ok, 10);
    // Like a conversion to a 32-bit whole number with 0 as the default.
    const std::int32_t n = ok && parsed >= INT32_MIN && parsed <= INT32_MAX ? static_cast<std::int32_t>(parsed) : 0;
    if (n < 0) {
        ShowErrorBox(QString::fromLatin1(RangeErrorText));
        HasValue = false;
        accept();
        return;
    }
    if (n == 0) {
        ShowInfoBox(QStringLiteral("Bad number!"));
        eOffset->setFocus();
        return;
    }
    Value = n;
    HasValue = true;
    accept();
}

// ----------------------------------------------------------------- TfmPorts

TfmPorts::TPortLister TfmPorts::SetPortLister(TPortLister lister) {
    TPortLister old = std::move(PortListerRef());
    PortListerRef() = std::move(lister);
    return old;
}

QStringList TfmPorts::SystemPorts() {
    QStringList names;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        const QString name = info.portName();
        const QString device = info.systemLocation();
        names << (device.isEmpty() || DeviceOfPort(name) == device ? name : device);
    }
    return names;
}

TfmPorts::TfmPorts(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("fmPorts"));
    setWindowFlags(DialogFlags);
    setWindowTitle(UiTitle());
    InstallHelpKey(this, hcPorts);

    auto* com = new QGroupBox(QStringLiteral(" COM Settings "), this);
    cbComPort = new QComboBox(com);
    cbComPort->setObjectName(QStringLiteral("cbComPort"));
    cbComPort->setMinimumContentsLength(8);
    cbSpeed = new QComboBox(com);
    cbSpeed->setObjectName(QStringLiteral("cbSpeed"));
    for (std::uint16_t s : LineSpeeds)
        cbSpeed->addItem(QString::number(s));
    auto* speedLabel = new QLabel(QStringLiteral("&Speed:"), com);
    speedLabel->setBuddy(cbSpeed);
    auto* comForm = new QFormLayout(com);
    comForm->addRow(QStringLiteral("ComPort:"), cbComPort);
    comForm->addRow(speedLabel, cbSpeed);

    auto* sock = new QGroupBox(QStringLiteral(" Socket Settings "), this);
    eIPPort = new QLineEdit(sock);
    eIPPort->setObjectName(QStringLiteral("eIPPort"));
    auto* ipLabel = new QLabel(QStringLiteral("&IP Port:"), sock);
    ipLabel->setBuddy(eIPPort);
    auto* sockForm = new QFormLayout(sock);
    sockForm->addRow(ipLabel, eIPPort);

    btnOK = new QPushButton(QStringLiteral("&OK"), this);
    btnCancel = new QPushButton(QStringLiteral("&Cancel"), this);
    btnOK->setDefault(true);
    btnCancel->setAutoDefault(false);
    auto* buttons = new QVBoxLayout;
    buttons->addWidget(btnOK);
    buttons->addWidget(btnCancel);
    buttons->addStretch(1);

    auto* groups = new QVBoxLayout;
    groups->addWidget(com);
    groups->addWidget(sock);
    auto* layout = new QHBoxLayout(this);
    layout->addLayout(groups, 1);
    layout->addLayout(buttons);

    connect(btnOK, &QPushButton::clicked, this, &TfmPorts::Accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    resize(355, 135);
}

void TfmPorts::Fill(std::uint16_t& speed, std::uint16_t& ipPort, std::string& portName) {
    setWindowTitle(UiTitle());
    Speed = &speed;
    IPPort = &ipPort;
    PortName = &portName;
    setResult(QDialog::Rejected);

    const int speedRow = LineSpeedIndex(speed);
    cbSpeed->setCurrentIndex(speedRow >= 0 ? speedRow : LineSpeedIndex(DefaultLineSpeed));

    eIPPort->setText(QString::number(ipPort));

    const TPortLister& lister = PortListerRef();
    QStringList ports = lister ? lister() : SystemPorts();
    // A port that exists but is not enumerated (a pseudo-terminal, say) stays
    // choosable when it is the one in use.
    const QString current = QString::fromStdString(portName);
    if (!current.isEmpty() && IsCharDevice(DeviceOfPort(current))) {
        bool listed = false;
        for (const QString& p : ports)
            listed = listed || DeviceOfPort(p) == DeviceOfPort(current);
        if (!listed)
            ports << current;
    }
    ports.removeDuplicates();
    ports.sort(Qt::CaseInsensitive);
    cbComPort->clear();
    cbComPort->addItems(ports);
    int selected = ports.indexOf(current);
    if (selected < 0 && !current.isEmpty()) {
        // Another name of the same device ("COM1" for ttyS0).
        for (int i = 0; i < ports.size() && selected < 0; ++i)
            if (DeviceOfPort(ports[i]) == DeviceOfPort(current))
                selected = i;
    }
    cbComPort->setCurrentIndex(selected);
}

int TfmPorts::Execute(std::uint16_t& speed, std::uint16_t& ipPort, std::string& portName) {
    Fill(speed, ipPort, portName);
    exec();
    Speed = nullptr;
    IPPort = nullptr;
    PortName = nullptr;
    return result();
}

void TfmPorts::Accept() {
    if (!Speed || !IPPort || !PortName)
        return;
    const int speedRow = cbSpeed->currentIndex();
    if (speedRow >= 0 && speedRow < static_cast<int>(LineSpeeds.size()))
        *Speed = LineSpeeds[static_cast<std::size_t>(speedRow)];

    bool ok = false;
    const qlonglong ip = eIPPort->text().trimmed().toLongLong(&ok, 10);
    if (ok) {
        if (ip < MinIPPort || ip > MaxIPPort) {
            ShowErrorBox(QString::fromLatin1(RangeErrorText));
            accept();
            return;
        }
        *IPPort = static_cast<std::uint16_t>(ip);
    }
    *PortName = cbComPort->currentIndex() < 0 ? std::string() : cbComPort->currentText().toStdString();
    accept();
}

// --------------------------------------------------------------- TfmLangSel

TfmLangSel::TfmLangSel(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("fmLangSel"));
    setWindowFlags(DialogFlags);
    setWindowTitle(UiTitle());
    InstallHelpKey(this, hcCodeTable);

    lblCurrLng = new QLabel(this);
    lblCurrLng->setObjectName(QStringLiteral("lblCurrLng"));
    QFont bold = lblCurrLng->font();
    bold.setBold(true);
    lblCurrLng->setFont(bold);
    auto* group = new QGroupBox(QStringLiteral("Available code tables"), this);
    lbAllLangs = new QListWidget(group);
    lbAllLangs->setObjectName(QStringLiteral("lbAllLangs"));
    auto* groupLayout = new QVBoxLayout(group);
    groupLayout->addWidget(lbAllLangs);

    btnOK = new QPushButton(QStringLiteral("OK"), this);
    btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
    btnOK->setDefault(true);
    btnCancel->setAutoDefault(false);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(lblCurrLng);
    layout->addWidget(group, 1);
    layout->addLayout(ButtonRow(btnOK, btnCancel));

    connect(btnOK, &QPushButton::clicked, this, &TfmLangSel::Accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(lbAllLangs, &QListWidget::itemDoubleClicked, this, &TfmLangSel::Accept);
    resize(302, 257);
}

void TfmLangSel::Fill(int& codeTable) {
    setWindowTitle(UiTitle());
    CodeTable = &codeTable;
    setResult(QDialog::Rejected);
    lblCurrLng->setText(QStringLiteral("Current code table: %1").arg(QString::fromStdString(CodeTableName(codeTable))));
    std::vector<std::string> names;
    GetCodeTableNames(names);
    lbAllLangs->clear();
    for (const std::string& name : names)
        lbAllLangs->addItem(QString::fromStdString(name));
    lbAllLangs->setCurrentRow(codeTable >= 1 && codeTable <= lbAllLangs->count() ? codeTable - 1 : -1);
}

int TfmLangSel::Execute(int& codeTable) {
    Fill(codeTable);
    exec();
    CodeTable = nullptr;
    return result();
}

void TfmLangSel::Accept() {
    if (!CodeTable)
        return;
    const int row = lbAllLangs->currentRow();
    // No entry chosen (the stored number was outside the list) changes nothing
    // either, rather than storing table 0.
    if (row < 0 || row + 1 == *CodeTable) {
        reject();
        return;
    }
    *CodeTable = row + 1;
    accept();
}

} // namespace pellix
