/*
 * Runs history GETs on one worker thread and hands each answer back to a caller blocked on a
 * future. get builds the request on the caller's thread, queues the Worker's get on the worker
 * thread, and waits. The Worker's reply handler fills the promise. The Worker creates its network
 * manager on first use so that the manager belongs to the worker thread, where its replies are
 * delivered. The destructor ends the thread, whose finished signal takes the Worker down.
 */
#include "journal/HistoryClient.h"

#include "journal/StationProxy.h"

#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <future>

namespace vek::journal {

class HistoryClient::Worker : public QObject {
  public:
    // On the worker's thread: one request, its answer given to done.
    void get(const QNetworkRequest& request,
             const std::shared_ptr<std::promise<HistoryAnswer>>& done) {
        // useStationProxies runs once, just before the manager is made.
        if (!network_) {
            useStationProxies();
            network_ = std::make_unique<QNetworkAccessManager>();
        }
        QNetworkReply* reply = network_->get(request);
        QObject::connect(reply, &QNetworkReply::finished, this, [reply, done] {
            reply->deleteLater();
            HistoryAnswer answer;
            answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            answer.body = reply->readAll();
            // Status 0 means no HTTP answer came. A cancel (what a transfer timeout produces) or a
            // timeout reads as "not in time"; other errors carry Qt's own text.
            if (answer.status == 0)
                answer.failure = reply->error() == QNetworkReply::OperationCanceledError ||
                                         reply->error() == QNetworkReply::TimeoutError
                                     ? QString("o histórico não respondeu a tempo")
                                     : "o histórico não respondeu (" + reply->errorString() + ")";
            // The promise is the only way back to the caller, whose get returns once it is set.
            done->set_value(std::move(answer));
        });
    }

  private:
    std::unique_ptr<QNetworkAccessManager> network_;
};

HistoryClient::HistoryClient(QStringList servers, QString token)
    : servers_(std::move(servers)), token_(std::move(token)), thread_(new QThread) {
    worker_ = new Worker;
    worker_->moveToThread(thread_.get());
    QObject::connect(thread_.get(), &QThread::finished, worker_, &QObject::deleteLater);
    thread_->start();
}

// Waits for the worker thread to end. Its finished signal then deletes the Worker through
// deleteLater.
HistoryClient::~HistoryClient() {
    thread_->quit();
    thread_->wait();
}

// Blocks the calling thread until the worker answers, so calling it on the worker's own thread
// would wait on itself. With no server it returns at once with status 0.
HistoryAnswer HistoryClient::get(const QString& path, int limitMs) {
    if (servers_.isEmpty())
        return {0, {}, "nenhum servidor do histórico configurado"};
    QNetworkRequest request(QUrl(servers_.first() + path));
    request.setTransferTimeout(limitMs);
    if (!token_.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + token_.toUtf8());
    auto done = std::make_shared<std::promise<HistoryAnswer>>();
    std::future<HistoryAnswer> answer = done->get_future();
    Worker* worker = worker_;
    QMetaObject::invokeMethod(
        worker_, [worker, request, done] { worker->get(request, done); }, Qt::QueuedConnection);
    return answer.get();
}

}  // namespace vek::journal
