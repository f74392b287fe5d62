// How a publisher's thread tells the operator something (a broker that went
// away, messages dropped): one whole line, without the program's name. The
// program decides where it goes: straight to standard error without the
// screen, after the terminal is restored with it.
#pragma once

#include <functional>
#include <string>

namespace kvtool {

using PublishNotice = std::function<void(const std::string& line)>;

}  // namespace kvtool
