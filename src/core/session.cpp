#include "core/session.h"

#include "core/module_events.h"

namespace kvtool {

const std::string& PortMap::deviceFor(const std::string& portName) const {
    return portName == "COM2:" ? com2 : com1;
}

ModuleEvents& eventsOf(LineSession& session) {
    static ModuleEvents quiet;
    return session.events != nullptr ? *session.events : quiet;
}

}  // namespace kvtool
