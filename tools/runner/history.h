// The device history in SQLite: one row per saved record (data id, round
// time, the record's bytes), newest rows kept up to a limit per device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace velko_runner {

class HistoryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class HistoryStore {
public:
    // Opens or creates the database in WAL mode; keepPerDevice >= 1.
    HistoryStore(const std::string& path, std::size_t keepPerDevice);
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // Adds a row and drops the device's rows beyond the limit, in one
    // transaction. Safe from any thread.
    void save(std::uint32_t dataId, const std::string& roundTime, const unsigned char* bytes,
              std::size_t length);
    // The newest record of a device, if any.
    std::optional<std::vector<unsigned char>> last(std::uint32_t dataId) const;
    std::size_t count(std::uint32_t dataId) const;
    std::string journalMode() const;
    const std::string& path() const { return path_; }

    // Finishes the WAL and closes the file; later calls throw. The
    // destructor closes too.
    void close();

private:
    void exec(const char* sql) const;
    sqlite3_stmt* prepare(const char* sql) const;
    [[noreturn]] void fail(const std::string& what) const;

    std::string path_;
    std::size_t keep_;
    mutable std::mutex mutex_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* trim_ = nullptr;
    sqlite3_stmt* last_ = nullptr;
    sqlite3_stmt* count_ = nullptr;
};

}  // namespace velko_runner
