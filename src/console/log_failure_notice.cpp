#include "console/log_failure_notice.h"

#include "console/console.h"
#include "datalog/data_log.h"

namespace kvtool {

namespace {

constexpr int STATUS_COLUMN = 57;

}  // namespace

void showLogFailure(Session& session, int row) {
    if (session.dataLog == nullptr || session.dataLog->takeFailure().empty()) return;
    Console& console = session.console;
    const int cursorRow = console.cursorRow();
    const int cursorColumn = console.cursorColumn();
    console.writeAt(row, STATUS_COLUMN, LOG_FAILURE_STATUS);
    console.moveTo(cursorRow, cursorColumn);
}

}  // namespace kvtool
