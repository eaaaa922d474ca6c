#include "ui/status_window.h"

#include "base/event_log.h"
#include "base/settings_record.h"
#include "ui/ui_images.h"
#include "ui/ui_support.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <array>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>

namespace pellix {

const char* const MakerName = "Korvel Ltd.";
const char* const MakerWeb = "https://www.korvel.example";
const char* const MakerEMail = "info@korvel.example";

namespace {

const int ColumnWidths[4] = {53, 64, 58, 156};
const char* const Headers[4] = {"Log No", "Ser No", "Mode", "SET:ID"};

const QColor LinkBlue(0, 0, 255);
const QColor OffMark(255, 190, 190);

int PolledEcrs(const TTableSnapshot& use) {
    int n = 0;
    for (int e = 1; e <= MaxEcrNo; ++e)
        n += use.Ecrs[e].Users != 0;
    return n;
}

// Every cell drawn plainly: the rectangle filled, the text 2 pixels right of
// the left edge and 2 pixels below the top edge. Column 0 has the colour of a
// fixed column.
class TPlainCellDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const QPalette& pal = option.palette;
        const QVariant mark = index.data(Qt::BackgroundRole);
        p->fillRect(option.rect, mark.canConvert<QBrush>() && mark.value<QBrush>().style() != Qt::NoBrush
                                     ? mark.value<QBrush>().color()
                                 : index.column() == 0 ? pal.color(QPalette::Button).darker(106)
                                                       : pal.color(QPalette::Base));
        p->setPen(pal.color(QPalette::Text));
        p->setFont(option.font);
        const QRect text = option.rect.adjusted(2, 2, 0, 0);
        p->drawText(text, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, index.data().toString());
    }
};

TfmPellixStatus* StatusForm = nullptr;

QFont ArialBold(int pixels) {
    QFont f(QStringLiteral("Arial"));
    f.setPixelSize(pixels);
    f.setBold(true);
    return f;
}

} // namespace

// ------------------------------------------------------------ the line state

TLamp LampOf(const TMainHost* host, const TTableSnapshot& use) {
    if (host == nullptr || !host->Running())
        return TLamp::Stopped;
    if (host->LineView().Down)
        return TLamp::LineDown;
    return use.LineActive ? TLamp::Polling : TLamp::Idle;
}

QColor LampColor(TLamp lamp) {
    switch (lamp) {
    case TLamp::Polling:
        return {0, 128, 0};
    case TLamp::LineDown:
        return {255, 150, 0};
    case TLamp::Stopped:
    case TLamp::Idle:
        break;
    }
    return {255, 0, 0};
}

QString LineStateText(const TMainHost* host, const TTableSnapshot& use) {
    if (host == nullptr || !host->Running())
        return {};
    const TMainHost::TLineView line = host->LineView();
    if (line.Down)
        return QStringLiteral("Line lost since %1: %2")
            .arg(QString::fromStdString(line.Since), QString::fromStdString(line.Reason));
    const int polled = PolledEcrs(use);
    if (!use.LineActive || polled == 0)
        return QStringLiteral("running, no ECR polled (no client holds a set)");
    return polled == 1 ? QStringLiteral("running, polling 1 ECR")
                       : QStringLiteral("running, polling %1 ECRs").arg(polled);
}

QString TrayToolTip(const TMainHost& host) {
    const TTableSnapshot use = host.ServedEcrs();
    QString tip = QString::fromStdString(host.ApplicationTitle());
    if (!host.Running())
        return tip + QStringLiteral("\nServer stopped");
    const int clients = host.ClientCount();
    tip += QStringLiteral("\nServer running: ") + QString::fromStdString(host.SettingsLabel());
    const QString line = LineStateText(&host, use);
    tip += host.LineView().Down ? QStringLiteral("\n") + line : QStringLiteral("\nLine: ") + line;
    tip +=
        clients == 1 ? QStringLiteral("\n1 client connected") : QStringLiteral("\n%1 clients connected").arg(clients);
    return tip;
}

// ---------------------------------------------------------------- TIndicator

TIndicator::TIndicator(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("shIndicator"));
    setFixedSize(62, 55);
}

void TIndicator::SetColor(const QColor& color) {
    if (color == Brush)
        return;
    Brush = color;
    update();
}

