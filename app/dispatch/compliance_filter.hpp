// The product filter of a compliance task, checked and turned into the
// conditions the extension selects products by and the snapshot text that
// records the normalised values with their display texts. Pure logic.
#pragma once

#include <string>

#include "cloud/server_requests.hpp"

namespace zarn::dispatch {

struct ComplianceConditions {
  cloud::Json conditions;         // an object; empty when nothing is filtered
  std::string condition_snapshot;  // compact, keys in byte order
};

cloud::Result<ComplianceConditions> build_compliance_conditions(const cloud::Json& filter);

}  // namespace zarn::dispatch
