/*
 * Writes rows and delivery positions as length-and-CRC framed little-endian entries, and reads
 * back what survived a stopped process. A row goes through entry() into a buffer and out in one
 * write() to the file that current_ selects; rows() walks both row files, checks each frame and
 * sorts the result by id. The commit cycle is turn(), then the commit in the history, then
 * release(). Positions are replaced as one block under a single CRC. The class takes no lock, so
 * callers must serialise calls that share current_, held_, entry_ and positionsSize_.
 */
#include "tools/store/history_spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/store/history_store.h"

namespace velko_store {

namespace {

// CRC-32 (IEEE), tables made at compile time: four bytes a step (slicing
// by four), a row of the history being some two hundred of them.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 4>;
// Table 0 holds the CRC of each single byte, worked out bit by bit in reflected form (lowest bit
// first). Tables 1 to 3 build on it, so table 0 must be complete first.
constexpr CrcTables crcTables()
{
    CrcTables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        t[0][i] = c;
    }
    for (std::size_t s = 1; s < 4; ++s) {
        for (std::uint32_t i = 0; i < 256; ++i) {
            // Carries the entry one zero byte further: t[s][i] is the effect of byte i once s more
            // bytes have followed it.
            t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
        }
    }
    return t;
}
constexpr CrcTables kCrcTables = crcTables();

std::uint32_t crc32(const unsigned char* p, std::size_t n)
{
    const auto& t = kCrcTables;
    std::uint32_t c = 0xFFFFFFFFu;
    for (; n >= 4; n -= 4, p += 4) {
        // The word is put together byte by byte, so the result does not depend on the machine's
        // byte order.
        c ^= static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
             (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
        // The lowest byte came first and has three more behind it, hence table 3; the top byte has
        // none behind it, hence table 0.
        c = t[3][c & 0xFF] ^ t[2][(c >> 8) & 0xFF] ^ t[1][(c >> 16) & 0xFF] ^ t[0][c >> 24];
    }
    for (; n > 0; --n, ++p) {
        c = t[0][(c ^ *p) & 0xFF] ^ (c >> 8);
    }
    // Zero bytes of input give 0xFFFFFFFF ^ 0xFFFFFFFF = 0, so an empty set of positions is stored
    // as eight zero bytes and still passes its check.
    return c ^ 0xFFFFFFFFu;
}

// An entry: payload length and its CRC-32 (4 bytes each), then the payload:
// row id (8), data id (4), round (8), tenths of a ms (8), time length (2),
// time, record; little-endian.
constexpr std::size_t kEntryHead = 8;
// 8 + 4 + 8 + 8 + 2 bytes, the fixed fields before the time text.
constexpr std::size_t kPayloadHead = 30;
constexpr std::size_t kMaxPayload = 1u << 24;

// Returns the place after the bytes written, so that calls can be chained. For example, 0x0102 in
// 2 bytes is stored as 02 01.
unsigned char* put(unsigned char* out, std::uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        *out++ = static_cast<unsigned char>(v >> (8 * i));
    }
    return out;
}

std::uint64_t get(const unsigned char* p, int bytes)
{
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
        v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    }
    return v;
}

// The entry of `row` in `e`, whose buffer is kept from one row to the next.
void entry(const SpooledRow& row, std::vector<unsigned char>& e)
{
    // A time of 25 characters and a record of 200 bytes give a payload of 30 + 25 + 200 = 255 and
    // an entry of 263 bytes.
    const std::size_t payload = kPayloadHead + row.time.size() + row.record.size();
    e.resize(kEntryHead + payload);
    unsigned char* p = e.data() + kEntryHead;
    p = put(p, static_cast<std::uint64_t>(row.id), 8);
    p = put(p, row.dataId, 4);
    p = put(p, row.round, 8);
    // A time not known, -1, goes out as eight 0xFF bytes, and the cast in rows() turns them back
    // into -1.
    p = put(p, static_cast<std::uint64_t>(row.roundTenthMs), 8);
    p = put(p, row.time.size(), 2);
    std::copy(row.time.begin(), row.time.end(), p);
    std::copy(row.record.begin(), row.record.end(), p + row.time.size());
    const std::uint32_t crc = crc32(e.data() + kEntryHead, payload);
    // The inner call fills bytes 0 to 3 with the length and returns the place of the CRC, bytes 4
    // to 7. The CRC covers the payload only.
    put(put(e.data(), payload, 4), crc, 4);
}

// FNV-1a: the spool's name from the history's path.
std::uint64_t fnv1a(const std::string& s)
{
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : s) {
        h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    }
    return h;
}

// The history's path made absolute through its directory, so that two
// spellings of one place share one spool.
std::string absolutePath(const std::string& path)
{
    // Only the directory is resolved, not a link in the last part. Run in /data, both "h.db" and
    // "/data/h.db" become "/data/h.db".
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    char real[PATH_MAX];
    if (realpath(dir.empty() ? "/" : dir.c_str(), real) == nullptr) {
        return path;
    }
    return std::string(real) + "/" + name;
}