void TIndicator::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::black, 1));
    p.setBrush(Brush);
    // A circle centred in the shape's rectangle.
    const qreal d = qMin(width(), height()) - 2;
    p.drawEllipse(QRectF((width() - d) / 2.0, (height() - d) / 2.0, d, d));
}

// --------------------------------------------------------------- TStatusGrid

TStatusGrid::TStatusGrid(QWidget* parent) : QTableWidget(parent) {
    setObjectName(QStringLiteral("sgECRs"));
    setColumnCount(4);
    for (int c = 0; c < 4; ++c) {
        setHorizontalHeaderItem(c, new QTableWidgetItem(QString::fromLatin1(Headers[c])));
        setColumnWidth(c, ColumnWidths[c]);
    }
    horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setMinimumSectionSize(8);
    verticalHeader()->setVisible(false);
    verticalHeader()->setMinimumSectionSize(8);
    verticalHeader()->setDefaultSectionSize(17);
    verticalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::NoSelection);
    setFocusPolicy(Qt::NoFocus);
    setShowGrid(true);
    setWordWrap(false);
    setItemDelegate(new TPlainCellDelegate(this));
    QFont f = font();
    f.setBold(true);
    f.setPixelSize(11);
    setFont(f);
    horizontalHeader()->setFont(f);
    SetRowCount(2);
}

void TStatusGrid::SetRowCount(int rows) { setRowCount(qMax(rows, 1) - 1); }

QString TStatusGrid::Cell(int col, int row) const {
    if (row == 0) {
        const QTableWidgetItem* h = horizontalHeaderItem(col);
        return h ? h->text() : QString();
    }
    const QTableWidgetItem* it = item(row - 1, col);
    return it ? it->text() : QString();
}

void TStatusGrid::SetRowToolTip(int row, const QString& text) {
    for (int c = 0; c < columnCount(); ++c)
        if (QTableWidgetItem* it = item(row - 1, c); it && it->toolTip() != text)
            it->setToolTip(text);
}

void TStatusGrid::SetCellMarked(int col, int row, bool marked) {
    QTableWidgetItem* it = row >= 1 ? item(row - 1, col) : nullptr;
    if (!it || CellMarked(col, row) == marked)
        return;
    it->setBackground(marked ? QBrush(OffMark) : QBrush());
}

bool TStatusGrid::CellMarked(int col, int row) const {
    const QTableWidgetItem* it = row >= 1 ? item(row - 1, col) : nullptr;
    return it && it->background().style() != Qt::NoBrush;
}

QString TStatusGrid::RowToolTip(int row) const {
    const QTableWidgetItem* it = item(row - 1, 0);
    return it ? it->toolTip() : QString();
}

void TStatusGrid::SetCell(int col, int row, const QString& text) {
    if (col < 0 || col >= columnCount() || row < 0 || row >= RowCount())
        throw std::out_of_range("Grid index out of range");
    if (row == 0) {
        QTableWidgetItem* h = horizontalHeaderItem(col);
        if (!h)
            setHorizontalHeaderItem(col, h = new QTableWidgetItem);
        if (h->text() != text)
            h->setText(text);
        return;
    }
    QTableWidgetItem* it = item(row - 1, col);
    if (!it)
        setItem(row - 1, col, it = new QTableWidgetItem);
    if (it->text() != text)
        it->setText(text);
}

// ---------------------------------------------------------------- TLinkLabel

TLinkLabel::TLinkLabel(const QString& text, QUrl url, QWidget* parent) : QLabel(text, parent), Target(std::move(url)) {
    QFont f = font();
    f.setUnderline(true);
    setFont(f);
    setCursor(Qt::PointingHandCursor);
    setMouseTracking(true);
    SetHighlighted(false);
}

void TLinkLabel::SetHighlighted(bool on) {
    Lit = on;
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, on ? LinkBlue : QColor(Qt::black));
    setPalette(pal);
}

void TLinkLabel::SetLink(const QString& text, QUrl url) {
    setText(text);
    Target = std::move(url);
}

void TLinkLabel::enterEvent(QEnterEvent* event) {
    QLabel::enterEvent(event);
    SetHighlighted(true);
}

void TLinkLabel::mouseMoveEvent(QMouseEvent* event) {
    // Kept here, so that the panel below does not turn the link black again.
    SetHighlighted(true);
    event->accept();
}

