#include "app/serial_menu.h"

#include <cmath>

#include "app/exit_dialogue.h"
#include "console/console.h"
#include "live/live_screen.h"

namespace kvtool {

namespace {

constexpr std::string_view BUFFER_SIZE_PROMPT = "            Buffer size (bytes) 1-32767";
constexpr float MIN_BUFFER_SIZE = 1.0f;
// Also the largest value the 16-bit inputBufferSize holds, so the cast after the range check
// cannot overflow.
constexpr float MAX_BUFFER_SIZE = 32767.0f;

// A hand-edited configuration may hold an index without a label; the menu
// then shows no rate rather than reading past the table.
std::string_view baudLabelOf(const Session& session) {
    const int index = session.state.baudIndex;
    const auto& labels = session.screen.baudLabels;
    if (index < 0 || index >= static_cast<int>(labels.size())) return {};
    return labels[static_cast<std::size_t>(index)];
}

void askInputBufferSize(Session& session) {
    Console& console = session.console;
    console.moveTo(25, 1);
    // The range is checked before rounding: 0.6 is refused although it would round to 1, while
    // 32766.5 passes and becomes 32766.
    const auto size =
        static_cast<float>(console.inputNumber(BUFFER_SIZE_PROMPT, NumberKind::Single, true));
    // Out of range (an empty entry reads as 0): the old size stays, silently.
    if (size >= MIN_BUFFER_SIZE && size <= MAX_BUFFER_SIZE) {
        // The default rounding mode takes halves to the even neighbour.
        session.state.inputBufferSize = static_cast<std::int16_t>(std::nearbyint(size));
    }
}

void actOnMenuKey(Session& session) {
    SessionState& state = session.state;
    const std::string& key = session.screen.keyText;
    if (key == "1") {
        state.baudIndex = static_cast<std::int16_t>((state.baudIndex + 1) % 6);
    } else if (key == "2") {
        state.portName = state.portName == "COM1:" ? "COM2:" : "COM1:";
    } else if (key == "3") {
        askInputBufferSize(session);
    } else if (key == "4") {
        session.module.signOnCheckingTheLine();
    } else if (key == KEY_ENTER) {
        liveReadingScreen(session);
    } else if (key == KEY_ESC) {
        exitDialogue(session);
    }
}

void drawSerialCommunicationMenu(Session& session) {
    Console& console = session.console;
    const SessionState& state = session.state;
    console.hideSoftKeyLine();
    console.clearScreen();
    console.writeAt(6, 22, "SERIAL COMMUNICATION  MENU");
    console.writeAt(10, 20, "1) Baud Rate              ");
    console.writeText(baudLabelOf(session));
    console.writeAt(12, 20, "2) Serial port            ");
    console.writeText(state.portName);
    console.writeAt(14, 20, "3) Input buffer          ");
    console.writeNumber(state.inputBufferSize);
    console.writeText(" bytes");
    console.writeAt(16, 20, "4) Serial check           ");
    console.writeAt(18, 16, "Enter) Start");
    console.writeAt(20, 18, "Esc) Exit program");
}

}  // namespace

void serialCommunicationMenu(Session& session) {
    for (;;) {
        drawSerialCommunicationMenu(session);
        session.screen.keyText = session.console.readKey();
        actOnMenuKey(session);
    }
}

}  // namespace kvtool
