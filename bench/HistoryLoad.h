#pragma once

// vekhistory serve under load from many clients at once, over plain sockets on loopback: slow
// clients by the thousand, kept-alive requests beside a bare libmicrohttpd answer, and stations
// posting all at once after an outage. Prints; judges nothing.

#include <QString>
#include <chrono>
#include <functional>
#include <string>

// The server's resident memory in KiB, as the kernel accounts it.
using ResidentMemory = std::function<long()>;

// Kept-alive requests per second over 64 connections, for /healthz and for the paths that
// boxPath gives, beside a bare libmicrohttpd server answering a fixed body in the same run.
void keptAliveRates(int port, const std::function<std::string()>& boxPath);

// For each kind of slow client, count of them held for the time given while /healthz is asked
// once a second (answered within 3 s or not) and a station syncs a journal of two lines with the
// real vekctl.
void slowClientProbes(int port, const ResidentMemory& resident, int count,
                      std::chrono::seconds each, const QString& folder);

// Stations that each post a batch of their journal at once, as after an outage, from addresses of
// their own, each trying again until its batch is answered: every line stored once, and the time
// each batch took.
void stationsAfterOutage(int port, int stations, int lines);
