/*
 * Turns a health snapshot into a JSON value for tests to compare.
 */
#include "health_folds.h"

#include "base/json_rows.h"

namespace morva::server::testing {

Json health_snapshot_json(const HealthSnapshot& snapshot) { return members_json(snapshot); }

}  // namespace morva::server::testing
