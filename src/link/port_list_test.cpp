/*
 * Checks the port list against a scratch directory tree, so the result does not depend on the
 * machine's own ports. Each test shapes the tree with small helpers, then compares the listing's
 * text line by line or checks that it is empty. The cases cover filtering and order, links with
 * and without a device, and missing directories.
 */
#include "link/port_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kvtool {
namespace {

namespace fs = std::filesystem;

// A scratch /dev and /sys/class/tty: device nodes as plain files, the
// by-id and by-path links as the kernel's udev rules make them (relative).
class PortListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The test's name is part of the path, which keeps the tests out of each other's trees.
        root =
            fs::path(::testing::TempDir()) /
            ("kvtool36-ports-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Leftovers of an earlier run would show up as extra ports, and creating a link whose name
        // is already taken would throw.
        fs::remove_all(root);
        places.dev = root / "dev";
        places.sysTty = root / "sys" / "class" / "tty";
        fs::create_directories(places.dev / "serial" / "by-id");
        fs::create_directories(places.dev / "serial" / "by-path");
        fs::create_directories(places.sysTty);
    }
    void TearDown() override { fs::remove_all(root); }

    // An ordinary file is enough, because the listing looks at names and never opens the devices.
    void node(const std::string& name) { std::ofstream(places.dev / name).put('\0'); }
    void uart(const std::string& name, int type) {
        fs::create_directories(places.sysTty / name);
        std::ofstream(places.sysTty / name / "type") << type << "\n";
    }
    // The target is stored as given and resolved from the link's own folder: ../../ttyUSB0 in
    // dev/serial/by-id leads to dev/ttyUSB0. It need not exist.
    void link(const std::string& folder, const std::string& name, const std::string& target) {
        fs::create_symlink(target, places.dev / "serial" / folder / name);
    }
    std::string dev(const std::string& name) const { return (places.dev / name).string(); }
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::string text = portListText(listSerialPorts(places));
        // Relies on each line of the list ending with a newline, so that find succeeds every time
        // and start moves past it.
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = text.find('\n', start);
            result.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return result;
    }

    fs::path root;
    PortListPlaces places;
};

TEST_F(PortListTest, ListsSerialDevicesInNumberOrderThenTheLinksWithTheirDevices) {
    // The second half holds near misses: no digits after the prefix, text after the digits, or
    // another prefix. ttyUSB1 is made before ttyUSB0, against the expected order.
    for (const char* name : {"ttyS0", "ttyS1", "ttyS2", "ttyS10", "ttyUSB1", "ttyUSB0", "ttyACM0",
                             "tty1", "ttyS0.lock", "ttyUSB", "console", "pts"}) {
        node(name);
    }
    uart("ttyS0", 4);
    uart("ttyS1", 0);  // no UART behind it
    uart("ttyS10", 4);
    // ttyS2: no type at all, so no UART the kernel knows of
    link("by-id", "usb-Acme_Serial_Adapter_A1-if00-port0", "../../ttyUSB0");
    link("by-id", "usb-Acme_Modem-if00", "../../ttyACM0");
    // No ttyUSB9 node is made, so this link dangles and is expected with its relative text and the
    // missing mark.
    link("by-id", "usb-Unplugged-if00-port0", "../../ttyUSB9");
    link("by-path", "pci-0000:00:14.0-usb-0:2:1.0-port0", "../../ttyUSB0");

    const std::string byId = dev("serial/by-id/");
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           dev("ttyS0"),
                           dev("ttyS10"),
                           dev("ttyUSB0"),
                           dev("ttyUSB1"),
                           dev("ttyACM0"),
                           byId + "usb-Acme_Modem-if00 -> " + dev("ttyACM0"),
                           byId + "usb-Acme_Serial_Adapter_A1-if00-port0 -> " + dev("ttyUSB0"),
                           byId + "usb-Unplugged-if00-port0 -> ../../ttyUSB9 (missing)",
                           dev("serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0") + " -> " +
                               dev("ttyUSB0"),
                       }));
}

TEST_F(PortListTest, WithoutTheKernelsViewEveryTtySCounts) {
    // With the sysTty directory gone there is no type to ask for, and neither port is filtered
    // out.
    fs::remove_all(root / "sys");
    node("ttyS1");
    node("ttyS0");
    EXPECT_EQ(lines(), (std::vector<std::string>{dev("ttyS0"), dev("ttyS1")}));
}

TEST_F(PortListTest, SaysSoWhenThereIsNone) {
    node("ttyS0");
    uart("ttyS0", 0);
    // Without the serial folder both link listings come up empty, and the only device is dropped
    // for its type 0.
    fs::remove_all(places.dev / "serial");
    EXPECT_EQ(portListText(listSerialPorts(places)), "no serial ports found\n");
    // Even a device directory that does not exist gives an empty list and no exception.
    places.dev = root / "no-such-dev";
    EXPECT_TRUE(listSerialPorts(places).empty());
}

}  // namespace
}  // namespace kvtool
