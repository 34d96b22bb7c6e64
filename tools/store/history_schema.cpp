#include "tools/store/history_schema.h"

#include "acquisition/velko_record.h"
#include "presentation/snapshot.h"

namespace velko_store {

namespace {

// Little-endian 16-bit word at record byte b, decoded in SQL from the hex
// text h of the record (two characters per byte, upper case).
std::string sqlNibble(std::size_t position)
{
    return "(instr('0123456789ABCDEF',substr(h," + std::to_string(position) + ",1))-1)";
}
std::string sqlByte(std::size_t b)
{
    return "(" + sqlNibble(2 * b + 1) + "*16+" + sqlNibble(2 * b + 2) + ")";
}
std::string sqlWord(std::size_t b)
{
    return "(" + sqlByte(b + 1) + "*256+" + sqlByte(b) + ")";
}

}  // namespace

std::vector<std::string> schemaStatements()
{
    return {
        "CREATE TABLE IF NOT EXISTS history ("
        " id INTEGER PRIMARY KEY,"
        " data_id INTEGER NOT NULL,"
        " round_time TEXT NOT NULL,"
        " record BLOB NOT NULL,"
        " round INTEGER,"            // RoundFacts, NULL where not known
        " round_tenth_ms INTEGER)",  // the round's time on the line in tenths of a ms
        // Replaced by the index by id range and device: per device, it had
        // every device's newest entries on pages of their own, and a commit
        // of a round of many devices rewrote as many pages.
        "DROP INDEX IF EXISTS history_device",
        "CREATE INDEX IF NOT EXISTS history_range ON history((id >> " +
            std::to_string(kBucketShift) + "), data_id)",
        // The file's identity and the last row id ever handed out, so that
        // ids are never given again once their rows are gone.
        "CREATE TABLE IF NOT EXISTS meta ("
        " key TEXT PRIMARY KEY,"
        " value NOT NULL) WITHOUT ROWID",
        // The outputs that forward rows, each owed the rows above `since`
        // where it has no position of a device yet.
        "CREATE TABLE IF NOT EXISTS outputs ("
        " output TEXT PRIMARY KEY,"
        " since INTEGER NOT NULL) WITHOUT ROWID",
        // Per output and device: the last row its receiver acknowledged, and
        // the rows retention dropped before they were acknowledged.
        "CREATE TABLE IF NOT EXISTS positions ("
        " output TEXT NOT NULL,"
        " data_id INTEGER NOT NULL,"
        " row_id INTEGER NOT NULL,"
        " trimmed INTEGER NOT NULL DEFAULT 0,"
        " PRIMARY KEY(output, data_id)) WITHOUT ROWID",
        // Per output and device: rows above the position that the receiver
        // holds too (sent live while older ones were still owed).
        "CREATE TABLE IF NOT EXISTS positions_ahead ("
        " output TEXT NOT NULL,"
        " data_id INTEGER NOT NULL,"
        " from_row INTEGER NOT NULL,"
        " to_row INTEGER NOT NULL,"
        " PRIMARY KEY(output, data_id)) WITHOUT ROWID",
        std::string("DROP VIEW IF EXISTS ") + kReadingsView,
        readingsViewSql(),
    };
}

std::string readingsViewSql()
{
    using namespace velko_snapshot;
    std::string columns;
    for (const SnapshotKey& k : kSnapshotKeys) {
        std::string expr;
        if (k.kind == KeyKind::UpdateTime) {
            const std::size_t s = velko_record::kStampByte;
            expr = sqlWord(s) + "||'-'||" + sqlByte(s + 2) + "||'-'||" + sqlByte(s + 3) +
                   "||' '||" + sqlByte(s + 4) + "||':'||" + sqlByte(s + 5) + "||':'||" +
                   sqlByte(s + 6);
        } else if (k.offset == kNoSource) {
            continue;  // a register the poll does not read: always 0 or the invalid text
        } else if (k.kind == KeyKind::Coded) {
            expr = "CASE " + sqlWord(static_cast<std::size_t>(k.offset));
            for (std::size_t i = 0; i < k.set->count; ++i) {
                expr += " WHEN " + std::to_string(k.set->firstCode + i) + " THEN '" +
                        k.set->texts[i] + "'";
            }
            expr += std::string(" ELSE '") + kInvalidText + "' END";
        } else if (k.kind == KeyKind::Scaled) {
            expr = sqlWord(static_cast<std::size_t>(k.offset)) + "/" + std::to_string(k.divisor) +
                   ".0";
        } else {
            expr = sqlWord(static_cast<std::size_t>(k.offset));
        }
        columns += ",\n " + expr + " AS \"" + k.key + "\"";
    }
    // Rows written before round times were ISO texts hold the local time
    // without a zone: shown in UTC like the others, so the column sorts.
    return std::string("CREATE VIEW ") + kReadingsView +
           " AS SELECT id, data_id,\n"
           " CASE WHEN round_time GLOB "
           "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'"
           " THEN strftime('%Y-%m-%dT%H:%M:%S+00:00', round_time, 'utc')"
           " ELSE round_time END AS round_time" +
           columns +
           "\nFROM (SELECT id, data_id, round_time, hex(record) AS h FROM history"
           " WHERE length(record) = " +
           std::to_string(velko_record::kSize) + ")";
}

}  // namespace velko_store
