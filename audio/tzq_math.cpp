/*
 * Powers by exp and log, and amplitude decibels as linear factors.
 */
#include "audio/tzq_math.h"

#include <cmath>

double RealPower(double aX, double aY) { return std::exp(std::log(aX) * aY); }

double DbToLinear(double aDb) { return RealPower(10.0, aDb / 20.0); }