void TLinkLabel::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint())) {
        QLabel::mouseReleaseEvent(event);
        return;
    }
    SetHighlighted(false);
    OpenUrl(Target);
}

// ------------------------------------------------------------ TfmPellixStatus

TfmPellixStatus::TfmPellixStatus(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("fmPellixStatus"));
    InstallHelpKey(this, hcStatus);

    pgcStatusScreen = new QTabWidget(this);
    pgcStatusScreen->setObjectName(QStringLiteral("pgcStatusScreen"));
    QFont tabFont = pgcStatusScreen->font();
    tabFont.setBold(true);
    pgcStatusScreen->setFont(tabFont);
    tabStatus = new QWidget;
    tabStatus->setObjectName(QStringLiteral("tabStatus"));
    tabAbout = new QWidget;
    tabAbout->setObjectName(QStringLiteral("tabAbout"));
    pgcStatusScreen->addTab(tabStatus, QStringLiteral("Status"));
    pgcStatusScreen->addTab(tabAbout, QStringLiteral("About"));
    BuildStatusTab();
    BuildAboutTab();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(pgcStatusScreen);

    tmrDisplay = new QTimer(this);
    tmrDisplay->setObjectName(QStringLiteral("tmrDisplay"));
    tmrDisplay->setInterval(1000);
    connect(tmrDisplay, &QTimer::timeout, this, &TfmPellixStatus::UpdateMonitor);

    SetTitle(UiTitle());
    resize(373, 340);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));
}

void TfmPellixStatus::BuildStatusTab() {
    auto* panel = new QFrame(tabStatus);
    panel->setFrameShape(QFrame::Panel);
    panel->setFrameShadow(QFrame::Sunken);
    panel->setFixedHeight(57);
    shIndicator = new TIndicator(panel);
    lblSettings = new QLabel(panel);
    lblSettings->setObjectName(QStringLiteral("lblSettings"));
    lblLanguage = new QLabel(panel);
    lblLanguage->setObjectName(QStringLiteral("lblLanguage"));
    QFont bold = lblSettings->font();
    bold.setBold(true);
    for (QLabel* l : {lblSettings, lblLanguage}) {
        l->setFont(bold);
        l->setAlignment(Qt::AlignCenter);
    }
    lblSettings->setFixedHeight(22);
    lblLanguage->setFixedHeight(16);
    auto* labels = new QVBoxLayout;
    labels->setSpacing(0);
    labels->addSpacing(7);
    labels->addWidget(lblSettings);
    labels->addWidget(lblLanguage);
    labels->addStretch(1);
    auto* panelLayout = new QHBoxLayout(panel);
    panelLayout->setContentsMargins(1, 0, 1, 0);
    panelLayout->addWidget(shIndicator);
    panelLayout->addLayout(labels, 1);

    lblLine = new QLabel(tabStatus);
    lblLine->setObjectName(QStringLiteral("lblLine"));
    lblLine->setFont(bold);
    lblLine->setWordWrap(true);
    lblServed = new QLabel(QStringLiteral("Served ECRs"), tabStatus);
    lblServed->setFont(bold);
    sgECRs = new TStatusGrid(tabStatus);

    auto* layout = new QVBoxLayout(tabStatus);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setSpacing(2);
    layout->addWidget(panel);
    layout->addWidget(lblLine);
    layout->addWidget(lblServed);
    layout->addWidget(sgECRs, 1);
}

