/*
 * Keeps one HistoryStore per thread, opened on that thread's first threadStore call from the
 * location set beforehand. closeThreadStore drops it so the next call opens a fresh one, and
 * streamBroken does the same before rethrowing.
 */
#include "server/ThreadStore.h"

#include <memory>

namespace vek::history {

namespace {

QString storeLocation;
thread_local std::unique_ptr<HistoryStore> store;

}  // namespace

void setThreadStoreLocation(const QString& location) {
    storeLocation = location;
}

HistoryStore& threadStore() {
    if (!store)
        store = std::make_unique<HistoryStore>(storeLocation);
    return *store;
}

void closeThreadStore() {
    store.reset();
}

void streamBroken(const StoreError& error) {
    closeThreadStore();
    throw error;
}

}  // namespace vek::history
