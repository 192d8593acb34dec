/*
 * Builds the history's HTTP API: ingesting visits sent as NDJSON journal lines, listing boxes, a
 * box's timeline, visits as JSON pages or a streamed CSV, stations and journals, a health check,
 * and the desired-state, production and fleet-page routes. Every handler reaches the database
 * through threadStore(), a connection per worker thread, and refuses by throwing Refusal, which
 * the guard and router answer through sendRefusal. Pages go by a PageKey of time and visit, whose
 * token comes back as next only after a full page. HistoryServer decides at construction whether
 * the server is open, with no tokens stored, refuses to open that way off loopback, and holds the
 * HTTP server until stop() wakes run().
 */
#include "server/HistoryServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <iostream>

#include "history/HistoryStore.h"
#include "server/Access.h"
#include "server/ApiForms.h"
#include "server/DesiredApi.h"
#include "server/ProductionReport.h"
#include "server/ThreadStore.h"
#include "server/VisitCsv.h"
#include "server/pages/FleetPages.h"

namespace vek::history {

namespace {

// The CSV's parts: small, since a reader that takes little holds one in the server's memory, and
// larger, in fewer queries, once a reader has taken more than the sockets' buffers on the way
// could have swallowed.
constexpr int kFirstCsvPage = 250;
// kFirstCsvPage and kCsvPage are the rows per database query; the stream moves from the first to
// the second once kCsvTakenBeforeLargeParts bytes have been produced.
constexpr int kCsvPage = 1000;
constexpr std::size_t kCsvTakenBeforeLargeParts = 16 * 1024 * 1024;
// Each part reserves rows times this, e.g. 250 rows reserve 256000 bytes and 1000 rows 1024000.
constexpr std::size_t kCsvRowBytes = 1024;  // room for a row without regrowing

void sendRefusal(Response& res, const Refusal& refusal) {
    sendApiRefusal(res, refusal);
}

// With limit 50, a page of 50 rows gives the last row's token and a page of 49 gives null; a last
// page that is exactly full costs one more, empty, request.
QJsonValue nextToken(const PageKey& last, std::size_t rows, int limit) {
    return int(rows) < limit ? QJsonValue() : QJsonValue(last.toToken());
}

// The stored line is the JSON object as the station sent it; visit and received_at are inserted
// over it, replacing any keys of those names.
QJsonObject visitJson(const StoredVisit& visit) {
    QJsonObject line = QJsonDocument::fromJson(visit.line).object();
    line.insert("visit", visit.visit);
    line.insert("received_at", visit.receivedAt);
    return line;
}

// Missing seq ranges go out as [first, last] pairs; intact and behind are worked out by
// JournalState itself.
QJsonObject journalJson(const JournalState& journal) {
    QJsonArray missing, breaks;
    for (const SeqRange& range : journal.missing)
        missing.append(QJsonArray{range.first, range.last});
    for (const qint64 seq : journal.breaks)
        breaks.append(seq);
    return {{"journal", journal.journal},
            {"station", journal.station},
            {"last_seq", journal.lastSeq},
            {"last_hash", journal.lastHash},
            {"lines", journal.lines},
            {"intact", journal.intact()},
            {"missing", missing},
            {"breaks", breaks},
            {"conflicts", journal.conflicts},
            {"station_seq", journal.stationSeq},
            {"behind", journal.behind()}};
}

// Binds sendRefusal, so refusals from the access check take the API's form.
Admission guarded(Access access, bool open, Route route) {
    return guardedRoute(access, open, std::move(route), sendRefusal);
}

QString header(const Request& req, const char* name) {
    return QString::fromStdString(req.header(name));
}

// What the station tells of itself with a request: its clock, its backlog (once the lines this
// request carries are in), the journal it syncs and the last seq it holds of it.
void keepStationReport(const Request& req, const QString& station, qint64 carried) {
    // With no station to name, nothing is recorded.
    if (station.isEmpty())
        return;
    // Station time and journal go as the raw header text, empty when the header is absent.
    StationReport report{station, std::nullopt, header(req, "X-Vek-Station-Time"),
                         header(req, "X-Vek-Journal"), std::nullopt};
    bool told = false;
    // A backlog header that does not parse or is negative is left out; the lines carried are taken
    // off, floored at 0, e.g. backlog 120 with 100 carried gives 20 and backlog 30 with 100 gives
    // 0.
    if (const qint64 unsent = header(req, "X-Vek-Backlog").toLongLong(&told); told && unsent >= 0)
        report.backlog = std::max<qint64>(0, unsent - carried);
    if (const qint64 held = header(req, "X-Vek-Journal-Seq").toLongLong(&told); told && held >= 0)
        report.journalHeld = held;
    threadStore().recordStationReport(report);
}

// A station token sends its own station's lines only: the whole request is refused, for the
// token is what is wrong, not the lines.
void requireOwnLines(const std::vector<ParsedLine>& lines, const Caller& caller) {
    // Only station tokens are checked; lines that failed to parse or carry no station pass here
    // and are judged one by one later. One foreign line refuses the whole request with 403 before
    // anything is ingested.
    if (caller.role != "station")
        return;
    for (const ParsedLine& parsed : lines) {
        const QString& station = parsed.line.chain.station;
        if (parsed.ok() && !station.isEmpty() && station != caller.name)
            throw Refusal{403, "token_of_another_station",
                          QString("o token é da estação %1 e as linhas são da estação %2: use o "
                                  "token da estação %2")
                              .arg(caller.name, station)};
    }
}

// Its body's type is judged with its headers (see routes()).
void postVisits(const Request& req, Response& res, const Caller& caller) {
    const QByteArrayView body(req.body.data(), qsizetype(req.body.size()));
    // Lines are counted before parsing, blank ones included: "a\nb" gives 1 + 1 = 2 and "a\nb\n"
    // gives 2 + 0 = 2, so the bound holds whether or not the body ends with a newline.
    if (body.count('\n') + (body.endsWith('\n') ? 0 : 1) > kMaxLinesPerRequest)
        throw Refusal{413, "too_many_lines",
                      QString("no máximo %1 linhas por pedido").arg(kMaxLinesPerRequest)};
    std::vector<ParsedLine> lines;
    std::vector<int> numbers;  // each line's number in the request
    qsizetype start = 0;
    // number advances over blank lines too, so each answer's "line" is the line's position in the
    // body; blank lines get no answer.
    for (int number = 1; start < body.size(); ++number) {
        qsizetype end = body.indexOf('\n', start);
        if (end < 0)
            end = body.size();
        const QByteArrayView bytes = body.sliced(start, end - start);
        start = end + 1;
        if (bytes.trimmed().isEmpty())
            continue;
        lines.push_back(parseJournalLine(bytes));
        numbers.push_back(number);
    }
    requireOwnLines(lines, caller);

    std::vector<QJsonObject> answers;
    std::vector<HistoryStore::LineFrom> batch;
    std::vector<std::size_t> batchAnswers;
    QStringList journals;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const ParsedLine& parsed = lines[i];
        // answers keep the request's order; batchAnswers records each batched line's place in
        // answers so the outcomes, in batch order, land on the right answer.
        QJsonObject answer{{"line", numbers[i]}};
        if (!parsed.line.chain.visit.isEmpty())
            answer.insert("visit", parsed.line.chain.visit);
        // A line without station from a caller without name leaves no station to file it under, so
        // it is refused with the parse refusals.
        const bool anonymous = parsed.line.chain.station.isEmpty() && caller.name.isEmpty();
        if (!parsed.ok() || anonymous) {
            const LineRefusal why =
                parsed.ok() ? LineRefusal{"missing_field",
                                          "linha sem station: envie-a com o token da estação"}
                            : parsed.refusal;
            answer.insert("result", "refused");
            answer.insert("reason", why.reason);
            answer.insert("message", why.message);
        } else {
            batchAnswers.push_back(answers.size());
            // The batch points into lines, which must stay untouched until ingest returns.
            batch.push_back({&parsed.line, caller.name});
            // Each non-legacy journal is listed once, so its head can be reported after ingesting.
            if (!parsed.line.legacy && !journals.contains(parsed.line.chain.journal))
                journals << parsed.line.chain.journal;
        }
        answers.push_back(answer);
    }
    // Outcomes are matched to the batch by position, one for one.
    const std::vector<IngestOutcome> outcomes = threadStore().ingest(batch);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        QJsonObject& answer = answers[batchAnswers[i]];
        answer.insert("result", outcomeName(outcomes[i]));
        if (const LineRefusal why = outcomeRefusal(outcomes[i]); !why.reason.isEmpty()) {
            answer.insert("reason", why.reason);
            answer.insert("message", why.message);
        }
    }
    // The report names the caller, or for a nameless caller the station of the first accepted
    // line; every answer, refused ones too, counts as carried.
    keepStationReport(
        req,
        caller.name.isEmpty() && !batch.empty() ? batch.front().line->chain.station : caller.name,
        qint64(answers.size()));