void TfmPellixStatus::BuildAboutTab() {
    auto* panel = new QFrame(tabAbout);
    panel->setObjectName(QStringLiteral("aboutPanel"));
    panel->setFrameShape(QFrame::Panel);
    panel->setFrameShadow(QFrame::Sunken);
    panel->setMouseTracking(true);
    panel->installEventFilter(this);

    Img = new QLabel(panel);
    Img->setObjectName(QStringLiteral("Img"));
    Img->setFixedSize(32, 32);
    Img->setPixmap(TrayIconPixmap(TrayIconRunning, 32));
    ProdName = new QLabel(panel);
    ProdName->setObjectName(QStringLiteral("ProdName"));
    ProdName->setFont(ArialBold(16));
    lblMaker = new QLabel(QString::fromLatin1(MakerName), panel);
    lblMaker->setObjectName(QStringLiteral("lblMaker"));
    lblMaker->setFont(ArialBold(29));
    QPalette makerPal = lblMaker->palette();
    makerPal.setColor(QPalette::WindowText, LinkBlue);
    lblMaker->setPalette(makerPal);

    QFont plain = font();
    plain.setBold(false);
    lblLINK = new TLinkLabel(QString::fromLatin1(MakerWeb), QUrl(QString::fromLatin1(MakerWeb)), panel);
    lblLINK->setObjectName(QStringLiteral("lblLINK"));
    lblAddress = new QLabel(QStringLiteral("14 Mill Road, Northbridge NB4 7QX"), panel);
    lblPhones = new QLabel(QStringLiteral("Phone: +44 1632 960418, +44 1632 960419"), panel);
    lblPhones->setObjectName(QStringLiteral("lblPhones"));
    lblFaxes = new QLabel(QStringLiteral("Fax: +44 1632 960420"), panel);
    lblFaxes->setObjectName(QStringLiteral("lblFaxes"));
    auto* mailLabel = new QLabel(QStringLiteral("e-mail:"), panel);
    lblEMail = new TLinkLabel(QString::fromLatin1(MakerEMail),
                              QUrl(QStringLiteral("mailto:") + QString::fromLatin1(MakerEMail)), panel);
    lblEMail->setObjectName(QStringLiteral("lblEMail"));
    lblWebCaption = new QLabel(QStringLiteral("Web page:"), panel);
    lblWebCaption->setObjectName(QStringLiteral("lblWebCaption"));
    lblWebPage = new TLinkLabel(QString(), QUrl(), panel);
    lblWebPage->setObjectName(QStringLiteral("lblWebPage"));
    for (QLabel* l : {static_cast<QLabel*>(lblLINK), lblAddress, lblPhones, lblFaxes, mailLabel,
                      static_cast<QLabel*>(lblEMail), lblWebCaption, static_cast<QLabel*>(lblWebPage)}) {
        QFont f = plain;
        f.setUnderline(l == lblLINK || l == lblEMail || l == lblWebPage);
        l->setFont(f);
    }
    lblWebCaption->hide();
    lblWebPage->hide();

    auto* title = new QHBoxLayout;
    title->addWidget(Img);
    title->addSpacing(8);
    title->addWidget(ProdName, 1);
    auto* mail = new QHBoxLayout;
    mail->addWidget(mailLabel);
    mail->addWidget(lblEMail);
    mail->addStretch(1);
    auto* web = new QHBoxLayout;
    web->addWidget(lblWebCaption);
    web->addWidget(lblWebPage);
    web->addStretch(1);
    auto* lines = new QVBoxLayout(panel);
    lines->setContentsMargins(12, 12, 12, 12);
    lines->addLayout(title);
    lines->addSpacing(10);
    lines->addWidget(lblMaker);
    lines->addSpacing(6);
    lines->addWidget(lblLINK, 0, Qt::AlignLeft);
    lines->addWidget(lblAddress);
    lines->addWidget(lblPhones);
    lines->addWidget(lblFaxes);
    lines->addLayout(mail);
    lines->addSpacing(6);
    lines->addLayout(web);
    lines->addStretch(1);

    auto* layout = new QVBoxLayout(tabAbout);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->addWidget(panel);
}

void TfmPellixStatus::SetTitle(const QString& title) {
    setWindowTitle(title);
    ProdName->setText(title);
}

void TfmPellixStatus::SetMinimizeOnClose(bool on) {
    KeepOnClose = on;
    const bool visible = isVisible();
    Qt::WindowFlags flags = windowFlags();
    flags.setFlag(Qt::WindowMinimizeButtonHint, on);
    setWindowFlags(flags);
    if (visible)
        show();
}

void TfmPellixStatus::ShowWebPage() {
    const QString url = Host != nullptr ? QString::fromStdString(Host->WebPageUrl()) : QString();
    if (url != lblWebPage->text())
        lblWebPage->SetLink(url, QUrl(url));
    lblWebCaption->setVisible(!url.isEmpty());
    lblWebPage->setVisible(!url.isEmpty());
}