// Reads errno, so it must be called before anything else that could change it.
std::string failure(const std::string& what, const std::string& path)
{
    return "history spool " + path + ": " + what + ": " + std::strerror(errno);
}

}  // namespace

HistorySpool::HistorySpool(const std::string& dir, const std::string& historyPath)
{
    char name[64];
    std::snprintf(name, sizeof name, "/velko-spool-%016llx.",
                  static_cast<unsigned long long>(fnv1a(absolutePath(historyPath))));
    // Files 0 and 1 take rows and are opened for appending. The third is not: on Linux, pwrite()
    // to a file opened with O_APPEND ignores its offset, and keepPositions() has to write at 0.
    for (int i = 0; i < 3; ++i) {
        const std::string path = dir + name + (i < 2 ? std::to_string(i) : "positions");
        // Never through a link, and only a file of this user's own that no
        // one else may read: the directory may be one everybody writes to.
        const int fd = ::open(path.c_str(),
                              O_RDWR | O_CREAT | (i < 2 ? O_APPEND : 0) | O_NOFOLLOW | O_CLOEXEC,
                              0600);
        if (fd < 0) {
            const std::string why = failure("cannot open", path);
            // The destructor does not run when a constructor throws, so the descriptors opened so
            // far are closed here.
            closeFiles();
            throw HistoryError(why);
        }
        (i < 2 ? fds_[i] : positionsFd_) = fd;
        (i < 2 ? paths_[i] : positionsPath_) = path;
        struct stat st {};
        // The mode given to open() applies only to a file it creates, so one taken over is checked
        // through its descriptor: 0600 & 077 is 0 and passes, 0640 & 077 is 040 and is refused.
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
            (st.st_mode & 077) != 0) {
            closeFiles();
            throw HistoryError("history spool " + path +
                               " is not a file of this user's own that only it may read");
        }
        if (i == 2) {
            positionsSize_ = static_cast<std::size_t>(st.st_size);
        }
    }
}

HistorySpool::~HistorySpool()
{
    closeFiles();
}