    // The four results start at zero; an outcome name outside them is added as a new key of its
    // own.
    QJsonObject counts{{"stored", 0}, {"duplicate", 0}, {"conflict", 0}, {"refused", 0}};
    QJsonArray results;
    for (const QJsonObject& answer : answers) {
        const QString result = answer.value("result").toString();
        counts.insert(result, counts.value(result).toInt() + 1);
        results.append(answer);
    }
    counts.insert("results", results);
    QJsonArray heads;
    for (const JournalState& journal : threadStore().journals(journals))
        heads.append(journalJson(journal));
    counts.insert("journals", heads);
    sendJson(res, counts);
}

// How far the history holds a journal, for a station that starts or recovers: it sends again
// what the history lacks. A journal it has no line of is held to seq 0.
void getJournal(const Request& req, Response& res, const Caller& caller) {
    requireKnownParams(req, {});
    // matches[1] is the journal id the route's pattern allows: hex digits and dashes, 1 to 64 of
    // them.
    const QString journal = QString::fromStdString(req.matches[1]);
    const QString station = header(req, "X-Vek-Station");
    if (caller.role == "station" && !station.isEmpty() && station != caller.name)
        throw Refusal{403, "token_of_another_station",
                      QString("o token é da estação %1 e as linhas são da estação %2: use o "
                              "token da estação %2")
                          .arg(caller.name, station)};
    // A station tells what it holds when it asks; an open server takes its name as said.
    if (caller.role == "station" || caller.role.isEmpty())
        keepStationReport(req, caller.role.isEmpty() ? station : caller.name, 0);
    const std::vector<JournalState> found = threadStore().journals({journal});
    // A journal the history lacks is answered with only its id set and every other field at its
    // default.
    JournalState state;
    state.journal = journal;
    if (!found.empty())
        state = found.front();
    // This check runs after the report is recorded, so a station asking about another's journal
    // still has its report kept.
    if (caller.role == "station" && !state.station.isEmpty() && state.station != caller.name)
        throw Refusal{403, "journal_of_another_station",
                      QString("o diário %1 é da estação %2, não da %3")
                          .arg(journal, state.station, caller.name)};
    sendJson(res, journalJson(state));
}

