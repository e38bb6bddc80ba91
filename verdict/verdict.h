// The plugin result toolkit: states, thresholds, performance data, exit and run-time limit.
#pragma once

#include "verdict/Error.h"
#include "verdict/Evaluator.h"
#include "verdict/Exit.h"
#include "verdict/Number.h"
#include "verdict/PerformanceData.h"
#include "verdict/States.h"
#include "verdict/Threshold.h"
#include "verdict/Timeout.h"