void TfmPellixStatus::UpdateMonitor() {
    ShowWebPage();
    try {
        for (int c = 0; c < 4; ++c)
            sgECRs->SetCell(c, 0, QString::fromLatin1(Headers[c]));
        if (sgECRs->RowCount() < 2)
            sgECRs->SetRowCount(2);
        for (int c = 0; c < 4; ++c)
            sgECRs->SetCell(c, 1, QString());
        sgECRs->SetCellMarked(2, 1, false);
        sgECRs->SetRowToolTip(1, QString());

        // A consistent picture of who holds what, copied by the host from
        // the request table.
        const TTableSnapshot use = Host != nullptr ? Host->ServedEcrs() : TTableSnapshot{};
        const TLamp lamp = LampOf(Host, use);
        shIndicator->SetColor(LampColor(lamp));
        const QString lineText = LineStateText(Host, use);
        if (lblLine->text() != lineText)
            lblLine->setText(lineText);
        QPalette linePal = lblLine->palette();
        linePal.setColor(QPalette::WindowText, lamp == TLamp::LineDown ? QColor(200, 0, 0) : QColor(Qt::black));
        lblLine->setPalette(linePal);
        lblLine->setVisible(!lineText.isEmpty());

        int r = 0;
        for (int n = 1; n <= MaxEcrNo; ++n) {
            if (use.Ecrs[n].Users == 0)
                continue;
            ++r;
            if (sgECRs->RowCount() < r + 1)
                sgECRs->SetRowCount(r + 1);
            const TEcrState& st = Host->Settings().EcrState[static_cast<std::size_t>(n)];
            sgECRs->SetCell(0, r, QString::number(n));

            char serial[16];
            std::snprintf(serial, sizeof serial, "%6.6d", static_cast<int>(st.SerialNo.load()));
            sgECRs->SetCell(1, r, QString::fromLatin1(serial));

            const std::uint8_t mode = Host->AgeEcrMode(n);
            if (mode < 4)
                sgECRs->SetCell(2, r, QString::fromLatin1(EcrModeName(mode)));
            // An ECR that no longer answers stands out.
            sgECRs->SetCellMarked(2, r, mode == emOff);

            std::string sets;
            for (int s = 1; s <= SetCount; ++s)
                if (use.Ecrs[n].ClientIDs[s] != 0)
                    sets += std::to_string(s) + ":" + std::to_string(use.Ecrs[n].ClientIDs[s]) + ";";
            if (sets.size() > 80)
                sets.resize(80);
            sgECRs->SetCell(3, r, QString::fromStdString(sets));
            // The line's counters of this ECR, without a column of their own.
            if (Host != nullptr)
                sgECRs->SetRowToolTip(r, QString::fromStdString(Host->LineCountsText(n)));
        }
        if (r == 0)
            r = 1;
        if (sgECRs->RowCount() != r + 1)
            sgECRs->SetRowCount(r + 1);
    } catch (const std::exception& e) {
        WriteLog(std::string("UpdateMonitor: ") + e.what());
    }
}

void TfmPellixStatus::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (event->spontaneous())
        return;
    pgcStatusScreen->setCurrentWidget(tabStatus);
    UpdateMonitor();
    tmrDisplay->start();
}

void TfmPellixStatus::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (event->spontaneous())
        return;
    tmrDisplay->stop();
}

void TfmPellixStatus::closeEvent(QCloseEvent* event) {
    // The window is kept; closing only takes it off the screen.
    event->ignore();
    if (KeepOnClose)
        showMinimized();
    else
        hide();
}

bool TfmPellixStatus::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseMove && watched->objectName() == QLatin1String("aboutPanel")) {
        lblLINK->SetHighlighted(false);
        lblEMail->SetHighlighted(false);
        lblWebPage->SetHighlighted(false);
    }
    return QWidget::eventFilter(watched, event);
}

TfmPellixStatus* GetStatusForm() {
    if (!StatusForm) {
        StatusForm = new TfmPellixStatus;
        static bool cleanupAdded = false;
        if (!cleanupAdded) {
            qAddPostRoutine(FreeStatusForm);
            cleanupAdded = true;
        }
    }
    return StatusForm;
}

TfmPellixStatus* StatusFormIfAny() { return StatusForm; }

void FreeStatusForm() {
    delete StatusForm;
    StatusForm = nullptr;
}

} // namespace pellix
