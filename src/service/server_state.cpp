#include "service/server_state.h"

namespace pellix {

bool TServerState::SaveSettings(bool quiet) const {
    TCodeStru* store = Store_.load();
    return store ? store->Save(quiet) : false;
}

std::string TServerState::SaveFault() const {
    TCodeStru* store = Store_.load();
    return store ? store->LastSaveFault() : std::string();
}

} // namespace pellix
