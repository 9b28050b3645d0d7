/*
 * Holds the one CostModel, built on first use and shared by callers.
 */
#include "sim/cost_model.h"

namespace sim {

CostModel& costModel() {
  static CostModel model;
  return model;
}

}  // namespace sim
