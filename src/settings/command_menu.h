// The command menu, and the setting-key dispatch it shares with the live
// reading screen.
#pragma once

#include "console/screen_session.h"

namespace kvtool {

// Draws the menu for the current settings; the digital inputs and the checksum
// are shown only when keyText holds their own key.
void drawCommandMenu(Session& session);

// Runs the menu until Enter (screen cleared) or Esc (module reset); returns
// with keyText holding that key. A key while the module sleeps signs it on
// first.
void commandMenu(Session& session);

// Acts on keyText by the table of setting keys, then sends the warm start
// after G, W, R, P and B. Any other key, empty text included, does nothing.
void dispatchSettingKey(Session& session);

}  // namespace kvtool
