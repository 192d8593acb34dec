#include "server/HistoryServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <iostream>

#include "history/HistoryStore.h"
#include "server/Access.h"
#include "server/ApiForms.h"
#include "server/ThreadStore.h"
#include "server/VisitCsv.h"
#include "server/pages/FleetPages.h"

namespace vek::history {

namespace {

// The CSV's parts: small, since a reader that takes little holds one in the server's memory, and
// larger, in fewer queries, once a reader has taken more than the sockets' buffers on the way
// could have swallowed.
constexpr int kFirstCsvPage = 250;
constexpr int kCsvPage = 1000;
constexpr std::size_t kCsvTakenBeforeLargeParts = 16 * 1024 * 1024;
constexpr std::size_t kCsvRowBytes = 1024;  // room for a row without regrowing

void sendJson(Response& res, const QJsonObject& body, int status = 200) {
    res.status = status;
    res.setContent(QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(),
                   "application/json; charset=utf-8");
}

void sendRefusal(Response& res, const Refusal& refusal) {
    sendJson(res, {{"error", refusal.reason}, {"message", refusal.message}}, refusal.status);
}

QJsonValue nextToken(const PageKey& last, std::size_t rows, int limit) {
    return int(rows) < limit ? QJsonValue() : QJsonValue(last.toToken());
}

QJsonObject visitJson(const StoredVisit& visit) {
    QJsonObject line = QJsonDocument::fromJson(visit.line).object();
    line.insert("visit", visit.visit);
    line.insert("received_at", visit.receivedAt);
    return line;
}

QJsonObject journalJson(const JournalState& journal) {
    QJsonArray missing, breaks;
    for (const SeqRange& range : journal.missing)
        missing.append(QJsonArray{range.first, range.last});
    for (const qint64 seq : journal.breaks)
        breaks.append(seq);
    return {{"journal", journal.journal}, {"last_seq", journal.lastSeq}, {"lines", journal.lines},
            {"intact", journal.intact()}, {"missing", missing},          {"breaks", breaks}};
}

Admission guarded(Access access, bool open, Route route) {
    return guardedRoute(access, open, std::move(route), sendRefusal);
}

// The refusal of a line that cannot be stored, or an empty object when it can.
QJsonObject refusalOf(const ParsedLine& parsed, const Caller& caller) {
    if (!parsed.ok())
        return {{"result", "refused"},
                {"reason", parsed.refusal.reason},
                {"message", parsed.refusal.message}};
    const QString station =
        parsed.line.chain.station.isEmpty() ? caller.name : parsed.line.chain.station;
    if (station.isEmpty())
        return {{"result", "refused"},
                {"reason", "missing_field"},
                {"message", "linha sem station: envie-a com o token da estação"}};
    if (caller.role == "station" && station != caller.name)
        return {{"result", "refused"},
                {"reason", "forged_station"},
                {"message", "a linha é de outra estação que não a do token"}};
    return {};
}

// What a station still has to send once this request is answered: the lines it told as unsent
// (X-Vek-Backlog) less those the request carries.
void keepBacklog(const Request& req, const QString& station, std::size_t lines) {
    bool told = false;
    const qint64 unsent = QString::fromStdString(req.header("X-Vek-Backlog")).toLongLong(&told);
    if (told && unsent >= 0 && !station.isEmpty())
        threadStore().recordBacklog(station, std::max<qint64>(0, unsent - qint64(lines)));
}

// Its body's type is judged with its headers (see routes()).
void postVisits(const Request& req, Response& res, const Caller& caller) {
    const QByteArrayView body(req.body.data(), qsizetype(req.body.size()));
    if (body.count('\n') + (body.endsWith('\n') ? 0 : 1) > kMaxLinesPerRequest)
        throw Refusal{413, "too_many_lines",
                      QString("no máximo %1 linhas por pedido").arg(kMaxLinesPerRequest)};
    std::vector<QJsonObject> answers;
    std::vector<ParsedLine> accepted;  // all stored in one transaction
    std::vector<std::size_t> acceptedAnswers;
    qsizetype start = 0;
    for (int number = 1; start < body.size(); ++number) {
        qsizetype end = body.indexOf('\n', start);
        if (end < 0)
            end = body.size();
        const QByteArrayView bytes = body.sliced(start, end - start);
        start = end + 1;
        if (bytes.trimmed().isEmpty())
            continue;
        ParsedLine parsed = parseJournalLine(bytes);
        QJsonObject answer = refusalOf(parsed, caller);
        answer.insert("line", number);
        if (answer.contains("reason")) {
            answers.push_back(answer);
            continue;
        }
        answer.insert("visit", parsed.line.chain.visit);
        acceptedAnswers.push_back(answers.size());
        answers.push_back(answer);
        accepted.push_back(std::move(parsed));
    }
    std::vector<HistoryStore::LineFrom> batch;
    for (const ParsedLine& parsed : accepted)
        batch.push_back({&parsed.line, caller.name});
    const std::vector<IngestOutcome> outcomes = threadStore().ingest(batch);
    for (std::size_t i = 0; i < outcomes.size(); ++i)
        answers[acceptedAnswers[i]].insert("result", outcomeName(outcomes[i]));
    keepBacklog(req,
                caller.name.isEmpty() && !accepted.empty() ? accepted.front().line.chain.station
                                                           : caller.name,
                answers.size());

    QJsonObject counts{{"stored", 0}, {"duplicate", 0}, {"conflict", 0}, {"refused", 0}};
    QJsonArray results;
    for (const QJsonObject& answer : answers) {
        const QString result = answer.value("result").toString();
        counts.insert(result, counts.value(result).toInt() + 1);
        results.append(answer);
    }
    counts.insert("results", results);
    sendJson(res, counts);
}

void getBoxes(const Request& req, Response& res, const Caller&) {
    const HistoryFilter filter = filterOf(req);
    const Page page = pageOf(req);
    const std::vector<BoxState> boxes = threadStore().boxes(filter, page.after, page.limit);
    QJsonArray list;
    for (const BoxState& box : boxes)
        list.append(boxJson(box));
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

void getBoxTimeline(const Request& req, Response& res, const Caller&) {
    HistoryFilter filter;
    filter.identifier = QString::fromStdString(req.matches[1]);
    const Page page = pageOf(req);
    QJsonObject timeline = visitPage(filter, page, true);
    if (page.after.isEmpty() && timeline.value("visits").toArray().isEmpty())
        throw Refusal{404, "box_not_found", "nenhuma visita desta caixa no histórico"};
    timeline.insert("identifier", filter.identifier);
    sendJson(res, timeline);
}

// The whole filtered set, a page at a time from the database, so memory stays flat however
// many rows there are; a database failure cuts the transfer short rather than end it cleanly.
void streamCsv(const HistoryFilter& filter, Response& res) {
    res.setHeader("Content-Disposition", "attachment; filename=\"visitas.csv\"");
    res.setStream("text/csv; charset=utf-8", [filter, after = PageKey(),
                                              made = std::size_t(0)](std::string& chunk) mutable {
        try {
            if (made == 0)
                chunk = visitCsvHeader();
            const int rows = made < kCsvTakenBeforeLargeParts ? kFirstCsvPage : kCsvPage;
            chunk.reserve(std::size_t(rows) * kCsvRowBytes);
            const std::vector<StoredVisit> visits = threadStore().visits(filter, after, rows, true);
            for (const StoredVisit& visit : visits)
                appendVisitCsvRow(chunk, visit);
            made += chunk.size();
            if (!visits.empty())
                after = {visits.back().time, visits.back().visit};
            return int(visits.size()) == rows;
        } catch (const StoreError& error) {
            streamBroken(error);
        }
    });
}

void getVisits(const Request& req, Response& res, const Caller&) {
    const HistoryFilter filter = filterOf(req);
    if (req.param("format") == "csv")
        return streamCsv(filter, res);
    sendJson(res, visitPage(filter, pageOf(req), false));
}

void getStations(const Request&, Response& res, const Caller&) {
    QJsonArray list;
    for (const StationState& station : threadStore().stations()) {
        QJsonArray journals;
        bool intact = true;
        for (const JournalState& journal : station.journals) {
            journals.append(journalJson(journal));
            intact = intact && journal.intact();
        }
        list.append(QJsonObject{{"station", station.station},
                                {"last_received", station.lastReceived},
                                {"last_visit", station.lastVisit},
                                {"clock_offset_s", station.clockOffsetMs / 1000.0},
                                {"chains_intact", intact},
                                {"journals", journals}});
    }
    sendJson(res, {{"stations", list}});
}

// The database answers: a worker's own connection, opened again when it was dropped.
void healthz(const Request&, Response& res) {
    try {
        threadStore().tokens();
        sendJson(res, {{"status", "ok"}});
    } catch (const StoreError&) {
        closeThreadStore();
        sendRefusal(res, {503, "database_unavailable", "o banco de dados não respondeu"});
    }
}

Router routes(bool open) {
    Router router(sendRefusal);
    router.post("/api/v1/visits", "application/x-ndjson", guarded(Access::Post, open, postVisits));
    router.get("/api/v1/boxes", guarded(Access::Read, open, getBoxes));
    router.get(R"(/api/v1/boxes/([^/]+))", guarded(Access::Read, open, getBoxTimeline));
    router.get("/api/v1/visits", guarded(Access::Read, open, getVisits));
    router.get("/api/v1/stations", guarded(Access::Read, open, getStations));
    addFleetPages(router, open);
    router.get("/healthz", anyone(healthz));
    return router;
}

}  // namespace

bool isLoopbackHost(const std::string& host) {
    return host.rfind("127.", 0) == 0 || host == "::1" || host == "localhost";
}

HistoryServer::HistoryServer(const ServerSettings& settings) {
    setThreadStoreLocation(settings.db);
    {
        HistoryStore store(settings.db);
        open_ = store.tokens().empty();
        if (store.roleMayChangeVisits())
            std::cerr << "vekhistory: aviso: o papel desta conexão pode alterar e apagar visitas "
                         "(é o dono do banco?); rode o servidor com um papel próprio, liberado "
                         "pelo dono com \"vekhistory grant PAPEL\"\n";
    }
    if (open_ && !isLoopbackHost(settings.host))
        throw ServerError(
            "nenhum token cadastrado: fora do endereço local o servidor só abre com tokens. "
            "Crie um com \"vekhistory token add --role station --name NOME\" (e um de leitura "
            "com --role reader) ou ouça em 127.0.0.1");
    HttpSettings http = settings;
    http.workerEnd = closeThreadStore;
    http_ = std::make_unique<HttpServer>(http, routes(open_));
}

HistoryServer::~HistoryServer() = default;

void HistoryServer::run() {
    std::unique_lock lock(mutex_);
    stopped_.wait(lock, [this] { return stopping_; });
}

void HistoryServer::stop() {
    http_->stop();
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopped_.notify_all();
}

}  // namespace vek::history
