// `pellix [--data-dir DIR] scan [--port NAME] [--speeds LIST|all]
// [--ecrs RANGE] [--apply]`: selects every ECR number at every speed on a
// serial port and lists who answers. An ECR counts only when it answers two
// selects in a row with CRC-valid blocks, so noise on the line is never taken
// for an ECR. Refused while a Pellix runs on that port.
#pragma once

#include "app/program_paths.h"
#include "line/com_object.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace pellix {

struct TScanFound {
    int Ecr = 0;
    std::uint32_t Speed = 0;
    std::int32_t Serial = 0;
};

// One scan of the given port: for each speed, for each ECR number, a select
// (and a second one when the first got a valid block). progress(done, total)
// after each number. Throws ECommError when the port cannot be opened.
using TComFactory = std::function<std::unique_ptr<TBasicCommunicationObject>()>;
std::vector<TScanFound> ScanLine(const std::string& portName, const std::vector<std::uint32_t>& speeds,
                                 const std::vector<int>& ecrs, const TComFactory& makeCom,
                                 const std::function<void(std::size_t done, std::size_t total)>& progress);

// "1-99", "7", "3,7,10-12" -> the ECR numbers in ascending order; false when
// the text is no such list.
bool ParseEcrRange(const std::string& text, std::vector<int>& ecrs);
// "all", "9600", "4800,9600" -> line speeds; false for one that is no line speed.
bool ParseSpeedList(const std::string& text, std::vector<std::uint32_t>& speeds);

// args: the words after "scan". Exit status: 0 done (also when nobody
// answered), 1 the port cannot be opened or the settings not saved, 2 wrong
// usage, 3 a Pellix runs on that port.
int RunScanCommand(const std::vector<std::string>& args, const TProgramPaths& paths, std::ostream& out,
                   std::ostream& err);

extern const char* const ScanHelpText;

} // namespace pellix
