// The simulated meters as Modbus-RTU slaves on one line: serves one
// MeterModel per slave address on a pseudo-terminal it creates or on a given
// serial device, with replies paced at the line speed on request and faults
// injected on demand. Frames for other addresses, and the other slaves'
// replies, are read and ignored as a real slave on a shared bus does.
//
// The same line can be reached as through a serial-to-Ethernet gateway: on
// a TCP port that passes RTU frames as they are, or one that speaks Modbus
// TCP (MBAP), each port with several clients at once. One thread serves
// every face, one request at a time, as the one bus behind a gateway does:
// each client gets the replies to its own requests, a slow meter holds up
// them all.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tools/rtu/frame.h"
#include "tools/sim/meter_model.h"

typedef struct _modbus modbus_t;

namespace velko_sim {

enum class Fault {
    None,
    NoReply,    // the request is lost: nothing is done, nothing is sent
    BadCrc,     // the reply's CRC is corrupted
    Exception,  // a server-device-failure exception reply instead of the answer
    WrongEcho,  // a write is done but echoed with another value (writes only)
    Slow,       // the reply comes after the slow delay
    // The reply carries another transaction id (Modbus TCP requests only).
    WrongTransaction,
};

// How a face frames what it carries: RTU frames with their CRC (a serial
// line, RTU over TCP), or MBAP frames (Modbus TCP).
enum class Framing { Rtu, Mbap };

// "no-reply", "bad-crc", "exception", "wrong-echo", "slow", "wrong-tid";
// Fault::None for anything else. Over Modbus TCP, which has no CRC, a bad
// CRC is what a gateway makes of one from the meter: a gateway exception
// (the target failed to respond).
Fault parseFault(const std::string& name);
const char* faultName(Fault fault);

// When a paced reply is sent after its request came: the time the request,
// the 3.5-character silence that ends it and the reply take on the bus at
// the line's bits per character, so that the reply's last byte comes when it
// would on the bus. The silence after the reply is the master's to keep.
std::chrono::microseconds replyTime(int requestBytes, int replyBytes, int baud, int bitsPerChar);

// Where the frame at the start of `bytes` ends: its length when a whole
// request or reply with a good CRC is there, 0 when more bytes may complete
// one, -1 when these bytes cannot start a frame. `request` tells which of
// the two it is.
int frameLength(const std::uint8_t* bytes, std::size_t size, bool& request);

struct SimSettings {
    std::uint8_t slave = 1;
    int baud = 9600;    // baud; paces replies with lineTiming, configures a real device
    char parity = 'N';  // N, E or O
    int dataBits = 8;
    int stopBits = 1;
    bool lineTiming = false;
    int slowMs = 1500;  // delay of a slow reply, ms
    // A TCP client that sent nothing for this long is closed, as gateways
    // close idle clients; 0: never.
    int idleCloseMs = 0;
    // TCP clients served at once, per server; one more is closed at once,
    // as by a gateway that takes one client only.
    int maxClients = 16;
    std::uint32_t seed = 1;
};

class SimServer {
public:
    // Serves `model` at settings.slave; addSlave adds more, before start.
    SimServer(MeterModel& model, SimSettings settings);
    ~SimServer();
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    // Creates a pseudo-terminal in raw mode and returns the path of its
    // slave side, which a master opens like a serial port.
    std::string openPty();
    // Serves on an existing serial device instead.
    void openDevice(const std::string& path);
    const std::string& path() const { return path_; }
    // Listens on "HOST:PORT" (an IPv6 host in brackets; port 0: any free
    // one) for clients that speak `framing`; returns the address bound,
    // "127.0.0.1:40123". Before start; more than one face may be opened.
    std::string listen(const std::string& address, Framing framing);

    void addSlave(std::uint8_t slave, MeterModel& model);

    void start();
    void stop();

