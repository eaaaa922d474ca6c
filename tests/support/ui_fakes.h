// Test helpers of the operator interface: a recording TMainHost, recorders of
// message boxes and opened URLs, and a driver for modal dialogs (it acts on
// the dialog once its modal run has started, so tests go through the real
// exec() paths without anybody at the screen).
#pragma once

#include "ui/main_host.h"
#include "ui/ui_support.h"

#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <array>
#include <functional>
#include <string>
#include <vector>

class QTimer;

namespace pellix::test {

class TFakeHost : public TMainHost {
public:
    std::string Title = "Pellix v1.0.5";
    std::string Help = "/opt/pellix/pellix.html";
    bool IsRunning = false;
    std::string StartError; // non-empty: StartServer throws with it
    std::string SettingsLbl = "Server STOPPED";
    std::string LanguageLbl = "Code table: One";
    int Language = 1;
    std::string Port = "COM1";

    int Starts = 0, Stops = 0, Saves = 0, Closes = 0, OptionWrites = 0;
    std::vector<std::string> PortsSet;
    std::vector<std::string> PasswordsAtSave; // Record.ServerPassword at each save
    // The settings record the windows see (Settings) and change (the setters).
    TServerSettings Record;
    // Called inside CloseAccepted / StopServer (e.g. to inspect state).
    std::function<void()> OnClose;
    // What ServedEcrs gives (the request table as the status window sees it).
    TTableSnapshot Served;
    // What LineView and ClientCount give.
    TLineView Line;
    int Clients = 0;
    TLineView LineView() const override { return Line; }
    int ClientCount() const override { return Clients; }
    // What WebPageUrl gives.
    std::string WebUrl;
    std::string WebPageUrl() const override { return WebUrl; }

    std::string ApplicationTitle() const override { return Title; }
    std::string HelpFile() const override { return Help; }
    bool Running() const override { return IsRunning; }
    void StartServer() override;
    void StopServer() override;
    std::string SettingsLabel() const override { return SettingsLbl; }
    std::string LanguageLabel() const override { return LanguageLbl; }
    int LanguageID() const override { return Language; }
    void SetLanguageID(int id) override;
    void WriteOptions() override { ++OptionWrites; }
    std::string PortName() const override { return Port; }
    void SetPortName(const std::string& name) override {
        Port = name;
        PortsSet.push_back(name);
    }
    const TServerSettings& Settings() const override { return Record; }
    void SetServerPassword(const std::string& password) override { Record.ServerPassword = password; }
    void SetSetPassword(int setNo, const std::string& password) override {
        Record.SetPasswords[static_cast<std::size_t>(setNo)] = password;
    }
    void SetNextDocNo(std::int32_t number) override { Record.NextDocNo.store(number); }
    void SetLinePorts(std::uint16_t comSpeed, std::uint16_t ipPort) override {
        Record.ComSpeed = comSpeed;
        Record.IPPort = ipPort;
    }
    std::uint8_t AgeEcrMode(int ecrNo) override {
        return pellix::AgeEcrMode(Record.EcrState[static_cast<std::size_t>(ecrNo)]);
    }
    void SaveSettings() override;
    void CloseAccepted() override;
    TTableSnapshot ServedEcrs() const override { return Served; }
    // What LineCountsText gives, per ECR.
    std::array<std::string, 100> CountsText{};
    std::string LineCountsText(int ecr) const override { return ecr >= 1 && ecr <= 99 ? CountsText[ecr] : ""; }
};

struct TRecordedBox {
    TMsgKind Kind;
    QString Caption;
    QString Text;
};

// Records every message box while it lives (none is shown).
class TMessageRecorder {
public:
    TMessageRecorder();
    ~TMessageRecorder();
    TMessageRecorder(const TMessageRecorder&) = delete;
    TMessageRecorder& operator=(const TMessageRecorder&) = delete;

    std::vector<TRecordedBox> Boxes;
    std::vector<QString> Texts() const;
    // Called after a box is recorded (e.g. to check the state at that moment).
    std::function<void(const TRecordedBox&)> OnBox;

private:
    TMessageSink Previous;
};

// Records every URL that would be opened.
class TUrlRecorder {
public:
    TUrlRecorder();
    ~TUrlRecorder();
    TUrlRecorder(const TUrlRecorder&) = delete;
    TUrlRecorder& operator=(const TUrlRecorder&) = delete;
    std::vector<QUrl> Urls;

private:
    TUrlOpener Previous;
};

// Waits (polling the event loop every 10 ms, at most deadlineMs) for a modal
// widget for which match returns true, then runs act on it once. When the
// deadline passes first, every modal widget is rejected so that the test
// goes on, and Fired() stays false.
class TModalDriver {
public:
    using TMatch = std::function<bool(QWidget*)>;
    using TAct = std::function<void(QWidget*)>;
    TModalDriver(TMatch match, TAct act, int deadlineMs = 10000);
    ~TModalDriver();
    TModalDriver(const TModalDriver&) = delete;
    TModalDriver& operator=(const TModalDriver&) = delete;
    bool Fired() const { return Done; }

private:
    void Poll();
    TMatch Match;
    TAct Act;
    QTimer* Timer;
    qint64 Deadline;
    bool Done = false;
    bool TimedOut = false;
};

// Matches a modal widget of class T (optionally not the one given).
template <class T>
TModalDriver::TMatch ModalOf(QWidget* notThis = nullptr) {
    QPointer<QWidget> other(notThis);
    return [other](QWidget* w) { return qobject_cast<T*>(w) != nullptr && w != other.data(); };
}

// Counts the top-level widgets of class T that are visible.
template <class T>
int VisibleCount();

} // namespace pellix::test

#include <QApplication>

template <class T>
int pellix::test::VisibleCount() {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<T*>(w) && w->isVisible())
            ++n;
    return n;
}
