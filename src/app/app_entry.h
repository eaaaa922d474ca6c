// The program entry of `pellix`.
#pragma once

namespace pellix {

int RunPellix(int argc, char** argv);

} // namespace pellix
