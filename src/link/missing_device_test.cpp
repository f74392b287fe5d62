// Inside the sign-on's trap, a device that is not there or may not be opened
// ends the exchange at once with advice for the front ends without the
// report; outside it the failure carries the same advice; other failures are
// recovered from as before.
#include <gtest/gtest.h>

#include "core/exchange_failure.h"
#include "link/transport.h"
#include "testing/link_test_world.h"

namespace kvtool::testing {
namespace {

ExchangeFailure failureOf(const std::function<void()>& step) {
    try {
        step();
    } catch (const ExchangeFailure& failure) {
        return failure;
    }
    ADD_FAILURE() << "no ExchangeFailure";
    return {};
}

TEST(MissingDevice, AdapterUnpluggedInTheSignOnEndsItWhenTheReopenFindsNoDevice) {
    LinkTestWorld world;
    world.state().signOnTrapArmed = TRUE_FLAG;
    world.session.devices.com1 = "/dev/ttyUSB0";
    world.port.vanish();
    world.port.failNextOpens(1, "No such file or directory", PortFailureKind::NoDevice);
    const ExchangeFailure failure = failureOf([&] { receiveByte(world.session); });
    EXPECT_EQ(failure.message, " can't open COM1: /dev/ttyUSB0: No such file or directory");
    EXPECT_EQ(world.state().ErrorText, failure.message);
    ASSERT_EQ(failure.advice.size(), 2u);
    EXPECT_NE(failure.advice[0].find("--list-ports"), std::string::npos);
}

TEST(MissingDevice, AnOpenRefusedOutsideTheSignOnCarriesTheSameAdvice) {
    LinkTestWorld world;
    world.state().signOnTrapArmed = FALSE_FLAG;
    world.port.failNextOpens(1, "Permission denied", PortFailureKind::NoAccess);
    const ExchangeFailure failure = failureOf([&] { openPortAtBaud(world.session); });
    EXPECT_EQ(failure.message, " Serial port failure: /dev/ttyS0: Permission denied");
    ASSERT_EQ(failure.advice.size(), 2u);
    EXPECT_NE(failure.advice[0].find("dialout"), std::string::npos);
}

TEST(MissingDevice, OtherOpenFailuresInTheSignOnAreRecoveredFromWithoutAdvice) {
    for (const PortFailureKind kind : {PortFailureKind::OpenFailed}) {
        LinkTestWorld world;
        world.state().signOnTrapArmed = TRUE_FLAG;
        world.port.failNextOpens(2, "in use by another program", kind);
        EXPECT_NO_THROW(openPortForWakeUp(world.session));
        EXPECT_EQ(world.state().ErrorText,
                  " can't open COM1: /dev/ttyS0: in use by another program");
        // The next operation tries again and finds the port back.
        sendByte(world.session, 0);
        EXPECT_TRUE(world.port.isOpen());
    }
}

}  // namespace
}  // namespace kvtool::testing
