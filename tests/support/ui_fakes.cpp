#include "support/ui_fakes.h"

#include "base/code_tables.h"
#include "base/settings_record.h"

#include <QDateTime>
#include <QDialog>
#include <QTimer>

#include <stdexcept>

namespace pellix::test {

void TFakeHost::StartServer() {
    ++Starts;
    if (!StartError.empty())
        throw std::runtime_error(StartError);
    IsRunning = true;
    SettingsLbl = "Port: COM1 Speed: 4800  IP Port: 4999";
}

void TFakeHost::StopServer() {
    ++Stops;
    IsRunning = false;
    SettingsLbl = "Server STOPPED";
}

void TFakeHost::SetLanguageID(int id) {
    Language = id;
    LanguageLbl = "Code table: " + CodeTableName(id);
}

void TFakeHost::SaveSettings() {
    ++Saves;
    PasswordsAtSave.push_back(Record.ServerPassword);
}

void TFakeHost::CloseAccepted() {
    ++Closes;
    if (OnClose)
        OnClose();
}

TMessageRecorder::TMessageRecorder() {
    Previous = SetMessageSink([this](TMsgKind kind, const QString& caption, const QString& text) {
        Boxes.push_back({kind, caption, text});
        if (OnBox)
            OnBox(Boxes.back());
    });
}

TMessageRecorder::~TMessageRecorder() { SetMessageSink(std::move(Previous)); }

std::vector<QString> TMessageRecorder::Texts() const {
    std::vector<QString> texts;
    for (const TRecordedBox& b : Boxes)
        texts.push_back(b.Text);
    return texts;
}

TUrlRecorder::TUrlRecorder() {
    Previous = SetUrlOpener([this](const QUrl& url) {
        Urls.push_back(url);
        return true;
    });
}

TUrlRecorder::~TUrlRecorder() { SetUrlOpener(std::move(Previous)); }

TModalDriver::TModalDriver(TMatch match, TAct act, int deadlineMs)
    : Match(std::move(match)), Act(std::move(act)), Timer(new QTimer),
      Deadline(QDateTime::currentMSecsSinceEpoch() + deadlineMs) {
    Timer->setInterval(10);
    QObject::connect(Timer, &QTimer::timeout, [this] { Poll(); });
    Timer->start();
}

TModalDriver::~TModalDriver() { delete Timer; }

void TModalDriver::Poll() {
    if (Done || TimedOut)
        return;
    QWidget* modal = QApplication::activeModalWidget();
    if (modal && Match(modal)) {
        Done = true;
        Timer->stop();
        Act(modal); // may run a nested modal loop
        return;
    }
    if (QDateTime::currentMSecsSinceEpoch() > Deadline) {
        TimedOut = true;
        Timer->stop();
        while (QWidget* w = QApplication::activeModalWidget()) {
            auto* dlg = qobject_cast<QDialog*>(w);
            if (!dlg)
                break;
            dlg->reject();
            QApplication::processEvents();
        }
    }
}

} // namespace pellix::test
