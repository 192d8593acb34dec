#include "history/HistorySchema.h"

namespace vek::history {

namespace {

QStringList firstSchema(bool postgres) {
    const QString bytes = postgres ? "BYTEA" : "BLOB";
    QStringList statements{
        "CREATE TABLE schema_version (version INTEGER NOT NULL)",
        // Times are UTC text "yyyy-MM-ddTHH:mm:ss.zzzZ": their text order is their time order.
        "CREATE TABLE visits (visit TEXT PRIMARY KEY, journal TEXT NOT NULL, seq BIGINT,"
        " prev TEXT NOT NULL, line_hash TEXT NOT NULL, station TEXT NOT NULL, time TEXT NOT NULL,"
        " identifier TEXT NOT NULL, identifier_key TEXT NOT NULL, firmware TEXT NOT NULL,"
        " profile TEXT NOT NULL, result TEXT NOT NULL, received_at TEXT NOT NULL,"
        " line " +
            bytes + " NOT NULL)",
        "CREATE INDEX visits_by_time ON visits (time, visit)",
        "CREATE INDEX visits_by_box ON visits (identifier_key, time, visit)",
        "CREATE INDEX visits_by_journal ON visits (journal, seq)",
        "CREATE INDEX visits_by_station ON visits (station, time, visit)",
        "CREATE TABLE conflicts (visit TEXT NOT NULL, line_hash TEXT NOT NULL,"
        " station TEXT NOT NULL, received_at TEXT NOT NULL, line " +
            bytes +
            " NOT NULL,"
            " PRIMARY KEY (visit, line_hash))",
        // Each box's latest visit, kept with every insert so that lists never scan the visits.
        "CREATE TABLE boxes (identifier_key TEXT PRIMARY KEY, identifier TEXT NOT NULL,"
        " last_time TEXT NOT NULL, last_visit TEXT NOT NULL, station TEXT NOT NULL,"
        " firmware TEXT NOT NULL, profile TEXT NOT NULL, result TEXT NOT NULL)",
        "CREATE INDEX boxes_by_time ON boxes (last_time, last_visit)",
        "CREATE TABLE journals (journal TEXT PRIMARY KEY, station TEXT NOT NULL,"
        " last_seq BIGINT NOT NULL, last_hash TEXT NOT NULL, lines BIGINT NOT NULL)",
        "CREATE INDEX journals_by_station ON journals (station)",
        "CREATE TABLE stations (station TEXT PRIMARY KEY, last_received TEXT NOT NULL,"
        " last_visit TEXT NOT NULL, least_lag_ms BIGINT NOT NULL)",
        "CREATE TABLE tokens (hash TEXT PRIMARY KEY,"
        " role TEXT NOT NULL CHECK (role IN ('station', 'reader')), name TEXT NOT NULL,"
        " created_at TEXT NOT NULL)",
    };
    // Visits and conflicts are append-only whoever connects; the owner must drop the trigger
    // on purpose to change one, and verify finds what was changed.
    if (postgres) {
        statements << "CREATE FUNCTION vekhistory_append_only() RETURNS trigger LANGUAGE plpgsql"
                      " AS $$ BEGIN RAISE EXCEPTION 'as visitas só aceitam inclusões'; END $$";
        for (const char* table : {"visits", "conflicts"}) {
            statements << QString(
                              "CREATE TRIGGER %1_append_only BEFORE UPDATE OR DELETE ON %1"
                              " FOR EACH ROW EXECUTE FUNCTION vekhistory_append_only()")
                              .arg(table)
                       << QString(
                              "CREATE TRIGGER %1_no_truncate BEFORE TRUNCATE ON %1"
                              " FOR EACH STATEMENT EXECUTE FUNCTION vekhistory_append_only()")
                              .arg(table)
                       << QString("REVOKE UPDATE, DELETE, TRUNCATE ON %1 FROM PUBLIC").arg(table);
        }
    } else {
        for (const char* table : {"visits", "conflicts"})
            for (const char* change : {"UPDATE", "DELETE"})
                statements << QString(
                                  "CREATE TRIGGER %1_no_%2 BEFORE %3 ON %1 BEGIN"
                                  " SELECT RAISE(ABORT, 'as visitas só aceitam inclusões'); END")
                                  .arg(table, QString(change).toLower(), change);
    }
    statements << "INSERT INTO schema_version (version) VALUES (0)";
    return statements;
}

// A new table written with every insert: the server roles an earlier program let write the boxes
// may write it too, or their next batch would be refused.
QString grantToBoxWriters(const QString& privilegesOnTables) {
    return "DO $$ DECLARE writer name; BEGIN FOR writer IN SELECT DISTINCT grantee"
           " FROM information_schema.role_table_grants WHERE table_name = 'boxes'"
           " AND privilege_type = 'INSERT' AND grantee <> current_user LOOP"
           " EXECUTE format('GRANT " +
           privilegesOnTables + " TO %I', writer); END LOOP; END $$";
}

// Visits counted by the UTC hour they began, the day it was at their station, result and reason,
// kept with every insert so that the fleet's overview never scans the visits; and the backlog
// each station last told.
QStringList fleetSummaries(bool postgres) {
    QStringList statements{
        "CREATE TABLE visit_counts (hour TEXT NOT NULL, day TEXT NOT NULL, result TEXT NOT NULL,"
        " reason TEXT NOT NULL, visits BIGINT NOT NULL, PRIMARY KEY (hour, day, result, reason))",
        "CREATE TABLE station_backlogs (station TEXT PRIMARY KEY, backlog BIGINT NOT NULL,"
        " reported_at TEXT NOT NULL)",
    };
    if (postgres)
        statements << grantToBoxWriters("SELECT, INSERT, UPDATE ON visit_counts, station_backlogs");
    return statements;
}

// Boxes found by any piece of their identifier through its trigrams, not by reading them all.
// SQLite keeps the pieces in a table of their own, filled in the insert's transaction by a
// trigger; a box's key never changes, so only a new box adds to it.
QStringList boxPieceIndex(bool postgres) {
    if (postgres)
        return {"CREATE EXTENSION IF NOT EXISTS pg_trgm",
                "CREATE INDEX boxes_by_piece ON boxes USING gin (identifier_key gin_trgm_ops)"};
    return {"CREATE VIRTUAL TABLE box_pieces USING fts5(identifier_key, tokenize = 'trigram')",
            "INSERT INTO box_pieces (identifier_key) SELECT identifier_key FROM boxes",
            "CREATE TRIGGER boxes_pieces AFTER INSERT ON boxes BEGIN"
            " INSERT INTO box_pieces (identifier_key) VALUES (new.identifier_key); END"};
}

// PostgreSQL's trigrams move to a table of their own too, filled by a trigger on new boxes: the
// many updates of the boxes' latest state then no longer feed a trigram index.
QStringList postgresPiecesApart(bool postgres) {
    if (!postgres)
        return {};
    return {
        "DROP INDEX boxes_by_piece", "CREATE TABLE box_pieces (identifier_key TEXT PRIMARY KEY)",
        "INSERT INTO box_pieces (identifier_key) SELECT identifier_key FROM boxes",
        // A new box goes straight into the index rather than into a list every search reads
        // through until a vacuum: new boxes are few, searches many.
        "CREATE INDEX box_pieces_by_trigram ON box_pieces USING gin (identifier_key gin_trgm_ops)"
        " WITH (fastupdate = off)",
        "CREATE FUNCTION vekhistory_box_pieces() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
        " INSERT INTO box_pieces (identifier_key) SELECT identifier_key FROM added;"
        " RETURN NULL; END $$",
        "CREATE TRIGGER boxes_pieces AFTER INSERT ON boxes REFERENCING NEW TABLE AS added"
        " FOR EACH STATEMENT EXECUTE FUNCTION vekhistory_box_pieces()",
        grantToBoxWriters("SELECT, INSERT ON box_pieces")};
}

// A journal's chain state kept with each insert, so that no page walks a chain: the seqs never
// received and the lines that do not follow the line before. What each station last told of
// itself (its clock, the journal it holds), and which journal and seq a conflict claimed.
QStringList chainState(bool postgres) {
    QStringList statements{
        "CREATE TABLE journal_gaps (journal TEXT NOT NULL, first_seq BIGINT NOT NULL,"
        " last_seq BIGINT NOT NULL, PRIMARY KEY (journal, first_seq))",
        "CREATE TABLE journal_breaks (journal TEXT NOT NULL, seq BIGINT NOT NULL,"
        " PRIMARY KEY (journal, seq))",
        "ALTER TABLE journals ADD COLUMN station_seq BIGINT NOT NULL DEFAULT 0",
        "ALTER TABLE journals ADD COLUMN station_told_at TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE stations ADD COLUMN last_seen TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE stations ADD COLUMN clock_offset_ms BIGINT",
        "ALTER TABLE stations ADD COLUMN last_wait_ms BIGINT",
        "ALTER TABLE conflicts ADD COLUMN journal TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE conflicts ADD COLUMN seq BIGINT",
        "CREATE INDEX conflicts_by_journal ON conflicts (journal, seq)",
    };
    if (postgres)
        statements << grantToBoxWriters(
            "SELECT, INSERT, UPDATE, DELETE ON journal_gaps, journal_breaks");
    return statements;
}

// Tokens are revoked, rotated with a grace and seen used, never deleted; a manager's role joins.
QStringList tokenLife(bool postgres) {
    const QString roles = "CHECK (role IN ('station', 'reader', 'manager'))";
    if (postgres)
        return {"ALTER TABLE tokens DROP CONSTRAINT IF EXISTS tokens_role_check",
                "ALTER TABLE tokens ADD CONSTRAINT tokens_role_check " + roles,
                "ALTER TABLE tokens ADD COLUMN revoked_at TEXT",
                "ALTER TABLE tokens ADD COLUMN expires_at TEXT",
                "ALTER TABLE tokens ADD COLUMN last_used_at TEXT",
                "DO $$ DECLARE reader name; BEGIN FOR reader IN SELECT DISTINCT grantee"
                " FROM information_schema.role_table_grants WHERE table_name = 'tokens'"
                " AND privilege_type = 'SELECT' AND grantee <> current_user LOOP"
                " EXECUTE format('GRANT UPDATE (last_used_at) ON tokens TO %I', reader);"
                " END LOOP; END $$"};
    // SQLite changes no constraint in place: the table is made anew.
    return {"CREATE TABLE tokens_new (hash TEXT PRIMARY KEY, role TEXT NOT NULL " + roles +
                ", name TEXT NOT NULL, created_at TEXT NOT NULL, revoked_at TEXT,"
                " expires_at TEXT, last_used_at TEXT)",
            "INSERT INTO tokens_new (hash, role, name, created_at)"
            " SELECT hash, role, name, created_at FROM tokens",
            "DROP TABLE tokens", "ALTER TABLE tokens_new RENAME TO tokens"};
}

// Who made each visit and with what tool, and each box's configuration as its latest visit left
// it, with the visit that found it changed by nobody's visit.
QStringList whoAndWhat(bool) {
    return {
        "ALTER TABLE visits ADD COLUMN operator TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE visits ADD COLUMN tool TEXT NOT NULL DEFAULT ''",
        "CREATE INDEX visits_by_operator ON visits (operator, time, visit)",
        "ALTER TABLE boxes ADD COLUMN block_before TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE boxes ADD COLUMN block_after TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE boxes ADD COLUMN config TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE boxes ADD COLUMN changed_outside TEXT NOT NULL DEFAULT ''",
    };
}

// What each box should be: profiles kept by name and version, never overwritten; assignments,
// never deleted, each box's current one, and the visits that met a box without bringing it there.
QStringList desiredState(bool postgres) {
    QStringList statements{
        "CREATE TABLE profiles (name TEXT NOT NULL, version TEXT NOT NULL, fields TEXT NOT NULL,"
        " added_by TEXT NOT NULL, added_at TEXT NOT NULL, PRIMARY KEY (name, version))",
        QString("CREATE TABLE assignments (id %1 PRIMARY KEY, made_by TEXT NOT NULL,"
                " made_at TEXT NOT NULL, profile_name TEXT NOT NULL, profile_version TEXT NOT NULL,"
                " firmware TEXT NOT NULL, rule TEXT NOT NULL, boxes BIGINT NOT NULL)")
            .arg(postgres ? "BIGSERIAL" : "INTEGER"),
        "CREATE TABLE box_assignments (identifier_key TEXT PRIMARY KEY,"
        " assignment_id BIGINT NOT NULL, assigned_at TEXT NOT NULL,"
        " reached_at TEXT NOT NULL DEFAULT '', reached_visit TEXT NOT NULL DEFAULT '')",
        "CREATE INDEX box_assignments_pending ON box_assignments (reached_at, assigned_at,"
        " identifier_key)",
        "CREATE TABLE assignment_misses (visit TEXT PRIMARY KEY, identifier_key TEXT NOT NULL,"
        " assignment_id BIGINT NOT NULL, station TEXT NOT NULL, time TEXT NOT NULL,"
        " why TEXT NOT NULL)",
        "CREATE INDEX assignment_misses_by_box ON assignment_misses (identifier_key, time)",
    };
    if (postgres)
        statements << grantToBoxWriters(
                          "SELECT, INSERT ON profiles, assignments, assignment_misses")
                   << grantToBoxWriters("SELECT, INSERT, UPDATE, DELETE ON box_assignments")
                   << grantToBoxWriters("USAGE ON SEQUENCE assignments_id_seq");
    return statements;
}

// The firmware filter, on the visits and on the boxes, and the boxes pending their assignment,
// each read in its pages' order.
QStringList pagedIndexes() {
    return {"CREATE INDEX visits_by_firmware ON visits (firmware, time, visit)",
            "CREATE INDEX boxes_by_firmware ON boxes (firmware, last_time, last_visit)",
            "CREATE INDEX box_assignments_pending_by_box ON box_assignments (reached_at,"
            " identifier_key)"};
}

// Whether an assigned box was changed by nobody's visit, kept on its assignment's row too, so
// that the drift's counts read only the assignments.
QStringList driftCountsOnAssignments() {
    return {"ALTER TABLE box_assignments ADD COLUMN changed_outside TEXT NOT NULL DEFAULT ''",
            "UPDATE box_assignments SET changed_outside = COALESCE((SELECT b.changed_outside FROM"
            " boxes b WHERE b.identifier_key = box_assignments.identifier_key), '')"};
}

// A line's figures kept with every insert, by the station's own day and hour: each box's first
// and last visit at each station (for the yields and the first failures), the visits by hour and
// by port, and the steps' durations counted in buckets (for the cycle times).
QStringList productionFigures(bool postgres) {
    QStringList statements{
        "CREATE TABLE station_boxes (station TEXT NOT NULL, identifier_key TEXT NOT NULL,"
        " first_time TEXT NOT NULL, first_day TEXT NOT NULL, first_hour INTEGER NOT NULL,"
        " first_passed INTEGER NOT NULL, last_time TEXT NOT NULL, last_passed INTEGER NOT NULL,"
        " visits BIGINT NOT NULL, fail_time TEXT NOT NULL, fail_reason TEXT NOT NULL,"
        " fail_step TEXT NOT NULL, PRIMARY KEY (station, identifier_key))",
        // The day's boxes and first failures found by index. Every visit changes a box's last
        // visit and count, which no index holds, so PostgreSQL rewrites the row in its page
        // without touching an index (room is left in each page for it).
        "CREATE INDEX station_boxes_by_first_day ON station_boxes (first_day, station, first_hour,"
        " first_passed)",
        "CREATE INDEX station_boxes_first_failures ON station_boxes (first_day, station,"
        " fail_reason, fail_step) WHERE fail_time <> ''",
        "CREATE TABLE hour_counts (station TEXT NOT NULL, day TEXT NOT NULL,"
        " hour INTEGER NOT NULL, visits BIGINT NOT NULL, passed BIGINT NOT NULL,"
        " failed BIGINT NOT NULL, PRIMARY KEY (day, station, hour))",
        "CREATE TABLE port_counts (station TEXT NOT NULL, day TEXT NOT NULL, port TEXT NOT NULL,"
        " visits BIGINT NOT NULL, failed BIGINT NOT NULL, PRIMARY KEY (day, station, port))",
        "CREATE TABLE duration_counts (station TEXT NOT NULL, day TEXT NOT NULL,"
        " shift_day TEXT NOT NULL, shift INTEGER NOT NULL, step TEXT NOT NULL,"
        " bucket INTEGER NOT NULL, visits BIGINT NOT NULL,"
        " PRIMARY KEY (day, station, shift_day, shift, step, bucket))",
    };
    if (postgres)
        statements << "ALTER TABLE station_boxes SET (fillfactor = 70)"
                   << grantToBoxWriters(
                          "SELECT, INSERT, UPDATE ON station_boxes, hour_counts,"
                          " port_counts, duration_counts");
    return statements;
}

}  // namespace

QStringList migrationStatements(int from, bool postgres) {
    switch (from) {
        case 0:
            return firstSchema(postgres);
        case 1:
            // The seq a journal's chain is known intact through, from 1.
            return {"ALTER TABLE journals ADD COLUMN checked_seq BIGINT NOT NULL DEFAULT 0"};
        case 2:
            return fleetSummaries(postgres);
        case 3:
            return boxPieceIndex(postgres);
        case 4:
            return postgresPiecesApart(postgres);
        case 5:
            return chainState(postgres);
        case 6:
            return tokenLife(postgres);
        case 7:
            return whoAndWhat(postgres);
        case 8:
            return desiredState(postgres);
        case 9:
            return pagedIndexes();
        case 10:
            return driftCountsOnAssignments();
        case 11:
            return productionFigures(postgres);
        default:
            return {};
    }
}

}  // namespace vek::history
