// Loads the built plug-in as a host would: dlopen, the plain-named entry,
// and devices driven through host base-class pointers only. The driver's
// header is used solely to view the object's documented member layout.
#include "driver/velko.h"
#include "tests/support/device_fixture.h"
#include "tests/support/recording_host.h"
#include "tests/support/stdout_capture.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>

namespace {

// Takes the driver's shared library through its whole life: names looked up, providers and devices
// made, a device configured and destroyed, the library dropped from the process and loaded afresh.
// The fixture opens the library before each of its tests and closes it afterwards, so whatever a
// test obtains from it has to be destroyed by the time the body returns, while the destructor code
// is still mapped. The unload test stands outside the fixture because it needs the library absent
// at its start and closes it itself. Calls a device makes to its host land in a recording host,
// where the tests read them back.
class PluginTest : public testing::Test {
protected:
    void SetUp() override
    {
        // RTLD_NOW resolves undefined symbols during the load, so a missing one fails here with a
        // dlerror text instead of at some later call. RTLD_LOCAL keeps the library's names from
        // satisfying lookups by other libraries.
        handle_ = dlopen(VELKO_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        void* sym = dlsym(handle_, "get_providers");
        ASSERT_NE(sym, nullptr) << dlerror();
        getProviders_ = reinterpret_cast<get_providers_fn>(sym);
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so the handle can still be
        // null here.
        if (handle_ != nullptr) {
            dlclose(handle_);
        }
    }

    // The one provider of a fresh list, as the device-provider interface.
    static SMDSPDeviceProvider& deviceProvider(const std::vector<std::shared_ptr<Provider>>& list)
    {
        // The list keeps ownership, so the returned reference is good only while the caller's list
        // lives. An empty list makes at() throw, and a wrong type throws below, since ASSERT
        // macros cannot be used in a function that returns a value.
        auto* p = dynamic_cast<SMDSPDeviceProvider*>(list.at(0).get());
        if (p == nullptr) {
            throw std::runtime_error("provider is not a device provider");
        }
        return *p;
    }

    void* handle_ = nullptr;
    get_providers_fn getProviders_ = nullptr;
};

TEST_F(PluginTest, OnlyTheEntryIsExportedUnderItsPlainName)
{
    EXPECT_EQ(dlsym(handle_, "_Z13get_providersv"), nullptr);
    EXPECT_EQ(dlsym(handle_, "_ZN13velkoProviderD0Ev"), nullptr) << "internals must stay hidden";
}

TEST_F(PluginTest, EveryCallGivesANewListWithItsOwnProvider)
{
    auto first = getProviders_();
    // Both lists are alive at once, so two providers cannot share an address by reuse of freed
    // memory and the pointer comparison means something.
    auto second = getProviders_();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(first[0].get(), second[0].get());
    EXPECT_EQ(first[0].use_count(), 1) << "the library keeps no reference";

    std::weak_ptr<Provider> watchFirst = first[0];
    std::weak_ptr<Provider> watchSecond = second[0];
    first.clear();
    EXPECT_TRUE(watchFirst.expired());
    EXPECT_FALSE(watchSecond.expired());
}

TEST_F(PluginTest, NewDeviceStartsInItsDocumentedState)
{
    auto list = getProviders_();
    std::unique_ptr<VDeviceInterface> a(deviceProvider(list).create());
    std::unique_ptr<VDeviceInterface> b(deviceProvider(list).create());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a.get(), b.get());

    EXPECT_EQ(a->DeviceType(), "velko");
    auto* sp = dynamic_cast<SMDSPDevice*>(a.get());
    ASSERT_NE(sp, nullptr);
    EXPECT_EQ(sp->baudRate_, 9600);
    auto* modbus = dynamic_cast<SPModbus*>(a.get());
    ASSERT_NE(modbus, nullptr);
    EXPECT_TRUE(modbus->modbusFlag_);

