// What the history tests look at beside the store: the rows of a file as
// another reader sees them, and the message of a HistoryError.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "tools/store/history_store.h"

namespace history_test {

// Rows of the file as another reader sees them: "data_id:fill" (the byte at
// offset 10 of the record) in id order.
inline std::vector<std::string> rowsOnDisk(const std::string& path)
{
    sqlite3* db = nullptr;
    std::vector<std::string> rows;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return {"cannot open"};
    }
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT data_id, record FROM history ORDER BY id", -1, &s,
                           nullptr) == SQLITE_OK) {
        while (sqlite3_step(s) == SQLITE_ROW) {
            const auto* b = static_cast<const unsigned char*>(sqlite3_column_blob(s, 1));
            rows.push_back(std::to_string(sqlite3_column_int64(s, 0)) + ":" +
                           std::to_string(b[10]));
        }
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return rows;
}

// The message of the HistoryError that `f` throws; empty when it throws none.
inline std::string errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const velko_store::HistoryError& e) {
        return e.what();
    }
    return "";
}

}  // namespace history_test
