// The documents view's rows: each document's stored row with what the
// pages, boxes and disk say of it, and its conversion warnings normalised.
#pragma once

#include <vector>

#include "common/json.h"
#include "services/document_catalogue.h"

namespace velloran::api {

Json document_view(const services::DocumentSummary& d);
Json document_views(const std::vector<services::DocumentSummary>& documents);

}  // namespace velloran::api