    // Faults. A one-shot fault hits the next request it applies to (a wrong
    // echo waits for a write); failAt hits request number `request` (1-based,
    // counting every request addressed to a slave served here); a rate applies to
    // every request with that probability, a write rate to every write
    // (rolled before the rates of all requests).
    void failNext(Fault fault);
    void failAt(Fault fault, unsigned long request);
    void setFaultRate(Fault fault, double probability);
    void setWriteFaultRate(Fault fault, double probability);
    // A silent meter answers nothing until it is set talking again: every
    // slave of the line, or one.
    void setSilent(bool silent);
    void setSilent(std::uint8_t slave, bool silent);

    unsigned long requests() const { return requests_.load(); }
    unsigned long replies() const { return replies_.load(); }
    // Faults injected so far, of one kind.
    unsigned long injected(Fault fault) const;

    // Observers, called on the serving thread and so set before start: the
    // thread reads them unlocked. `log` sees every request and fault;
    // `onRequest` every request addressed to a slave here, with its function
    // code and the fault it got, before any reply.
    void setLog(std::function<void(const std::string&)> log);
    void setOnRequest(std::function<void(std::uint8_t function, Fault fault)> onRequest);

private:
    struct Slave {
        MeterModel* model = nullptr;
        std::chrono::steady_clock::time_point lastAdvance;
        std::atomic<bool> silent{false};
    };
    // One face: the line, a listening socket, or a client of one.
    struct Link {
        int fd = -1;
        Framing framing = Framing::Rtu;
        enum class Kind { Line, Listener, Client } kind = Kind::Line;
        std::string name;                  // "client 127.0.0.1:50412", for the log
        std::vector<std::uint8_t> pending;  // bytes read that do not make a whole frame yet
        std::chrono::steady_clock::time_point lastByte;
        bool closing = false;
    };
    // What a request gets: the reply frame (CRC appended), unless nothing
    // is to be sent, and the fault it was given.
    struct Answer {
        bool send = false;
        velko_rtu::Bytes reply;
        Fault fault = Fault::None;
    };
    void serve();
    void accept(Link& listener);
    // Reads what the link has; false when it is to be closed.
    bool receive(Link& link);
    // Every whole frame in `link.pending` answered.
    void rtuFrames(Link& link);
    void mbapFrames(Link& link);
    void sendTo(Link& link, const velko_rtu::Bytes& bytes);
    Answer handle(const std::uint8_t* req, int length, Framing framing);
    Answer answer(Slave& slave, const std::uint8_t* req, int length, unsigned long number,
                  Framing framing);
    Fault pickFault(unsigned long request, bool isWrite, Framing framing);
    // faultMutex_ held
    Fault chooseFault(unsigned long request, bool isWrite, Framing framing);
    bool pause(std::chrono::microseconds duration);
    void emit(const std::string& line);
    void refuseWhileServing(const char* what) const;

    SimSettings settings_;
    std::map<std::uint8_t, std::unique_ptr<Slave>> slaves_;
    modbus_t* ctx_ = nullptr;
    int fd_ = -1;  // the line's, when there is one
    std::vector<Link> links_;
    int ptyHolder_ = -1;  // our own handle on the slave side: the master never sees a hang-up
    bool ownsDevice_ = false;
    std::string path_;
    std::function<void(const std::string&)> log_;
    std::function<void(std::uint8_t function, Fault fault)> onRequest_;

    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::mutex waitMutex_;
    std::condition_variable wake_;

    mutable std::mutex faultMutex_;
    std::vector<Fault> oneShots_;
    std::multimap<unsigned long, Fault> scheduled_;
    std::map<Fault, double> rates_;
    std::map<Fault, double> writeRates_;
    std::map<Fault, unsigned long> injected_;
    std::mt19937 rng_;
    std::atomic<bool> silent_{false};

    std::atomic<unsigned long> requests_{0};
    std::atomic<unsigned long> replies_{0};
};

}  // namespace velko_sim
