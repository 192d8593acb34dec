#pragma once

// A visit's service certificate as a PDF, for vekhistory and vekctl.
//
// Written by Qt's own PDF writer rather than printed by a browser: a history server and a
// technician's laptop (Windows too) need no browser installed, no other process is started or
// waited for, and Qt is already in both programs; with the offscreen platform it needs no display.

#include <QByteArray>
#include <QCoreApplication>
#include <QTimeZone>
#include <memory>

#include "history/ServiceCertificate.h"

namespace vek::paper {

// The application object of a program that writes papers: fonts and painting need Qt Gui's. With
// no platform named in QT_QPA_PLATFORM it is the offscreen one, so that a server or a terminal
// with no display makes the same PDF (Windows' own platform needs no display).
std::unique_ptr<QCoreApplication> paperApplication(int& argc, char** argv);

// The certificate on one A4 page, its times in the reader's zone and in UTC, with the moment it
// was made.
QByteArray certificatePdf(const history::ServiceCertificate& paper, const QTimeZone& readerZone);

}  // namespace vek::paper
