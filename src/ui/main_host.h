// What the tray menu, the status window and the settings dialogs need of the
// server controller. The controller (app) implements it; the user interface
// never touches the line or the socket server itself.
#pragma once

#include "base/settings_record.h"
#include "service/request_table.h"

#include <cstdint>

#include <string>

namespace pellix {

class TMainHost {
public:
    virtual ~TMainHost() = default;

    virtual std::string ApplicationTitle() const = 0; // "Pellix v1.0.5"
    virtual std::string HelpFile() const = 0;         // path of the HTML help page

    virtual bool Running() const = 0;
    // Stopped -> Running. Throws std::exception with the message to show when
    // the start fails; the controller is then Stopped again.
    virtual void StartServer() = 0;
    virtual void StopServer() = 0;

    // Status labels as the controller last set them: "Server STOPPED" or
    // "Port: COM1 Speed: 4800  IP Port: 4999"; "Code table: Bulgarian".
    virtual std::string SettingsLabel() const = 0;
    virtual std::string LanguageLabel() const = 0;

    // The code table number 1..7 and its options-file entry.
    virtual int LanguageID() const = 0;
    virtual void SetLanguageID(int id) = 0; // also shows it in LanguageLabel()
    virtual void WriteOptions() = 0;

    // The serial port name (may be longer than the record's six characters).
    virtual std::string PortName() const = 0;
    virtual void SetPortName(const std::string& name) = 0;

    // Who uses which ECR and whether the line is in use, copied from the
    // request table (the status window shows it).
    virtual TTableSnapshot ServedEcrs() const = 0;
    // What the line did with one ECR, as one line of text: "12 polls, 10
    // answered, ..." (the status window's row tooltip).
    virtual std::string LineCountsText(int ecr) const = 0;

    // The line while the server runs: Down when its device is gone (since
    // Since, a wall-clock time as text, for Reason); not Down while stopped.
    struct TLineView {
        bool Down = false;
        std::string Since;
        std::string Reason;
    };
    virtual TLineView LineView() const { return {}; }
    // Clients connected now.
    virtual int ClientCount() const { return 0; }
    // The address of the server's web page ("http://127.0.0.1:4990/"); empty
    // when no web listener listens.
    virtual std::string WebPageUrl() const { return {}; }

    // The settings record of the server, to read. The windows change it only
    // through the setters below (none of them saves: SaveSettings does).
    virtual const TServerSettings& Settings() const = 0;
    virtual void SetServerPassword(const std::string& password) = 0;
    virtual void SetSetPassword(int setNo, const std::string& password) = 0; // setNo 1..SetCount
    virtual void SetNextDocNo(std::int32_t number) = 0;
    virtual void SetLinePorts(std::uint16_t comSpeed, std::uint16_t ipPort) = 0;
    // Ages ECR ecrNo's link mode by one status refresh (AgeEcrMode of
    // settings_record.h); the mode now.
    virtual std::uint8_t AgeEcrMode(int ecrNo) = 0;

    // Saves the settings record to its store.
    virtual void SaveSettings() = 0;

    // The close has been accepted (password given or not needed): stop the
    // server, write the closing log line and end the event loop.
    virtual void CloseAccepted() = 0;
};

} // namespace pellix