void HistorySpool::closeFiles()
{
    // Each descriptor is set to -1 once closed, so the destructor can follow remove() without
    // closing a number that may belong to another file by then.
    for (int* fd : {&fds_[0], &fds_[1], &positionsFd_}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

std::vector<SpooledRow> HistorySpool::rows() const
{
    std::vector<SpooledRow> out;
    for (int i = 0; i < 2; ++i) {
        std::vector<unsigned char> bytes;
        unsigned char buf[65536];
        ssize_t n = 0;
        off_t at = 0;
        while ((n = pread(fds_[i], buf, sizeof buf, at)) > 0) {
            bytes.insert(bytes.end(), buf, buf + n);
            at += n;
        }
        std::size_t p = 0;
        while (p + kEntryHead <= bytes.size()) {
            const std::size_t payload = get(&bytes[p], 4);
            const auto crc = static_cast<std::uint32_t>(get(&bytes[p + 4], 4));
            // The order of the tests matters: the length is bounded before it is added to p, and
            // the entry must lie within the bytes read before its CRC is computed.
            if (payload < kPayloadHead || payload > kMaxPayload ||
                p + kEntryHead + payload > bytes.size() ||
                crc32(&bytes[p + kEntryHead], payload) != crc) {
                break;  // cut short by a killed write: nothing after it was written whole
            }
            const unsigned char* q = &bytes[p + kEntryHead];
            SpooledRow row;
            row.id = static_cast<std::int64_t>(get(q, 8));
            row.dataId = static_cast<std::uint32_t>(get(q + 8, 4));
            row.round = get(q + 12, 8);
            row.roundTenthMs = static_cast<std::int64_t>(get(q + 20, 8));
            const std::size_t timeLength = get(q + 28, 2);
            // The time must end within the payload, or the record's range below would start after
            // its end.
            if (kPayloadHead + timeLength > payload) {
                break;
            }
            row.time.assign(reinterpret_cast<const char*>(q + kPayloadHead), timeLength);
            row.record.assign(q + kPayloadHead + timeLength, q + payload);
            out.push_back(std::move(row));
            p += kEntryHead + payload;
        }
    }
    // The files take turns, so file 1 may hold older rows than file 0.
    std::sort(out.begin(), out.end(),
              [](const SpooledRow& a, const SpooledRow& b) { return a.id < b.id; });
    return out;
}

void HistorySpool::append(const SpooledRow& row)
{
    std::vector<unsigned char>& e = entry_;
    entry(row, e);
    const ssize_t n = ::write(fds_[current_], e.data(), e.size());
    if (n != static_cast<ssize_t>(e.size())) {
        // A short write sets no errno, so one is supplied for the message.
        if (n >= 0) {
            errno = ENOSPC;
        }
        const std::string why = failure("cannot write", paths_[current_]);
        // A part written would end the file for the reader: cut it off.
        struct stat st {};
        if (n > 0 && fstat(fds_[current_], &st) == 0) {
            (void)!ftruncate(fds_[current_], st.st_size - n);
        }
        throw HistoryError(why);
    }
    // Reached only after a whole entry was written. Rows taken over from an earlier run are not in
    // this count.
    ++held_[current_];
}

void HistorySpool::turn()
{
    current_ = 1 - current_;
}

void HistorySpool::release()
{
    // Must follow turn(): it empties the file not taking rows, and rows appended since the turn
    // stay.
    empty(1 - current_);
}

void HistorySpool::empty(int file)
{
    // As the file is opened for appending, the next write starts at its new end, 0, and leaves no
    // hole.
    if (ftruncate(fds_[file], 0) != 0) {
        throw HistoryError(failure("cannot empty", paths_[file]));
    }
    held_[file] = 0;
}

void HistorySpool::remove()
{
    closeFiles();
    for (const std::string& p : {paths_[0], paths_[1], positionsPath_}) {
        ::unlink(p.c_str());
    }
}

// The positions file: payload length and CRC-32, then per position its
// file identity (8), data id (4), row (8), stretch from (8) and to (8),
// output name length (2) and name; little-endian. Written whole at its
// start: what lies beyond the length is left from a longer set.
void HistorySpool::keepPositions(const std::vector<SpooledPosition>& positions)
{
    // 8 + 4 + 8 + 8 + 8 + 2 bytes, and the same value as in positions(), which must change with
    // it. One position with a 5-letter output name makes a file of 8 + 38 + 5 = 51 bytes.
    constexpr std::size_t kHead = 38;
    std::size_t size = kEntryHead;
    for (const SpooledPosition& p : positions) {
        size += kHead + p.output.size();
    }
    std::vector<unsigned char> e(size);
    unsigned char* q = e.data() + kEntryHead;
    for (const SpooledPosition& p : positions) {
        q = put(q, p.identity, 8);
        q = put(q, p.dataId, 4);
        q = put(q, static_cast<std::uint64_t>(p.row), 8);
        q = put(q, static_cast<std::uint64_t>(p.aheadFrom), 8);
        q = put(q, static_cast<std::uint64_t>(p.aheadTo), 8);
        q = put(q, p.output.size(), 2);
        q = std::copy(p.output.begin(), p.output.end(), q);
    }
    const std::size_t payload = e.size() - kEntryHead;
    put(put(e.data(), payload, 4), crc32(e.data() + kEntryHead, payload), 4);
    if (pwrite(positionsFd_, e.data(), e.size(), 0) != static_cast<ssize_t>(e.size())) {
        throw HistoryError(failure("cannot write", positionsPath_));
    }
    // Cut only when the new set is shorter than the file. Until the cut, the old tail does no
    // harm, because the stored length tells positions() where to stop.
    if (e.size() < positionsSize_ && ftruncate(positionsFd_, static_cast<off_t>(e.size())) != 0) {
        throw HistoryError(failure("cannot cut", positionsPath_));
    }
    positionsSize_ = e.size();
}

std::vector<SpooledPosition> HistorySpool::positions() const
{
    std::vector<unsigned char> bytes(positionsSize_);
    if (bytes.size() < kEntryHead ||
        pread(positionsFd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        return {};
    }
    const std::size_t payload = get(bytes.data(), 4);
    // A payload shorter than the file is accepted, since a longer set may have left bytes behind
    // it.
    if (payload > bytes.size() - kEntryHead ||
        crc32(bytes.data() + kEntryHead, payload) != static_cast<std::uint32_t>(get(&bytes[4], 4))) {
        return {};  // cut short by a killed write
    }
    constexpr std::size_t kHead = 38;
    std::vector<SpooledPosition> out;
    std::size_t p = kEntryHead;
    const std::size_t end = kEntryHead + payload;
    while (p + kHead <= end) {
        const unsigned char* q = &bytes[p];
        SpooledPosition sp;
        sp.identity = get(q, 8);
        sp.dataId = static_cast<std::uint32_t>(get(q + 8, 4));
        sp.row = static_cast<std::int64_t>(get(q + 12, 8));
        sp.aheadFrom = static_cast<std::int64_t>(get(q + 20, 8));
        sp.aheadTo = static_cast<std::int64_t>(get(q + 28, 8));
        const std::size_t nameLength = get(q + 36, 2);
        // Unlike rows(), which keeps the entries before a bad one, this gives up the whole set, as
        // one CRC covers it all.
        if (p + kHead + nameLength > end) {
            return {};
        }
        sp.output.assign(reinterpret_cast<const char*>(q + kHead), nameLength);
        out.push_back(std::move(sp));
        p += kHead + nameLength;
    }
    return out;
}

void HistorySpool::rewrite(const std::vector<SpooledRow>& rows)
{
    // With both files emptied, the rows land in the one current_ selects, and rowsHeld() ends up
    // as the number of rows given.
    empty(0);
    empty(1);
    for (const SpooledRow& row : rows) {
        append(row);
    }
}

}  // namespace velko_store
