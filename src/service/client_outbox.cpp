#include "service/client_outbox.h"

namespace pellix {

void TClientOutbox::SendData(std::uint16_t id, const std::string& msg) {
    if (id != 0)
        Held.push_back({id, Table->ClientSession(id), msg});
}

std::vector<TClientMsgOut> TClientOutbox::Take() {
    std::vector<TClientMsgOut> out;
    out.swap(Held);
    return out;
}

} // namespace pellix