    // This cast is unchecked: reading the members below is valid only while the header compiled
    // here and the built plug-in agree on the layout of velko.
    const auto& v = static_cast<const velko&>(*a);
    EXPECT_EQ(v.b_mode_, 1);
    EXPECT_EQ(v.writeResult_, -1);
    EXPECT_EQ(v.writeExpect_, -1);
    EXPECT_TRUE(v.valueJson_.isNull());
    EXPECT_TRUE(v.snapshotTime_.is_not_a_date_time());
    EXPECT_TRUE(v.alarmIdMap_.empty() && v.signalNameMap_.empty() && v.alarmSectionMap_.empty());
    EXPECT_TRUE(v.upThresholdMap_.empty() && v.up2ThresholdMap_.empty() &&
                v.lowThresholdMap_.empty() && v.low2ThresholdMap_.empty());
    EXPECT_TRUE(v.alarmSignalIdMap_.empty());
    const velko_Data_t zero{};
    EXPECT_EQ(std::memcmp(&v.data_, &zero, 141), 0);
}

TEST_F(PluginTest, InitSettingStoresTheDataIdUnsignedAndCallsTheHostOnce)
{
    auto host = std::make_shared<RecordingHost>();
    auto controller = std::make_shared<SMDController>(host);
    auto list = getProviders_();
    std::unique_ptr<VDeviceInterface> dev(deviceProvider(list).create());

    // The id has its top bit set, so a trip through a signed int would show. 0x80000001 is
    // 2147483649, stored low byte first as 01 00 00 80, and the remaining 137 of the 141 bytes
    // must stay zero.
    dev->Init(controller, 0x80000001u, Json::Value());
    EXPECT_EQ(dev->DataId(), 0x80000001u);
    host->initSettingResult = 42;
    EXPECT_EQ(dev->InitSetting(Json::Value(Json::objectValue)), 42);

    EXPECT_EQ(host->callsNamed("initSetting").size(), 1u);
    const auto& v = static_cast<const velko&>(*dev);
    const unsigned char expectedId[4] = {0x01, 0x00, 0x00, 0x80};
    EXPECT_EQ(std::memcmp(&v.data_, expectedId, 4), 0);
    EXPECT_EQ(acquisition::dataId(v.data_), 2147483649u);
    const velko_Data_t zero{};
    EXPECT_EQ(std::memcmp(reinterpret_cast<const unsigned char*>(&v.data_) + 4,
                          reinterpret_cast<const unsigned char*>(&zero) + 4, 137),
              0);
}

TEST_F(PluginTest, NoChildDevicesAndOnErrorOnlyLogs)
{
    auto list = getProviders_();
    std::unique_ptr<VDeviceInterface> dev(deviceProvider(list).create());
    auto* vdev = dynamic_cast<SMDVDevice*>(dev.get());
    ASSERT_NE(vdev, nullptr);
    EXPECT_EQ(vdev->GetChildVDevice(0), nullptr);
    EXPECT_EQ(vdev->GetChildVDevice(12345), nullptr);
    EXPECT_TRUE(vdev->GetAllChildVDevices().empty());

    auto* modbus = dynamic_cast<SPModbus*>(dev.get());
    ASSERT_NE(modbus, nullptr);
    // Capture starts just before the call, so the exact comparison below also fails on an
    // additional line.
    StdoutCapture out;
    EXPECT_EQ(modbus->on_error(), 0);
    EXPECT_EQ(out.lines(), (std::vector<std::string>{"SPModbus get error"}));
    EXPECT_EQ(static_cast<const velko&>(*dev).writeResult_, -1);
}

TEST_F(PluginTest, DeviceIsDestroyedThroughTheHostPointer)
{
    auto list = getProviders_();
    VDeviceInterface* dev = deviceProvider(list).create();
    // The deleting destructor in slot 9 of the host's view is the plug-in's code.
    void* const* vtable = *reinterpret_cast<void* const* const*>(dev);
    // dladdr returns 0 when the address lies in no loaded object; otherwise dli_fname is the path
    // of the object that contains it.
    Dl_info info{};
    ASSERT_NE(dladdr(vtable[9], &info), 0);
    ASSERT_NE(info.dli_fname, nullptr);
    EXPECT_NE(std::string(info.dli_fname).find("libvelko"), std::string::npos) << info.dli_fname;
    delete dev;  // the sanitizer builds check that this frees everything once
}

// Where the plug-in is seen loaded: by the dynamic loader's list of loaded
// objects, and by the kernel's list of this process's mappings.
struct Presence {
    bool loaded = false;
    bool mapped = false;
};

Presence pluginPresence()
{
    Presence p;
    const std::string name = "libvelko.so";
    // A lambda without captures is needed to convert to the C callback, so the result goes through
    // the void pointer and the file name is repeated, with its length 11. Change both together
    // with the constant above. Returning 0 keeps the walk going.
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* found) {
            const std::string path = info->dlpi_name == nullptr ? "" : info->dlpi_name;
            if (path.size() >= 11 && path.compare(path.size() - 11, 11, "libvelko.so") == 0) {
                *static_cast<bool*>(found) = true;
            }
            return 0;
        },
        &p.loaded);
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        // The size test comes first because the subtraction is unsigned and would wrap on a
        // shorter line.
        if (line.size() >= name.size() &&
            line.compare(line.size() - name.size(), name.size(), name) == 0) {
            p.mapped = true;
        }
    }
    return p;
}

