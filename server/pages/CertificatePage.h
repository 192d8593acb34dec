#pragma once

#include "server/Http.h"

namespace vek::history {

// One visit's service certificate at /visita?id=UUID, a paper that prints on one A4 page; a
// reader token opens it, as the other pages.
void addCertificatePage(Router& router, bool open);

}  // namespace vek::history
