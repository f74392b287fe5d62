#include "core/session.h"

namespace kvtool {

const std::string& PortMap::deviceFor(const std::string& portName) const {
    return portName == "COM2:" ? com2 : com1;
}

}  // namespace kvtool