// One full poll round of a device seen only through the host's types.
void pollRound(SPModbus& dev)
{
    dev.RefreshStatus();
    while (dev.HasPendingRequest()) {
        const SPModbus::Request r = dev.TakeRequest();
        // Each register answers with its own low byte, for example 0x0134 gives 52, so every round
        // yields the same readings and records from separate loads can be compared.
        dev.DeliverReply(DeviceFixture::replyFor(
            r, [](int reg) { return static_cast<std::uint16_t>(reg & 0xFF); }));
    }
}

// A host replaces the driver in place: devices and providers dropped, the
// library closed and gone from the process, then loaded again and polled.
TEST(PluginUnload, ClosedLibraryIsUnmappedAndLoadsAgain)
{
    auto host = std::make_shared<RecordingHost>();
    auto controller = std::make_shared<SMDController>(host);
    ASSERT_FALSE(pluginPresence().loaded) << "still loaded by an earlier test";
    std::vector<unsigned char> records[2];
    for (auto& record : records) {
        // The host outlives both loads; without this the second pass would also count the first
        // pass's calls.
        host->clear();
        void* handle = dlopen(VELKO_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        ASSERT_TRUE(pluginPresence().loaded);
        ASSERT_TRUE(pluginPresence().mapped);
        auto getProviders = reinterpret_cast<get_providers_fn>(dlsym(handle, "get_providers"));
        ASSERT_NE(getProviders, nullptr) << dlerror();
        {
            // The block destroys both devices, then the providers, before dlclose, because their
            // destructors run code inside the library. The host and its recorded calls belong to
            // the test and stay readable afterwards.
            StdoutCapture quiet;
            auto providers = getProviders();
            auto& provider = dynamic_cast<SMDSPDeviceProvider&>(*providers.at(0));
            std::unique_ptr<VDeviceInterface> first(provider.create());
            std::unique_ptr<VDeviceInterface> second(provider.create());
            first->Init(controller, 17, Json::Value());
            second->Init(controller, 18, Json::Value());
            pollRound(dynamic_cast<SPModbus&>(*first));
            pollRound(dynamic_cast<SPModbus&>(*second));
        }
        const auto saved = host->callsNamed("saveDeviceHistory");
        ASSERT_EQ(saved.size(), 2u) << "one record from each device";
        EXPECT_EQ(host->callsNamed("sendSP").size(), 2u);
        record = saved[0].bytes;

        // A zero result only says that the handle was released; the library may stay loaded if
        // something still refers to it, so its presence is checked separately.
        ASSERT_EQ(dlclose(handle), 0) << dlerror();
        const Presence after = pluginPresence();
        EXPECT_FALSE(after.loaded) << "the loader still holds the plug-in after dlclose";
        EXPECT_FALSE(after.mapped) << "the plug-in is still mapped after dlclose";
    }
    // The library loaded again starts afresh and polls as the first did.
    ASSERT_EQ(records[0].size(), 141u);
    ASSERT_EQ(records[1].size(), 141u);
    // The last seven bytes hold the round's time, which differs between loads. That leaves 141 - 7
    // = 134 bytes to compare, and the size checks above keep both ranges within their vectors.
    constexpr std::size_t kStampSize = 7;
    EXPECT_TRUE(std::equal(records[0].begin(), records[0].end() - kStampSize, records[1].begin()));
}

}  // namespace
