// The vector layer's names for the shared metric vocabulary (vocab/metric.h).
#pragma once
#include "utils/vocab/metric.h"

namespace korvel::superfile::vector {

using vocab::Metric;
using vocab::metric_display;
using vocab::metric_from_metric_id;
using vocab::metric_from_name;
using vocab::metric_id;
using vocab::metric_name;

}  // namespace korvel::superfile::vector
