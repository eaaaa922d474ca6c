// TfmPellixStatus: the status window. While shown it refreshes once a second
// (UpdateMonitor): the line indicator, the ECRs that clients use with their
// serial numbers, link modes and held sets; each refresh also ages the link
// mode of the listed ECRs. Closing the window hides it. A second tab shows the
// product and its maker.
#pragma once

#include "ui/main_host.h"

#include <QLabel>
#include <QTableWidget>
#include <QWidget>

class QTabWidget;
class QTimer;

namespace pellix {

// The round line indicator.
class TIndicator : public QWidget {
    Q_OBJECT
public:
    explicit TIndicator(QWidget* parent = nullptr);
    QColor Color() const { return Brush; }
    void SetColor(const QColor& color);
    QSize sizeHint() const override { return {62, 55}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor Brush{255, 0, 0};
};

// The grid of served ECRs, addressed like a string grid: row 0 is the fixed
// header row (the table's horizontal header, which stays in view while the
// rows scroll), rows 1.. are the data rows, column 0 is drawn as fixed.
class TStatusGrid : public QTableWidget {
    Q_OBJECT
public:
    explicit TStatusGrid(QWidget* parent = nullptr);
    // Header row included.
    int RowCount() const { return rowCount() + 1; }
    void SetRowCount(int rows);
    QString Cell(int col, int row) const;
    void SetCell(int col, int row, const QString& text);
    // The tooltip of every cell of a data row (row >= 1).
    void SetRowToolTip(int row, const QString& text);
    // Marks a cell of a data row (a light red background) or takes the mark
    // off; CellMarked tells.
    void SetCellMarked(int col, int row, bool marked);
    bool CellMarked(int col, int row) const;
    QString RowToolTip(int row) const;
};

// An underlined label that opens a URL when clicked and turns blue under the
// mouse.
class TLinkLabel : public QLabel {
    Q_OBJECT
public:
    TLinkLabel(const QString& text, QUrl url, QWidget* parent = nullptr);
    const QUrl& Url() const { return Target; }
    // Shows text and opens url from now on.
    void SetLink(const QString& text, QUrl url);
    void SetHighlighted(bool on);
    bool Highlighted() const { return Lit; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QUrl Target;
    bool Lit = false;
};

// What the line indicator and the tray icon show.
enum class TLamp {
    Stopped,  // red: the server is stopped
    Idle,     // red: running, but no client holds a set, so no ECR is polled
    Polling,  // green: running and polling the ECRs that clients hold
    LineDown, // amber: running, but the line's device is gone
};
TLamp LampOf(const TMainHost* host, const TTableSnapshot& use);
QColor LampColor(TLamp lamp);
// The line's state in words: "Line lost since <time>: <reason>", "running,
// no ECR polled (no client holds a set)", "running, polling 2 ECRs"; empty
// while stopped.
QString LineStateText(const TMainHost* host, const TTableSnapshot& use);
// The tray icon's tooltip: the title, the server, the line and the clients.
QString TrayToolTip(const TMainHost& host);

class TfmPellixStatus : public QWidget {
    Q_OBJECT
public:
    explicit TfmPellixStatus(QWidget* parent = nullptr);

    // One refresh from the host's picture of the request table (no ECR and a
    // red indicator without a host). Errors are logged as "UpdateMonitor:
    // <message>".
    void UpdateMonitor();
    // Where the served ECRs come from; null for none. The host must outlive
    // the window or be reset here first.
    void SetHost(TMainHost* host) { Host = host; }
    // Caption and product name (the application title).
    void SetTitle(const QString& title);
    // Closing hides the window (default) or, when the window stands in for a
    // missing tray icon, minimises it so that it stays reachable.
    void SetMinimizeOnClose(bool on);
    bool MinimizeOnClose() const { return KeepOnClose; }

    QTabWidget* pgcStatusScreen = nullptr;
    QWidget* tabStatus = nullptr;
    QWidget* tabAbout = nullptr;
    TIndicator* shIndicator = nullptr;
    QLabel* lblSettings = nullptr;
    QLabel* lblLanguage = nullptr;
    QLabel* lblLine = nullptr; // LineStateText beside the indicator
    QLabel* lblServed = nullptr;
    TStatusGrid* sgECRs = nullptr;
    QTimer* tmrDisplay = nullptr;

    QLabel* Img = nullptr;
    QLabel* ProdName = nullptr;
    QLabel* lblMaker = nullptr;
    TLinkLabel* lblLINK = nullptr;
    QLabel* lblAddress = nullptr;
    QLabel* lblPhones = nullptr;
    QLabel* lblFaxes = nullptr;
    TLinkLabel* lblEMail = nullptr;
    // The server's web page ("Web page:" and its address as a link); hidden
    // while the host gives no address.
    QLabel* lblWebCaption = nullptr;
    TLinkLabel* lblWebPage = nullptr;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildStatusTab();
    void BuildAboutTab();
    void ShowWebPage();
    bool KeepOnClose = false;
    TMainHost* Host = nullptr;
};

// The status window; created hidden on the first call.
TfmPellixStatus* GetStatusForm();
// The status window when it exists, else null (nothing is created).
TfmPellixStatus* StatusFormIfAny();
// Destroys it (program end; tests). The next GetStatusForm creates a new one.
void FreeStatusForm();

// Contact lines of the about tab.
extern const char* const MakerName;  // "Korvel Ltd."
extern const char* const MakerWeb;   // web address
extern const char* const MakerEMail; // e-mail address

} // namespace pellix
