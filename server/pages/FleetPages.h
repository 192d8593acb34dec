#pragma once

#include "server/Http.h"

namespace vek::history {

// The fleet's pages in the browser: overview at /, boxes at /caixas (with CSV and JSON of the
// filtered list), one box at /caixa?id=... with a certificate of each visit at /visita?id=...,
// stations at /estacoes, and their CSS and script.
// A reader token opens them (the browser asks for it as the password); an open server shows
// them to everyone.
void addFleetPages(Router& router, bool open);

}  // namespace vek::history
