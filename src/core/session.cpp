#include "core/session.h"

#include "core/module_events.h"

namespace kvtool {

const std::string& PortMap::deviceFor(const std::string& portName) const {
    return portName == "COM2:" ? com2 : com1;
}

ModuleEvents& eventsOf(LineSession& session) {
    return *session.events;
}

}  // namespace kvtool
