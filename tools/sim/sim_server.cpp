#include "tools/sim/sim_server.h"

#include <fcntl.h>
#include <modbus/modbus.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "tools/rtu/bus_time.h"
#include "tools/rtu/frame.h"
#include "tools/rtu/reply_framer.h"

namespace velko_sim {

namespace {

using velko_rtu::be16;
using velko_rtu::kExDeviceFailure;
using velko_rtu::kExIllegalFunction;
using velko_rtu::kExIllegalValue;
using velko_rtu::kFcReadHolding;
using velko_rtu::kFcReadInput;
using velko_rtu::kFcWriteMultiple;
using velko_rtu::kFcWriteSingle;
using velko_rtu::kMaxWriteRegisters;

constexpr int kPollSliceMs = 100;  // how often the serving thread looks at stop
// A frame cut short is dropped after this much silence: far above any gap
// inside a frame, whether the line is a pseudo-terminal or a real bus.
constexpr int kFrameAbandonMs = 200;
constexpr std::size_t kMaxPending = 512;  // more than any frame: the line is noise

struct FaultName {
    Fault fault;
    const char* name;
};
constexpr FaultName kFaultNames[] = {
    {Fault::NoReply, "no-reply"},     {Fault::BadCrc, "bad-crc"}, {Fault::Exception, "exception"},
    {Fault::WrongEcho, "wrong-echo"}, {Fault::Slow, "slow"},
};

std::runtime_error systemError(const std::string& what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

Fault parseFault(const std::string& name)
{
    for (const auto& f : kFaultNames) {
        if (name == f.name) {
            return f.fault;
        }
    }
    return Fault::None;
}

const char* faultName(Fault fault)
{
    for (const auto& f : kFaultNames) {
        if (fault == f.fault) {
            return f.name;
        }
    }
    return "none";
}

std::chrono::microseconds exchangeTime(int requestBytes, int replyBytes, int baud, int bitsPerChar)
{
    const double seconds = velko_rtu::exchangeSeconds(requestBytes, replyBytes, baud, bitsPerChar);
    return std::chrono::microseconds(static_cast<long long>(seconds * 1e6 + 0.5));
}

int frameLength(const std::uint8_t* b, std::size_t size, bool& request)
{
    // Requests first: a frame that reads as both is taken for the request,
    // which is what a slave must not miss.
    bool waiting = false;
    for (const auto direction : {velko_rtu::Direction::Request, velko_rtu::Direction::Reply}) {
        const std::size_t length = velko_rtu::frameLength(direction, b, size);
        if (length == velko_rtu::kNotAFrame) {
            continue;  // no function this line speaks, this way
        }
        if (length == velko_rtu::kNeedMore || length > size) {
            waiting = true;
        } else if (velko_rtu::crcOk(b, length)) {
            request = direction == velko_rtu::Direction::Request;
            return static_cast<int>(length);
        }
    }
    return waiting ? 0 : -1;
}

SimServer::SimServer(MeterModel& model, SimSettings settings)
    : settings_(settings), rng_(settings.seed)
{
    addSlave(settings.slave, model);
}

void SimServer::refuseWhileServing(const char* what) const
{
    if (thread_.joinable()) {
        throw std::logic_error(std::string(what) + " before the simulated line starts");
    }
}

void SimServer::addSlave(std::uint8_t slave, MeterModel& model)
{
    refuseWhileServing("slaves are added");
    if (slave < 1 || slave > 247) {
        throw std::invalid_argument("slave address " + std::to_string(slave) + " is not 1-247");
    }
    auto& s = slaves_[slave];
    if (!s) {
        s = std::make_unique<Slave>();
    }
    s->model = &model;
}

SimServer::~SimServer()
{
    stop();
    if (ctx_ != nullptr) {
        if (ownsDevice_) {
            modbus_close(ctx_);
        }
        // A pseudo-terminal's descriptors are ours: libmodbus only borrowed them.
        modbus_free(ctx_);
    }
    if (!ownsDevice_ && fd_ >= 0) {
        ::close(fd_);
    }
    if (ptyHolder_ >= 0) {
        ::close(ptyHolder_);
    }
}

std::string SimServer::openPty()
{
    if (ctx_ != nullptr) {
        throw std::logic_error("the simulated meter is already open");
    }
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) {
        throw systemError("posix_openpt");
    }
    char name[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0) {
        const auto err = systemError("pseudo-terminal set-up");
        ::close(master);
        throw err;
    }
    const int holder = ::open(name, O_RDWR | O_NOCTTY);
    if (holder < 0) {
        const auto err = systemError(std::string("open ") + name);
        ::close(master);
        throw err;
    }
    // Raw mode on the line discipline: no echo, no line editing, no CR/LF
    // translation, so every byte passes as on a serial line.
    termios tio{};
    tcgetattr(holder, &tio);
    cfmakeraw(&tio);
    tcsetattr(holder, TCSANOW, &tio);

    ctx_ = modbus_new_rtu(name, settings_.baud, settings_.parity, settings_.dataBits,
                          settings_.stopBits);
    if (ctx_ == nullptr) {
        ::close(holder);
        ::close(master);
        throw std::runtime_error("libmodbus: cannot create an RTU context");
    }
    modbus_set_socket(ctx_, master);
    fd_ = master;
    ptyHolder_ = holder;
    ownsDevice_ = false;
    path_ = name;
    return path_;
}

void SimServer::openDevice(const std::string& path)
{
    if (ctx_ != nullptr) {
        throw std::logic_error("the simulated meter is already open");
    }
    ctx_ = modbus_new_rtu(path.c_str(), settings_.baud, settings_.parity, settings_.dataBits,
                          settings_.stopBits);
    if (ctx_ == nullptr) {
        throw std::runtime_error("libmodbus: bad serial settings for " + path);
    }
    if (modbus_connect(ctx_) != 0) {
        const std::string why = modbus_strerror(errno);
        modbus_free(ctx_);
        ctx_ = nullptr;
        throw std::runtime_error(path + ": " + why);
    }
    fd_ = modbus_get_socket(ctx_);
    ownsDevice_ = true;
    path_ = path;
}

void SimServer::start()
{
    if (ctx_ == nullptr) {
        throw std::logic_error("open the simulated meter before starting it");
    }
    if (thread_.joinable()) {
        return;
    }
    stopping_ = false;
    for (auto& s : slaves_) {
        s.second->lastAdvance = std::chrono::steady_clock::now();
    }
    pending_.clear();
    thread_ = std::thread([this] { serve(); });
}

void SimServer::stop()
{
    {
        std::lock_guard<std::mutex> lock(waitMutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void SimServer::failNext(Fault fault)
{
    std::lock_guard<std::mutex> lock(faultMutex_);
    oneShots_.push_back(fault);
}

void SimServer::failAt(Fault fault, unsigned long request)
{
    std::lock_guard<std::mutex> lock(faultMutex_);
    scheduled_.emplace(request, fault);
}

void SimServer::setFaultRate(Fault fault, double probability)
{
    std::lock_guard<std::mutex> lock(faultMutex_);
    rates_[fault] = probability;
}

void SimServer::setWriteFaultRate(Fault fault, double probability)
{
    std::lock_guard<std::mutex> lock(faultMutex_);
    writeRates_[fault] = probability;
}

unsigned long SimServer::injected(Fault fault) const
{
    std::lock_guard<std::mutex> lock(faultMutex_);
    const auto it = injected_.find(fault);
    return it == injected_.end() ? 0 : it->second;
}

void SimServer::setSilent(bool silent)
{
    silent_ = silent;
}

void SimServer::setSilent(std::uint8_t slave, bool silent)
{
    const auto it = slaves_.find(slave);
    if (it == slaves_.end()) {
        throw std::invalid_argument("slave " + std::to_string(slave) + " is not served here");
    }
    it->second->silent = silent;
}

void SimServer::setLog(std::function<void(const std::string&)> log)
{
    refuseWhileServing("the log is set");
    log_ = std::move(log);
}

void SimServer::setOnRequest(std::function<void(std::uint8_t function, Fault fault)> onRequest)
{
    refuseWhileServing("the request observer is set");
    onRequest_ = std::move(onRequest);
}

void SimServer::emit(const std::string& line)
{
    if (log_) {
        log_(line);
    }
}

bool SimServer::pause(std::chrono::microseconds duration)
{
    std::unique_lock<std::mutex> lock(waitMutex_);
    return !wake_.wait_for(lock, duration, [this] { return stopping_.load(); });
}

Fault SimServer::pickFault(unsigned long request, bool isWrite)
{
    std::lock_guard<std::mutex> lock(faultMutex_);
    const Fault f = chooseFault(request, isWrite);
    if (f != Fault::None) {
        ++injected_[f];
    }
    return f;
}

Fault SimServer::chooseFault(unsigned long request, bool isWrite)
{
    const auto applies = [isWrite](Fault f) { return f != Fault::WrongEcho || isWrite; };
    for (auto it = scheduled_.find(request); it != scheduled_.end() && it->first == request; ++it) {
        if (applies(it->second)) {
            const Fault f = it->second;
            scheduled_.erase(it);
            return f;
        }
    }
    for (auto it = oneShots_.begin(); it != oneShots_.end(); ++it) {
        if (applies(*it)) {
            const Fault f = *it;
            oneShots_.erase(it);
            return f;
        }
    }
    std::uniform_real_distribution<double> roll(0.0, 1.0);
    if (isWrite) {
        for (const auto& r : writeRates_) {
            if (roll(rng_) < r.second) {
                return r.first;
            }
        }
    }
    for (const auto& r : rates_) {
        if (applies(r.first) && roll(rng_) < r.second) {
            return r.first;
        }
    }
    return Fault::None;
}

void SimServer::serve()
{
    std::uint8_t chunk[256];
    while (!stopping_) {
        pollfd p{fd_, POLLIN, 0};
        // A partial frame waits for its rest only so long.
        const int ready = ::poll(&p, 1, pending_.empty() ? kPollSliceMs : kFrameAbandonMs);
        if (ready < 0 && errno != EINTR) {
            emit(std::string("poll: ") + std::strerror(errno));
            pause(std::chrono::milliseconds(kPollSliceMs));
            continue;
        }
        if (ready == 0 && !pending_.empty()) {
            emit("frame cut short: " + std::to_string(pending_.size()) + " bytes dropped");
            pending_.clear();
        }
        if (ready <= 0) {
            continue;
        }
        if ((p.revents & POLLIN) == 0) {
            // Hang-up or error on a real device: wait instead of spinning.
            pause(std::chrono::milliseconds(kPollSliceMs));
            continue;
        }
        const ssize_t got = ::read(fd_, chunk, sizeof chunk);
        if (got <= 0) {
            if (got < 0 && errno != EINTR && errno != EAGAIN) {
                pause(std::chrono::milliseconds(kPollSliceMs));
            }
            continue;
        }
        pending_.insert(pending_.end(), chunk, chunk + got);
        // Every whole frame in what has come: requests to a served slave are
        // answered, everything else on the bus is passed over.
        while (!pending_.empty() && !stopping_) {
            bool request = false;
            const int length = frameLength(pending_.data(), pending_.size(), request);
            if (length == 0 && pending_.size() < kMaxPending) {
                break;
            }
            if (length <= 0) {
                emit("bad frame: " + std::to_string(pending_.size()) + " bytes dropped");
                pending_.clear();
                break;
            }
            const std::vector<std::uint8_t> frame(pending_.begin(), pending_.begin() + length);
            pending_.erase(pending_.begin(), pending_.begin() + length);
            if (request) {
                handle(frame.data(), length);
            } else {
                emit("reply of slave " + std::to_string(frame[0]) + " passed over");
            }
        }
    }
}

void SimServer::handle(const std::uint8_t* req, int length)
{
    const std::uint8_t address = req[0];
    if (address == 0) {
        // A broadcast: every slave here takes it, none answers.
        for (auto& s : slaves_) {
            answer(*s.second, req, length, 0);
        }
        return;
    }
    const auto it = slaves_.find(address);
    if (it == slaves_.end()) {
        emit("request for slave " + std::to_string(address) + " passed over");
        return;
    }
    answer(*it->second, req, length, ++requests_);
}

void SimServer::answer(Slave& target, const std::uint8_t* req, int length, unsigned long number)
{
    const auto now = std::chrono::steady_clock::now();
    MeterModel& model = *target.model;
    model.advance(std::chrono::duration<double>(now - target.lastAdvance).count());
    target.lastAdvance = now;

    const std::uint8_t slave = req[0];
    const std::uint8_t fc = req[1];
    const bool isWrite = fc == kFcWriteSingle || fc == kFcWriteMultiple;
    const bool broadcast = slave == 0;

    char what[112];
    const int start = length >= 4 ? be16(req + 2) : 0;
    const int quantity = length >= 6 ? be16(req + 4) : 0;
    std::snprintf(what, sizeof what, "request %lu: slave %d, function %d, register %d, %s %d",
                  number, slave, fc, start, fc == kFcWriteSingle ? "value" : "count", quantity);

    if (silent_ || target.silent) {
        emit(std::string(what) + ": silent");
        return;
    }
    const Fault fault = broadcast ? Fault::None : pickFault(number, isWrite);
    if (!broadcast && onRequest_) {
        onRequest_(fc, fault);
    }
    if (fault == Fault::NoReply) {
        emit(std::string(what) + ": fault no-reply");
        return;
    }

    velko_rtu::Bytes reply;
    std::uint8_t exception = 0;
    if (fault == Fault::Exception) {
        exception = kExDeviceFailure;
    } else if (fc == kFcReadHolding || fc == kFcReadInput) {
        std::vector<std::uint16_t> words;
        exception = model.read(start, quantity, words);
        if (exception == 0) {
            velko_rtu::readReply(reply, slave, fc, words.data(), words.size());
        }
    } else if (fc == kFcWriteSingle) {
        exception = model.write(start, {static_cast<std::uint16_t>(quantity)});
    } else if (fc == kFcWriteMultiple) {
        // The request was framed by its byte count, at offset 6.
        const int byteCount = length >= 7 ? req[6] : -1;
        if (quantity < 1 || quantity > kMaxWriteRegisters || byteCount != 2 * quantity ||
            length < 9 + byteCount) {
            exception = kExIllegalValue;
        } else {
            std::vector<std::uint16_t> values;
            for (int k = 0; k < quantity; ++k) {
                values.push_back(be16(req + 7 + 2 * k));
            }
            exception = model.write(start, values);
        }
    } else {
        exception = kExIllegalFunction;
    }
    if (exception != 0) {
        velko_rtu::exceptionReply(reply, slave, fc, exception);
    } else if (isWrite) {
        // Either write is echoed with its register and its value or count.
        const int echo = fault == Fault::WrongEcho ? quantity + 1 : quantity;
        velko_rtu::writeReply(reply, slave, fc, static_cast<std::uint16_t>(start),
                              static_cast<std::uint16_t>(echo & 0xFFFF));
    }
    velko_rtu::appendCrc(reply);
    if (fault == Fault::BadCrc) {
        reply.back() = static_cast<std::uint8_t>(reply.back() ^ 0xFFu);
    }
    if (broadcast) {
        emit(std::string(what) + ": broadcast, no reply");
        return;
    }

    std::chrono::microseconds delay(0);
    if (settings_.lineTiming) {
        delay += exchangeTime(
            length, static_cast<int>(reply.size()), settings_.baud,
            velko_rtu::bitsPerChar(settings_.dataBits, settings_.parity, settings_.stopBits));
    }
    if (fault == Fault::Slow) {
        delay += std::chrono::milliseconds(settings_.slowMs);
    }
    if (delay.count() > 0 && !pause(delay)) {
        return;
    }
    emit(std::string(what) +
         (fault == Fault::None ? "" : std::string(": fault ") + faultName(fault)) +
         (exception != 0 ? ": exception " + std::to_string(exception) : ""));
    std::size_t sent = 0;
    while (sent < reply.size()) {
        const ssize_t n = ::write(fd_, reply.data() + sent, reply.size() - sent);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            emit(std::string("write: ") + std::strerror(errno));
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
    ++replies_;
}

}  // namespace velko_sim