void getBoxes(const Request& req, Response& res, const Caller&) {
    requireKnownParams(req, kFilterParams + kPageParams);
    const HistoryFilter filter = filterOf(req);
    const Page page = pageOf(req);
    const std::vector<BoxState> boxes = threadStore().boxes(filter, page.after, page.limit);
    QJsonArray list;
    for (const BoxState& box : boxes)
        list.append(boxJson(box));
    // The next page's key is the last box's last time and last visit.
    const PageKey last =
        boxes.empty() ? PageKey{} : PageKey{boxes.back().lastTime, boxes.back().lastVisit};
    sendJson(res, {{"boxes", list}, {"next", nextToken(last, boxes.size(), page.limit)}});
}

QJsonObject visitPage(const HistoryFilter& filter, const Page& page, bool chronological) {
    const std::vector<StoredVisit> visits =
        threadStore().visits(filter, page.after, page.limit, chronological);
    QJsonArray list;
    for (const StoredVisit& visit : visits)
        list.append(visitJson(visit));
    const PageKey last =
        visits.empty() ? PageKey{} : PageKey{visits.back().time, visits.back().visit};
    return {{"visits", list}, {"next", nextToken(last, visits.size(), page.limit)}};
}

// Oldest first, or newest first for whoever wants a box's latest visits.
void getBoxTimeline(const Request& req, Response& res, const Caller&) {
    requireKnownParams(req, kPageParams + QStringList{"order"});
    const bool newest = oneOf(req, "order", {"oldest", "newest"}, "oldest") == "newest";
    HistoryFilter filter;
    filter.identifier = QString::fromStdString(req.matches[1]);
    const Page page = pageOf(req);
    QJsonObject timeline = visitPage(filter, page, !newest);
    // Only a first page, with no after, that comes back empty means the box is unknown; an empty
    // later page is an ordinary end.
    if (page.after.isEmpty() && timeline.value("visits").toArray().isEmpty())
        throw Refusal{404, "box_not_found", "nenhuma visita desta caixa no histórico"};
    timeline.insert("identifier", filter.identifier);
    sendJson(res, timeline);
}

