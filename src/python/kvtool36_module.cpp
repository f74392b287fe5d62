// The extension module kvtool36._kvtool36: the module handle and the
// built-in emulator as Python classes. The pure-Python package around it
// (python/kvtool36/) adds the streams, the data frames and the documentation
// a reader of help(kvtool36) starts from.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>

#include "core/exchange_failure.h"
#include "core/session_state.h"
#include "link/report_failure.h"
#include "module/module_settings.h"
#include "module/scan_codes.h"
#include "numbers/number_form.h"
#include "python/bound_module.h"
#include "python/interrupt_watch.h"

namespace py = pybind11;
using namespace kvtool;

namespace {

// The exception classes of kvtool36.errors, and the readings' dtype.
struct PythonTypes {
    py::object error;
    py::object exchangeFailure;
    py::object portBusy;
    py::object valueRefused;
    py::object readingDtype;
    py::object scanDtype;
};
PythonTypes* types = nullptr;

[[noreturn]] void raise(const py::object& type, const py::object& instance) {
    PyErr_SetObject(type.ptr(), instance.ptr());
    throw py::error_already_set();
}

[[noreturn]] void raiseValueRefused(const ValueRefused& refused) {
    raise(types->valueRefused, types->valueRefused(refused.message, refused.limits));
}

[[noreturn]] void refuseValue(const std::string& message, const std::string& limits) {
    raiseValueRefused(ValueRefused{{message}, limits});
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

[[noreturn]] void raiseExchangeFailure(const ExchangeFailure& failure, bool busy) {
    // The report's rows of advice, as one sentence.
    std::string advice;
    for (const std::string& line : failure.advice) {
        advice += (advice.empty() ? "" : " ") + trimmed(line);
    }
    const py::object& type = busy ? types->portBusy : types->exchangeFailure;
    raise(type, type(trimmed(failure.message), failure.bytesWaiting, advice));
}

// A value as the screens show it: a single's digits, read back as a float
// that compares equal to what is written (10.00064, not 10.000639915...).
double shown(double value) {
    return std::stod(scriptNumber(value));
}

// Runs `work` on the module with Python's lock let go and Ctrl-C watched,
// and turns the program's failures into Python's exceptions.
template <typename Work>
auto onModule(BoundModule& module, Work&& work, bool opening = false) -> decltype(work()) {
    if (!opening && !module.isOpen()) {
        raise(types->error, types->error("the module is closed"));
    }
    if (module.busy()) {
        raise(types->error, types->error("the module is busy with another call (a scan's "
                                         "callback, or another thread)"));
    }
    InterruptScope interrupts;
    struct Busy {
        BoundModule& module;
        explicit Busy(BoundModule& m) : module(m) { module.setBusy(true); }
        ~Busy() { module.setBusy(false); }
    } busy(module);
    try {
        py::gil_scoped_release unlocked;
        if (!opening) module.resume();
        return work();
    } catch (RaisedInPython& raised) {
        module.callCutShort();
        if (opening) module.close();
        raised.restore();
        throw py::error_already_set();
    } catch (const ValueRefused& refused) {
        raiseValueRefused(refused);
    } catch (const ExchangeFailure& failure) {
        module.callCutShort();
        const bool busy = module.portWasBusy();
        if (opening) module.close();
        raiseExchangeFailure(failure, busy);
    } catch (const ProgramFailure& failure) {
        module.callCutShort();
        if (opening) module.close();
        raise(types->error, types->error(trimmed(failure.message)));
    } catch (...) {
        module.callCutShort();
        if (opening) module.close();
        throw;
    }
}

// A whole number within the limits the screens set, checked as they check
// it (a number that is not whole is refused with the same limits).
template <typename Store>
int checked(Store store, double value) {
    SessionState scratch;
    initialiseSessionState(scratch);
    try {
        store(scratch, value);
    } catch (const ValueRefused& refused) {
        raiseValueRefused(refused);
    }
    return static_cast<int>(value);
}

const ConverterSettings& converter(BoundModule& module, Settings& holder) {
    holder = module.handle().settings();
    return holder.converter;
}

CalibrationKind calibrationKind(const std::string& name) {
    if (name == "offset") return CalibrationKind::Offset;
    if (name == "full-scale") return CalibrationKind::FullScale;
    if (name == "system") return CalibrationKind::System;
    refuseValue("the calibration must be offset, full-scale or system, not '" + name + "'",
                "offset, full-scale or system");
}

py::array newReadings(py::ssize_t count) {
    return py::array(py::dtype::from_args(types->readingDtype), std::vector<py::ssize_t>{count});
}

// The error a Python call raised, owned, so that a scan can be read out
// before it is raised again.
[[noreturn]] void throwRaised(py::error_already_set& error) {
    error.restore();
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    throw RaisedInPython(type, value, traceback);
}

// A scan's values, the time each scan began (the start plus the interval
// times the scan's index, as its values are stamped) and how it ended, as
// the package's ScanResult takes them: (records, times in ns, interval,
// outcome).
py::tuple scanTuple(const ScanTaken& taken) {
    const auto count = static_cast<py::ssize_t>(taken.records.size());
    py::array records(py::dtype::from_args(types->scanDtype), std::vector<py::ssize_t>{count});
    if (count > 0) {
        std::memcpy(records.mutable_data(), taken.records.data(),
                    taken.records.size() * sizeof(ScanRecord));
    }
    py::array_t<std::int64_t> times(taken.scans);
    auto* time = times.mutable_data();
    for (std::int32_t index = 0; index < taken.scans; ++index) {
        const auto offset = std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(taken.intervalSeconds * index));
        time[index] = taken.startNanoseconds +
                      std::chrono::duration_cast<std::chrono::nanoseconds>(offset).count();
    }
    return py::make_tuple(records, times, shown(taken.intervalSeconds), taken.outcome);
}

using ScanCodes = std::optional<std::pair<int, int>>;

// The plan over the module's stored scan configuration; what the plan
// leaves out (None) stays as the module holds it.
ScanRunPlan scanPlanOf(BoundModule& module, int type,
                       const std::optional<std::vector<ScanCodes>>& channels,
                       const ScanCodes& single, std::optional<double> interval, int scans) {
    ScanRunPlan plan;
    plan.scan = module.handle().settings().scan;
    plan.scan.scanType = static_cast<std::int16_t>(type);
    if (channels) {
        plan.scan.channelCodes.fill(joinScanCode(SKIPPED_START, SKIPPED_END));
        for (std::size_t i = 0; i < channels->size() && i < plan.scan.channelCodes.size(); ++i) {
            const ScanCodes& codes = (*channels)[i];
            if (codes) plan.scan.channelCodes[i] = joinScanCode(codes->first, codes->second);
        }
    }
    if (single) plan.scan.singleChannelCode = joinScanCode(single->first, single->second);
    if (interval) plan.scan.scanInterval = *interval;
    plan.scans = scans;
    plan.recordsAsTheyArrive = true;
    return plan;
}

// A plan the module cannot run, refused with its limits before anything is
// sent: the scan start's own check, and its text.
void checkScanPlanFits(BoundModule& module, const ScanRunPlan& plan) {
    const int gain = module.handle().settings().converter.gain;
    if (plan.scan.scanType == 2 && gain != 1) {
        refuseValue(
            "a self-calibration scan needs gain 1; the gain in force is " + std::to_string(gain),
            "gain 1");
    }
    if (module.handle().checkScan(plan).fits()) return;
    try {
        module.handle().startScan(plan);  // refused before anything is sent
    } catch (const ValueRefused& refused) {
        raiseValueRefused(refused);
    }
    refuseValue("the scan cannot run with these settings", "");
}

const char* MODULE_DOC = R"(One KV36 module on one serial line.

Module(port, baud=9600, buffer=512) opens the serial device `port` (a path
such as "/dev/ttyUSB0") with a receive buffer of `buffer` bytes, wakes the
module and signs it on at `baud` (9600, 4800, 2400, 1200, 600 or 300).
A port another program (or another Module) holds raises PortBusy at once.

Every converter setting is a property that takes the values the command
menu's screens take and reads back the value in force; a value outside its
limits raises ValueRefused (a ValueError) with the limits and sends nothing.
A failed exchange raises ExchangeFailure; the next call signs the module on
again with the settings in force, as it does after Ctrl-C in a wait.

Use it as a context manager, or call close(): the line is let go with the
device's own settings restored.)";

}  // namespace

