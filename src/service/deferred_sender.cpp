#include "service/deferred_sender.h"

namespace pellix {

void TDeferredSender::SendData(std::uint16_t id, const std::string& msg) {
    Held.push_back({id, Table.ClientSession(id), msg});
}

void TDeferredSender::Flush() {
    if (Held.empty())
        return;
    [[maybe_unused]] const TTableAccess access = Table.Lock();
    for (const THeld& h : Held)
        if (Table.ClientSession(h.ID) == h.Session)
            SendToClient(Target, h.ID, h.Msg);
    Held.clear();
}

} // namespace pellix
