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

#include "tools/sim/modbus_frame.h"

namespace velko_sim {

namespace {

constexpr int kBitsPerChar = 11;        // start, 8 data, parity or 2nd stop, stop
constexpr double kFrameGapChars = 3.5;  // RTU silence that ends a frame
constexpr int kPollSliceMs = 100;       // how often the serving thread looks at stop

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

std::chrono::microseconds exchangeTime(int requestBytes, int replyBytes, int baud)
{
    const double chars = requestBytes + replyBytes + 2 * kFrameGapChars;
    return std::chrono::microseconds(
        static_cast<long long>(chars * kBitsPerChar * 1e6 / baud + 0.5));
}

SimServer::SimServer(MeterModel& model, SimSettings settings)
    : model_(model), settings_(settings), rng_(settings.seed)
{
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
    modbus_set_slave(ctx_, settings_.slave);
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
    modbus_set_slave(ctx_, settings_.slave);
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
    lastAdvance_ = std::chrono::steady_clock::now();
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

void SimServer::emit(const std::string& line)
{
    if (log) {
        log(line);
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
    std::uint8_t req[MODBUS_RTU_MAX_ADU_LENGTH];
    while (!stopping_) {
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, kPollSliceMs);
        if (ready < 0 && errno != EINTR) {
            emit(std::string("poll: ") + std::strerror(errno));
            pause(std::chrono::milliseconds(kPollSliceMs));
            continue;
        }
        if (ready <= 0) {
            continue;
        }
        if ((p.revents & POLLIN) == 0) {
            // Hang-up or error on a real device: wait instead of spinning.
            pause(std::chrono::milliseconds(kPollSliceMs));
            continue;
        }
        const int length = modbus_receive(ctx_, req);
        if (length > 0) {
            handle(req, length);
        } else if (length < 0) {
            emit(std::string("bad request: ") + modbus_strerror(errno));
            modbus_flush(ctx_);
        }
    }
}

void SimServer::handle(const std::uint8_t* req, int length)
{
    const auto now = std::chrono::steady_clock::now();
    model_.advance(std::chrono::duration<double>(now - lastAdvance_).count());
    lastAdvance_ = now;

    const unsigned long number = ++requests_;
    const std::uint8_t slave = req[0];
    const std::uint8_t fc = req[1];
    const bool isWrite = fc == kFcWriteSingle || fc == kFcWriteMultiple;
    const bool broadcast = slave == 0;

    char what[96];
    const int start = length >= 4 ? be16(req + 2) : 0;
    const int quantity = length >= 6 ? be16(req + 4) : 0;
    std::snprintf(what, sizeof what, "request %lu: function %d, register %d, %s %d", number, fc,
                  start, fc == kFcWriteSingle ? "value" : "count", quantity);

    if (silent_) {
        emit(std::string(what) + ": silent");
        return;
    }
    const Fault fault = broadcast ? Fault::None : pickFault(number, isWrite);
    if (!broadcast && onRequest) {
        onRequest(fc, fault);
    }
    if (fault == Fault::NoReply) {
        emit(std::string(what) + ": fault no-reply");
        return;
    }

    std::vector<std::uint8_t> reply{slave, fc};
    std::uint8_t exception = 0;
    if (fault == Fault::Exception) {
        exception = kExDeviceFailure;
    } else if (fc == kFcReadHolding || fc == kFcReadInput) {
        std::vector<std::uint16_t> words;
        exception = model_.read(start, quantity, words);
        if (exception == 0) {
            reply.push_back(static_cast<std::uint8_t>(2 * words.size()));
            for (auto w : words) {
                appendBe16(reply, w);
            }
        }
    } else if (fc == kFcWriteSingle) {
        exception = model_.write(start, {static_cast<std::uint16_t>(quantity)});
        if (exception == 0) {
            appendBe16(reply, static_cast<std::uint16_t>(start));
            const int echo = fault == Fault::WrongEcho ? quantity + 1 : quantity;
            appendBe16(reply, static_cast<std::uint16_t>(echo & 0xFFFF));
        }
    } else if (fc == kFcWriteMultiple) {
        // libmodbus has framed the request by its byte count, at offset 6.
        const int byteCount = length >= 7 ? req[6] : -1;
        if (quantity < 1 || quantity > kMaxWriteRegisters || byteCount != 2 * quantity ||
            length < 9 + byteCount) {
            exception = kExIllegalValue;
        } else {
            std::vector<std::uint16_t> values;
            for (int k = 0; k < quantity; ++k) {
                values.push_back(be16(req + 7 + 2 * k));
            }
            exception = model_.write(start, values);
        }
        if (exception == 0) {
            appendBe16(reply, static_cast<std::uint16_t>(start));
            const int echo = fault == Fault::WrongEcho ? quantity + 1 : quantity;
            appendBe16(reply, static_cast<std::uint16_t>(echo & 0xFFFF));
        }
    } else {
        exception = kExIllegalFunction;
    }
    if (exception != 0) {
        reply.resize(2);
        reply[1] = static_cast<std::uint8_t>(fc | kExceptionFlag);
        reply.push_back(exception);
    }
    appendCrc(reply);
    if (fault == Fault::BadCrc) {
        reply.back() = static_cast<std::uint8_t>(reply.back() ^ 0xFFu);
    }
    if (broadcast) {
        emit(std::string(what) + ": broadcast, no reply");
        return;
    }

    std::chrono::microseconds delay(0);
    if (settings_.lineTiming) {
        delay += exchangeTime(length, static_cast<int>(reply.size()), settings_.baud);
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
