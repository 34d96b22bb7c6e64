// Every kind of bad input the device takes, in one table: control buffers
// that are missing, empty, short, odd or too long; text that is not JSON;
// arrays and objects where configuration text is expected; rule files that
// are empty, not INI or missing a section; replies and cache records that do
// not fit. Each row gives the result the device answers with, the state it
// is documented to change, and the exact host calls it makes; every other
// part of the device's state must be as it was.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ini_parser.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/device_fixture.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp_workdir.h"

namespace {

using Names = std::vector<std::string>;
using Bytes = std::vector<unsigned char>;

// Feeds bad input of many kinds to a device and shows that each gives its stated result and
// disturbs nothing beyond what its row allows. For each row of kCases the test builds a fresh Rig,
// copies the device's state with stateOf, lets the row edit that copy into the expected state,
// applies the input and compares the host calls. It then takes the state again and lists the
// differences by name. The order matters, because stateOf empties and refills the request queue
// and so can add host calls of its own. Rows for the velko-host program run it as a child process
// in the rig's directory and judge its exit status and output instead.
Json::Value parseJson(const std::string& text)
{
    Json::Value v;
    Json::Reader reader;
    if (!reader.parse(text, v)) {
        throw std::invalid_argument("test JSON does not parse: " + text);
    }
    return v;
}

// A request as text: kind, start, count, values.
std::string requestText(const SPModbus::Request& r)
{
    // The kind is printed as its enum number. A write of the values 1, 2, 3 from register 256
    // reads "2:256+3,1,2,3", the form the expected rows use.
    std::string s = std::to_string(static_cast<int>(r.kind)) + ":" + std::to_string(r.start) + "+" +
                    std::to_string(r.count);
    for (auto v : r.values) {
        s += "," + std::to_string(v);
    }
    return s;
}

// Everything of the device that bad input could disturb. Reading the queue
// puts it back through the request calls, so host calls are read first.
struct DeviceState {
    int pollStep = 0;
    int writeResult = 0;
    int writeExpect = 0;
    int mode = 0;
    // Requests as text, in queue order, so that a failing comparison can be read and order counts
    // as state.
    std::vector<std::string> pending;
    // The whole record as raw bytes, so a change in any field of it is noticed without naming the
    // fields.
    Bytes record;
    bool dataReady = false;
    std::string roundTime;
    std::string snapshot;
    std::string snapshotTime;
    std::map<std::string, std::pair<std::string, std::string>> signalIds;
    std::map<std::string, std::string> alarmSection;
    std::map<std::string, std::string> alarmIds;
    std::map<std::string, std::string> signalNames;
    // Compared with every member of each rule, the active flag included, so a rule that was merely
    // raised or cleared counts as a change.
    ThresholdTable up, up2, low, low2;
};

DeviceState stateOf(velko& dev)
{
    DeviceState s;
    s.pollStep = dev.PollStep();
    s.writeResult = dev.WriteResult();
    s.writeExpect = dev.WriteExpect();
    s.mode = dev.b_mode_;
    // Taking the queue empties it; put it back as it was.
    std::vector<SPModbus::Request> queued;
    // Drains into a local list first. Refilling inside this loop would put each request back
    // behind the others and the loop would never end.
    while (dev.HasPendingRequest()) {
        queued.push_back(dev.TakeRequest());
    }
    for (const auto& r : queued) {
        s.pending.push_back(requestText(r));
        // Each kind goes back through the call that queues it, in the order taken. A new request
        // kind needs a case here, or taking the state would drop it from the queue.
        switch (r.kind) {
        case SPModbus::RequestKind::ReadRegisters:
            dev.modbus_read_registers(r.start, r.count);
            break;
        case SPModbus::RequestKind::WriteRegister:
            dev.modbus_write_register(r.start, r.values.at(0));
            break;
        case SPModbus::RequestKind::WriteRegisters:
            dev.modbus_write_registers(r.start, r.count, r.values.data());
            break;
        }
    }
    // Works on a copy of the record, so the bytes are read from memory that belongs to this
    // function.
    const velko_Data_t record = dev.RecordCopy();
    const auto* b = reinterpret_cast<const unsigned char*>(&record);
    s.record.assign(b, b + sizeof record);
    s.dataReady = dev.DataReady();
    s.roundTime = boost::posix_time::to_simple_string(dev.RoundTime());
    // The members below are read directly, so the lock is held for all of them together. A
    // std::mutex cannot be locked twice by one thread, so a device call that takes this mutex
    // belongs above this line.
    std::lock_guard<std::mutex> lock(dev.recordMutex_);
    s.snapshot = dev.valueJson_.toStyledString();
    s.snapshotTime = boost::posix_time::to_simple_string(dev.snapshotTime_);
    s.signalIds = dev.alarmSignalIdMap_;
    s.alarmSection = dev.alarmSectionMap_;
    s.alarmIds = dev.alarmIdMap_;
    s.signalNames = dev.signalNameMap_;
    s.up = dev.upThresholdMap_;
    s.up2 = dev.up2ThresholdMap_;
    s.low = dev.lowThresholdMap_;
    s.low2 = dev.low2ThresholdMap_;
    return s;
}

// The parts in which two states differ, by name.
Names differences(const DeviceState& a, const DeviceState& b)
{
    Names out;
    // Collects every difference instead of stopping at the first, so one failure message names all
    // the parts that moved. A field added to DeviceState has no effect on the tests until it is
    // compared here.
    auto check = [&](bool same, const char* name) {
        if (!same) {
            out.push_back(name);
        }
    };
    check(a.pollStep == b.pollStep, "poll step");
    check(a.writeResult == b.writeResult, "write outcome");
    check(a.writeExpect == b.writeExpect, "expected echo");
    check(a.mode == b.mode, "alarm mode");
    check(a.pending == b.pending, "queued requests");
    check(a.record == b.record, "record");
    check(a.dataReady == b.dataReady, "data ready");
    check(a.roundTime == b.roundTime, "round time");
    check(a.snapshot == b.snapshot, "snapshot");
    check(a.snapshotTime == b.snapshotTime, "snapshot time");
    check(a.signalIds == b.signalIds, "alarmSignalIdMap_");
    check(a.alarmSection == b.alarmSection, "alarmSectionMap_");
    check(a.alarmIds == b.alarmIds, "alarmIdMap_");
    check(a.signalNames == b.signalNames, "signalNameMap_");
    check(a.up == b.up, "upThresholdMap_");
    check(a.up2 == b.up2, "up2ThresholdMap_");
    check(a.low == b.low, "lowThresholdMap_");
    check(a.low2 == b.low2, "low2ThresholdMap_");
    return out;
}

// The rule file, threshold settings and alarm ids the rig is configured with.
const char* const kRuleFile =
    "[AI]\nA相电压=SIG100000001,A相电压\n[ALARM]\nA相过压报警=ALM1,over-voltage\n";
// The mode is given as text, as in the other good configurations; rows further down give it as an
// array or an object to provoke the conversion error.
const char* const kModeThreeConfig =
    R"({"appSetting":{"b_mode":"3"},"thresholdSetting":{"k1":{"NMAlarmID":"N1","ID":"I1","SignalNumber":"2","SignalName":"A相电压"}}})";
// The upper rule recovers below its threshold (253, 250) and the lower one above it (187, 190).
// Rows that reconfigure mode 5 expect these rules to be gone afterwards.
const char* const kModeFiveConfig =
    R"({"appSetting":{"b_mode":"5"},"thresholdSetting":{"e1":{"ID":"SIG","SignalName":"A相电压","UpValue":"253","UpReconverValue":"250","UpAlarmLevel":"2","LowValue":"187","LowReconverValue":"190","LowAlarmLevel":"3"}}})";

// A device in a working directory of its own with something in every table
// (modes 3, 5 and then 1 configured), two completed rounds behind it and an
// acknowledged write: a state that bad input must leave alone.
class Rig {
public:
    Rig() : fx_(17)
    {
        // The rule file has to exist before the mode-1 InitSetting below, which reads it.
        dir_.write("ini/velko.ini", kRuleFile);
        StdoutCapture quiet;
        dev().InitSetting(parseJson(kModeThreeConfig));
        dev().InitSetting(parseJson(kModeFiveConfig));
        // Mode 1 comes last, so it is the mode in force when a row starts, and rows that do not
        // touch the mode expect it to stay 1.
        dev().InitSetting(parseJson(R"({"appSetting":{"b_mode":"1"}})"));
        fx_.runRound(meter);
        fx_.runRound(meter);
        // The first word is the register address and the second the value, the layout that code
        // 206 takes.
        const std::uint16_t write[] = {0x0020, 250};
        int used = 0;
        dev().DeviceIoControl(206, write, sizeof write, nullptr, 0, used);
        // Answers the queued write so that it is finished, not pending, when the row's input
        // arrives.
        fx_.answerNext(meter);
        // Forgets the calls made during setup, so a row lists just the calls its own input causes.
        fx_.host->clear();
    }

