// The interpreter's header comes first, as it asks.
#include <Python.h>
// clang-format off
#include "python/python_waits.h"
// clang-format on

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>

#include "python/interrupt_watch.h"

namespace kvtool {

namespace {

unsigned long mainThread = 0;

bool inMainThread() {
    return PyThread_get_thread_ident() == mainThread;
}

// Lets the interpreter run the handlers of the signals that came; throws
// what one of them raised.
void runSignalHandlers() {
    const PyGILState_STATE gil = PyGILState_Ensure();
    if (PyErr_CheckSignals() != 0) {
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        PyGILState_Release(gil);
        throw RaisedInPython(type, value, traceback);
    }
    PyGILState_Release(gil);
}

double steadyNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

RaisedInPython::RaisedInPython(RaisedInPython&& other) noexcept
    : type_(other.type_), value_(other.value_), traceback_(other.traceback_) {
    other.type_ = other.value_ = other.traceback_ = nullptr;
}

RaisedInPython::~RaisedInPython() {
    if (type_ == nullptr && value_ == nullptr && traceback_ == nullptr) return;
    const PyGILState_STATE gil = PyGILState_Ensure();
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(traceback_);
    PyGILState_Release(gil);
}

void RaisedInPython::restore() {
    PyErr_Restore(type_, value_, traceback_);
    type_ = value_ = traceback_ = nullptr;
}

void rememberMainThread() {
    mainThread = PyThread_get_thread_ident();
}

void PythonWaits::idle(double maxSeconds) {
    wait(maxSeconds, true);
}

void PythonWaits::idleHoldingOffBytes(double maxSeconds, double holdOffSeconds) {
    const double start = steadyNow();
    wait(std::min(maxSeconds, holdOffSeconds), false);
    const double left = maxSeconds - (steadyNow() - start);
    if (left > 0) wait(left, true);
}

void PythonWaits::wait(double maxSeconds, bool wakeForBytes) {
    const bool main = inMainThread();
    // A signal seen by an earlier wait's look, or one before this call.
    if (main && takeInterrupt()) runSignalHandlers();

    pollfd fds[2];
    nfds_t count = 0;
    const int interrupt = main ? interruptDescriptor() : -1;
    if (interrupt >= 0) fds[count++] = {interrupt, POLLIN, 0};
    const int line = wakeForBytes ? lineDescriptor_() : -1;
    if (line >= 0) fds[count++] = {line, POLLIN, 0};

    timespec timeout{};
    timespec* timeoutPointer = nullptr;
    if (!std::isinf(maxSeconds)) {
        const double limit = std::clamp(maxSeconds, 0.0, 1e9);
        const double whole = std::floor(limit);
        timeout.tv_sec = static_cast<time_t>(whole);
        timeout.tv_nsec = std::min(999'999'999L, static_cast<long>((limit - whole) * 1e9));
        timeoutPointer = &timeout;
    }
    const int ready = ::ppoll(fds, count, timeoutPointer, nullptr);
    if (!main) return;
    const bool signalled =
        (ready < 0 && errno == EINTR) || (ready > 0 && interrupt >= 0 && fds[0].revents != 0);
    if (signalled) {
        takeInterrupt();
        runSignalHandlers();
    }
}

}  // namespace kvtool
