#pragma once

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <memory>
#include <string>

#include "TempPostgres.h"

// A test run on SQLite and on PostgreSQL, as its parameter says ("sqlite" or "postgresql"): db is
// the history's location, a file in dir or a new database of a PostgreSQL of the test's own.
class OnEachDatabase : public testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        if (postgres() && TempPostgres::serverBinaries().isEmpty())
            GTEST_SKIP() << "no PostgreSQL server here (apt-get install postgresql)";
        if (postgres()) {
            cluster = std::make_unique<TempPostgres>();
            database = cluster->createDatabase();
            db = cluster->url(database);
        }
    }
    bool postgres() const { return std::string(GetParam()) == "postgresql"; }

    QTemporaryDir dir;
    std::unique_ptr<TempPostgres> cluster;
    QString database, db = dir.filePath("history.db");
};