    velko& dev() { return *fx_.dev; }
    RecordingHost& host() { return *fx_.host; }
    const TempWorkDir& dir() const { return dir_; }

    // A control call; the result with what it put out.
    int control(int code, const void* in, int inLen, void* out, int outLen, int& outUsed)
    {
        StdoutCapture quiet;
        return dev().DeviceIoControl(code, in, inLen, out, outLen, outUsed);
    }
    int control(int code, const void* in, int inLen)
    {
        // For rows that look at the result alone: no output buffer is offered and the used length
        // is dropped.
        int used = -5;
        return control(code, in, inLen, nullptr, 0, used);
    }
    std::string init(const std::string& json) { return initWith(parseJson(json)); }
    std::string initWith(const Json::Value& config)
    {
        StdoutCapture quiet;
        // Turns the three expected exception types into text, so that a row can state a throw and
        // a return value in the same field. An exception of another type is not caught and fails
        // the test.
        try {
            return "returned " + std::to_string(dev().InitSetting(config));
        } catch (const boost::property_tree::ini_parser_error&) {
            return "threw ini_parser_error";
        } catch (const boost::property_tree::ptree_bad_path&) {
            return "threw ptree_bad_path";
        } catch (const Json::LogicError&) {
            return "threw Json::LogicError";
        }
    }