PYBIND11_MODULE(_kvtool36, m) {
    m.doc() = "The KV36 converter module's handle and emulator (see the kvtool36 package).";
    rememberMainThread();
    const py::module_ errors = py::module_::import("kvtool36.errors");
    types = new PythonTypes{errors.attr("Error"),
                            errors.attr("ExchangeFailure"),
                            errors.attr("PortBusy"),
                            errors.attr("ValueRefused"),
                            py::none(),
                            py::none()};
    py::list fields;
    fields.append(py::make_tuple("time", "<M8[ns]"));
    fields.append(py::make_tuple("count", "<i4"));
    fields.append(py::make_tuple("volts", "<f4"));
    fields.append(py::make_tuple("channel", "u1"));
    types->readingDtype = py::module_::import("numpy").attr("dtype")(fields);
    m.attr("READING_DTYPE") = types->readingDtype;
    py::list scanFields;
    scanFields.append(py::make_tuple("time", "<M8[ns]"));
    scanFields.append(py::make_tuple("scan", "<i4"));
    scanFields.append(py::make_tuple("source", "<U" + std::to_string(SCAN_SOURCE_CHARACTERS)));
    scanFields.append(py::make_tuple("channel", "i1"));
    scanFields.append(py::make_tuple("control", "i1"));
    scanFields.append(py::make_tuple("count", "<i4"));
    scanFields.append(py::make_tuple("volts", "<f4"));
    types->scanDtype = py::module_::import("numpy").attr("dtype")(scanFields);
    m.attr("SCAN_DTYPE") = types->scanDtype;
    m.attr("__version__") = KV_VERSION;

    py::class_<EmulatorHost, std::shared_ptr<EmulatorHost>>(
        m, "Emulator", R"(The built-in KV36 emulator on a pseudo-terminal of this process.

Emulator(noise=None, sine=None, silent_after=None, vanish_after=None,
never_wakes=False, seed=36, inputs=0x5A, firmware=12) starts the module
that `kvtool36 --simulate` runs: `noise` is the noise's standard deviation
in volts at gain 1, 10 Hz, the 4 Hz filter and no averaging; `sine` a test
sine (hz, volts) on channels 0 to 5; `silent_after` and `vanish_after` make
the module fall silent or its line vanish after that many exchanges;
`never_wakes` leaves every wake-up unanswered. Open it with
Module(emulator.device), or use kvtool36.simulate().)")
        .def(py::init([](std::optional<double> noise, std::optional<std::pair<double, double>> sine,
                         std::optional<int> silentAfter, std::optional<int> vanishAfter,
                         bool neverWakes, std::uint64_t seed, int inputs, int firmware) {
                 EmulatorSetup setup;
                 setup.noiseVolts = noise;
                 if (sine) {
                     setup.sineHz = sine->first;
                     setup.sineVolts = sine->second;
                 }
                 setup.silentAfterExchanges = silentAfter;
                 setup.vanishAfterExchanges = vanishAfter;
                 setup.neverWakes = neverWakes;
                 setup.seed = seed;
                 setup.digitalInputs = inputs;
                 setup.firmwareVersion = firmware;
                 try {
                     return std::make_shared<EmulatorHost>(setup);
                 } catch (const std::invalid_argument& bad) {
                     throw py::value_error(bad.what());
                 }
             }),
             py::kw_only(), py::arg("noise") = py::none(), py::arg("sine") = py::none(),
             py::arg("silent_after") = py::none(), py::arg("vanish_after") = py::none(),
             py::arg("never_wakes") = false, py::arg("seed") = 36, py::arg("inputs") = 0x5A,
             py::arg("firmware") = 12)
        .def_property_readonly("device", &EmulatorHost::device,
                               "The pseudo-terminal the module answers on, e.g. /dev/pts/7.")
        .def_property_readonly(
            "exchanges", [](EmulatorHost& host) { return host.record().exchanges; },
            "Bytes and frames the module has taken: a refused value leaves it unchanged.")
        .def(
            "record",
            [](EmulatorHost& host) {
                const EmulatorRecord r = host.record();
                py::dict record;
                record["exchanges"] = r.exchanges;
                record["protocol_violations"] = r.protocolViolations;
                record["signed_on"] = r.signedOn;
                record["asleep"] = r.asleep;
                record["baud"] = r.baud;
                record["channel"] = r.channel;
                record["control_code"] = r.extCode;
                record["output"] = r.outputCode;
                record["gain"] = r.gain;
                record["polarity"] = r.unipolar ? "unipolar" : "bipolar";
                record["word_length"] = r.wordBits;
                record["sample_rate"] = r.sampleRate;
                record["averaging"] = r.averaging;
                record["filter"] = r.filterIndex;
                record["standby"] = r.standby;
                return record;
            },
            "What the emulated module holds now: its registers and counters, as a dict.")
        .def("events", &EmulatorHost::takeEvents,
             "What the module did since the last call, one line per event (time in s, text).")
        .def("dac_count", &EmulatorHost::dacCount, py::arg("select_code"),
             "The 16-bit count in DAC counter register `select_code`, or None before it is set.")
        .def("fall_silent", &EmulatorHost::fallSilent,
             "From now on the module answers nothing (a module that stops answering).")
        .def("set_volts", &EmulatorHost::setChannelVolts, py::arg("channel"), py::arg("volts"),
             "The voltage on input `channel` (every control code).");

    py::class_<BoundModule>(m, "Module", MODULE_DOC)
        .def(py::init([](const std::string& port, int baud, int buffer,
                         std::shared_ptr<EmulatorHost> emulator) {
                 auto module = std::make_unique<BoundModule>(port, std::move(emulator));
                 onModule(
                     *module, [&] { return module->open(baud, buffer); }, true);
                 return module;
             }),
             py::arg("port"), py::arg("baud") = 9600, py::arg("buffer") = 512,
             py::arg("emulator") = py::none())
        .def(
            "close", [](BoundModule& module) { module.close(); },
            "Lets the line go, its settings restored. Closing twice does nothing.")
        .def_property_readonly(
            "closed", [](BoundModule& module) { return !module.isOpen(); },
            "True once close() has let the line go.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](BoundModule& module, py::args) { module.close(); })
        .def_property_readonly(
            "emulator",
            [](BoundModule& module) -> py::object {
                if (module.emulator() == nullptr) return py::none();
                return py::cast(module.emulator(), py::return_value_policy::reference);
            },
            "The Emulator the module runs on (kvtool36.simulate), or None on a real line.")
        .def("_info",
             [](BoundModule& module) {
                 const LineInForce line = module.handle().line();
                 py::dict info;
                 info["version"] = KV_VERSION;
                 info["firmware"] = module.firmware();
                 info["port"] = module.device();
                 info["baud"] = line.baud;
                 info["buffer"] = line.inputBufferSize;
                 return info;
             })
        .def_property(
            "channel",
            [](BoundModule& module) {
                Settings s;
                return converter(module, s).channel;
            },
            [](BoundModule& module, double channel) {
                const int value = checked(storeChannel, channel);
                onModule(module, [&] { return module.handle().setChannel(value); });
            },
            "The input channel, a whole number from 0 to 7.")
        .def_property(
            "control_code",
            [](BoundModule& module) {
                Settings s;
                return converter(module, s).extCode;
            },
            [](BoundModule& module, double code) {
                const int value = checked(storeExtCode, code);
                onModule(module, [&] { return module.handle().setExtCode(value); });
            },
            "The external control code, a whole number from 0 to 15.")
        .def_property(
            "gain",
            [](BoundModule& module) {
                Settings s;
                return converter(module, s).gain;
            },
            [](BoundModule& module, double gain) {
                const int value = checked(storeGain, gain);
                onModule(module, [&] { return module.handle().setGain(value); });
            },
            "The gain, a power of two from 1 to 128.")
        .def_property(
            "word_length",
            [](BoundModule& module) {
                Settings s;
                return converter(module, s).wordBits;
            },
            [](BoundModule& module, double bits) {
                const int value = checked(storeWordLength, bits);
                onModule(module, [&] { return module.handle().setWordLength(value); });
            },
            "The word length in bits, 16 or 24.")
        .def_property(
            "polarity",
            [](BoundModule& module) {
                Settings s;
                return converter(module, s).polarityCode == POLARITY_UNIPOLAR ? "unipolar"
                                                                              : "bipolar";
            },
            [](BoundModule& module, const std::string& polarity) {
                if (polarity != "bipolar" && polarity != "unipolar") {
                    refuseValue("the polarity must be bipolar or unipolar, not '" + polarity + "'",
                                "bipolar or unipolar");
                }
                onModule(module, [&] { return module.handle().setBipolar(polarity == "bipolar"); });
            },
            "\"bipolar\" (-5 to +5 V) or \"unipolar\" (0 to 5 V); a system calibration\n"
            "runs before the next reading.")
        .def_property(
            "sample_rate",
            [](BoundModule& module) {
                Settings s;
                return shown(converter(module, s).sampleRate);
            },
            [](BoundModule& module, double hertz) {
                checked(storeSampleRate, hertz);
                onModule(module, [&] { return module.handle().setSampleRate(hertz); });
            },
            "The sample rate in Hz, from 10 to 1027; reads back the rate of its divider\n"
            "(10 gives 10.00064). A system calibration runs before the next reading.")
        .def_property(
            "averaging",
            [](BoundModule& module) {
                Settings s;
                return static_cast<int>(converter(module, s).averagingFactor);
            },
            [](BoundModule& module, double factor) {
                const int value = checked(storeAveraging, factor);
                onModule(module, [&] { return module.handle().setAveraging(value); });
            },
            "The averaging factor, a power of two from 1 to 32768.")
        .def_property(
            "filter",
            [](BoundModule& module) {
                Settings s;
                return converter(module, s).filterIndex;
            },
            [](BoundModule& module, double index) {
                const int value = checked(storeFilter, index);
                onModule(module, [&] { return module.handle().setFilter(value); });
            },
            "The filter: 0 for 4 Hz, 1 for 40 Hz, 2 for 400 Hz.")
        .def_property(
            "standby",
            [](BoundModule& module) {
                Settings s;
                return converter(module, s).standby == 1;
            },
            [](BoundModule& module, bool standby) {
                onModule(module, [&] { return module.handle().setStandby(standby); });
            },
            "True puts the converter in standby (readings are refused until False).")
        .def_property_readonly(
            "asleep", [](BoundModule& module) { return module.handle().asleep(); },
            "True after sleep(), until wake().")
        .def(
            "read",
            [](BoundModule& module, std::optional<py::ssize_t> count,
               std::optional<double> seconds) -> py::array {
                if (count.has_value() == seconds.has_value()) {
                    throw py::type_error("read() takes a count of readings or seconds=, not both");
                }
                if (count) {
                    if (*count < 0) throw py::value_error("the count must be 0 or more");
                    py::array readings = newReadings(*count);
                    auto* into = static_cast<ReadingRecord*>(readings.mutable_data());
                    onModule(module, [&] {
                        module.readInto(into, *count);
                        return 0;
                    });
                    return readings;
                }
                if (!(*seconds >= 0)) throw py::value_error("the seconds must be 0 or more");
                const std::vector<ReadingRecord> taken =
                    onModule(module, [&] { return module.readFor(*seconds); });
                py::array readings = newReadings(static_cast<py::ssize_t>(taken.size()));
                if (!taken.empty()) {
                    std::memcpy(readings.mutable_data(), taken.data(),
                                taken.size() * sizeof(ReadingRecord));
                }
                return readings;
            },
            py::arg("n") = py::none(), py::kw_only(), py::arg("seconds") = py::none(),
            R"(Readings as a NumPy structured array of READING_DTYPE: `time` (UTC,
datetime64[ns]), `count`, `volts` (float32) and `channel`.

read(n) takes exactly n readings; read(seconds=s) takes readings for s
seconds (one under way at the end is the last). A system calibration runs
first where the settings call for one. Python's lock is let go while the
line is waited for; Ctrl-C raises KeyboardInterrupt at once and the next
call signs the module on again.)")
        .def("_scan",
             [](BoundModule& module, int type, std::optional<std::vector<ScanCodes>> channels,
                ScanCodes single, std::optional<double> interval, int scans, py::object progress,
                py::object cancel) {
                 if (!module.isOpen()) raise(types->error, types->error("the module is closed"));
                 const ScanRunPlan plan =
                     scanPlanOf(module, type, channels, single, interval, scans);
                 checkScanPlanFits(module, plan);
                 // With the lock for each pass: the cancel asked for, and the
                 // progress told after each scan that came and, while the run
                 // rests (up to a second a pass), at most twice a second.
                 std::int32_t told = -1;
                 auto lastTold = std::chrono::steady_clock::now();
                 const ScanPassHook onPass = [&](const ScanRunProgress& now) {
                     py::gil_scoped_acquire locked;
                     try {
                         if (!cancel.is_none() && cancel.attr("is_set")().cast<bool>())
                             return false;
                         const auto time = std::chrono::steady_clock::now();
                         if (!progress.is_none() &&
                             (now.scansRead != told ||
                              time - lastTold >= std::chrono::milliseconds(500))) {
                             told = now.scansRead;
                             lastTold = time;
                             progress(now.scansRead, now.scansWaiting, now.elapsedSeconds);
                         }
                         return true;
                     } catch (py::error_already_set& error) {
                         throwRaised(error);
                     }
                 };
                 const ScanTaken taken =
                     onModule(module, [&] { return module.scan(plan, onPass); });
                 return scanTuple(taken);
             })
        .def("_last_scan",
             [](BoundModule& module) -> py::object {
                 if (!module.lastScan()) return py::none();
                 return scanTuple(*module.lastScan());
             })
        .def(
            "dac",
            [](BoundModule& module, double output, double volts) {
                const int highest = std::min(module.handle().dacCount(), 5);
                if (output != std::floor(output)) {
                    const std::string limits =
                        "a whole number from 1 to " + std::to_string(highest);
                    refuseValue(
                        "the DAC output must be " + limits + ", not " + scriptNumber(output),
                        limits);
                }
                const int which = static_cast<int>(std::clamp(output, -1.0, 99.0));
                const DacSet set =
                    onModule(module, [&] { return module.handle().setDac(which, volts); });
                return shown(set.volts);
            },
            py::arg("output"), py::arg("volts"),
            "Sets DAC output `output` to `volts` and returns the volts it is set to\n"
            "(the step the 16-bit value reaches). Outside 0.001 to 10 V: ValueRefused.")
        .def(
            "output",
            [](BoundModule& module, double code) {
                if (code != std::floor(code)) {
                    refuseValue("the output code must be a whole number from 0 to 255, not " +
                                    scriptNumber(code),
                                "a whole number from 0 to 255");
                }
                const int value = static_cast<int>(std::clamp(code, -1.0, 256.0));
                return onModule(module, [&] { return module.handle().setOutput(value); }).applied;
            },
            py::arg("code"), "Sets the digital output byte (0 to 255); returns the code sent.")
        .def(
            "inputs",
            [](BoundModule& module) {
                return static_cast<int>(
                    onModule(module, [&] { return module.handle().readInputs(); }));
            },
            "The digital inputs as a byte (0 to 255).")
        .def(
            "checksum",
            [](BoundModule& module) {
                return onModule(module, [&] { return module.handle().compareChecksum(); })
                    .hostChecksum;
            },
            "Compares the module's checksum of what it sent with the program's and\n"
            "returns it (both start again from 0); a difference raises ExchangeFailure.")
        .def(
            "calibrate",
            [](BoundModule& module, const std::string& kind) {
                const CalibrationKind which = calibrationKind(kind);
                return onModule(module, [&] { return module.handle().calibrate(which); })
                    .calibrations;
            },
            py::arg("kind"),
            "Runs an \"offset\", \"full-scale\" or \"system\" calibration; returns the number\n"
            "of single calibrations the module made.")
        .def(
            "sleep",
            [](BoundModule& module) {
                onModule(module, [&] {
                    module.handle().sleep();
                    return 0;
                });
            },
            "Puts the module to sleep (it listens only for a wake-up).")
        .def(
            "wake",
            [](BoundModule& module) {
                onModule(module, [&] {
                    module.handle().wake();
                    return 0;
                });
            },
            "Wakes a sleeping module and signs it on again with the settings in force.");
}