// The whole filtered set, a page at a time from the database, so memory stays flat however
// many rows there are; a database failure cuts the transfer short rather than end it cleanly.
void streamCsv(const HistoryFilter& filter, const CsvForm& form, Response& res) {
    res.setHeader("Content-Disposition", "attachment; filename=\"visitas.csv\"");
    // made counts the bytes produced so far; it is 0 only before the first part, so the header is
    // written once.
    res.setStream("text/csv; charset=utf-8", [filter, form, after = PageKey(),
                                              made = std::size_t(0)](std::string& chunk) mutable {
        try {
            CsvWriter csv(chunk, form);
            if (made == 0)
                appendVisitCsvHeader(csv);
            // Parts of 250 rows until 16 MiB have been produced, then 1000; a part shorter than
            // its size ends the stream.
            const int rows = made < kCsvTakenBeforeLargeParts ? kFirstCsvPage : kCsvPage;
            chunk.reserve(std::size_t(rows) * kCsvRowBytes);
            // true asks for chronological order, oldest first, the order after advances in.
            const std::vector<StoredVisit> visits = threadStore().visits(filter, after, rows, true);
            for (const StoredVisit& visit : visits)
                appendVisitCsvRow(csv, visit);
            made += chunk.size();
            if (!visits.empty())
                after = {visits.back().time, visits.back().visit};
            return int(visits.size()) == rows;
        } catch (const StoreError& error) {
            // A StoreError goes to streamBroken instead of returning, so the reader never sees a
            // clean end after a failed query.
            streamBroken(error);
        }
    });
}

void getVisits(const Request& req, Response& res, const Caller&) {
    requireKnownParams(req, kFilterParams + kPageParams + kCsvParams + QStringList{"format"});
    const HistoryFilter filter = filterOf(req);
    const CsvForm form = csvFormOf(req);
    // The CSV carries the whole filtered set and ignores the page parameters; JSON gives one page,
    // newest first.
    if (oneOf(req, "format", {"json", "csv"}, "json") == "csv")
        return streamCsv(filter, form, res);
    sendJson(res, visitPage(filter, pageOf(req), false));
}