    // Gives every register its own value, such as 2005 for register 5, so the record and snapshot
    // hold distinct data that a stray write would visibly alter.
    static std::uint16_t meter(int reg) { return static_cast<std::uint16_t>(2000 + reg); }

private:
    // Declared before the device and therefore built first and destroyed last, so the directory
    // exists for the device's whole life.
    TempWorkDir dir_;
    DeviceFixture fx_;
};

std::string resultText(int result)
{
    return "result " + std::to_string(result);
}

// Text bytes exactly sized, without a NUL.
Bytes textBytes(const std::string& s)
{
    // Without a terminator, code that trusted a NUL instead of the given length would run past the
    // end of the vector.
    return Bytes(s.begin(), s.end());
}

// The mode-1 InitSetting after the rule file text replaced ./ini/velko.ini.
std::string ruleFileRow(Rig& rig, const std::string& text)
{
    // Replaces the good file written by the Rig. The tables still hold what that file supplied, so
    // rows can tell whether a failed load left them alone.
    rig.dir().write("ini/velko.ini", text);
    return rig.init(R"({"appSetting":{"b_mode":"1"}})");
}

// A mode-5 InitSetting with one bad entry "bad" beside a good entry "good"
// for B相电压, whose upper rule is (G001, 240, 235, false, 1).
std::string thresholdRow(Rig& rig, const std::string& badEntry)
{
    // The bad entry is spliced in as raw JSON, so it can be an object, an array or plain text.
    // jsoncpp walks members in key order, so "bad" comes before "good" and the good rule appears
    // only if the bad entry is passed over.
    return rig.init(
        R"({"appSetting":{"b_mode":"5"},"thresholdSetting":{"bad":)" + badEntry +
        R"(,"good":{"ID":"G","SignalName":"B相电压","UpValue":"240","UpReconverValue":"235","UpAlarmLevel":"1"}}})");
}

void onlyGoodThresholdRule(DeviceState& s)
{
    s.mode = 5;
    // The id "G" is stored as "G001" for the upper rule, and the rule starts inactive. The good
    // entry has no lower values, so the lower table ends up empty.
    s.up = {{"B相电压", ThresholdRule("G001", 240.0F, 235.0F, false, 1)}};
    s.up2.clear();
    s.low.clear();
    s.low2.clear();
}

// One row of the table. changes edits a copy of the state taken before apply runs, so it describes
// the wanted outcome and must not touch the device.
struct BadInputCase {
    // Also used as the test's name, so it has to be unique and made of letters and digits.
    const char* name;
    std::function<std::string(Rig&)> apply;  // feeds the bad input; the result as text
    // Compared as exact text with what apply returns, so the wording here must follow the helper
    // that builds it.
    std::string result;
    std::function<void(DeviceState&)> changes;  // what the input is documented to change
    Names hostCalls;                            // every host call made, in order
};

// For rows whose input must leave every compared part of the state as it was.
void nothing(DeviceState&) {}

// Copied into kCases while that array is initialised, so it has to stay defined above it.
const Names kNoCall;

// A write-multiple input of so many bytes, start 0x0100, values 1, 2, ...
std::string multipleWriteRow(Rig& rig, int bytes)
{
    // Zero-filled, so when the length is odd the last byte, which the loop does not reach, stays
    // 0.
    Bytes in(static_cast<std::size_t>(bytes), 0);
    for (int i = 0; i + 1 < bytes; i += 2) {
        // Word 0 is the start address and word n carries the value n. Nine bytes give the address,
        // the values 1, 2, 3 and a spare byte; 250 bytes give the address and 124 values.
        const auto w = static_cast<std::uint16_t>(i == 0 ? 0x0100 : i / 2);
        std::memcpy(in.data() + i, &w, 2);
    }
    return resultText(rig.control(210, in.data(), bytes));
}

std::string snapshotTextRow(Rig& rig, bool withBuffer, int outLen)
{
    // The fill pattern and the -5 below are markers: a buffer that still holds 0xAA was not
    // written, and a used length of -5 was not set.
    Bytes out(64, 0xAA);
    int used = -5;
    // outLen is the size claimed to the device, which may differ from the real 64 bytes. The row
    // without a buffer claims 1 MiB, so a generous size must not stand in for a missing pointer.
    const int r = rig.control(801, nullptr, 0, withBuffer ? out.data() : nullptr, outLen, used);
    // The length needed is that of the whole text, which is longer than 64.
    return resultText(r) + ", outUsed " + (used > 64 ? "the full length" : std::to_string(used)) +
           (out == Bytes(64, 0xAA) ? ", out untouched" : ", out written");
}

std::string snapshotAddressRow(Rig& rig, bool withBuffer, int outLen)
{
    Bytes out(8, 0xAA);
    int used = -5;
    // Three bytes cannot hold a pointer, so the call is refused, but outUsed still tells the
    // caller the size needed, sizeof(void*).
    const int r = rig.control(803, nullptr, 0, withBuffer ? out.data() : nullptr, outLen, used);
    return resultText(r) + ", outUsed " + std::to_string(used) +
           (out == Bytes(8, 0xAA) ? ", out untouched" : ", out written");
}

std::string passThroughRow(Rig& rig, bool withBuffer, int outLen)
{
    Bytes out(8, 0xAA);
    int usedAtHost = -5;
    // Stands in for the host and notes the used length as it arrives. It writes to a local
    // variable by reference, so it is valid only for the control call made below.
    rig.host().ioControl = [&](int, const void*, int, void*, int, int& used) {
        usedAtHost = used;
        return 9;
    };
    int used = -5;
    // The caller's -5 has become 0 by the time the host sees it, and the host's 9 comes back as
    // the result. The device passes the call on even when the buffer is small or null.
    const int r = rig.control(1000, nullptr, 0, withBuffer ? out.data() : nullptr, outLen, used);
    return resultText(r) + ", outUsed at the host " + std::to_string(usedAtHost) +
           (out == Bytes(8, 0xAA) ? ", out untouched" : ", out written");
}

std::string cacheRow(Rig& rig, int length, bool withBytes)
{
    // Larger than every positive length the rows pass, so the bytes claimed really exist and it is
    // the length that gets refused. The neighbouring rows, 140 and 142, bracket the accepted size
    // of 141.
    const Bytes cached(200, 0x42);
    StdoutCapture quiet;
    const bool taken = rig.dev().LoadFromCache(withBytes ? cached.data() : nullptr, length);
    return taken ? "taken" : "refused";
}

// A reply handed over while the device awaits none of its steps.
std::string strayReplyRow(Rig& rig, int step)
{
    // Sets the step directly instead of reaching it through a command. That is why the rows using
    // this helper list the poll step as changed although the reply itself changes nothing.
    rig.dev().pollStep_ = step;
    StdoutCapture quiet;
    return resultText(rig.dev().DeliverReply({1, 2, 3, 4, 5}));
}

const std::string kDeepArray(1000, '[');  // one level past jsoncpp Reader's stack limit

#ifdef VELKO_HOST_PATH
// velko-host run with `args` in the rig's directory: its exit status, whether
// its error is one line that starts with `prefix` and names `names`, and
// whether it wrote anything else.
std::string hostRow(Rig& rig, const std::vector<std::string>& args, const std::string& prefix,
                    const std::string& names)
{
    // The path is fixed when the tests are built; without it these helpers and their rows are left
    // out.
    std::vector<std::string> command{VELKO_HOST_PATH};
    command.insert(command.end(), args.begin(), args.end());
    ChildProcess host(command);
    const int code = host.finish();
    const std::vector<std::string> errors = host.errLines();
    std::string text = "exit " + std::to_string(code);
    // Asks for exactly one line that starts with the prefix and contains the expected word.
    // Anything else falls to the branch below, which quotes every line so that a mismatch shows
    // what was really printed.
    if (errors.size() == 1 && errors[0].rfind(prefix, 0) == 0 &&
        errors[0].find(names) != std::string::npos) {
        text += ", one line naming " + names;
    } else {
        text += ", stderr:";
        for (const auto& l : errors) {
            text += " [" + l + "]";
        }
    }
    if (!host.out.empty()) {
        text += ", wrote to stdout";
    }
    // The site files built around a single member name h.db as the history, while the files given
    // whole name none, so both file names are looked for.
    if (std::filesystem::exists(rig.dir().file("h.db")) ||
        std::filesystem::exists(rig.dir().file("velko-history.db"))) {
        text += ", made a history";
    }
    return text;
}

// velko-host --config on a site file whose device entry has `member` (a JSON
// member text, or a whole file when `whole`).
std::string siteFileRow(Rig& rig, const std::string& member, const std::string& names,
                        bool whole = false)
{
    // The member is appended after a good dataId and port. A row that passes "dataId" therefore
    // writes the key twice, and jsoncpp by default keeps the later value, here the wrong one.
    const std::string site =
        whole ? member
              : R"({"history":"h.db","devices":[{"dataId":17,"port":"/dev/null",)" + member + "}]}";
    rig.dir().write("site.json", site);
    return hostRow(rig, {"--config", "site.json"}, "velko-host: site file site.json: ", names);
}

// velko-host --config with a device of data id 17 on a pseudo-terminal that
// opens as a line, so the setting reaches the device; the rule file of
// mode 1 is ini/17.ini when `ruleFile` is given.
std::string settingRow(Rig& rig, const std::string& setting, const std::string& names,
                       const std::optional<std::string>& ruleFile = std::nullopt)
{
    // Opens the controlling side of a pseudo-terminal, so the port can be opened without real
    // hardware. A failure returns a text that no row expects, so the row fails and says why.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        return "no pseudo-terminal";
    }
    // ptsname may return a buffer that later calls reuse, so the name is copied into a string at
    // once.
    const std::string port = ptsname(master);
    if (ruleFile) {
        // Written before the program starts, since the setting that makes it read the rules is
        // applied during startup.
        rig.dir().write("ini/17.ini", *ruleFile);
    }
    rig.dir().write("site.json", R"({"history":"h.db","devices":[{"dataId":17,"port":")" + port +
                                     R"(","setting":)" + setting + "}]}");
    std::string text = hostRow(rig, {"--config", "site.json", "--driver-log", "driver.log"},
                               "velko-host: device 17: the device refused its setting: ", names);
    // Kept open until the child has ended; closing it earlier would hang up the line the child is
    // using.
    close(master);
    return text;
}
#endif

