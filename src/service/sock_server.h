// TSockServer: the TCP server of the client protocol. It listens on one port,
// accepts up to 500 connections (client identifiers 1..500, lowest free
// first), cuts the byte stream into client messages and reports them through
// events. Every event runs on the thread of the Qt event loop it was created
// on; SendData may be called from any thread.
#pragma once

#include "service/client_sender.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace pellix {

class TSockServer : public QObject, public TClientSender {
    Q_OBJECT
public:
    static constexpr int MaxClients = 500;

    using TNotifyWord = std::function<void(TSockServer& sender, std::uint16_t id)>;
    // Data: the bytes of one client message after its length byte.
    using TNotifyString = std::function<void(TSockServer& sender, std::uint16_t id, const std::string& data)>;
    using TNotifyIntStr = std::function<void(TSockServer& sender, std::int32_t err, const std::string& txt)>;

    explicit TSockServer(QObject* parent = nullptr);
    ~TSockServer() override;

    std::uint16_t LocalPort = 5000;
    TNotifyWord OnConnect;
    TNotifyString OnDataIn;
    TNotifyWord OnDisconnect;
    TNotifyIntStr OnError;
    TNotifyWord OnReadyToSend;

    bool Active() const;
    void StartListening();
    void StopListening();
    void SendData(std::uint16_t id, const std::string& msg) override;

    // The port actually bound (useful with LocalPort 0 in tests); 0 when not listening.
    std::uint16_t BoundPort() const;
    // Number of connections in use.
    int ConnectionCount() const;

private:
    struct TImpl;
    std::unique_ptr<TImpl> Impl;
};

} // namespace pellix