void getStations(const Request& req, Response& res, const Caller&) {
    requireKnownParams(req, {});
    QJsonArray list;
    for (const StationState& station : threadStore().stations()) {
        QJsonArray journals;
        // chains_intact is true only when every journal is intact, so a station with no journals
        // shows true.
        bool intact = true;
        for (const JournalState& journal : station.journals) {
            journals.append(journalJson(journal));
            intact = intact && journal.intact();
        }
        // Milliseconds become seconds, e.g. 1500 gives 1.5; an absent value gives null.
        const auto seconds = [](const std::optional<qint64>& ms) {
            return ms ? QJsonValue(double(*ms) / 1000.0) : QJsonValue();
        };
        list.append(QJsonObject{{"station", station.station},
                                {"last_received", station.lastReceived},
                                {"last_visit", station.lastVisit},
                                {"last_seen", station.lastSeen},
                                {"clock_offset_s", seconds(station.clockOffsetMs)},
                                {"last_wait_s", seconds(station.lastWaitMs)},
                                {"chains_intact", intact},
                                {"journals", journals}});
    }
    sendJson(res, {{"stations", list}});
}

// The database answers: a worker's own connection, opened again when it was dropped.
void healthz(const Request&, Response& res) {
    try {
        // The token lookup serves as a small query that proves the connection answers.
        threadStore().tokens();
        sendJson(res, {{"status", "ok"}});
    } catch (const StoreError&) {
        // The broken connection is closed so this worker's next use opens a new one; the check
        // answers 503.
        closeThreadStore();
        sendRefusal(res, {503, "database_unavailable", "o banco de dados não respondeu"});
    }
}

Router routes(bool open) {
    Router router(sendRefusal);
    // Visits are taken only with an NDJSON body.
    router.post("/api/v1/visits", "application/x-ndjson", guarded(Access::Post, open, postVisits));
    router.get("/api/v1/boxes", guarded(Access::Read, open, getBoxes));
    // The pattern takes one segment, so /api/v1/boxes/X/assignment does not match it and reaches
    // the desired-state route.
    router.get(R"(/api/v1/boxes/([^/]+))", guarded(Access::StationOrReader, open, getBoxTimeline));
    router.get("/api/v1/visits", guarded(Access::Read, open, getVisits));
    router.get("/api/v1/stations", guarded(Access::Read, open, getStations));
    router.get(R"(/api/v1/journals/([0-9a-f-]{1,64}))",
               guarded(Access::StationOrReader, open, getJournal));
    addDesiredStateRoutes(router, open);
    addProductionRoutes(router, open);
    addFleetPages(router, open);
    // The health check has no guard, so it answers with or without a token.
    router.get("/healthz", anyone(healthz));
    return router;
}

}  // namespace

bool isLoopbackHost(const std::string& host) {
    return host.rfind("127.", 0) == 0 || host == "::1" || host == "localhost";
}

HistoryServer::HistoryServer(const ServerSettings& settings) {
    // The location is set first so every worker's connection opens the same database.
    setThreadStoreLocation(settings.db);
    {
        // The block closes this first connection before serving; no tokens stored means the server
        // runs open.
        HistoryStore store(settings.db);
        open_ = store.tokens().empty();
        if (store.roleMayChangeVisits())
            std::cerr << "vekhistory: aviso: o papel desta conexão pode alterar e apagar visitas "
                         "(é o dono do banco?); rode o servidor com um papel próprio, liberado "
                         "pelo dono com \"vekhistory grant PAPEL\"\n";
    }
    // An open server may listen only on loopback; elsewhere construction throws before binding.
    if (open_ && !isLoopbackHost(settings.host))
        throw ServerError(
            "nenhum token cadastrado: fora do endereço local o servidor só abre com tokens. "
            "Crie um com \"vekhistory token add --role station --name NOME\" (e um de leitura "
            "com --role reader) ou ouça em 127.0.0.1");
    HttpSettings http = settings;
    // Each worker closes its own connection when it ends.
    http.workerEnd = closeThreadStore;
    http_ = std::make_unique<HttpServer>(http, routes(open_));
}

HistoryServer::~HistoryServer() = default;

void HistoryServer::run() {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakeups and a stop() that came before run() was called.
    stopped_.wait(lock, [this] { return stopping_; });
}

void HistoryServer::stop() {
    // The HTTP server stops first; only then is run() woken, under the mutex that guards
    // stopping_.
    http_->stop();
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopped_.notify_all();
}

}  // namespace vek::history