// The helpers' texts and the host's call names are compared literally. Rows that name a change
// give the complete set, since any other difference from the earlier state fails the test.
const BadInputCase kCases[] = {
    // ---- register writes: input missing, empty, short, odd or too long
    {"SingleWriteWithoutBuffer", [](Rig& r) { return resultText(r.control(206, nullptr, 4)); },
     "result -1", nothing, kNoCall},
    {"SingleWriteEmpty",
     [](Rig& r) {
         // The buffer holds four good bytes, so the stated length of 0 is the sole reason for
         // refusal.
         const unsigned char b[4] = {1, 2, 3, 4};
         return resultText(r.control(206, b, 0));
     },
     "result -1", nothing, kNoCall},
    {"SingleWriteThreeBytes",
     [](Rig& r) {
         // Enough for the address word but just half of the value word.
         const unsigned char b[3] = {1, 2, 3};
         return resultText(r.control(206, b, 3));
     },
     "result -1", nothing, kNoCall},
    {"SingleWriteNegativeLength",
     [](Rig& r) {
         // Converted to an unsigned type, -4 would become a huge length, so it has to be refused
         // while still signed.
         const unsigned char b[4] = {1, 2, 3, 4};
         return resultText(r.control(206, b, -4));
     },
     "result -1", nothing, kNoCall},
    {"MultipleWriteWithoutBuffer", [](Rig& r) { return resultText(r.control(210, nullptr, 10)); },
     "result -1", nothing, kNoCall},
    {"MultipleWriteEmpty", [](Rig& r) { return multipleWriteRow(r, 0); }, "result -1", nothing,
     kNoCall},
    {"MultipleWriteAddressOnly", [](Rig& r) { return multipleWriteRow(r, 2); }, "result -1",
     nothing, kNoCall},
    {"MultipleWriteAddressAndOddByte", [](Rig& r) { return multipleWriteRow(r, 3); }, "result -1",
     nothing, kNoCall},
    // 124 values: one more than a write-multiple request carries
    {"MultipleWriteOneRegisterTooMany", [](Rig& r) { return multipleWriteRow(r, 250); },
     "result -1", nothing, kNoCall},
    {"MultipleWriteFarTooMany", [](Rig& r) { return multipleWriteRow(r, 4000); }, "result -1",
     nothing, kNoCall},
    // The trailing odd byte of an otherwise good input is ignored: 3 registers.
    {"MultipleWriteOddLengthWritesWholeWords",
     [](Rig& r) { return multipleWriteRow(r, 9); },
     "result 0",
     [](DeviceState& s) {
         // The step and the expected echo of 3 registers belong to an accepted write. The outcome
         // stays -1 because the meter has not answered yet, and the request is still waiting in
         // the queue.
         s.pollStep = 210;
         s.writeResult = -1;
         s.writeExpect = 3;
         s.pending = {"2:256+3,1,2,3"};
     },
     {"openPort", "writeRegisters"}},
    // Register words reach the meter as they are: the meter refuses an
    // address range past 0xFFFF, and the outcome stays "none yet".
    {"MultipleWritePastTheLastRegister",
     [](Rig& r) {
         // Four values from 0xFFFE would need registers up to 0x10001, past the 16-bit range. The
         // device accepts the call all the same and queues it.
         const std::uint16_t in[] = {0xFFFE, 1, 2, 3, 4};
         const int result = r.control(210, in, sizeof in);
         // Takes the request out of the queue and reports it failed, playing the part of a line
         // whose meter refused it. The queue is empty afterwards, so no pending request is listed
         // below.
         r.dev().TakeRequest();
         StdoutCapture quiet;
         r.dev().FailRequest();
         return resultText(result);
     },
     "result 0",
     [](DeviceState& s) {
         s.pollStep = 210;
         // The refusal leaves the outcome at -1, so a caller cannot tell it from a write that has
         // not been answered.
         s.writeResult = -1;
         s.writeExpect = 4;
     },
     {"openPort", "writeRegisters"}},

    // ---- JSON commands: text that is not JSON
    {"JsonCommandNotJson",
     [](Rig& r) {
         // An object cut off after its key. The port is opened and the step and write outcome are
         // set even though the text is then refused, so refusal does not mean that nothing
         // changed.
         const Bytes t = textBytes("{\"signal_id\":");
         return resultText(r.control(310, t.data(), static_cast<int>(t.size())));
     },
     "result -1",
     [](DeviceState& s) {
         s.pollStep = 310;
         s.writeResult = -1;
     },
     {"openPort"}},
    {"JsonCommandEmpty",
     [](Rig& r) {
         // The characters are valid JSON, so a -1 shows that the length of 0 is obeyed and not the
         // terminator.
         const char t[] = "{}";
         return resultText(r.control(310, t, 0));
     },
     "result -1",
     [](DeviceState& s) {
         s.pollStep = 310;
         s.writeResult = -1;
     },
     {"openPort"}},
    {"JsonCommandWithoutBuffer",
     [](Rig& r) { return resultText(r.control(310, nullptr, 12)); },
     "result -1",
     [](DeviceState& s) {
         // A null pointer with a length of 12 ends the same way as unreadable text, with the step
         // already moved.
         s.pollStep = 310;
         s.writeResult = -1;
     },
     {"openPort"}},
    {"JsonCommandNestedBeyondTheReadersLimit",
     [](Rig& r) {
         // At this depth the jsoncpp reader throws instead of returning false, and the caller must
         // still see the ordinary -1.
         return resultText(r.control(310, kDeepArray.data(), static_cast<int>(kDeepArray.size())));
     },
     "result -1",
     [](DeviceState& s) {
         s.pollStep = 310;
         s.writeResult = -1;
     },
     {"openPort"}},
    {"ModeCommandNotJsonOutsideRuleFileMode",
     [](Rig& r) {
         // Set directly, so the Rig's tables stay as they are and the expected state needs no more
         // than the new mode.
         r.dev().b_mode_ = 5;
         const Bytes t = textBytes("not json");
         return resultText(r.control(320, t.data(), static_cast<int>(t.size())));
     },
     "result -1",
     [](DeviceState& s) {
         s.mode = 5;
         s.pollStep = 320;
         s.writeResult = -1;
     },
     {"openPort"}},
    {"ModeCommandNestedBeyondTheReadersLimit",
     [](Rig& r) {
         // Repeats the depth check in a second mode other than 1, where the text of a 320 command
         // is parsed before anything is done with it.
         r.dev().b_mode_ = 3;
         return resultText(r.control(320, kDeepArray.data(), static_cast<int>(kDeepArray.size())));
     },
     "result -1",
     [](DeviceState& s) {
         s.mode = 3;
         s.pollStep = 320;
         s.writeResult = -1;
     },
     {"openPort"}},
    // In rule-file mode 320 is not checked: the host gets the text.
    {"ModeCommandNotJsonInRuleFileModeReachesTheHost",
     [](Rig& r) {
         r.host().ioControl = [](int, const void*, int, void*, int, int&) { return 9; };
         const Bytes t = textBytes("not json");
         return resultText(r.control(320, t.data(), static_cast<int>(t.size())));
     },
     "result 9",
     [](DeviceState& s) {
         // The step is set to 320 on this path as well, whether or not the device looks at the
         // text itself.
         s.pollStep = 320;
         s.writeResult = -1;
     },
     {"openPort", "deviceIoControl"}},

    // ---- output buffers too small or missing
    {"SnapshotTextOneBufferTooSmall", [](Rig& r) { return snapshotTextRow(r, true, 64); },
     "result -1, outUsed the full length, out untouched", nothing, kNoCall},
    {"SnapshotTextNoBuffer", [](Rig& r) { return snapshotTextRow(r, false, 1 << 20); },
     "result -1, outUsed the full length, out untouched", nothing, kNoCall},
    {"SnapshotTextNegativeSize", [](Rig& r) { return snapshotTextRow(r, true, -1); },
     "result -1, outUsed the full length, out untouched", nothing, kNoCall},
    {"SnapshotAddressThreeBytes", [](Rig& r) { return snapshotAddressRow(r, true, 3); },
     "result -1, outUsed " + std::to_string(sizeof(void*)) + ", out untouched", nothing, kNoCall},
    {"SnapshotAddressNoBuffer", [](Rig& r) { return snapshotAddressRow(r, false, 8); },
     "result -1, outUsed " + std::to_string(sizeof(void*)) + ", out untouched", nothing, kNoCall},
    {"PassThroughThreeBytes",
     [](Rig& r) { return passThroughRow(r, true, 3); },
     "result 9, outUsed at the host 0, out untouched",
     nothing,
     {"deviceIoControl"}},
    {"PassThroughNoBuffer",
     [](Rig& r) { return passThroughRow(r, false, 8); },
     "result 9, outUsed at the host 0, out untouched",
     nothing,
     {"deviceIoControl"}},

    // ---- cached records of the wrong size, replies out of step
    {"CacheRecordOneByteShort", [](Rig& r) { return cacheRow(r, 140, true); }, "refused", nothing,
     kNoCall},
    {"CacheRecordOneByteLong", [](Rig& r) { return cacheRow(r, 142, true); }, "refused", nothing,
     kNoCall},
    {"CacheRecordEmpty", [](Rig& r) { return cacheRow(r, 0, true); }, "refused", nothing, kNoCall},
    {"CacheRecordNegativeLength", [](Rig& r) { return cacheRow(r, -141, true); }, "refused",
     nothing, kNoCall},
    {"CacheRecordWithoutBytes", [](Rig& r) { return cacheRow(r, 141, false); }, "refused", nothing,
     kNoCall},
    {"ReplyAtAStepBeforeTheCycle", [](Rig& r) { return strayReplyRow(r, 10); }, "result 1",
     [](DeviceState& s) { s.pollStep = 10; }, kNoCall},
    {"ReplyAtAStepBetweenTheWrites", [](Rig& r) { return strayReplyRow(r, 208); }, "result 1",
     [](DeviceState& s) { s.pollStep = 208; }, kNoCall},
    {"ReplyAfterAJsonCommand", [](Rig& r) { return strayReplyRow(r, 310); }, "result 1",
     [](DeviceState& s) { s.pollStep = 310; }, kNoCall},

    // ---- configuration: arrays and objects where text is expected
    {"ModeAsArray", [](Rig& r) { return r.init(R"({"appSetting":{"b_mode":[5]}})"); },
     "threw Json::LogicError", nothing, kNoCall},
    {"ModeAsObject", [](Rig& r) { return r.init(R"({"appSetting":{"b_mode":{"v":"5"}}})"); },
     "threw Json::LogicError", nothing, kNoCall},
    {"ModeNotANumber",
     [](Rig& r) { return r.init(R"({"appSetting":{"b_mode":"abc"}})"); },
     "returned 0",
     [](DeviceState& s) { s.mode = 0; },
     {"initSetting"}},
    {"AppSettingAsArray",
     [](Rig& r) { return r.init(R"({"appSetting":[{"b_mode":"5"}]})"); },
     "returned 0",
     nothing,
     {"initSetting"}},
    {"AppSettingAsText",
     [](Rig& r) { return r.init(R"({"appSetting":"5"})"); },
     "returned 0",
     nothing,
     {"initSetting"}},
    {"ConfigurationNotAnObject",
     [](Rig& r) { return r.init(R"(["appSetting"])"); },
     "returned 0",
     nothing,
     {"initSetting"}},
    {"ThresholdValueAsArray",
     [](Rig& r) {
         // Only the upper threshold has the wrong type; the other members are good. The entry is
         // dropped as a whole and InitSetting still returns 0.
         return thresholdRow(
             r,
             R"({"ID":"X","SignalName":"A相电压","UpValue":[253],"UpReconverValue":"250","UpAlarmLevel":"2"})");
     },
     "returned 0",
     onlyGoodThresholdRule,
     {"initSetting"}},
    {"ThresholdLevelAsObject",
     [](Rig& r) {
         // A level wrapped in an object cannot be read as text, so no rule is made even though
         // both of its limits are readable.
         return thresholdRow(
             r,
             R"({"ID":"X","SignalName":"A相电压","UpValue":"253","UpReconverValue":"250","UpAlarmLevel":{"v":2}})");
     },
     "returned 0",
     onlyGoodThresholdRule,
     {"initSetting"}},
    {"ThresholdIdAsObject",
     [](Rig& r) {
         // The rule's id is built from this text, so an id of the wrong type means no rule, not a
         // rule with an empty id.
         return thresholdRow(
             r,
             R"({"ID":{"v":"X"},"SignalName":"A相电压","UpValue":"253","UpReconverValue":"250","UpAlarmLevel":"2"})");
     },
     "returned 0",
     onlyGoodThresholdRule,
     {"initSetting"}},
    {"ThresholdSignalNameAsArray",
     [](Rig& r) {
         // The signal name is the key of the rule table, and an array gives no key to store the
         // rule under.
         return thresholdRow(
             r,
             R"({"ID":"X","SignalName":["A相电压"],"UpValue":"253","UpReconverValue":"250","UpAlarmLevel":"2"})");
     },
     "returned 0",
     onlyGoodThresholdRule,
     {"initSetting"}},
    {"ThresholdEntryAsArray",
     [](Rig& r) { return thresholdRow(r, R"(["X","A相电压"])"); },
     "returned 0",
     onlyGoodThresholdRule,
     {"initSetting"}},
    {"ThresholdEntryAsText",
     [](Rig& r) { return thresholdRow(r, R"("X")"); },
     "returned 0",
     onlyGoodThresholdRule,
     {"initSetting"}},
    // Mode 5 empties its tables first, whatever follows.
    {"ThresholdSettingAsArray",
     [](Rig& r) {
         // Differs from the rows above in that the whole setting has the wrong shape, so there is
         // no good entry to pick up.
         return r.init(R"({"appSetting":{"b_mode":"5"},"thresholdSetting":[{"ID":"X"}]})");
     },
     "returned 0",
     [](DeviceState& s) {
         // The new mode is kept and the rules of the earlier configuration are gone, so after this
         // input no threshold rule remains.
         s.mode = 5;
         s.up.clear();
         s.low.clear();
     },
     {"initSetting"}},
    // Mode 3 records nothing for an entry it cannot read as text.
    {"AlarmIdPartAsArray",
     [](Rig& r) {
         // NMAlarmID is an array while the other parts are good, and nothing is stored for k9. The
         // entries the Rig loaded earlier stay, as mode 3 does not clear its tables here.
         return r.init(
             R"({"appSetting":{"b_mode":"3"},"thresholdSetting":{"k9":{"NMAlarmID":["N"],"ID":"I","SignalNumber":"1","SignalName":"x"}}})");
     },
     "returned 0",
     [](DeviceState& s) { s.mode = 3; },
     {"initSetting"}},
    {"AlarmIdSignalNameAsObject",
     [](Rig& r) {
         // An empty object is no more usable as text than a filled one, and the entry is dropped
         // before any of its ids are recorded.
         return r.init(
             R"({"appSetting":{"b_mode":"3"},"thresholdSetting":{"k9":{"NMAlarmID":"N","ID":"I","SignalNumber":"1","SignalName":{}}}})");
     },
     "returned 0",
     [](DeviceState& s) { s.mode = 3; },
     {"initSetting"}},

    // ---- rule files: empty, not INI, missing a section
    {"RuleFileEmpty", [](Rig& r) { return ruleFileRow(r, ""); }, "threw ptree_bad_path", nothing,
     kNoCall},
    {"RuleFileWithoutAI", [](Rig& r) { return ruleFileRow(r, "[ALARM]\nX=ALM9\n"); },
     "threw ptree_bad_path", nothing, kNoCall},
    // The [AI] entries read before the missing [ALARM] is noticed stay.
    {"RuleFileWithoutALARM",
     [](Rig& r) { return ruleFileRow(r, "[AI]\nB相电压=SIG200000002,B\n"); },
     "threw ptree_bad_path",
     [](DeviceState& s) {
         // Added to the expected map next to the A相电压 entry from the Rig, so loading a rule file
         // adds to the table and does not replace it. The text before the comma is the first part
         // and the rest the second.
         s.signalIds["B相电压"] = {"SIG200000002", "B"};
     },
     kNoCall},
    {"RuleFileUnclosedSection", [](Rig& r) { return ruleFileRow(r, "[AI\nA=1\n"); },
     "threw ini_parser_error", nothing, kNoCall},
    // The mark ahead of a good file: refused as a whole, with a message naming it.
    {"RuleFileByteOrderMark",
     [](Rig& r) {
         // Calls InitSetting itself instead of using ruleFileRow, because this row also checks the
         // message, which the shared helper discards.
         r.dir().write("ini/velko.ini", "\xEF\xBB\xBF[AI]\nB相电压=SIG200000002,B\n[ALARM]\n");
         StdoutCapture quiet;
         try {
             r.dev().InitSetting(parseJson(R"({"appSetting":{"b_mode":"1"}})"));
         } catch (const boost::property_tree::ini_parser_error& e) {
             // If the message lacks the expected words, the full text is returned in its place, so
             // the failure output shows what was said.
             return std::string("threw ini_parser_error") +
                    (std::string(e.what()).find("byte-order mark") != std::string::npos
                         ? " naming the byte-order mark"
                         : std::string(": ") + e.what());
         }
         return std::string("accepted");
     },
     "threw ini_parser_error naming the byte-order mark", nothing, kNoCall},
    {"RuleFileLineWithoutEquals",
     [](Rig& r) { return ruleFileRow(r, "[AI]\njust text\n[ALARM]\n"); }, "threw ini_parser_error",
     nothing, kNoCall},
    {"RuleFileDuplicateSection",
     [](Rig& r) { return ruleFileRow(r, "[AI]\nB相电压=S,B\n[ALARM]\n[AI]\nC=1\n"); },
     "threw ini_parser_error", nothing, kNoCall},
    {"RuleFileDuplicateKey", [](Rig& r) { return ruleFileRow(r, "[AI]\nB=1\nB=2\n[ALARM]\n"); },
     "threw ini_parser_error", nothing, kNoCall},
    {"RuleFileBinary",
     [](Rig& r) {
         // The literal is split because E is a hex digit and would be read as part of \x7f. The
         // length of 11 is given because the text contains NUL bytes, at which the string would
         // otherwise end.
         return ruleFileRow(r, std::string("\x7f"
                                           "ELF\x01\x02\n\0\0[\xff",
                                           11));
     },
     "threw ini_parser_error", nothing, kNoCall},
// Found, so the search stops there, but a ".yaml" file is never read.
#ifdef VELKO_HOST_PATH
    // ---- velko-host site files with wrong types: exit 2, one line, nothing run
    {"SiteFileBaudAsText", [](Rig& r) { return siteFileRow(r, R"("baud":"9600")", "baud"); },
     "exit 2, one line naming baud", nothing, kNoCall},
    {"SiteFileDataIdFraction", [](Rig& r) { return siteFileRow(r, R"("dataId":17.5)", "dataId"); },
     "exit 2, one line naming dataId", nothing, kNoCall},
    {"SiteFileDataIdNegative",
     [](Rig& r) {
         // Written as a whole file, so the negative dataId is the only one in the entry.
         return siteFileRow(r, R"({"devices":[{"dataId":-1,"port":"/dev/null"}]})", "dataId", true);
     },
     "exit 2, one line naming dataId", nothing, kNoCall},
    {"SiteFileDataIdMissing",
     [](Rig& r) { return siteFileRow(r, R"({"devices":[{"port":"/dev/null"}]})", "dataId", true); },
     "exit 2, one line naming dataId", nothing, kNoCall},
    {"SiteFilePortAsNumber",
     [](Rig& r) { return siteFileRow(r, R"({"devices":[{"dataId":1,"port":5}]})", "port", true); },
     "exit 2, one line naming port", nothing, kNoCall},
    {"SiteFileParityUnknown", [](Rig& r) { return siteFileRow(r, R"("parity":"X")", "parity"); },
     "exit 2, one line naming parity", nothing, kNoCall},
    {"SiteFileSlaveOutOfRange", [](Rig& r) { return siteFileRow(r, R"("slave":248)", "slave"); },
     "exit 2, one line naming slave", nothing, kNoCall},
    {"SiteFileSettingAsText", [](Rig& r) { return siteFileRow(r, R"("setting":"5")", "setting"); },
     "exit 2, one line naming setting", nothing, kNoCall},
    {"SiteFileUnknownKey", [](Rig& r) { return siteFileRow(r, R"("bauds":9600)", "bauds"); },
     "exit 2, one line naming bauds", nothing, kNoCall},
    {"SiteFileDevicesAsObject",
     [](Rig& r) {
         // The object has the members of a good device entry, so it is the lack of the enclosing
         // array that gets refused.
         return siteFileRow(r, R"({"devices":{"dataId":1,"port":"/dev/null"}})", "devices", true);
     },
     "exit 2, one line naming devices", nothing, kNoCall},
    {"SiteFileDeviceAsArray",
     [](Rig& r) { return siteFileRow(r, R"({"devices":[[1,"/dev/null"]]})", "devices[0]", true); },
     "exit 2, one line naming devices[0]", nothing, kNoCall},
    {"SiteFileHistoryKeepAsText",
     [](Rig& r) {
         // A number in quotes is not converted. Integer fields of a site file must be JSON
         // numbers, as the baud row shows too.
         return siteFileRow(r,
                            R"({"historyKeep":"100","devices":[{"dataId":1,"port":"/dev/null"}]})",
                            "historyKeep", true);
     },
     "exit 2, one line naming historyKeep", nothing, kNoCall},
    {"SiteFileTopLevelArray",
     [](Rig& r) {
         // The list itself would be a good value for "devices"; without a key to name, the message
         // states the kind of value wanted.
         return siteFileRow(r, R"([{"dataId":1,"port":"/dev/null"}])", "JSON object", true);
     },
     "exit 2, one line naming JSON object", nothing, kNoCall},
    {"SiteFileNotJson",
     [](Rig& r) { return siteFileRow(r, "{\"devices\": [", "not valid JSON", true); },
     "exit 2, one line naming not valid JSON", nothing, kNoCall},
    {"SiteFileNestedBeyondTheReadersLimit",
     [](Rig& r) { return siteFileRow(r, kDeepArray, "not valid JSON", true); },
     "exit 2, one line naming not valid JSON", nothing, kNoCall},
    // Whole numbers from 2^63 to 2^64-1 are unsigned in jsoncpp: in every
    // integer field they are out of range, not a crash.
    {"SiteFileDataIdTwoToThe63",
     [](Rig& r) {
         // 9223372036854775808 is one more than the largest signed 64-bit integer, so reading it
         // as a signed value would throw in jsoncpp.
         return siteFileRow(r, R"({"devices":[{"dataId":9223372036854775808,"port":"/dev/null"}]})",
                            "dataId", true);
     },
     "exit 2, one line naming dataId", nothing, kNoCall},
    {"SiteFileSlaveTwoToThe63",
     [](Rig& r) { return siteFileRow(r, R"("slave":9223372036854775808)", "slave"); },
     "exit 2, one line naming slave", nothing, kNoCall},
    {"SiteFileBaudTwoToThe64Less1",
     [](Rig& r) { return siteFileRow(r, R"("baud":18446744073709551615)", "baud"); },
     "exit 2, one line naming baud", nothing, kNoCall},
    {"SiteFileDataBitsTwoToThe63",
     [](Rig& r) { return siteFileRow(r, R"("dataBits":9223372036854775808)", "dataBits"); },
     "exit 2, one line naming dataBits", nothing, kNoCall},
    {"SiteFileStopBitsTwoToThe63",
     [](Rig& r) { return siteFileRow(r, R"("stopBits":9223372036854775808)", "stopBits"); },
     "exit 2, one line naming stopBits", nothing, kNoCall},
    {"SiteFileTimeoutTwoToThe63",
     [](Rig& r) { return siteFileRow(r, R"("timeoutMs":9223372036854775808)", "timeoutMs"); },
     "exit 2, one line naming timeoutMs", nothing, kNoCall},
    {"SiteFileIntervalTwoToThe63",
     [](Rig& r) { return siteFileRow(r, R"("intervalMs":9223372036854775808)", "intervalMs"); },
     "exit 2, one line naming intervalMs", nothing, kNoCall},
    {"SiteFileOfflineAfterTwoToThe63",
     [](Rig& r) { return siteFileRow(r, R"("offlineAfter":9223372036854775808)", "offlineAfter"); },
     "exit 2, one line naming offlineAfter", nothing, kNoCall},
    {"SiteFileHistoryKeepTwoToThe63",
     [](Rig& r) {
         return siteFileRow(
             r,
             R"({"historyKeep":9223372036854775808,"devices":[{"dataId":1,"port":"/dev/null"}]})",
             "historyKeep", true);
     },
     "exit 2, one line naming historyKeep", nothing, kNoCall},
    {"SiteFileMqttPortTwoToThe63",
     [](Rig& r) {
         // The field sits inside another object, so the message must give the path mqtt.port; a
         // bare "port" could be mistaken for a device's port.
         return siteFileRow(
             r,
             R"({"mqtt":{"port":9223372036854775808},"devices":[{"dataId":1,"port":"/dev/null"}]})",
             "mqtt.port", true);
     },
     "exit 2, one line naming mqtt.port", nothing, kNoCall},
    // Past 2^64 jsoncpp holds a double: whole-valued, but out of range too.
    {"SiteFileIntervalAsLargeDouble",
     [](Rig& r) { return siteFileRow(r, R"("intervalMs":1e19)", "intervalMs"); },
     "exit 2, one line naming intervalMs", nothing, kNoCall},
    {"SiteFileTextAfterTheObject",
     [](Rig& r) {
         // By default jsoncpp stops after the first complete value and ignores what follows, so
         // trailing text is refused only if it is checked for explicitly.
         return siteFileRow(r, R"({"devices":[{"dataId":1,"port":"/dev/null"}]} xyz)",
                            "not valid JSON", true);
     },
     "exit 2, one line naming not valid JSON", nothing, kNoCall},
    {"SiteFileSecondObject",
     [](Rig& r) {
         // The trailing text is valid JSON of its own here, which must not make the file
         // acceptable.
         return siteFileRow(r, R"({"devices":[{"dataId":1,"port":"/dev/null"}]}{})",
                            "not valid JSON", true);
     },
     "exit 2, one line naming not valid JSON", nothing, kNoCall},
    // A device node that never ends is refused before a byte is read.
    {"SiteFileEndless",
     [](Rig& r) {
         // Reading /dev/zero to its end would never finish, so the kind of file has to be tested
         // before its content or size.
         return hostRow(r, {"--config", "/dev/zero"}, "velko-host: site file /dev/zero: ",
                        "is a character device, not a regular file");
     },
     "exit 2, one line naming is a character device, not a regular file", nothing, kNoCall},
    // A regular file far larger than any site file is refused after the size cap.
    {"SiteFileHuge",
     [](Rig& r) {
         const std::string path = r.dir().file("huge.json");
         // Growing the file by resizing avoids writing real data. 5u << 20 is 5242880 bytes, above
         // the limit of 4194304 named in the message.
         std::filesystem::resize_file(r.dir().write("huge.json", "{"), 5u << 20);
         return hostRow(r, {"--config", path}, "velko-host: site file " + path + ": ",
                        "larger than 4194304 bytes");
     },
     "exit 2, one line naming larger than 4194304 bytes", nothing, kNoCall},
    {"SiteFileIsADirectory",
     [](Rig& r) {
         return hostRow(r, {"--config", "."}, "velko-host: site file .: ", "is a directory");
     },
     "exit 2, one line naming is a directory", nothing, kNoCall},
    // A setting the device refuses is bad configuration as well. The history
    // is opened before the devices take their settings, and removed again
    // by the failed start that made it.
    {"SiteFileSettingModeAsArray",
     [](Rig& r) { return settingRow(r, R"({"appSetting":{"b_mode":[1]}})", "convertible"); },
     "exit 2, one line naming convertible", nothing, kNoCall},
    {"SiteFileSettingWithMalformedRuleFile",
     [](Rig& r) {
         // The section header lacks its closing bracket. The same defect makes InitSetting throw
         // in an earlier row; here it must end as one line and exit status 2 instead of an
         // uncaught exception.
         return settingRow(r, R"({"appSetting":{"b_mode":"1"}})", "unmatched", "[AI\nA=1\n");
     },
     "exit 2, one line naming unmatched", nothing, kNoCall},
    {"SiteFileSettingWithRuleFileByteOrderMark",
     [](Rig& r) {
         // Apart from the three leading bytes the file is well formed, with both sections present,
         // so the mark alone causes the refusal.
         return settingRow(r, R"({"appSetting":{"b_mode":"1"}})", "byte-order mark",
                           "\xEF\xBB\xBF[AI]\nA=SIG1,A\n[ALARM]\n");
     },
     "exit 2, one line naming byte-order mark", nothing, kNoCall},
#endif
    {"RuleFileYamlThatIsNotYaml",
     [](Rig& r) {
         // The text would fail as INI too, because its first line opens a section that is never
         // closed. A return of 0 therefore shows that it was not parsed at all.
         r.dir().write("ini/17.yaml", "[[[ not yaml");
         return r.init(R"({"appSetting":{"b_mode":"1"}})");
     },
     "returned 0",
     nothing,
     {"initSetting"}},
};

