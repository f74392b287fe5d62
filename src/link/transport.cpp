#include <stdexcept>

#include "link/transport.h"

// Placeholder definitions so the tree links while this file is being written.
namespace kvtool {
void openPortForWakeUp(Session&) { throw std::logic_error("not built yet"); }
void openPortAtBaud(Session&) { throw std::logic_error("not built yet"); }
void closePort(Session&) { throw std::logic_error("not built yet"); }
void sendByte(Session&, int) { throw std::logic_error("not built yet"); }
void sendFrame(Session&) { throw std::logic_error("not built yet"); }
void sendFrame(Session&, int, int) { throw std::logic_error("not built yet"); }
void sendResetByte(Session&) { throw std::logic_error("not built yet"); }
std::int32_t bytesWaiting(Session&) { throw std::logic_error("not built yet"); }
void receiveByte(Session&) { throw std::logic_error("not built yet"); }
void flushInput(Session&) { throw std::logic_error("not built yet"); }
void delaySeconds(Session&, float) { throw std::logic_error("not built yet"); }
void waitForBytes(Session&) { throw std::logic_error("not built yet"); }
void waitForBytesWithCancel(Session&) { throw std::logic_error("not built yet"); }
}  // namespace kvtool
