// What each box should be: profiles, assignments and each box's drift, kept with every insert.
#include <QCryptographicHash>
#include <QSqlQuery>
#include <algorithm>
#include <map>
#include <set>

#include "history/HistoryStore.h"
#include "history/StoreText.h"

namespace vek::history {

namespace {

// A firmware as its last two numbers, "3.0.2.36" and "2.36" alike.
std::pair<int, int> firmwareNumbers(const QString& firmware) {
    const QStringList parts = firmware.split('.');
    if (parts.size() < 2)
        return {-1, -1};
    return {parts[parts.size() - 2].toInt(), parts.last().toInt()};
}

// The version is the hex SHA-256 of the fields' UTF-8 bytes. Identical fields always get the same
// version, so adding them again under the same name hits the ON CONFLICT in addProfile.
QString versionOf(const QString& fields) {
    return QString::fromLatin1(
        QCryptographicHash::hash(fields.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Why a visit that met an assigned box did not bring it there, from what its line says.
QString missWhy(const JournalLine& line, qint64 assignment) {
    // The reasons are tried in order. First, the line carries no assignment at all, worded by
    // which tool wrote it. Then the line applied a different assignment id. Then the line's own
    // reason, if it gave one. Then a failed visit's error. Otherwise the configuration read back
    // did not match.
    const QJsonObject applied = line.fields.value("assignment").toObject();
    if (applied.isEmpty())
        return line.tool == "vektool" ? "a janela não aplica atribuições nesta estação"
                                      : "a visita não pediu as atribuições (sem --assigned)";
    if (applied.value("id").toInteger() != assignment)
        return QString("a estação tinha a atribuição %1, não a %2 (cache antigo?)")
            .arg(applied.value("id").toInteger())
            .arg(assignment);
    const QString why = applied.value("why").toString();
    if (!why.isEmpty())
        return why;
    return line.result == "failed" ? "a visita falhou: " + line.fields.value("error").toString()
                                   : QString("a configuração lida de volta não confere");
}

// The column order here is what driftRows reads by index (0 to 8 for the box, 9 to 16 for the
// assignment, 17 to 21 for the rest). Changing it means changing those indexes.
const char* const kDriftColumns =
    "SELECT b.identifier, b.last_time, b.last_visit, b.station, b.firmware, b.profile, b.result,"
    " b.config, b.changed_outside, a.id, a.made_by, a.made_at, a.profile_name,"
    " a.profile_version, a.firmware, a.rule, a.boxes, p.fields, ba.assigned_at, ba.reached_at,"
    " ba.reached_visit, ba.identifier_key FROM box_assignments ba"
    " JOIN assignments a ON a.id = ba.assignment_id"
    " JOIN profiles p ON p.name = a.profile_name AND p.version = a.profile_version"
    " JOIN boxes b ON b.identifier_key = ba.identifier_key";

}  // namespace

// The order of these columns must match the order in which assign and updateDrift push values into
// each row.
const std::vector<HistoryStore::Column> HistoryStore::kBoxAssignmentColumns{
    {"identifier_key", "text"}, {"assignment_id", "bigint"}, {"assigned_at", "text"},
    {"reached_at", "text"},     {"reached_visit", "text"},   {"changed_outside", "text"}};

bool meetsAssignment(const QString& config, const QString& firmware, const QString& profileFields,
                     const QString& assignedFirmware) {
    return config == profileFields &&
           (assignedFirmware.isEmpty() ||
            firmwareNumbers(firmware) >= firmwareNumbers(assignedFirmware));
}

ProfileVersion HistoryStore::addProfile(const QString& name, const QString& fields,
                                        const QString& by, bool& existed) {
    const ProfileVersion fresh{name, versionOf(fields), fields, by, nowUtc()};
    QSqlQuery add = prepare(
        "INSERT INTO profiles (name, version, fields, added_by, added_at) VALUES (?, ?, ?, ?, ?)"
        " ON CONFLICT (name, version) DO NOTHING");
    for (const QVariant& value : {text(fresh.name), text(fresh.version), text(fresh.fields),
                                  text(fresh.addedBy), text(fresh.addedAt)})
        add.addBindValue(value);
    run(add);
    // Nothing was inserted when this name and version already exist. In that case the stored row
    // is returned, with its original adder and time, not the caller's.
    existed = add.numRowsAffected() == 0;
    return existed ? *profile(name, fresh.version) : fresh;
}

std::vector<ProfileVersion> HistoryStore::profiles(const QString& name) {
    // With no name, this returns the latest profile of each name by added_at; two versions added
    // at the same time both come back. With a name, it returns all of that name's versions, newest
    // first.
    QSqlQuery query = prepare(
        name.isEmpty()
            ? "SELECT name, version, fields, added_by, added_at FROM profiles p WHERE added_at ="
              " (SELECT MAX(added_at) FROM profiles q WHERE q.name = p.name) ORDER BY name"
            : "SELECT name, version, fields, added_by, added_at FROM profiles WHERE name = ?"
              " ORDER BY added_at DESC, version");
    if (!name.isEmpty())
        query.addBindValue(name);
    run(query);
    std::vector<ProfileVersion> found;
    while (query.next())
        found.push_back({query.value(0).toString(), query.value(1).toString(),
                         query.value(2).toString(), query.value(3).toString(),
                         query.value(4).toString()});
    return found;
}

std::optional<ProfileVersion> HistoryStore::profile(const QString& name, const QString& version) {
    // The version is matched as a lowercase prefix against the newest-first list. A shortened hex
    // version therefore finds the newest version that starts with it, and an empty one finds the
    // newest version.
    for (const ProfileVersion& kept : profiles(name))
        if (kept.version.startsWith(version.toLower()))
            return kept;
    return std::nullopt;
}

QStringList HistoryStore::boxesWhere(const QString& column, const QString& value) {
    static const QStringList kColumns{"profile", "firmware", "station"};
    // The column name is pasted into the SQL, so only these three names are allowed. The value
    // itself is bound.
    if (!kColumns.contains(column))
        throw StoreError("só profile, firmware ou station escolhem caixas");
    QSqlQuery query = prepare("SELECT identifier FROM boxes WHERE " + column + " = ?");
    query.addBindValue(value);
    run(query);
    QStringList found;
    while (query.next())
        found << query.value(0).toString();
    return found;
}

QStringList HistoryStore::unknownBoxes(const QStringList& identifiers) {
    std::vector<QVariantList> rows;
    for (const QString& identifier : identifiers)
        rows.push_back({identifierKey(identifier)});
    std::set<QString> known;
    runRows(
        [](std::size_t n) {
            // The statement is built for however many keys n it is given, with one placeholder per
            // key.
            return "SELECT identifier_key FROM boxes WHERE identifier_key IN " +
                   placeholders(int(n), 1);
        },
        rows, [&known](const QSqlQuery& row) { known.insert(row.value(0).toString()); });
    // Identifiers are compared by their key but returned in input order and with their own
    // spelling. Duplicates of an unknown box appear more than once.
    QStringList unknown;
    for (const QString& identifier : identifiers)
        if (!known.contains(identifierKey(identifier)))
            unknown << identifier;
    return unknown;
}

Assignment HistoryStore::assign(const ProfileVersion& profile, const QString& firmware,
                                const QString& rule, const QStringList& identifiers,
                                const QString& by) {
    Assignment made{
        0, by, nowUtc(), profile.name, profile.version, firmware, rule, qint64(identifiers.size())};
    // The assignment row and its box rows are stored together or not at all. Any failure rolls
    // back and rethrows.
    begin();
    try {
        QSqlQuery add = prepare(
            "INSERT INTO assignments (made_by, made_at, profile_name, profile_version, firmware,"
            " rule, boxes) VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id");
        for (const QVariant& value : {text(made.madeBy), text(made.madeAt), text(made.profileName),
                                      text(made.profileVersion), text(made.firmware),
                                      text(made.rule), QVariant(made.boxes)})
            add.addBindValue(value);
        run(add);
        add.next();
        // The id comes from RETURNING, so the box rows below can refer to it.
        made.id = add.value(0).toLongLong();
        add.finish();
        // Each box is judged at once against what its latest visit left.
        std::vector<QVariantList> keys;
        for (const QString& identifier : identifiers)
            keys.push_back({identifierKey(identifier)});
        std::vector<QVariantList> rows;
        runRows(
            [](std::size_t n) {
                return "SELECT identifier_key, config, firmware, last_visit, last_time,"
                       " changed_outside FROM boxes"
                       " WHERE identifier_key IN " +
                       placeholders(int(n), 1);
            },
            keys,
            [&](const QSqlQuery& box) {
                // Only identifiers already in boxes come back from this select. Any others are
                // counted in made.boxes but get no box_assignments row.
                const bool there = meetsAssignment(box.value(1).toString(), box.value(2).toString(),
                                                   profile.fields, firmware);
                // A box that already matches is marked reached at the assignment's own time, with
                // its latest visit as the one that brought it there. Otherwise both fields stay
                // empty, which marks it pending.
                rows.push_back({box.value(0), QVariant(made.id), text(made.madeAt),
                                text(there ? made.madeAt : QString()),
                                text(there ? box.value(3).toString() : QString()),
                                text(box.value(5).toString())});
            });
        // A box has at most one row. A new assignment replaces its previous one and resets the
        // judgement of it.
        insertRows("box_assignments", kBoxAssignmentColumns,
                   "ON CONFLICT (identifier_key) DO UPDATE SET assignment_id ="
                   " excluded.assignment_id, assigned_at = excluded.assigned_at,"
                   " reached_at = excluded.reached_at, reached_visit = excluded.reached_visit,"
                   " changed_outside = excluded.changed_outside",
                   rows);
        commit();
        return made;
    } catch (...) {
        rollback();
        throw;
    }
}

std::vector<Assignment> HistoryStore::assignments(int limit) {
    QSqlQuery query = prepare(
        "SELECT id, made_by, made_at, profile_name, profile_version, firmware, rule, boxes FROM"
        " assignments ORDER BY id DESC LIMIT ?");
    query.addBindValue(limit);
    run(query);
    std::vector<Assignment> found;
    while (query.next())
        found.push_back({query.value(0).toLongLong(), query.value(1).toString(),
                         query.value(2).toString(), query.value(3).toString(),
                         query.value(4).toString(), query.value(5).toString(),
                         query.value(6).toString(), query.value(7).toLongLong()});
    return found;
}

std::vector<BoxDrift> HistoryStore::driftRows(const QString& where, const QVariantList& values,
                                              int limit) {
    // where must start with a space and may end with an ORDER BY. Its values are bound first and
    // the limit last, matching the placeholders' order.
    QSqlQuery query = prepare(QString(kDriftColumns) + where + " LIMIT ?");
    for (const QVariant& value : values)
        query.addBindValue(value);
    query.addBindValue(limit);
    run(query);
    std::vector<BoxDrift> rows;
    while (query.next()) {
        BoxDrift& d = rows.emplace_back();
        const auto at = [&query](int column) { return query.value(column).toString(); };
        d.last = {at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7), at(8)};
        d.identifier = d.last.identifier;
        d.assignment = {query.value(9).toLongLong(), at(10), at(11), at(12), at(13), at(14), at(15),
                        query.value(16).toLongLong()};
        d.profileFields = at(17);
        d.assignedAt = at(18);
        d.reachedAt = at(19);
        d.reachedVisit = at(20);
    }
    query.finish();
    // The misses of the whole page in one statement, each kept only for the assignment it missed.
    std::map<QString, BoxDrift*> byKey;
    std::vector<QVariantList> keys;
    for (BoxDrift& d : rows) {
        byKey[identifierKey(d.identifier)] = &d;
        keys.push_back({identifierKey(d.identifier)});
    }
    runRows(
        [](std::size_t n) {
            return "SELECT identifier_key, assignment_id, visit, station, time, why FROM"
                   " assignment_misses WHERE identifier_key IN " +
                   placeholders(int(n), 1) + " ORDER BY time";
        },
        keys,
        [&byKey](const QSqlQuery& miss) {
            // Every key returned is one of this page's keys, so at() always finds it. Misses
            // recorded under an earlier assignment of the same box are skipped.
            BoxDrift& d = *byKey.at(miss.value(0).toString());
            if (miss.value(1).toLongLong() == d.assignment.id)
                d.misses.push_back({miss.value(2).toString(), miss.value(3).toString(),
                                    miss.value(4).toString(), miss.value(5).toString()});
        });
    return rows;
}

std::optional<BoxDrift> HistoryStore::boxDrift(const QString& identifier) {
    std::vector<BoxDrift> found =
        driftRows(" WHERE ba.identifier_key = ?", {identifierKey(identifier)}, 1);
    return found.empty() ? std::nullopt : std::optional(std::move(found.front()));
}

std::vector<BoxDrift> HistoryStore::drift(const QString& station, const QString& after, int limit) {
    // Keyset paging: only pending boxes (reached_at empty), after the previous page's last key, in
    // key order, so each page starts where the previous one ended.
    QString where = " WHERE ba.reached_at = '' AND ba.identifier_key > ?";
    // An empty text, not NULL, before the first box.
    QVariantList values{after.isEmpty() ? QString("") : after};
    if (!station.isEmpty()) {
        where += " AND b.station = ?";
        values << station;
    }
    return driftRows(where + " ORDER BY ba.identifier_key", values, limit);
}

DriftCounts HistoryStore::driftCounts() {
    // The assigned boxes' own rows hold all three, so the wide box rows are never read.
    QSqlQuery query = prepare(
        "SELECT COUNT(*), COALESCE(SUM(CASE WHEN reached_at = '' THEN 1 ELSE 0 END), 0),"
        " COALESCE(SUM(CASE WHEN changed_outside <> '' THEN 1 ELSE 0 END), 0)"
        " FROM box_assignments");
    run(query);
    query.next();
    // In order: all assigned boxes, those still pending, and those changed by nobody's visit.
    return {query.value(0).toLongLong(), query.value(1).toLongLong(), query.value(2).toLongLong()};
}

void HistoryStore::updateDrift(const std::vector<BoxSeen>& visits) {
    if (visits.empty())
        return;
    std::vector<QVariantList> keys;
    std::set<QString> seen;
    for (const BoxSeen& visit : visits)
        if (const QString key = identifierKey(visit.line->identifier); seen.insert(key).second)
            keys.push_back({key});
    // Only the assigned boxes among them, with what they should be and what they are now.
    struct Assigned {
        qint64 id;
        QString assignedAt, reachedAt, firmware, fields, config, boxFirmware, lastVisit, lastTime,
            changedOutside, changedOutsideKept, reachedVisit;
    };
    std::map<QString, Assigned> assigned;
    runRows(
        [](std::size_t n) {
            return "SELECT ba.identifier_key, ba.assignment_id, ba.assigned_at, ba.reached_at,"
                   " a.firmware, p.fields, b.config, b.firmware, b.last_visit, b.last_time,"
                   " b.changed_outside, ba.changed_outside, ba.reached_visit"
                   " FROM box_assignments ba JOIN assignments a ON a.id = ba.assignment_id"
                   " JOIN profiles p ON p.name = a.profile_name AND p.version = a.profile_version"
                   " JOIN boxes b ON b.identifier_key = ba.identifier_key"
                   " WHERE ba.identifier_key IN " +
                   placeholders(int(n), 1);
        },
        keys,
        [&assigned](const QSqlQuery& row) {
            assigned[row.value(0).toString()] = {
                row.value(1).toLongLong(), row.value(2).toString(),  row.value(3).toString(),
                row.value(4).toString(),   row.value(5).toString(),  row.value(6).toString(),
                row.value(7).toString(),   row.value(8).toString(),  row.value(9).toString(),
                row.value(10).toString(),  row.value(11).toString(), row.value(12).toString()};
        });
    // When none of the batch's boxes is assigned, nothing is written.
    if (assigned.empty())
        return;
    // Each batch's misses and judgements go as one statement each: a station's batch may meet
    // hundreds of assigned boxes.
    std::vector<QVariantList> misses;
    for (const BoxSeen& visit : visits) {
        const JournalLine& line = *visit.line;
        const auto box = assigned.find(identifierKey(line.identifier));
        // A visit counts as a miss only if it went to an assigned box, its time text is not
        // earlier than the assignment's, and the state it left does not meet the assignment.
        if (box == assigned.end() || line.time < box->second.assignedAt ||
            meetsAssignment(line.configAfter, line.firmwareAfter, box->second.fields,
                            box->second.firmware))
            continue;
        // Each miss is recorded under the box's current assignment id. ON CONFLICT (visit) keeps
        // the first record of a visit that arrives twice.
        misses.push_back({text(line.chain.visit), text(box->first), QVariant(box->second.id),
                          text(visit.station), text(line.time),
                          text(missWhy(line, box->second.id))});
    }
    insertRows("assignment_misses",
               {{"visit", "text"},
                {"identifier_key", "text"},
                {"assignment_id", "bigint"},
                {"station", "text"},
                {"time", "text"},
                {"why", "text"}},
               "ON CONFLICT (visit) DO NOTHING", misses);
    std::vector<QVariantList> judged;
    for (const auto& [key, box] : assigned) {
        // The judgement uses the box's stored latest state, not each visit of the batch, so the
        // result depends on what the boxes table holds now.
        const bool there = meetsAssignment(box.config, box.boxFirmware, box.fields, box.firmware);
        // A box already there keeps the visit that brought it.
        const bool newlyThere = there && box.reachedAt.isEmpty();
        // Rows whose reached state and changed_outside already agree with the stored row are
        // skipped, so only real changes are written.
        if (there == !box.reachedAt.isEmpty() && box.changedOutside == box.changedOutsideKept)
            continue;
        // If the box is newly there, its latest time and visit are recorded. If it is still there,
        // the earlier ones are kept. If it is no longer there, both are cleared. For example, a
        // box reached earlier whose configuration a later visit changed becomes pending again.
        judged.push_back({text(key), QVariant(box.id), text(box.assignedAt),
                          text(newlyThere ? box.lastTime
                               : there    ? box.reachedAt
                                          : QString()),
                          text(newlyThere ? box.lastVisit
                               : there    ? box.reachedVisit
                                          : QString()),
                          text(box.changedOutside)});
    }
    // The row is there: only its judgement changes.
    insertRows("box_assignments", kBoxAssignmentColumns,
               "ON CONFLICT (identifier_key) DO UPDATE SET reached_at = excluded.reached_at,"
               " reached_visit = excluded.reached_visit,"
               " changed_outside = excluded.changed_outside",
               judged);
}

}  // namespace vek::history
