// A row of any content stored in velko-host's SQLite history, read back and
// restored into a velko device the way the host does at start, followed by
// the snapshot (801, 803) and value queries. Checked: the row comes back
// from the store byte for byte; a row is restored only when it is a record
// of the device's own data id with a plausible stamp, and then the device
// holds its registers, keeps its data id and answers like after a round; a
// row that is not restored leaves the device as it was; the restore stores
// no row.
#include <fuzzer/FuzzedDataProvider.h>
#include <json/reader.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "presentation/snapshot.h"
#include "tools/runner/runner.h"
#include "tools/runner/services.h"
#include "tools/store/history_store.h"
#include "tools/store/stored_record.h"

namespace {

constexpr std::size_t kRecord = velko_record::kSize;
constexpr int kModes[] = {1, 3, 5, 0};
constexpr int kSnapshotObject = 803;
constexpr std::size_t kMaxRow = 400;

std::unique_ptr<velko_store::HistoryStore> store;

class QuietSink : public velko_runner::Sink {
public:
    void write(const velko_events::Event&) override {}
};
QuietSink sink;

std::uint32_t idOf(const std::vector<unsigned char>& r)
{
    return static_cast<std::uint32_t>(r[0]) | (static_cast<std::uint32_t>(r[1]) << 8) |
           (static_cast<std::uint32_t>(r[2]) << 16) | (static_cast<std::uint32_t>(r[3]) << 24);
}

// A row the check is likely to let through: a record of the device with a
// stamp near today, the rest of the bytes from the input.
std::vector<unsigned char> plausibleRow(FuzzedDataProvider& in, std::uint32_t dataId)
{
    std::vector<unsigned char> r = in.ConsumeBytes<unsigned char>(kRecord);
    r.resize(kRecord, 0);
    for (std::size_t i = 0; i < 4; ++i) {
        r[i] = static_cast<unsigned char>(dataId >> (8 * i));
    }
    const std::time_t t = std::time(nullptr) -
                          in.ConsumeIntegralInRange<std::time_t>(-2 * 86400, 400LL * 86400 * 365);
    std::tm tm{};
    localtime_r(&t, &tm);
    const int year = tm.tm_year + 1900;
    unsigned char* s = r.data() + velko_record::kStampByte;
    s[0] = static_cast<unsigned char>(year & 0xFF);
    s[1] = static_cast<unsigned char>(year >> 8);
    s[2] = static_cast<unsigned char>(tm.tm_mon + 1);
    s[3] = static_cast<unsigned char>(tm.tm_mday);
    s[4] = static_cast<unsigned char>(tm.tm_hour);
    s[5] = static_cast<unsigned char>(tm.tm_min);
    s[6] = static_cast<unsigned char>(tm.tm_sec);
    return r;
}

std::string valueMessage(const velko& dev, FuzzedDataProvider& in)
{
    const auto& keys = velko_snapshot::kSnapshotKeys;
    const std::string name =
        in.ConsumeBool()
            ? keys[in.ConsumeIntegralInRange<std::size_t>(0, velko_snapshot::kSnapshotKeyCount - 1)]
                  .key
            : in.ConsumeRandomLengthString(40);
    try {
        (void)dev.Get_Value(in.ConsumeIntegral<unsigned>(), name);
    } catch (const std::out_of_range& e) {
        return e.what();
    }
    FUZZ_CHECK(false && "Get_Value returned a value");
    return "";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    velko_fuzz::silenceStdout();
    const std::string dir = velko_fuzz::enterScratchDir();
    store = std::make_unique<velko_store::HistoryStore>(dir + "/h.db", 4);
    std::atexit([] { store.reset(); });  // closed before the directory goes
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const std::uint32_t dataId = in.ConsumeBool() ? 17u : in.ConsumeIntegral<std::uint32_t>();
    const int mode = kModes[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kModes) - 1)];
    std::vector<unsigned char> row;
    if (in.ConsumeBool()) {
        row = plausibleRow(in, dataId);
    } else {
        row = in.ConsumeBytes<unsigned char>(in.ConsumeIntegralInRange<std::size_t>(0, kMaxRow));
    }

    // Stored and read back as the host does at start.
    store->save(dataId, velko_store::historyRoundTime(row.data(), row.size()), row.data(),
                row.size());
    const auto stored = store->last(dataId);
    FUZZ_CHECK(stored.has_value() && *stored == row);
    const std::size_t rows = store->count(dataId);

    auto services = std::make_shared<velko_runner::RunnerServices>(dataId, store.get(), sink);
    auto controller = std::make_shared<SMDController>(services);
    velko dev;
    dev.Init(controller, dataId, Json::Value(Json::objectValue));
    dev.SetDataId(dataId);
    dev.InitSetting(Json::Value(Json::objectValue));
    dev.b_mode_ = mode;
    const velko_Data_t before = dev.RecordCopy();

    const auto refusal = velko_store::restoreRefusal(row, dataId, std::time(nullptr));
    const velko_runner::RestoreResult result =
        velko_runner::restoreRow(dev, *services, dataId, *stored, std::time(nullptr));
    FUZZ_CHECK(store->count(dataId) == rows);  // the restored record is not saved again

    const bool acceptable = row.size() == kRecord && !refusal;
    FUZZ_CHECK(result.restored == acceptable);
    FUZZ_CHECK(result.restored == result.warning.empty());
    if (result.restored) {
        FUZZ_CHECK(idOf(row) == dataId);
        const velko_Data_t now = dev.RecordCopy();
        FUZZ_CHECK(velko_record::dataId(now) == dataId);
        FUZZ_CHECK(std::memcmp(velko_record::bytes(now) + 4, row.data() + 4,
                               velko_record::kStampByte - 4) == 0);
        FUZZ_CHECK(dev.DataReady());
    } else {
        const velko_Data_t now = dev.RecordCopy();
        FUZZ_CHECK(std::memcmp(&now, &before, sizeof now) == 0);
        FUZZ_CHECK(!dev.DataReady());
    }

    // The snapshot as text: JSON, and in modes 1 and 5 the row's readings.
    const std::string text = velko_runner::fetchSnapshot(dev);
    Json::Value snapshot;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    FUZZ_CHECK(reader->parse(text.data(), text.data() + text.size(), &snapshot, &errors));
    if (result.restored && (mode == 1 || mode == 5)) {
        FUZZ_CHECK(snapshot.isObject());
        for (const auto& k : velko_snapshot::kSnapshotKeys) {
            FUZZ_CHECK(snapshot.isMember(k.key));
            if (k.kind == velko_snapshot::KeyKind::Raw && k.offset != velko_snapshot::kNoSource) {
                const auto w =
                    static_cast<double>(row[static_cast<std::size_t>(k.offset)] |
                                        (row[static_cast<std::size_t>(k.offset) + 1] << 8));
                FUZZ_CHECK(snapshot[k.key].asDouble() == w);
            }
        }
    }
    // 803 hands out the live object the text was written from.
    int used = 0;
    unsigned char address[sizeof(Json::Value*)] = {};
    FUZZ_CHECK(dev.DeviceIoControl(kSnapshotObject, nullptr, 0, address, sizeof address, used) ==
               0);
    FUZZ_CHECK(used == static_cast<int>(sizeof address));
    const Json::Value* live = nullptr;
    std::memcpy(&live, address, sizeof live);
    FUZZ_CHECK(live != nullptr && *live == snapshot);

    // Every value query throws; which message says whether data is there.
    for (int i = 0; i < 3 && in.remaining_bytes() > 0; ++i) {
        const std::string m = valueMessage(dev, in);
        FUZZ_CHECK(m == (result.restored ? "不支持变量" : "数据未就绪"));
    }
    return 0;
}