// Prints the row's name in failure output; by default the functions and strings inside a row would
// be dumped as bytes.
void PrintTo(const BadInputCase& c, std::ostream* os)
{
    *os << c.name;
}

class BadInputTest : public testing::TestWithParam<BadInputCase> {};

// Each row gets a device of its own, so rows can run alone or in any order.
TEST_P(BadInputTest, GivesItsResultAndChangesNothingElse)
{
    const BadInputCase& c = GetParam();
    Rig rig;
    // Taken before the input arrives, as the baseline that the row's changes are applied to.
    DeviceState expected = stateOf(rig.dev());
    c.changes(expected);

    EXPECT_EQ(c.apply(rig), c.result);
    // Must come before the second stateOf, which puts queued requests back through the device and
    // may record further host calls.
    EXPECT_EQ(rig.host().names(), c.hostCalls);

    const DeviceState after = stateOf(rig.dev());
    // Comparing lists of names instead of two states makes the message say which parts moved.
    EXPECT_EQ(differences(expected, after), Names{}) << "parts that changed unexpectedly";
}

INSTANTIATE_TEST_SUITE_P(Table, BadInputTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<BadInputCase>& info) {
                             // GoogleTest would otherwise number the rows; with their names a
                             // single row can be picked with a filter.
                             return std::string(info.param.name);
                         });

}  // namespace
